# The card-operation frame and its members on the fake PC/SC and the fake
# card module, with recording doubles of the authentication drivers.
if(NOT TL_FUZZ)
  tl_test(NAME drxhat_frame_test SOURCES frame_test.cpp members_test.cpp $<TARGET_OBJECTS:drxhat_objects>
          DEPS tl_fakepcsc drxhat_deps tl_cardsim tl_cached_harness tl_fakemodule_api)
  target_include_directories(drxhat_frame_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/test
                             ${PROJECT_SOURCE_DIR}/modules/gscv2/test ${PCSC_INCLUDE_DIRS})
  tl_built_files(drxhat_frame_test TL_FAKE_MODULE_PATH=tlfakemodule
                 TL_FAKE_CHOOSER_PATH=tlfakechooser)
endif()

# A signature on the main road through real pcscd and vpcd (the rig of
# testing/e2e): prompted PIN, the real module, OpenSSL verification.
if(NOT TL_FUZZ)
  tl_e2e_test(NAME drxhat_sign_e2e_test SOURCES sign_e2e_test.cpp
              DEPS tl_drxh_client tl_cardsim_gscv2 tl_cached_harness tl_cardsupport OpenSSL::Crypto ${CMAKE_DL_LIBS})
  target_include_directories(drxhat_sign_e2e_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include
                             ${CMAKE_CURRENT_SOURCE_DIR}/test ${PROJECT_SOURCE_DIR}/modules/gscv2/test)
  tl_built_files(drxhat_sign_e2e_test TL_DRXHAT_PATH=drxhat
                 TL_GSCV2_MODULE_PATH=tljvscv2 TL_CSP_LIBRARY_PATH=tlcsp)
endif()

# The frame with PIN caching on: read once per process, a program of its own.
if(NOT TL_FUZZ)
  tl_test(NAME drxhat_frame_cached_test SOURCES frame_cached_test.cpp $<TARGET_OBJECTS:drxhat_objects>
          DEPS tl_fakepcsc drxhat_deps tl_cardsim tl_cached_harness tl_fakemodule_api)
  target_include_directories(drxhat_frame_cached_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                             ${CMAKE_CURRENT_SOURCE_DIR}/test ${PROJECT_SOURCE_DIR}/modules/gscv2/test
                             ${PCSC_INCLUDE_DIRS})
  tl_built_files(drxhat_frame_cached_test TL_FAKE_MODULE_PATH=tlfakemodule
                 TL_FAKE_CHOOSER_PATH=tlfakechooser)
endif()
