# Container buffers, static credentials and data items (core/buffers*.cpp,
# module/entry_buffers.cpp); key import, generation and symmetric keys
# (core/keys*.cpp, module/entry_keys.cpp).
if(NOT TL_FUZZ)
  tl_test(NAME gscv2buffers_test
          SOURCES core/buffers_test.cpp test/fake_ports.cpp
          DEPS tl_gscv2core tl_cardsim_gscv2)
  target_include_directories(gscv2buffers_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test)
endif()

if(NOT TL_FUZZ)
  tl_test(NAME gscv2keys_test
          SOURCES core/keys_test.cpp test/fake_ports.cpp
          DEPS tl_gscv2core tl_cardsim_gscv2 tl_cardsupport OpenSSL::Crypto)
  target_include_directories(gscv2keys_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test)
endif()

tl_fuzz(NAME gscv2_stored_value SOURCES fuzz/fuzz_stored_value.cpp DEPS tl_gscv2core MAX_LEN 65535)
