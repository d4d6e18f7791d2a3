# The card-operation frame and its members on the fake PC/SC and the fake
# card module, with recording doubles of the authentication drivers.
if(NOT TL_FUZZ)
  tl_test(NAME drxhat_frame_test SOURCES frame_test.cpp members_test.cpp $<TARGET_OBJECTS:drxhat_objects>
          DEPS tl_fakepcsc drxhat_deps tl_cardsim tl_cached_harness tl_fakemodule_api)
  target_include_directories(drxhat_frame_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/test
                             ${PROJECT_SOURCE_DIR}/modules/gscv2/test ${PCSC_INCLUDE_DIRS})
  target_compile_definitions(drxhat_frame_test PRIVATE
                             TL_FAKE_MODULE_PATH="$<TARGET_FILE:tlfakemodule>"
                             TL_FAKE_CHOOSER_PATH="$<TARGET_FILE:tlfakechooser>")
  add_dependencies(drxhat_frame_test tlfakemodule tlfakechooser)
endif()
