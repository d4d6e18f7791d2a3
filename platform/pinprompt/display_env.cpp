#include "display_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace tl::pinprompt {
namespace {

constexpr const char* kNames[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
constexpr size_t kMaxValue = 4096;
constexpr size_t kMaxEnvironment = 1 << 20;

}  // namespace

std::vector<std::string> DisplayEnvironment(pid_t pid) {
  std::vector<std::string> out;
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  std::string environment;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    environment.append(chunk, static_cast<size_t>(n));
    if (environment.size() > kMaxEnvironment) {
      environment.clear();
      break;
    }
  }
  close(fd);
  for (const char* name : kNames) {
    const size_t nameLength = std::strlen(name);
    for (size_t at = 0; at < environment.size();) {
      size_t end = environment.find('\0', at);
      if (end == std::string::npos) end = environment.size();
      const std::string_view entry(environment.data() + at, end - at);
      if (entry.size() > nameLength && entry.compare(0, nameLength, name) == 0 && entry[nameLength] == '=') {
        if (entry.size() - nameLength - 1 <= kMaxValue) out.emplace_back(entry);
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

}  // namespace tl::pinprompt
