/*
 * Keeps the last CardRemovalBehavior in memory and queries the registry again when the
 * modification time of reg/tlregadmin.reg differs from the remembered one.
 */
#include "removal_behavior.h"

#include <sys/stat.h>

#include "tl/paths.h"
#include "tlregistry.h"

namespace tl::cardmonitor {

namespace {

constexpr const char* kAdminKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Admin";

}  // namespace

uint32_t RemovalBehavior::Refresh() {
  struct stat info;
  bool exists = stat(paths::InstallPath("reg/tlregadmin.reg").c_str(), &info) == 0;
  if (!looked_) {
    looked_ = true;
    if (exists) mtime_ = info.st_mtime;
    Read();
    return behavior_;
  }
  // Any difference counts, so a file put back with an older time is read too. Without the file
  // this never returns, and each call reads.
  if (exists && info.st_mtime == mtime_) return behavior_;
  if (exists) mtime_ = info.st_mtime;
  tlRegClearCache(kAdminKey);
  Read();
  return behavior_;
}

void RemovalBehavior::Read() {
  ++reads_;
  HKEY key = nullptr;
  if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marrowby\\Tolvane\\Admin", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return;
  uint32_t type = 0;
  uint32_t value = 0;
  uint32_t size = sizeof value;
  // A value of another type or size leaves behavior_ as it was.
  if (tlRegQueryValueEx(key, "CardRemovalBehavior", nullptr, &type, &value, &size) == ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof value)
    behavior_ = value;
  tlRegCloseKey(key);
}

}  // namespace tl::cardmonitor
