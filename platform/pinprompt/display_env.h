// Where a prompt for a process shows: the process's display variables
// (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR), read from
// /proc/<pid>/environ, or, for a process without a display, its controlling
// terminal while the process is in the foreground there; and in which locale
// (LC_ALL, LC_CTYPE, LC_MESSAGES, LANG). Nothing else of its environment is
// taken.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tl::pinprompt {

// "NAME=value" for each display variable the process has, in the order
// above. Values longer than 4096 bytes, and an environment over 1 MiB, are
// left out; an unreadable environment gives none.
std::vector<std::string> DisplayEnvironment(pid_t pid);

// "NAME=value" for each locale variable the process has, in the order
// above, when its value is a plain locale name (PlainLocale); others are
// left out.
std::vector<std::string> LocaleEnvironment(pid_t pid);

// True when the variables name a display (DISPLAY or WAYLAND_DISPLAY).
bool HasDisplay(const std::vector<std::string>& displayEnvironment);

struct Terminal {
  std::string path;  // e.g. /dev/pts/3
  std::string term;  // "TERM=<type>", empty when the process has none
};
// The process's controlling terminal, when it is a character device that
// belongs to uid, with the process's TERM (letters, digits, ".", "_", "+",
// "-", at most 64 bytes; another TERM is left out). None for a process
// without one, or with another user's.
std::optional<Terminal> ControllingTerminal(pid_t pid, uid_t uid);

// True while the process's group is the foreground group of its controlling
// terminal (pgrp and tpgid of /proc/<pid>/stat); false for a process
// without a controlling terminal, or gone.
bool InForeground(pid_t pid);

}  // namespace tl::pinprompt
