# Tests of the JPEG 2000 image handler: its interface, images laid out by the
# test and encoded by OpenJPEG, files of the OpenJPEG tools and our files
# decoded by them, cut and corrupt files. The tools' folder (libopenjp2-tools)
# is found here and reaches the tests through the environment.
find_program(TL_OPJ_COMPRESS opj_compress)
if(TL_OPJ_COMPRESS)
  get_filename_component(tl_opj_tools ${TL_OPJ_COMPRESS} DIRECTORY)
else()
  set(tl_opj_tools "")
endif()
tl_test(NAME console_j2k_test
        SOURCES j2k_handler_test.cpp j2k_decode_test.cpp test/j2k_images.cpp
        DEPS tl_console_j2k tl_session
        ENV TL_OPJ_TOOLS=${tl_opj_tools})
# run_program.h: the tools run through tl_session's SpawnAndWait.
target_include_directories(console_j2k_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test ${PROJECT_SOURCE_DIR}/platform/session)
