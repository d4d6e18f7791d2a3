# Unit tests of the card model on the link-time DRXH* fake (no layer, no
# card): the calls the model makes and what it does with each answer.
tl_test(NAME console_core_test
        SOURCES byte_array_test.cpp card_test.cpp card_management_test.cpp card_properties_test.cpp data_object_test.cpp demographic_test.cpp
        DEPS tl_console_core tl_drxhfake ${CMAKE_DL_LIBS})

# The card model on the card-service layer's own objects (fake PC/SC linked
# first, a real tlcached) with the real GSC-IS v2 module on the simulated CAC
# card.
tl_test(NAME console_core_layer_test SOURCES cac_card_test.cpp $<TARGET_OBJECTS:drxhat_objects>
        DEPS tl_fakepcsc tl_console_core drxhat_deps tl_cardsim_gscv2 tl_cached_harness tl_fakemodule_api)
target_include_directories(console_core_layer_test PRIVATE ${PROJECT_SOURCE_DIR}/cardservice
                           ${PROJECT_SOURCE_DIR}/cardservice/test ${PROJECT_SOURCE_DIR}/modules/gscv2/test)
tl_built_files(console_core_layer_test TL_GSCV2_MODULE_PATH=tljvscv2 TL_CSP_LIBRARY_PATH=tlcsp
               TL_FAKE_MODULE_PATH=tlfakemodule TL_FAKE_CHOOSER_PATH=tlfakechooser)

# End to end under the rig: the layer's objects in this process through real
# pcscd and vpcd to the simulated PIV card with the real libtljscpiv.
tl_e2e_test(NAME console_core_e2e_test SOURCES piv_card_e2e_test.cpp $<TARGET_OBJECTS:drxhat_objects>
            DEPS tl_console_core drxhat_deps tl_drxh_client tl_cached_harness)
target_include_directories(console_core_e2e_test PRIVATE ${PROJECT_SOURCE_DIR}/cardservice
                           ${PROJECT_SOURCE_DIR}/cardservice/test ${PROJECT_SOURCE_DIR}/modules/gscv2/test
                           ${PROJECT_SOURCE_DIR}/modules/piv/test)
