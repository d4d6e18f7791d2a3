# The built module through its entry points alone, on the realistic simulated
# card served through real pcscd and vpcd (the rig of testing/e2e), with a
# real cache daemon.
if(NOT TL_FUZZ)
  tl_e2e_test(NAME gscv2_e2e_realistic_test SOURCES module/module_e2e_realistic_test.cpp
              DEPS drxcom tl_cardsim_gscv2 tl_cached_harness OpenSSL::Crypto ${CMAKE_DL_LIBS})
  target_include_directories(gscv2_e2e_realistic_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include
                             ${CMAKE_CURRENT_SOURCE_DIR}/test)
  target_compile_definitions(gscv2_e2e_realistic_test PRIVATE TL_GSCV2_MODULE_PATH="$<TARGET_FILE:tljvscv2>")
  add_dependencies(gscv2_e2e_realistic_test tljvscv2)
  target_compile_definitions(gscv2_e2e_realistic_test PRIVATE TL_CSP_LIBRARY_PATH="$<TARGET_FILE:tlcsp>")
  add_dependencies(gscv2_e2e_realistic_test tlcsp)
endif()
