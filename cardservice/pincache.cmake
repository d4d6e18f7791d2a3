# The PIN cache client on its own, against a real tlcached.
if(NOT TL_FUZZ)
  tl_test(NAME drxhat_pincache_test SOURCES pincache_test.cpp $<TARGET_OBJECTS:drxhat_objects>
          DEPS drxhat_deps tl_cached_harness)
  target_include_directories(drxhat_pincache_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
