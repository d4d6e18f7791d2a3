/*
 * Builds the folder and file paths the rest of the program uses, and finds, makes and checks the
 * user's private folder. Each root comes from an environment variable or a fixed default and is
 * read again at each call, so a changed variable takes effect at once. The user folder is chosen
 * first, then opened without following a link, and its owner and mode are judged on the open
 * descriptor. A folder below run/user also needs a parent that root controls, and only root makes
 * folders there.
 */
#include "tl/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tl::paths {
namespace {

// A set-id program ignores the roots its caller's environment names
// (secure_getenv): the caller must not choose the files it reads or writes.
std::string FromEnv(const char* variable, const char* fallback) {
  const char* value = secure_getenv(variable);
  // A variable set to nothing counts as unset, so an empty root never turns install paths into
  // paths below "/".
  if (value == nullptr || *value == '\0') return fallback;
  // Trailing slashes go, but a lone "/" stays: "/tmp/x//" becomes "/tmp/x" and "//" becomes "/".
  std::string root(value);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Leading slashes of relative are dropped, so "/tmp/r" and "/lib/x.so" give "/tmp/r/lib/x.so". An
// empty relative returns base unchanged, and a base of "/" gets no second slash.
std::string Join(std::string base, std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  if (relative.empty()) return base;
  if (base.empty() || base.back() != '/') base += '/';
  base.append(relative);
  return base;
}

std::string TrimmedEnv(const char* variable) { return FromEnv(variable, ""); }

// $XDG_RUNTIME_DIR when it is a real folder of the caller's.
std::string OwnRuntimeDir() {
  std::string dir = TrimmedEnv("XDG_RUNTIME_DIR");
  if (dir.empty() || dir.front() != '/') return {};
  struct stat info;
  // lstat judges the name itself, so a link is refused even when it leads to a folder the caller
  // owns.
  if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
    return {};
  return dir;
}

std::string SharedUserRoot() { return InstallPath("run/user"); }

// run/user holds every user's fallback folder: only root may own it and
// create names in it, so no user can take another's name first.
int OpenSharedUserRoot() {
  int fd = open(SharedUserRoot().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  // The mask 022 covers write access for group and others. A sticky folder such as 01777 is
  // refused too, because those bits are set in it.
  if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & 022)) {
    close(fd);
    return -1;
  }
  return fd;
}

constexpr mode_t kUserDirMode = 0700;

}  // namespace

std::string InstallRoot() { return FromEnv("TOLVANE_ROOT", "/usr/local/Tolvane"); }
std::string RunDir() { return FromEnv("TOLVANE_RUN_DIR", "/var/run/Tolvane"); }
std::string NamedObjectDir() { return FromEnv("TOLVANE_NAMED_DIR", "/var/tmp"); }
std::string DriverIniDir() { return FromEnv("TOLVANE_DRIVER_INI_DIR", "/usr/local/marrowby/ini"); }
std::string SystemConfigDir() { return FromEnv("TOLVANE_ETC_DIR", "/etc"); }

std::string InstallPath(std::string_view relative) { return Join(InstallRoot(), relative); }
std::string RunPath(std::string_view relative) { return Join(RunDir(), relative); }

namespace {

struct UserDirChoice {
  std::string path;
  bool shared;  // below run/user
};

UserDirChoice ChooseUserDir() {
  // The order is the rule: an explicit folder wins, then the runtime folder, then run/user. An
  // explicit choice is taken here without a check; Prepare judges it later.
  std::string chosen = TrimmedEnv("TOLVANE_USER_DIR");
  if (!chosen.empty()) return {chosen, false};
  std::string runtime = OwnRuntimeDir();
  if (!runtime.empty()) return {Join(runtime, "tolvane"), false};
  return {SharedUserDir(geteuid()), true};
}

// O_PATH: another user's private folder opens too, to be refused by owner.
// With O_DIRECTORY | O_NOFOLLOW a link answers ENOTDIR.
int OpenFolder(const std::string& path) {
  return open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::string UserDir() { return ChooseUserDir().path; }

std::string UserPath(std::string_view relative) { return Join(UserDir(), relative); }

const char* UserDirStatusName(UserDirStatus status) {
  switch (status) {
    case UserDirStatus::kOk:
      return "ok";
    case UserDirStatus::kCannotCreate:
      return "the user folder cannot be made or opened";
    case UserDirStatus::kNotFolder:
      return "the user folder is a link or not a folder";
    case UserDirStatus::kWrongOwner:
      return "the user folder belongs to another user";
    case UserDirStatus::kOpenToOthers:
      return "the user folder is open to group or others";
    case UserDirStatus::kUnsafeParent:
      return "run/user is missing, a link, not root's or writable by group or others";
    case UserDirStatus::kNotMade:
      return "the user folder in run/user is not made yet (the cache daemon makes it)";
  }
  return "unknown";
}

namespace {

UserDirStatus CheckFolder(int fd, uid_t owner) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) return UserDirStatus::kNotFolder;
  if (info.st_uid != owner) return UserDirStatus::kWrongOwner;
  // Any permission bit for group or others is enough to refuse: 0701 & 077 leaves 01, while 0700
  // leaves 0.
  if (info.st_mode & 077) return UserDirStatus::kOpenToOthers;
  return UserDirStatus::kOk;
}

UserDirStatus OpenErrorStatus(int error) {
  return error == ENOTDIR || error == ELOOP ? UserDirStatus::kNotFolder : UserDirStatus::kCannotCreate;
}

// The chosen folder, made when missing and allowed, checked; *kept receives
// its descriptor when the caller wants it and the folder is accepted.
UserDirResult Prepare(int* kept) {
  UserDirResult result;
  UserDirChoice choice = ChooseUserDir();
  result.path = choice.path;
  if (choice.shared) {
    int parent = OpenSharedUserRoot();
    if (parent < 0) {
      result.status = UserDirStatus::kUnsafeParent;
      return result;
    }
    close(parent);
  }
  int fd = OpenFolder(result.path);
  if (fd < 0 && errno == ENOENT) {
    if (choice.shared) {
      // Other users cannot create names in run/user, so they get a status of their own instead of
      // a failed mkdir.
      if (geteuid() != 0) {
        result.status = UserDirStatus::kNotMade;
        return result;
      }
      // The effective uid is 0 on this path, hence the fixed owner 0.
      if (UserDirStatus made = MakeSharedUserDir(0, getegid()); made != UserDirStatus::kOk) {
        result.status = made;
        return result;
      }
    } else if (mkdir(result.path.c_str(), kUserDirMode) != 0 && errno != EEXIST) {
      result.status = UserDirStatus::kCannotCreate;
      return result;
    }
    // EEXIST from mkdir also leads here: whoever made the folder meanwhile, it is opened and
    // checked like one that was there before.
    fd = OpenFolder(result.path);
  }
  if (fd < 0) {
    result.status = OpenErrorStatus(errno);
    return result;
  }
  result.status = CheckFolder(fd, geteuid());
  if (kept != nullptr && result.ok())
    *kept = fd;
  else
    close(fd);
  return result;
}

}  // namespace

UserDirResult PrepareUserDir() { return Prepare(nullptr); }

// The caller owns the returned descriptor and must close it. It is -1 whenever the folder is
// refused, and result, which may be null, then tells why.
int OpenUserDir(UserDirResult* result) {
  int fd = -1;
  UserDirResult prepared = Prepare(&fd);
  if (result != nullptr) *result = prepared;
  return fd;
}

std::string SharedUserDir(uid_t uid) { return Join(SharedUserRoot(), std::to_string(uid)); }

// A folder that already exists is only checked, never given a new owner or mode. Only one made by
// this call is handed to uid and gid.
UserDirStatus MakeSharedUserDir(uid_t uid, gid_t gid) {
  int parent = OpenSharedUserRoot();
  if (parent < 0) return UserDirStatus::kUnsafeParent;
  const std::string name = std::to_string(uid);
  const bool made = mkdirat(parent, name.c_str(), kUserDirMode) == 0;
  if (!made && errno != EEXIST) {
    close(parent);
    return UserDirStatus::kCannotCreate;
  }
  // Read access, not O_PATH: fchown and fchmod need it.
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // close may change errno, so the value is kept first.
    const int error = errno;
    close(parent);
    return OpenErrorStatus(error);
  }
  UserDirStatus status = UserDirStatus::kCannotCreate;
  // mkdirat's mode is cut by the umask, so fchmod sets exactly 0700 after the owner has changed.
  if (!made || (fchown(fd, uid, gid) == 0 && fchmod(fd, kUserDirMode) == 0))
    status = CheckFolder(fd, uid);
  else
    (void)unlinkat(parent, name.c_str(), AT_REMOVEDIR);  // not left behind as root's
  close(fd);
  close(parent);
  return status;
}

}  // namespace tl::paths
