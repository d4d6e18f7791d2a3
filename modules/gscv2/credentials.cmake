# Credentials and containers (core/credentials*.cpp, core/containers.cpp,
# module/entry_credentials.cpp, module/entry_containers.cpp).
if(NOT TL_FUZZ)
  tl_test(NAME gscv2credentials_test
          SOURCES core/credentials_test.cpp core/containers_test.cpp test/fake_ports.cpp
          DEPS tl_gscv2core tl_cardsim_gscv2)
  target_include_directories(gscv2credentials_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test)
endif()

# The entry points of the built module through the fake PC/SC library and a
# real cache daemon, on the realistic card.
if(NOT TL_FUZZ)
  tl_test(NAME gscv2credentials_pcsc_test SOURCES module/entry_credentials_pcsc_test.cpp
          DEPS tl_fakepcsc drxcom tl_cardsim_gscv2 tl_cached_harness ${CMAKE_DL_LIBS})
  target_include_directories(gscv2credentials_pcsc_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include
                             ${CMAKE_CURRENT_SOURCE_DIR}/test)
  tl_built_files(gscv2credentials_pcsc_test TL_GSCV2_MODULE_PATH=tljvscv2)
endif()
