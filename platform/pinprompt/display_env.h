// The display variables of a process (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY,
// XDG_RUNTIME_DIR), read from /proc/<pid>/environ, so that a prompt shows on
// that process's display. Nothing else of its environment is taken.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tl::pinprompt {

// "NAME=value" for each display variable the process has, in the order
// above. Values longer than 4096 bytes, and an environment over 1 MiB, are
// left out; an unreadable environment gives none.
std::vector<std::string> DisplayEnvironment(pid_t pid);

}  // namespace tl::pinprompt
