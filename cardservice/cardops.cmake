# Remembered card values, PIN change, unblock and initialisation, key
# generation and authentication codes, on the fake module (the deterministic
# CryptoAPI provider under a test install root for software keys).
if(NOT TL_FUZZ)
  tl_test(NAME drxhat_cardops_test SOURCES card_flags_test.cpp keygen_test.cpp pin_rule_test.cpp pin_length_test.cpp $<TARGET_OBJECTS:drxhat_objects>
          DEPS tl_fakepcsc drxhat_deps tl_cardsim tl_cached_harness tl_fakemodule_api)
  target_include_directories(drxhat_cardops_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                             ${CMAKE_CURRENT_SOURCE_DIR}/test ${PROJECT_SOURCE_DIR}/modules/gscv2/test ${PCSC_INCLUDE_DIRS})
  tl_built_files(drxhat_cardops_test TL_FAKE_MODULE_PATH=tlfakemodule
                 TL_FAKE_MODULE_NO48_PATH=tlfakemodule_no48
                 TL_FAKE_CHOOSER_PATH=tlfakechooser
                 TL_CAPI_DETERMINISTIC_PATH=tlcapi_deterministic)
endif()

# PIN change, unblock and key generation through the real GSC-IS v2 module
# on the realistic card.
if(NOT TL_FUZZ)
  tl_test(NAME drxhat_cardops_card_test SOURCES cardops_card_test.cpp $<TARGET_OBJECTS:drxhat_objects>
          DEPS tl_fakepcsc drxhat_deps tl_cardsim_gscv2 tl_cached_harness tl_fakemodule_api)
  target_include_directories(drxhat_cardops_card_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                             ${CMAKE_CURRENT_SOURCE_DIR}/test ${PROJECT_SOURCE_DIR}/modules/gscv2/test)
  tl_built_files(drxhat_cardops_card_test TL_GSCV2_MODULE_PATH=tljvscv2 TL_CSP_LIBRARY_PATH=tlcsp
                 TL_CAPI_DETERMINISTIC_PATH=tlcapi_deterministic
                 TL_FAKE_MODULE_PATH=tlfakemodule
                 TL_FAKE_CHOOSER_PATH=tlfakechooser)
endif()

# PIN change and unblock through the built library, real pcscd and vpcd.
if(NOT TL_FUZZ)
  tl_e2e_test(NAME drxhat_cardops_e2e_test SOURCES cardops_e2e_test.cpp
              DEPS tl_cardsim_gscv2 tl_cached_harness tl_cardsupport tl_cryptotools ${CMAKE_DL_LIBS})
  target_include_directories(drxhat_cardops_e2e_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include
                             ${CMAKE_CURRENT_SOURCE_DIR}/test ${PROJECT_SOURCE_DIR}/modules/gscv2/test)
  tl_built_files(drxhat_cardops_e2e_test TL_DRXHAT_PATH=drxhat
                 TL_GSCV2_MODULE_PATH=tljvscv2 TL_CSP_LIBRARY_PATH=tlcsp)
endif()
