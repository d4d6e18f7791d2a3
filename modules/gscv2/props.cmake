# PKI attributes and the default certificate (core/pki*.cpp), card
# properties and identity, card clearing and credential attribute read and
# write (core/props*.cpp, module/entry_props.cpp).
if(NOT TL_FUZZ)
  tl_test(NAME gscv2props_test
          SOURCES core/pki_records_test.cpp core/pki_test.cpp core/props_test.cpp test/fake_ports.cpp
          DEPS tl_gscv2core tl_cardsim_gscv2 OpenSSL::Crypto)
  target_include_directories(gscv2props_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test ${CMAKE_CURRENT_SOURCE_DIR}/core)
  # The certificate shim is opened by name from <install root>/lib.
  tl_built_files(gscv2props_test TL_CSP_LIBRARY_PATH=tlcsp)
endif()

tl_fuzz(NAME gscv2_pki_records SOURCES fuzz/fuzz_pki_records.cpp DEPS tl_gscv2core MAX_LEN 65536)

# The entry points of the built module through the fake PC/SC library and a
# real cache daemon, on the realistic card.
if(NOT TL_FUZZ)
  tl_test(NAME gscv2props_pcsc_test SOURCES module/entry_props_pcsc_test.cpp
          DEPS tl_fakepcsc drxcom tl_cardsim_gscv2 tl_cached_harness ${CMAKE_DL_LIBS})
  target_include_directories(gscv2props_pcsc_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include
                             ${CMAKE_CURRENT_SOURCE_DIR}/test)
  tl_built_files(gscv2props_pcsc_test TL_GSCV2_MODULE_PATH=tljvscv2)
  tl_built_files(gscv2props_pcsc_test TL_CSP_LIBRARY_PATH=tlcsp)
endif()
