# Access control and the X9.17 session-key generator (sources under core/ are
# part of tl_gscv2core through its glob).
if(NOT TL_FUZZ)
  tl_test(NAME gscv2access_test
          SOURCES core/x917_test.cpp core/acr_parse_test.cpp core/access_test.cpp test/fake_ports.cpp
          DEPS tl_gscv2core tl_cardsim_gscv2)
  target_include_directories(gscv2access_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test)
endif()

# -max_len: selector byte, kMaxAcrTable
tl_fuzz(NAME gscv2_acr SOURCES fuzz/fuzz_acr.cpp DEPS tl_gscv2core MAX_LEN 32769)
