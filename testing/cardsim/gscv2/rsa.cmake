# RSA keys (80 42 computes x^d mod n) and certificates of the containers.
target_sources(tl_cardsim_gscv2 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/gscv2_rsa.cpp)
target_link_libraries(tl_cardsim_gscv2 PUBLIC OpenSSL::Crypto ZLIB::ZLIB)
tl_test(NAME cardsim_gscv2_rsa_test SOURCES gscv2_rsa_test.cpp DEPS tl_cardsim_gscv2)
