# The layer's PIN prompt for a job of a shell on a terminal, through tlcached.
if(NOT TL_FUZZ)
  add_executable(drxhat_prompt_ask test/prompt_ask.cpp $<TARGET_OBJECTS:drxhat_objects>)
  target_link_libraries(drxhat_prompt_ask PRIVATE drxhat_deps)
  target_include_directories(drxhat_prompt_ask PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  tl_test(NAME drxhat_foreground_prompt_test SOURCES foreground_prompt_test.cpp DEPS tl_cached_harness)
  tl_built_files(drxhat_foreground_prompt_test TL_PROMPT_ASK_PATH=drxhat_prompt_ask)
endif()
