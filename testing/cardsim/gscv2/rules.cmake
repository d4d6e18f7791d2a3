# Access rules of the containers' RSA and UPDATE BUFFER commands.
target_sources(tl_cardsim_gscv2 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/gscv2_rules.cpp)
tl_test(NAME cardsim_gscv2_rules_test SOURCES gscv2_rules_test.cpp DEPS tl_cardsim_gscv2)
