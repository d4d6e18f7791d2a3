# The realistic card that the credential and container tests (and the demo)
# share.
target_sources(tl_cardsim_gscv2 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/gscv2_realistic.cpp)
target_link_libraries(tl_cardsim_gscv2 PUBLIC OpenSSL::Crypto)
tl_test(NAME cardsim_gscv2_realistic_test SOURCES gscv2_realistic_test.cpp DEPS tl_cardsim_gscv2)
