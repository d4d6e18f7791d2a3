# Authentication and logout on the layer's objects: the fake PC/SC, the fake
# module, a real tlcached with a prompt program in the test's install root;
# the real GSC-IS v2 module on the realistic card for the PIN checks that
# keep a PIN off the card. PIN caching is read once per process, so the
# tests with caching on are a program of their own.
if(NOT TL_FUZZ)
  foreach(t IN ITEMS drxhat_auth_test drxhat_auth_cached_test)
    if(t STREQUAL "drxhat_auth_test")
      set(sources auth_test.cpp logout_test.cpp auth_module_test.cpp)
    else()
      set(sources auth_cached_test.cpp)
    endif()
    tl_test(NAME ${t} SOURCES ${sources} $<TARGET_OBJECTS:drxhat_objects>
            DEPS tl_fakepcsc drxhat_deps tl_cardsim_gscv2 tl_cached_harness tl_fakemodule_api)
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/test
                               ${PROJECT_SOURCE_DIR}/modules/gscv2/test ${PCSC_INCLUDE_DIRS})
    tl_built_files(${t} TL_GSCV2_MODULE_PATH=tljvscv2 TL_CSP_LIBRARY_PATH=tlcsp
                   TL_FAKE_MODULE_PATH=tlfakemodule
                   TL_FAKE_CHOOSER_PATH=tlfakechooser)
  endforeach()
endif()
