# The PIN prompt on the user's terminal (pinentry-curses), end to end.
if(NOT TL_FUZZ)
  tl_e2e_test(NAME drxhat_terminal_prompt_e2e_test SOURCES terminal_prompt_e2e_test.cpp
              DEPS tl_drxh_client tl_cached_harness)
  add_dependencies(drxhat_terminal_prompt_e2e_test tl_drxh_signer tlpinprompt)
endif()
