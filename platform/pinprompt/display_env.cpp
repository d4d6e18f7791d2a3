/*
 * Works out from /proc where a prompt for another process can show and in which locale.
 * ReadRequester takes selected variables from the environment block, then matches the terminal
 * device in the stat line to a path the given user owns. A pid alone can be reused, so the start
 * time serves as the process's identity: callers get it from StartTime and hand it back to
 * ReadRequester or InForeground, which compare it with a fresh read.
 */
#include "display_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tl/pinentry.h"

namespace tl::pinprompt {
namespace {

constexpr const char* kNames[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
constexpr const char* kLocaleNames[] = {"LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LANG"};
constexpr size_t kMaxValue = 4096;
constexpr size_t kMaxEnvironment = 1 << 20;
constexpr size_t kMaxTerm = 64;

// The whole of a small /proc file; empty when unreadable or over the bound.
std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    // Over the bound the whole text is dropped, so no caller works on a block cut off in
    // mid-entry.
    if (text.size() > kMaxEnvironment) {
      text.clear();
      break;
    }
  }
  close(fd);
  return text;
}

// "NAME=value" of the environment block, or empty.
std::string_view Find(const std::string& environment, std::string_view name) {
  for (size_t at = 0; at < environment.size();) {
    size_t end = environment.find('\0', at);
    if (end == std::string::npos) end = environment.size();
    const std::string_view entry(environment.data() + at, end - at);
    // The "=" must follow the name directly, so LANG does not match "LANGUAGE=de"; the size test
    // comes first to keep that index in range.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry;
    at = end + 1;
  }
  return {};
}

bool PlainTerm(std::string_view value) {
  if (value.empty() || value.size() > kMaxTerm) return false;
  for (char c : value)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '+' || c == '-')) return false;
  return true;
}

// Fields of /proc/<pid>/stat after the command name.
struct Stat {
  pid_t pgrp = 0;
  uint64_t tty = 0;   // tty_nr: 0 for none
  pid_t tpgid = -1;   // the foreground group of its terminal
  uint64_t start = 0; // start time, clock ticks after boot
};

std::optional<Stat> ReadStat(pid_t pid) {
  const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* p = stat.c_str() + close + 1;
  // Fields 3 (state) to 22 (starttime); the state is a letter.
  long long fields[23] = {};
  // The index is the field's number in the stat line: 5 is pgrp, 7 tty_nr, 8 tpgid and 22 the
  // start time. A line that ends early fails the conversion and gives none.
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (field == 3) {
      while (*p != ' ' && *p != '\0') ++p;
      continue;
    }
    char* end = nullptr;
    fields[field] = std::strtoll(p, &end, 10);
    if (end == p) return std::nullopt;
    p = end;
  }
  // A start time of 0 is refused because StartTime returns 0 for failure and InForeground takes it
  // as "do not compare".
  if (fields[7] < 0 || fields[22] <= 0) return std::nullopt;
  return Stat{static_cast<pid_t>(fields[5]), static_cast<uint64_t>(fields[7]), static_cast<pid_t>(fields[8]),
              static_cast<uint64_t>(fields[22])};
}

// The device of a tty_nr (0: none).
dev_t TerminalDevice(uint64_t tty) {
  if (tty == 0) return 0;
  // The minor number is split around the major: 0x10882c gives major 0x88 (136) and minor 0x100 |
  // 0x2c = 300.
  const unsigned int major = (tty >> 8) & 0xfff;
  const unsigned int minor = (tty & 0xff) | ((tty >> 12) & 0xfff00);
  return makedev(major, minor);
}

bool IsTerminal(const std::string& path, dev_t device, uid_t uid) {
  struct stat info;
  // lstat does not follow a symbolic link, so a link is refused even when it leads to the right
  // device.
  return lstat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device && info.st_uid == uid;
}

// The path of the process's controlling terminal when it is the uid's:
// the one it holds open, else its /dev/pts name; empty for none.
std::string TerminalPath(pid_t pid, dev_t device, uid_t uid) {
  for (int fd : {0, 2, 1}) {
    char target[256];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    // readlink adds no terminating NUL; one byte is kept free for it.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::strncmp(target, "/dev/", 5) == 0 && IsTerminal(target, device, uid)) return target;
  }
  // Majors 136 to 143 are the Unix98 pseudoterminals, 256 to a major here: major 136 with minor
  // 300 gives /dev/pts/300. The name is only a candidate until IsTerminal confirms device and
  // owner.
  if (major(device) >= 136 && major(device) <= 143) {
    const std::string pts = "/dev/pts/" + std::to_string((major(device) - 136) * 256 + minor(device));
    if (IsTerminal(pts, device, uid)) return pts;
  }
  return "";
}

}  // namespace

std::optional<Requester> ReadRequester(pid_t pid, uid_t uid, uint64_t start) {
  if (pid <= 0 || start == 0) return std::nullopt;
  Requester requester;
  requester.pid = pid;
  requester.start = start;
  const std::string environment = ReadProcFile("/proc/" + std::to_string(pid) + "/environ");
  for (const char* name : kNames) {
    const std::string_view entry = Find(environment, name);
    // The subtraction leaves the length of the value alone; it cannot wrap, since an entry that
    // was found holds the name and its "=".
    if (!entry.empty() && entry.size() - std::strlen(name) - 1 <= kMaxValue) requester.display.emplace_back(entry);
  }
  for (const char* name : kLocaleNames) {
    const std::string_view entry = Find(environment, name);
    if (!entry.empty() && PlainLocale(entry.substr(std::strlen(name) + 1))) requester.locale.emplace_back(entry);
  }
  if (const std::optional<Stat> stat = ReadStat(pid); stat && stat->tty != 0) {
    requester.terminal = TerminalPath(pid, TerminalDevice(stat->tty), uid);
    // Number and TERM are filled in only along with a path, so a requester without a usable
    // terminal carries neither.
    if (!requester.terminal.empty()) {
      requester.tty = stat->tty;
      const std::string_view term = Find(environment, "TERM");
      // The check skips the 5 bytes of "TERM=", but the entry is stored whole, name included.
      if (!term.empty() && PlainTerm(term.substr(5))) requester.term = std::string(term);
    }
  }
  // Checked last: all of the above is of the process that started then.
  const std::optional<Stat> after = ReadStat(pid);
  if (!after || after->start != start) return std::nullopt;
  return requester;
}

// The inverse of TerminalDevice: major 136, minor 1 gives 0x8801. Minor bits above the low eight
// move up by 12 to clear the major.
uint64_t TtyNumber(dev_t device) {
  const uint64_t minorNumber = minor(device);
  return (static_cast<uint64_t>(major(device)) << 8) | (minorNumber & 0xff) | ((minorNumber & ~0xffULL) << 12);
}

uint64_t StartTime(pid_t pid) {
  const std::optional<Stat> stat = ReadStat(pid);
  return stat ? stat->start : 0;
}

bool HasDisplay(const std::vector<std::string>& displayEnvironment) {
  for (const std::string& entry : displayEnvironment)
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0) return true;
  return false;
}

bool InForeground(pid_t pid, uint64_t tty, uint64_t start) {
  const std::optional<Stat> stat = ReadStat(pid);
  // All conditions are tested on one stat read, so they describe the same process. A tpgid of -1
  // means there is no foreground group.
  return stat && tty != 0 && stat->tty == tty && (start == 0 || stat->start == start) && stat->tpgid > 0 &&
         stat->tpgid == stat->pgrp;
}

}  // namespace tl::pinprompt
