# The entry points (module/entry_*.cpp) called directly on fake ports with
# the simulated PIV card; the certificate shim opened by name from
# <install root>/lib.
if(NOT TL_FUZZ)
  tl_test(NAME pivmodule_entries_test
          SOURCES module/entries_test.cpp ${PROJECT_SOURCE_DIR}/modules/gscv2/test/fake_ports.cpp
          DEPS ${tl_piv_entry_objects} tl_cardsim_piv OpenSSL::Crypto)
  target_include_directories(pivmodule_entries_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test
                             ${CMAKE_CURRENT_SOURCE_DIR}/core ${PROJECT_SOURCE_DIR}/modules/gscv2/test
                             ${PROJECT_SOURCE_DIR}/modules/gscv2/core)
  tl_built_files(pivmodule_entries_test TL_CSP_LIBRARY_PATH=tlcsp)
endif()

# The built module through its entry points alone on pcscd + vpcd (the rig of
# testing/e2e), with a real cache daemon.
if(NOT TL_FUZZ)
  tl_e2e_test(NAME piv_e2e_test SOURCES module/module_e2e_test.cpp
              DEPS drxcom tl_cardsim_piv tl_cached_harness OpenSSL::Crypto ZLIB::ZLIB ${CMAKE_DL_LIBS})
  target_include_directories(piv_e2e_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test
                             ${PROJECT_SOURCE_DIR}/modules/gscv2/include ${PROJECT_SOURCE_DIR}/modules/gscv2/test)
  tl_built_files(piv_e2e_test TL_PIV_MODULE_PATH=tljscpiv
                 TL_CSP_LIBRARY_PATH=tlcsp)
endif()

# The card-service layer binds the built module by the simulated card's ATR
# and runs the main road through DRXH* alone, in the install root of the
# layer's signing client (prompted PIN, list, certificate, signatures checked
# with OpenSSL, PIN state, logout; PIN cache off and on).
if(NOT TL_FUZZ)
  tl_e2e_test(NAME piv_layer_e2e_test SOURCES module/layer_e2e_test.cpp
              DEPS tl_drxh_client drxcom tl_cardsim_piv tl_cached_harness tl_cardsupport OpenSSL::Crypto ZLIB::ZLIB
                   ${CMAKE_DL_LIBS})
  target_include_directories(piv_layer_e2e_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test
                             ${PROJECT_SOURCE_DIR}/cardservice/include ${PROJECT_SOURCE_DIR}/cardservice/test
                             ${PROJECT_SOURCE_DIR}/modules/gscv2/include ${PROJECT_SOURCE_DIR}/modules/gscv2/test)
  tl_built_files(piv_layer_e2e_test TL_DRXHAT_PATH=drxhat
                 TL_PIV_MODULE_PATH=tljscpiv TL_CSP_LIBRARY_PATH=tlcsp)
endif()
