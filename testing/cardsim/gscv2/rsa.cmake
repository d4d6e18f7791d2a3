# RSA keys (80 42 computes x^d mod n) and certificates of the containers.
target_sources(tl_cardsim_gscv2 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/gscv2_rsa.cpp)
target_link_libraries(tl_cardsim_gscv2 PUBLIC OpenSSL::Crypto ZLIB::ZLIB)
