# Card status and monitoring on the layer's objects: the fake PC/SC with the
# fake card module, and through pcscd + vpcd with the built library.
if(NOT TL_FUZZ)
  tl_test(NAME drxhat_status_test SOURCES status_test.cpp $<TARGET_OBJECTS:drxhat_objects>
          DEPS tl_fakepcsc drxhat_deps tl_cardsim tl_cached_harness tl_fakemodule_api)
  target_include_directories(drxhat_status_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/test
                             ${PROJECT_SOURCE_DIR}/modules/gscv2/test ${PCSC_INCLUDE_DIRS})
  tl_built_files(drxhat_status_test TL_FAKE_MODULE_PATH=tlfakemodule
                 TL_FAKE_CHOOSER_PATH=tlfakechooser)
endif()

# The built library through real pcscd and vpcd (the rig of testing/e2e).
if(NOT TL_FUZZ)
  tl_e2e_test(NAME drxhat_status_e2e_test SOURCES status_e2e_test.cpp
              DEPS tl_cardsim_gscv2 tl_cached_harness tl_cardsupport ${CMAKE_DL_LIBS})
  target_include_directories(drxhat_status_e2e_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include
                             ${CMAKE_CURRENT_SOURCE_DIR}/test ${PROJECT_SOURCE_DIR}/modules/gscv2/test
                             ${PROJECT_SOURCE_DIR}/base/drxcom/include)
  tl_built_files(drxhat_status_e2e_test TL_DRXHAT_PATH=drxhat
                 TL_GSCV2_MODULE_PATH=tljvscv2 TL_CSP_LIBRARY_PATH=tlcsp)
endif()
