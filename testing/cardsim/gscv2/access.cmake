# The access-control applet's rule tables (GET ACR).
target_sources(tl_cardsim_gscv2 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/gscv2_aca.cpp)
tl_test(NAME cardsim_gscv2_aca_test SOURCES gscv2_aca_test.cpp DEPS tl_cardsim_gscv2)
