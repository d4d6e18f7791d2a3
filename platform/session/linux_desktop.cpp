// The Linux desktop backend: logind's loginctl for the session, gsettings
// for the lock setting, the token daemon's list for keychains.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "keychain_watch.h"
#include "run_program.h"
#include "tl/paths.h"
#include "tl/session.h"
#include "tokend/reader_token.h"

namespace tl::session {

namespace {

constexpr const char* kLoginctl = "/usr/bin/loginctl";
constexpr const char* kGsettings = "/usr/bin/gsettings";

// logind session ids are short words of letters, digits, '_' and '-'.
bool PlausibleSessionId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The id when it names a session of this user.
std::optional<std::string> OwnSession(const char* id) {
  if (id == nullptr || !PlausibleSessionId(id)) return std::nullopt;
  uid_t owner = 0;
  if (sd_session_get_uid(id, &owner) < 0 || owner != getuid()) return std::nullopt;
  return std::string(id);
}

// Takes ownership of a string that sd-login allocated and frees it on return. The result is a
// copy, made only when the session belongs to this user.
std::optional<std::string> FreedString(char* text) {
  std::unique_ptr<char, decltype(&free)> owned(text, &free);
  return OwnSession(text);
}

// A candidate that fails OwnSession does not end the search, so a process inside another user's
// session still reaches the later sources.
std::optional<std::string> UserSession() {
  char* id = nullptr;
  if (sd_pid_get_session(0, &id) >= 0)
    if (auto session = FreedString(id)) return session;
  if (auto session = OwnSession(getenv("XDG_SESSION_ID"))) return session;
  id = nullptr;
  if (sd_uid_get_display(getuid(), &id) >= 0)
    if (auto session = FreedString(id)) return session;
  return std::nullopt;
}

// substr clamps at the end of the text, so one shorter than the prefix compares unequal instead of
// throwing.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

class LinuxDesktop : public Desktop {
 public:
  bool AsksForPassword() override {
    auto result = SpawnAndWait(kGsettings, {"get", "org.gnome.desktop.screensaver", "lock-enabled"}, 16);
    // The prefix test allows for the newline that gsettings prints after the value. A failed run
    // counts as no password.
    return ExitedWithZero(result) && StartsWith(result->output, "true");
  }

  bool ScreenSaverRunning() override {
    auto session = UserSession();
    if (!session) return false;
    auto result = SpawnAndWait(kLoginctl, {"show-session", *session, "--property=LockedHint", "--value"}, 16);
    return ExitedWithZero(result) && StartsWith(result->output, "yes");
  }

  bool StartScreenSaver() override { return Loginctl("lock-session"); }

  bool LogOut() override { return Loginctl("terminate-session"); }

  // Both conditions matter, since Loginctl needs the program as well as a session id.
  bool HasOwnSession() override { return access(kLoginctl, X_OK) == 0 && UserSession().has_value(); }

  // Sorted by path because readdir promises no order. nullopt means the folder could not be
  // opened, an empty vector that it holds no keychain.
  std::optional<std::vector<std::string>> KeychainSearchList() override {
    std::string folder = TokensFolder();
    int dirFd = OpenTokensFolder();
    if (dirFd < 0) return std::nullopt;
    // On success the stream takes over the descriptor: closedir closes it, and dirFd stays usable
    // for fstatat until then. On failure it must be closed here.
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
      close(dirFd);
      return std::nullopt;
    }
    std::vector<std::string> paths;
    while (dirent* entry = readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == ".." || IsLockRequest(name)) continue;
      struct stat info;
      // An entry that vanished since readdir is skipped like one that is not a regular file. A
      // link is examined itself, not its target.
      if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        continue;
      paths.push_back(folder + "/" + std::string(name));
    }
    closedir(dir);
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // Success means that the request file is in place, not that the keychain is locked already. For
  // tokens/a the name is "a" and the file created is tokens/a.lock.
  bool LockKeychain(const std::string& path) override {
    // Only a keychain of the list, named by its own path.
    std::string folder = TokensFolder() + "/";
    if (!StartsWith(path, folder)) return false;
    std::string name = path.substr(folder.size());
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
    int tokens = OpenTokensFolder();
    if (tokens < 0) return false;
    std::string request = name + std::string(kLockSuffix);
    int fd = openat(tokens, request.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool placed = fd >= 0;
    if (fd >= 0) {
      close(fd);
    } else {
      // An earlier request still waiting counts; anything else in its place
      // (a link, a folder) does not.
      struct stat info;
      // errno is tested first, before fstatat can overwrite it.
      placed = errno == EEXIST && fstatat(tokens, request.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(info.st_mode);
    }
    close(tokens);
    return placed;
  }

  std::unique_ptr<KeychainWatch> WatchKeychainList(std::function<void(const std::string& name)> changed) override {
    // WatchTokensFolder opens the folder by path, not below a checked descriptor, so the user's
    // folder is checked here first.
    if (!paths::PrepareUserDir().ok()) return nullptr;
    return WatchTokensFolder(TokensFolder(), std::move(changed));
  }

  ReaderKeychain KeychainOfReader(const std::string& reader) override {
    ReaderKeychain answer;
    const int user = paths::OpenUserDir();
    if (user < 0) return answer;
    // Stored before tokens/ is opened, so a reader can be reported as served but not listed when
    // that folder is missing.
    answer.served = Tokend::DaemonServes(user, reader);
    const int tokens = OpenTokensIn(user);
    close(user);
    if (tokens < 0) return answer;
    answer.listed = Tokend::TokenPublished(tokens, reader);
    close(tokens);
    return answer;
  }

  bool RunAndWait(const std::string& program, const std::vector<std::string>& args) override {
    // A program that ran and failed still counts as run here, unlike in Loginctl, which wants exit
    // status zero.
    return SpawnAndWait(program, args).has_value();
  }

 private:
  // The token daemon's files, in the user's own folder: used only while
  // that folder is the user's alone.
  static std::string TokensFolder() { return paths::UserPath("tokens"); }

  // tokens/ opened below the folder that PrepareUserDir checked, no link
  // followed; -1 while the folder is refused or tokens/ is missing.
  static int OpenTokensFolder() {
    int user = paths::OpenUserDir();
    if (user < 0) return -1;
    int fd = OpenTokensIn(user);
    close(user);
    return fd;
  }
  // Opening relative to the descriptor keeps to the folder already opened, even if its path is
  // renamed meanwhile. The caller still owns user and must close the result.
  static int OpenTokensIn(int user) { return openat(user, "tokens", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

  static bool Loginctl(const char* verb) {
    auto session = UserSession();
    if (!session) return false;
    return ExitedWithZero(SpawnAndWait(kLoginctl, {verb, *session}));
  }
};

}  // namespace

std::unique_ptr<Desktop> MakeLinuxDesktop() { return std::make_unique<LinuxDesktop>(); }

}  // namespace tl::session
