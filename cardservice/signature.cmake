# Signatures end to end through the built library on pcscd + vpcd: the
# signing client shared by these tests, the demonstration and the benchmarks
# (test/drxh_client.h), the signer program, and the tests.
if(NOT TL_FUZZ)
  tl_library(NAME tl_drxh_client STATIC SOURCES test/drxh_client.cpp test/drxh_install.cpp
             PUBLIC_INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/test
             DEPS tl_e2e tl_testsupport tl_cached_harness tl_cardsim_gscv2 tl_cardsim_piv OpenSSL::Crypto ZLIB::ZLIB
                  ${CMAKE_DL_LIBS})
  target_include_directories(tl_drxh_client PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_include_directories(tl_drxh_client PRIVATE ${PROJECT_SOURCE_DIR}/modules/gscv2/test
                             ${PROJECT_SOURCE_DIR}/modules/piv/test)
  tl_built_files(tl_drxh_client TL_GSCV2_MODULE_PATH=tljvscv2
                 TL_PIV_MODULE_PATH=tljscpiv TL_CSP_LIBRARY_PATH=tlcsp)
  add_dependencies(tl_drxh_client drxhat tljvscv2 tljscpiv tlcsp)

  add_executable(tl_drxh_signer test/drxh_signer.cpp)
  target_link_libraries(tl_drxh_signer PRIVATE tl_drxh_client)
  tl_built_files(tl_drxh_signer TL_DRXHAT_PATH=drxhat)

  tl_e2e_test(NAME drxhat_signature_e2e_test SOURCES signature_e2e_test.cpp
              DEPS tl_drxh_client tl_cached_harness)
  tl_built_files(drxhat_signature_e2e_test TL_DRXHAT_PATH=drxhat
                 TL_DRXH_SIGNER_PATH=tl_drxh_signer)
endif()
