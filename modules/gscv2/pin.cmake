# Secure messaging and the PIN operations (core/sm.cpp and core/pin.cpp are
# part of tl_gscv2core through its glob; module/entry_pin.cpp exports them).
if(NOT TL_FUZZ)
  # The connection entry points are compiled in, so that card removal runs
  # on the fake ports.
  tl_test(NAME gscv2pin_test
          SOURCES core/pin_test.cpp core/sm_test.cpp module/entry_connection.cpp test/fake_ports.cpp
          DEPS tl_gscv2core tl_cardsim_gscv2 OpenSSL::Crypto ZLIB::ZLIB)
  target_include_directories(gscv2pin_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test)
  # The secure-messaging key may come from a certificate, decoded through libtlcsp.
  tl_built_files(gscv2pin_test TL_CSP_LIBRARY_PATH=tlcsp)
endif()

# -max_len: kMaxPublicKeyItem
tl_fuzz(NAME gscv2_pubkey SOURCES fuzz/fuzz_pubkey.cpp DEPS tl_gscv2core MAX_LEN 32768)

# The PIN entry points of the built module through the fake PC/SC library and
# a real cache daemon.
if(NOT TL_FUZZ)
  tl_test(NAME gscv2pin_pcsc_test SOURCES module/entry_pin_pcsc_test.cpp
          DEPS tl_fakepcsc drxcom tl_cardsim_gscv2 tl_cached_harness ${CMAKE_DL_LIBS})
  target_include_directories(gscv2pin_pcsc_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include
                             ${CMAKE_CURRENT_SOURCE_DIR}/test)
  tl_built_files(gscv2pin_pcsc_test TL_GSCV2_MODULE_PATH=tljvscv2)
endif()
