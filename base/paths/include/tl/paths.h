// Fixed paths of the system, each derived from a root that an environment
// variable can override (tests point them at a temporary folder).
//
//   root                    default               variable
//   install root            /usr/local/Tolvane    TOLVANE_ROOT
//   cache daemon run dir    /var/run/Tolvane      TOLVANE_RUN_DIR
//   named-object key files  /var/tmp              TOLVANE_NAMED_DIR
//   driver ini folder       /usr/local/marrowby/ini TOLVANE_DRIVER_INI_DIR
//   system config folder    /etc                  TOLVANE_ETC_DIR
//   the user's own folder   (below)               TOLVANE_USER_DIR
//
// The variables are read at every call, never cached; an empty variable
// counts as unset.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tl::paths {

std::string InstallRoot();
std::string RunDir();
std::string NamedObjectDir();
std::string DriverIniDir();
// Where system-wide configuration files are looked for (morvatrace.cfg).
std::string SystemConfigDir();

// <install root>/<relative>, e.g. InstallPath("reg/tlregdef.reg").
std::string InstallPath(std::string_view relative);

// <run dir>/<relative>, e.g. RunPath("TLCache.sock").
std::string RunPath(std::string_view relative);

// The user's own folder: what this user's processes keep from every other
// user (the card file, the token files, the PIN-change marker). In order:
//   TOLVANE_USER_DIR when set;
//   $XDG_RUNTIME_DIR/tolvane when XDG_RUNTIME_DIR names a real folder (not a
//     link) that the caller (effective uid) owns;
//   <install root>/run/user/<uid>, the fallback folder, where run/user must
//     be a real folder of root's that neither group nor others may write:
//     no user can take another's name there first. Only a root process
//     makes a folder in it (MakeSharedUserDir).
// Answers the path only: nothing is checked or created.
std::string UserDir();

// <user dir>/<relative>, e.g. UserPath("tlregcard.reg"). Nothing checked.
std::string UserPath(std::string_view relative);

// Why the user's folder was refused. Nothing in a refused folder is read
// or written.
enum class UserDirStatus {
  kOk = 0,
  kCannotCreate,   // missing and could not be made, or could not be opened
  kNotFolder,      // a link or anything else than a folder
  kWrongOwner,     // not owned by the caller
  kOpenToOthers,   // any permission for group or others
  kUnsafeParent,   // run/user missing, a link, not root's or writable by group or others
  kNotMade,        // the fallback folder is missing and the caller is not root
};
const char* UserDirStatusName(UserDirStatus status);

struct UserDirResult {
  UserDirStatus status = UserDirStatus::kCannotCreate;
  std::string path;  // the folder, also when refused (for messages)
  bool ok() const { return status == UserDirStatus::kOk; }
};

// The user's folder made ready for use: created with mode 0700 when missing
// (its parent is not created), then checked: a real folder (no link
// followed), owned by the caller, with no permission for group or others.
// Called before every read or write of a file in the folder.
//
// The fallback folder run/user/<uid> is created here only when the caller is
// root; any other caller gets kNotMade while it is missing. base/ talks to no
// daemon: a caller that needs the folder then asks the cache daemon, which
// runs as root and makes it for the uid it sees on the socket
// (UXCacheMakeUserDir of common/cardsupport, over MakeSharedUserDir), and
// calls PrepareUserDir again. A caller that only reads from the folder needs
// not ask: a folder that was never made holds nothing.
[[nodiscard]] UserDirResult PrepareUserDir();

// PrepareUserDir, then the very folder it checked, opened with O_PATH |
// O_DIRECTORY (no link followed), for openat and unlinkat below it. Answers
// the descriptor, which the caller closes, or -1 when the folder is refused
// (*result says why; result may be null).
[[nodiscard]] int OpenUserDir(UserDirResult* result = nullptr);

// <install root>/run/user/<uid>.
std::string SharedUserDir(uid_t uid);

// Makes uid's fallback folder <install root>/run/user/<uid> for a root
// process: created 0700 and given to uid:gid, no link followed. A folder
// already there is left as it is and checked as PrepareUserDir checks it for
// uid. Answers kOk, or kUnsafeParent (run/user as above), kCannotCreate (not
// root, or the system refused), kNotFolder, kWrongOwner, kOpenToOthers.
[[nodiscard]] UserDirStatus MakeSharedUserDir(uid_t uid, gid_t gid);

}  // namespace tl::paths
