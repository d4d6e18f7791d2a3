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

std::optional<uid_t> TokenDaemonUser() {
  struct stat info;
  std::string folder = paths::InstallPath("run/tokens");
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  if (info.st_mode & (S_IWGRP | S_IWOTH)) return std::nullopt;
  return info.st_uid;
}

bool OwnerAccepted(uid_t owner) {
  if (owner == 0 || owner == getuid()) return true;
  std::optional<uid_t> token = TokenDaemonUser();
  return token && owner == *token;
}

// nullptr when the marker is missing or refused.
File OpenMarker(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !OwnerAccepted(info.st_uid)) {
    close(fd);
    return nullptr;
  }
  // Reads block as usual from here on.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) close(fd);
  return File(file);
}

}  // namespace

std::string SessionMarkerPath() { return paths::InstallPath("run/AUTH." + std::to_string(getuid())); }

std::string ChangePinMarkerPath() { return paths::InstallPath("run/ChangePIN"); }

bool MarkerAcceptable(const std::string& path) { return OpenMarker(path) != nullptr; }

SessionMarker ReadSessionMarker(const std::string& path) {
  SessionMarker marker;
  File file = OpenMarker(path);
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

ChangePinMarker ReadChangePinMarker(const std::string& path) {
  ChangePinMarker marker;
  File file = OpenMarker(path);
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
