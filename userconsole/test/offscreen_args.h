// The console's arguments for an end-to-end test, offscreen: Qt takes the
// platform from them (and removes them), so a test changes no environment
// while threads run. Call OffscreenArguments() before each application.
#pragma once

namespace tl::console::testing {

inline char g_platform[] = "-platform";
inline char g_offscreen[] = "offscreen";
inline int g_argc = 0;
inline char* g_argv[4] = {};

inline void OffscreenArguments(char* program) {
  g_argc = 3;
  g_argv[0] = program;
  g_argv[1] = g_platform;
  g_argv[2] = g_offscreen;
  g_argv[3] = nullptr;
}

}  // namespace tl::console::testing
