# PIN commands of the access-control applet, the secure-messaging applet and
# its key container.
find_package(ZLIB REQUIRED)
target_sources(tl_cardsim_gscv2 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/gscv2_pin.cpp)
target_link_libraries(tl_cardsim_gscv2 PRIVATE OpenSSL::Crypto ZLIB::ZLIB)
tl_test(NAME cardsim_gscv2_pin_test SOURCES gscv2_pin_test.cpp DEPS tl_cardsim_gscv2)
