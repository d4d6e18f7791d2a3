# Key import, deletion and generation, symmetric keys, GET CODE, GET CHALLENGE
# and EXTERNAL AUTHENTICATE of the containers.
target_sources(tl_cardsim_gscv2 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/gscv2_keys.cpp)
target_link_libraries(tl_cardsim_gscv2 PUBLIC OpenSSL::Crypto)
