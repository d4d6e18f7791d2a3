# The cache client and facade: uxcache*.cpp, tlcache.cpp. The facade's
# tests run a real tlcached (daemons/cached provides the harness).
tl_test(NAME uxcache_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/uxcache_test.cpp DEPS tl_cardsupport)
tl_test(NAME tlcache_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tlcache_test.cpp
        DEPS tl_cardsupport tl_cached_harness)
