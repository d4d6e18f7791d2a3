#include "markers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "tl/paths.h"

namespace tl::cardmonitor {

namespace {

constexpr size_t kMaxWord = 255;
constexpr size_t kMaxReaderName = 127;

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Root or the monitor's own user: run/ lets any user create a file there.
bool OwnerAccepted(uid_t owner) { return owner == 0 || owner == getuid(); }

MarkerVersion VersionOf(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_mtim};
}

// nullptr when the marker is missing, refused or the spent version.
File OpenMarker(const std::string& path, const SpentMarker& spent, MarkerVersion* version = nullptr) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !OwnerAccepted(info.st_uid) ||
      (spent && *spent == VersionOf(info))) {
    close(fd);
    return nullptr;
  }
  if (version != nullptr) *version = VersionOf(info);
  // Reads block as usual from here on.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) close(fd);
  return File(file);
}

}  // namespace

std::string SessionMarkerPath() { return paths::InstallPath("run/AUTH." + std::to_string(getuid())); }

std::string ChangePinMarkerPath() { return paths::UserPath("ChangePIN"); }

bool MarkerAcceptable(const std::string& path, const SpentMarker& spent) {
  return OpenMarker(path, spent) != nullptr;
}

SpentMarker RemoveMarker(const std::string& path, const MarkerVersion& version) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return version;
}

SessionMarker ReadSessionMarker(const std::string& path, const SpentMarker& spent) {
  SessionMarker marker;
  File file = OpenMarker(path, spent, &marker.version);
  if (!file) return marker;
  // As "%255s": leading white space skipped, then up to 255 other characters.
  int c;
  while ((c = fgetc(file.get())) != EOF && std::isspace(c)) {
  }
  while (c != EOF && !std::isspace(c)) {
    marker.word.push_back(static_cast<char>(c));
    if (marker.word.size() == kMaxWord) break;
    c = fgetc(file.get());
  }
  marker.kind = ferror(file.get()) ? SessionMarker::kUnreadable : SessionMarker::kRead;
  if (marker.kind == SessionMarker::kUnreadable) marker.word.clear();
  return marker;
}

ChangePinMarker ReadChangePinMarker(const std::string& path, const SpentMarker& spent) {
  ChangePinMarker marker;
  File file = OpenMarker(path, spent, &marker.version);
  if (!file) return marker;
  marker.opened = true;
  char line[kMaxReaderName + 1] = {};
  if (fgets(line, sizeof line, file.get()) == nullptr) return marker;
  std::string name(line);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  marker.reader = name;
  return marker;
}

}  // namespace tl::cardmonitor
