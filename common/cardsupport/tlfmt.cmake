# Tag/value buffers and key blobs: tests and fuzz targets.
tl_test(NAME tlfmt_test SOURCES tlfmt_pair_test.cpp tlfmt_bertlv_test.cpp DEPS tl_cardsupport)
tl_test(NAME keyblob_test SOURCES keyblob_test.cpp DEPS tl_cardsupport OpenSSL::Crypto)
tl_fuzz(NAME tlfmt_pair SOURCES fuzz_tlfmt_pair.cpp DEPS tl_cardsupport MAX_LEN 65535)
tl_fuzz(NAME tlfmt_bertlv SOURCES fuzz_tlfmt_bertlv.cpp DEPS tl_cardsupport MAX_LEN 65535)
