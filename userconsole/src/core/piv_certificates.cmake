# Unit tests of the PIV objects (CHUID, code tables, facial image,
# fingerprints) and of the certificate model (X.509 fields, records, card
# stores) on the link-time DRXH* fake, with cardholder objects and
# certificates made at test time.
tl_test(NAME console_piv_test
        SOURCES piv_chuid_test.cpp piv_biometric_test.cpp piv_load_test.cpp
        DEPS tl_console_core tl_drxhfake tl_cardsim_piv ${CMAKE_DL_LIBS})
tl_test(NAME console_certificate_test
        SOURCES certificate_blob_test.cpp certificate_test.cpp certificate_store_test.cpp
        DEPS tl_console_core tl_drxhfake ${CMAKE_DL_LIBS})
