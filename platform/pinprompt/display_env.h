// Where a prompt for a process shows: the process's display variables
// (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR), read from
// /proc/<pid>/environ, or, for a process without a display, its controlling
// terminal while the process is in the foreground there; and in which locale
// (LC_ALL, LC_CTYPE, LC_MESSAGES, LANG). Nothing else of its environment is
// taken.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tl/pinprompt.h"

namespace tl::pinprompt {

// Reads, once each, the process's environment, its stat and its descriptor
// links:
// - display: "NAME=value" for each display variable it has, in the order
//   above; values longer than 4096 bytes, and an environment over 1 MiB, are
//   left out (an unreadable environment gives none);
// - locale: "NAME=value" for each locale variable whose value is a plain
//   locale name (PlainLocale), in the order above;
// - its controlling terminal when that is a character device that belongs to
//   uid (the one it holds open on descriptor 0, 2 or 1, else its /dev/pts
//   name), with its TERM when plain (letters, digits, ".", "_", "+", "-", at
//   most 64 bytes).
// None when start is 0, or when the process's start time, read after all
// that, is not start: what was read may be another process's.
std::optional<Requester> ReadRequester(pid_t pid, uid_t uid, uint64_t start);

// The process's start time (field 22 of /proc/<pid>/stat, clock ticks after
// boot); 0 when it cannot be read.
uint64_t StartTime(pid_t pid);

// True when the variables name a display (DISPLAY or WAYLAND_DISPLAY).
bool HasDisplay(const std::vector<std::string>& displayEnvironment);

// The tty_nr that /proc/<pid>/stat gives for a terminal device.
uint64_t TtyNumber(dev_t device);

// True while the process is on the terminal tty (its tty_nr; 0 never
// matches) with its group as that terminal's foreground group (pgrp and
// tpgid of /proc/<pid>/stat), and, when start is not 0, is still the
// process that started then; false for a process gone.
bool InForeground(pid_t pid, uint64_t tty, uint64_t start = 0);

}  // namespace tl::pinprompt
