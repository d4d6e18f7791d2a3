/*
 * Opens, reads and removes small marker files through a descriptor of the folder that holds them.
 * The readers and the acceptance checks share one opening routine, which tests name, file type,
 * owner and spent version before a byte is read. The version it takes goes back with what was
 * read; the caller passes it to the removal, and what the removal answers is the spent version for
 * the next call.
 */
#include "markers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "tl/paths.h"
#include "uxcache.h"

namespace tl::cardmonitor {

namespace {

constexpr size_t kMaxWord = 255;
constexpr size_t kMaxReaderName = 127;

struct FileCloser {
  // unique_ptr runs its deleter for a non-null pointer only, so fclose never gets null.
  void operator()(FILE* file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Root (an outside writer of the session marker) or the monitor's own user.
bool OwnerAccepted(uid_t owner) { return owner == 0 || owner == getuid(); }

MarkerVersion VersionOf(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_mtim};
}

// nullptr when the marker is missing, refused or the spent version.
File OpenMarker(int folder, const std::string& name, const SpentMarker& spent,
                MarkerVersion* version = nullptr) {
  // O_NOFOLLOW covers just the last part of a path, so a name with a slash, such as "../AUTH.x",
  // has to be turned away here.
  if (folder < 0 || name.empty() || name.find('/') != std::string::npos) return nullptr;
  int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  // The checks look at the open descriptor, not at the name, so the file checked is the file read
  // even when the name is replaced in between.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !OwnerAccepted(info.st_uid) ||
      (spent && *spent == VersionOf(info))) {
    close(fd);
    return nullptr;
  }
  if (version != nullptr) *version = VersionOf(info);
  // Reads block as usual from here on.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* file = fdopen(fd, "r");
  // Once fdopen succeeds the FILE owns the descriptor; when it fails, the descriptor is still ours
  // to close.
  if (file == nullptr) close(fd);
  return File(file);
}

}  // namespace

std::string SessionMarkerName() { return "AUTH." + std::to_string(getuid()); }

std::string SessionMarkerPath() { return paths::UserPath(SessionMarkerName()); }

std::string ChangePinMarkerPath() { return paths::UserPath(kChangePinMarkerName); }

MarkerFolder MarkerFolder::Open(bool askDaemon) {
  paths::UserDirResult result;
  int fd = paths::OpenUserDir(&result);
  if (fd < 0 && askDaemon && result.status == paths::UserDirStatus::kNotMade &&
      UXCacheRequestUserDir(nullptr) == UXC_OK)
    fd = paths::OpenUserDir(&result);
  return MarkerFolder(fd, std::move(result));
}

MarkerFolder::~MarkerFolder() {
  if (fd_ >= 0) close(fd_);
}

bool MarkerAcceptable(int folder, const std::string& name, const SpentMarker& spent) {
  return OpenMarker(folder, name, spent) != nullptr;
}

bool MarkerAcceptable(const std::string& path, const SpentMarker& spent) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  // For "/AUTH.0" the slash is at 0 and the folder is "/", not an empty string.
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  int folder = open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return false;
  const bool acceptable = MarkerAcceptable(folder, path.substr(slash + 1), spent);
  close(folder);
  return acceptable;
}

SpentMarker RemoveMarker(int folder, const std::string& name, const MarkerVersion& version) {
  // A marker that somebody else removed first counts as gone too, so there is no version to
  // remember.
  if (unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
  return version;
}

SessionMarker ReadSessionMarker(int folder, const std::string& name, const SpentMarker& spent) {
  SessionMarker marker;
  File file = OpenMarker(folder, name, spent, &marker.version);
  if (!file) return marker;
  // As "%255s": leading white space skipped, then up to 255 other characters.
  int c;
  while ((c = fgetc(file.get())) != EOF && std::isspace(c)) {
  }
  while (c != EOF && !std::isspace(c)) {
    marker.word.push_back(static_cast<char>(c));
    // Stops before another character is fetched, so a word of 300 characters gives its first 255.
    if (marker.word.size() == kMaxWord) break;
    c = fgetc(file.get());
  }
  marker.kind = ferror(file.get()) ? SessionMarker::kUnreadable : SessionMarker::kRead;
  if (marker.kind == SessionMarker::kUnreadable) marker.word.clear();
  return marker;
}

ChangePinMarker ReadChangePinMarker(int folder, const std::string& name, const SpentMarker& spent) {
  ChangePinMarker marker;
  File file = OpenMarker(folder, name, spent, &marker.version);
  if (!file) return marker;
  marker.opened = true;
  char line[kMaxReaderName + 1] = {};
  // An empty file stays opened with no reader, while a lone line feed gives an empty reader name.
  if (fgets(line, sizeof line, file.get()) == nullptr) return marker;
  std::string reader(line);
  if (!reader.empty() && reader.back() == '\n') reader.pop_back();
  marker.reader = reader;
  return marker;
}

}  // namespace tl::cardmonitor
