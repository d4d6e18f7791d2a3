# Target helpers shared by every folder of the tree.
#
#   tl_library(NAME name [SHARED|STATIC|MODULE] [NO_INSTALL] SOURCES ...
#              [PUBLIC_INCLUDE dir] [DEPS ...] [PRIVATE_DEPS ...])
#              shared libraries and modules install to <root>/lib, except
#              NO_INSTALL ones and the test doubles under testing/
#   tl_test(NAME name SOURCES ... [DEPS ...] [LABELS ...] [ENV VAR=VALUE ...])
#   tl_fuzz(NAME name SOURCES ... MAX_LEN n [DEPS ...] [SEED_PROGRAM target])
#                                                  corpus in fuzz/corpus/<name>/
#   tl_bench(NAME name SOURCES ... [DEPS ...])
#   tl_built_files(target VAR=built ...)           built files a program opens

function(tl_library)
  cmake_parse_arguments(A "SHARED;STATIC;MODULE;NO_INSTALL" "NAME;PUBLIC_INCLUDE" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SHARED)
    set(kind SHARED)
  elseif(A_MODULE)
    set(kind MODULE)
  else()
    set(kind STATIC)
  endif()
  add_library(${A_NAME} ${kind} ${A_SOURCES})
  if(A_PUBLIC_INCLUDE)
    target_include_directories(${A_NAME} PUBLIC ${A_PUBLIC_INCLUDE})
  endif()
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  if(A_DEPS)
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  endif()
  if(A_PRIVATE_DEPS)
    target_link_libraries(${A_NAME} PRIVATE ${A_PRIVATE_DEPS})
  endif()
  if(kind STREQUAL "SHARED" OR kind STREQUAL "MODULE")
    # Static libraries compiled in (crypto tools, card support, shared module
    # code) stay private to this deliverable: only its own C API is exported.
    target_link_options(${A_NAME} PRIVATE -Wl,--exclude-libs,ALL)
    if(NOT TL_FUZZ)
      # Sanitizer runtimes resolve at load time, so only ordinary builds insist.
      target_link_options(${A_NAME} PRIVATE -Wl,--no-undefined)
    endif()
    string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/testing/" test_only)
    if(NOT A_NO_INSTALL AND NOT test_only EQUAL 0)
      install(TARGETS ${A_NAME} LIBRARY DESTINATION lib)
    endif()
  endif()
  if(kind STREQUAL "MODULE")
    set_target_properties(${A_NAME} PROPERTIES PREFIX "lib")
  endif()
endfunction()

function(tl_test)
  if(TL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} tl_testmain tl_testsupport GTest::gtest GTest::gmock)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # The environment is set on the discovered tests by a script of our own:
  # PROPERTIES flattens a list, so only its first VAR=VALUE would survive.
  if(A_ENV)
    set(env_script ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_env.cmake)
    file(WRITE ${env_script}
         "if(${A_NAME}_TESTS)\n  set_tests_properties(\${${A_NAME}_TESTS} PROPERTIES ENVIRONMENT [==[${A_ENV}]==])\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_script})
  endif()
endfunction()

# tl_built_files(target VAR=built ...): defines VAR in target's sources as
# the path of built relative to the build tree: built is a target (its file;
# target then depends on it) or the absolute path of a build folder. The
# program opens tl::testing::BuiltFile(VAR). An absolute path would differ in
# each clone and make every fresh clone miss the compiler cache.
function(tl_built_files target)
  foreach(pair IN LISTS ARGN)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} var)
    math(EXPR eq "${eq} + 1")
    string(SUBSTRING "${pair}" ${eq} -1 built)
    if(IS_ABSOLUTE "${built}")
      file(RELATIVE_PATH relative ${CMAKE_BINARY_DIR} ${built})
    else()
      set(relative "$<PATH:RELATIVE_PATH,$<TARGET_FILE:${built}>,${CMAKE_BINARY_DIR}>")
      add_dependencies(${target} ${built})
    endif()
    target_compile_definitions(${target} PRIVATE "${var}=\"${relative}\"")
  endforeach()
endfunction()

# A fuzz target is one LLVMFuzzerTestOneInput. In a TL_FUZZ build (clang) it
# links libFuzzer with ASan/UBSan (undefined behaviour stops the run) and
# CTest runs it for a few seconds with -max_len MAX_LEN, the largest input
# its parser accepts; in the ordinary build it links a small driver that
# replays the checked-in corpus. SEED_PROGRAM names a program of the build
# that writes further seed inputs into the folder it is given (run after the
# target is built); they are fuzzed and replayed with the corpus.
function(tl_fuzz)
  cmake_parse_arguments(A "" "NAME;MAX_LEN;SEED_PROGRAM" "SOURCES;DEPS" ${ARGN})
  if(NOT A_MAX_LEN)
    message(FATAL_ERROR "tl_fuzz(${A_NAME}): MAX_LEN (the largest input the parser accepts) is required")
  endif()
  set(target fuzz_${A_NAME})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${A_NAME})
  set(seeds "")
  if(TL_FUZZ)
    add_executable(${target} ${A_SOURCES})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${target} PRIVATE ${A_DEPS})
    add_dependencies(fuzzers ${target})
  else()
    add_executable(${target} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${target} PRIVATE ${A_DEPS})
  endif()
  if(A_SEED_PROGRAM)
    set(seeds ${CMAKE_CURRENT_BINARY_DIR}/seeds_${A_NAME})
    add_dependencies(${target} ${A_SEED_PROGRAM})
    add_custom_command(TARGET ${target} POST_BUILD COMMAND ${A_SEED_PROGRAM} ${seeds}
                       COMMENT "Making the seed inputs of ${target}")
  endif()
  if(TL_FUZZ)
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/corpus_${A_NAME})
    add_test(NAME ${target}
             COMMAND ${target} -max_total_time=${TL_FUZZ_SECONDS} -timeout=10 -max_len=${A_MAX_LEN}
                     ${CMAKE_CURRENT_BINARY_DIR}/corpus_${A_NAME} ${corpus} ${seeds})
    set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT 300)
  else()
    add_test(NAME ${target}_replay COMMAND ${target} ${corpus} ${seeds})
    set_tests_properties(${target}_replay PROPERTIES LABELS fuzzreplay TIMEOUT 120)
  endif()
endfunction()

function(tl_bench)
  if(TL_FUZZ OR NOT TL_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()
