# Tests of the layer on its own objects: the fake PC/SC (linked first, so
# that its SCard* symbols win), a real tlcached, the fake card modules.
if(NOT TL_FUZZ)
  tl_test(NAME drxhat_test
          SOURCES codes_test.cpp cardtable_test.cpp config_test.cpp binding_test.cpp connect_test.cpp policy_test.cpp
                  $<TARGET_OBJECTS:drxhat_objects>
          DEPS tl_fakepcsc drxhat_deps tl_cardsim tl_cached_harness tl_fakemodule_api)
  target_include_directories(drxhat_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/test
                             ${PROJECT_SOURCE_DIR}/modules/gscv2/test ${PCSC_INCLUDE_DIRS})
  tl_built_files(drxhat_test TL_FAKE_MODULE_PATH=tlfakemodule
                 TL_FAKE_MODULE_NO47_PATH=tlfakemodule_no47
                 TL_FAKE_MODULE_NO48_PATH=tlfakemodule_no48
                 TL_FAKE_CHOOSER_PATH=tlfakechooser)
endif()

# The real GSC-IS v2 module bound by name on the realistic simulated card.
if(NOT TL_FUZZ)
  tl_test(NAME drxhat_module_test SOURCES module_pcsc_test.cpp $<TARGET_OBJECTS:drxhat_objects>
          DEPS tl_fakepcsc drxhat_deps tl_cardsim_gscv2 tl_cached_harness tl_fakemodule_api)
  target_include_directories(drxhat_module_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/test
                             ${PROJECT_SOURCE_DIR}/modules/gscv2/test)
  tl_built_files(drxhat_module_test TL_GSCV2_MODULE_PATH=tljvscv2 TL_CSP_LIBRARY_PATH=tlcsp
                 TL_FAKE_MODULE_PATH=tlfakemodule
                 TL_FAKE_CHOOSER_PATH=tlfakechooser)
endif()

# The built library through real pcscd and vpcd (the rig of testing/e2e).
if(NOT TL_FUZZ)
  tl_e2e_test(NAME drxhat_e2e_test SOURCES e2e_test.cpp
              DEPS tl_cardsim_gscv2 tl_cached_harness tl_cardsupport ${CMAKE_DL_LIBS})
  target_include_directories(drxhat_e2e_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include
                             ${CMAKE_CURRENT_SOURCE_DIR}/test ${PROJECT_SOURCE_DIR}/modules/gscv2/test)
  tl_built_files(drxhat_e2e_test TL_DRXHAT_PATH=drxhat
                 TL_GSCV2_MODULE_PATH=tljvscv2 TL_CSP_LIBRARY_PATH=tlcsp)
endif()
