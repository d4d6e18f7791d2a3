# RSA private-key operations, container properties and certificates
# (core/rsa*.cpp, core/containerprops.cpp), action access rights and
# key-container fitting (core/actionrights.cpp); entry points in
# module/entry_rsa.cpp.
if(NOT TL_FUZZ)
  # The entry points are compiled into the test too, so that they run on the
  # fake ports. libtlcsp is copied into each test's install root by path.
  tl_test(NAME gscv2rsa_test
          SOURCES core/rsa_test.cpp core/actionrights_test.cpp module/entry_rsa.cpp test/fake_ports.cpp
          DEPS tl_gscv2core tl_cardsim_gscv2 OpenSSL::Crypto)
  target_include_directories(gscv2rsa_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test)
  tl_built_files(gscv2rsa_test TL_CSP_LIBRARY=tlcsp)
endif()

# -max_len: kMaxRsaKeyBytes
tl_fuzz(NAME gscv2_rsa_unpad SOURCES fuzz/fuzz_rsa_unpad.cpp DEPS tl_gscv2core MAX_LEN 256)
