# The built module through its entry points alone, on the realistic simulated
# card served through real pcscd and vpcd (the rig of testing/e2e), with a
# real cache daemon.
if(NOT TL_FUZZ)
  tl_e2e_test(NAME gscv2_e2e_realistic_test SOURCES module/module_e2e_realistic_test.cpp
              DEPS drxcom tl_cardsim_gscv2 tl_cached_harness OpenSSL::Crypto ${CMAKE_DL_LIBS})
  target_include_directories(gscv2_e2e_realistic_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include
                             ${CMAKE_CURRENT_SOURCE_DIR}/test)
  tl_built_files(gscv2_e2e_realistic_test TL_GSCV2_MODULE_PATH=tljvscv2 TL_CSP_LIBRARY_PATH=tlcsp)
endif()
