# PIN-pad reader commands and software key generation, on the layer's
# objects: the fake PC/SC and fake module for the reader, the deterministic
# CryptoAPI provider under a test install root for the generator.
if(NOT TL_FUZZ)
  tl_test(NAME drxhat_keys_readers_test SOURCES pinpad_test.cpp softkey_test.cpp $<TARGET_OBJECTS:drxhat_objects>
          DEPS tl_fakepcsc drxhat_deps tl_cardsim tl_cached_harness tl_fakemodule_api)
  target_include_directories(drxhat_keys_readers_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                             ${CMAKE_CURRENT_SOURCE_DIR}/test ${PROJECT_SOURCE_DIR}/modules/gscv2/test ${PCSC_INCLUDE_DIRS})
  tl_built_files(drxhat_keys_readers_test TL_FAKE_MODULE_PATH=tlfakemodule
                 TL_FAKE_CHOOSER_PATH=tlfakechooser
                 TL_CAPI_DETERMINISTIC_PATH=tlcapi_deterministic
                 TL_CSP_LIBRARY_PATH=tlcsp)
endif()

# Card properties through the real GSC-IS v2 module on the realistic card.
if(NOT TL_FUZZ)
  tl_test(NAME drxhat_props_test SOURCES card_props_test.cpp $<TARGET_OBJECTS:drxhat_objects>
          DEPS tl_fakepcsc drxhat_deps tl_cardsim_gscv2 tl_cached_harness tl_fakemodule_api)
  target_include_directories(drxhat_props_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/test
                             ${PROJECT_SOURCE_DIR}/modules/gscv2/test)
  tl_built_files(drxhat_props_test TL_GSCV2_MODULE_PATH=tljvscv2 TL_CSP_LIBRARY_PATH=tlcsp
                 TL_FAKE_MODULE_PATH=tlfakemodule
                 TL_FAKE_CHOOSER_PATH=tlfakechooser)
endif()
