// The ChangePIN marker: the reader name, with no line end, in the user's own
// folder, written as a new file and renamed over the marker so that nothing
// planted under the marker's name is followed, truncated or waited on.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "bridge.h"
#include "tl/paths.h"

namespace tl::tokend {

std::string ChangePinPath() { return paths::UserPath("ChangePIN"); }

bool WriteChangePinMarker(const std::string& readerName) {
  if (!paths::PrepareUserDir().ok()) return false;
  const std::string target = ChangePinPath();
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint64_t stamp = 0;
    if (getrandom(&stamp, sizeof stamp, 0) != static_cast<ssize_t>(sizeof stamp)) return false;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(stamp));
    const std::string temp = target + suffix;
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    bool written = true;
    size_t done = 0;
    while (done < readerName.size()) {
      const ssize_t n = write(fd, readerName.data() + done, readerName.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        written = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) written = false;
    if (!written || rename(temp.c_str(), target.c_str()) != 0) {
      unlink(temp.c_str());
      return false;
    }
    return true;
  }
  return false;
}

}  // namespace tl::tokend
