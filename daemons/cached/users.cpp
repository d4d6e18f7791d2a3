#include "users.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tl::cached {

uint64_t ProcessStartTime(pid_t pid) {
  if (pid <= 0) return 0;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The command name (field 2) may hold anything: count from its last ')'.
  char* p = std::strrchr(text, ')');
  if (p == nullptr) return 0;
  ++p;
  for (int field = 2; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return 0;
    ++p;
  }
  char* end = nullptr;
  unsigned long long start = std::strtoull(p, &end, 10);
  return end == p ? 0 : static_cast<uint64_t>(start);
}

uid_t LoginUid(pid_t pid) {
  if (pid <= 0) return kNoLogin;
  const std::string path = "/proc/" + std::to_string(pid) + "/loginuid";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return kNoLogin;
  // "4294967295\n" at most; a longer text is not a login uid.
  char text[16];
  const ssize_t n = read(fd, text, sizeof text);
  close(fd);
  if (n <= 0 || static_cast<size_t>(n) == sizeof text) return kNoLogin;
  return ParseLoginUid(std::string_view(text, static_cast<size_t>(n)));
}

uid_t ParseLoginUid(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || text.size() > 10) return kNoLogin;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kNoLogin;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value >= kNoLogin ? kNoLogin : static_cast<uid_t>(value);
}

bool ConnectionCount::Add(uid_t uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  int& open = open_[uid];
  if (Limited(uid) && open >= kUserConnections) return false;
  ++open;
  return true;
}

void ConnectionCount::Remove(uid_t uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(uid);
  if (it == open_.end()) return;
  if (--it->second <= 0) open_.erase(it);
}

}  // namespace tl::cached
