#include "card_removal_setting.h"

#include <unistd.h>

#include "tl/paths.h"
#include "tlregistry.h"

namespace {

constexpr const char* kAdminKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Admin";
constexpr const char* kAdminSubkey = "SOFTWARE\\Marrowby\\Tolvane\\Admin";
constexpr const char* kValueName = "CardRemovalBehavior";
constexpr uint32_t kAccessRead = 0;
constexpr uint32_t kAccessWrite = 1;

}  // namespace

uint32_t getCardRemovalBehavior() {
  HKEY key = nullptr;
  if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, kAdminSubkey, 0, kAccessRead, &key) != ERROR_SUCCESS) return 1;
  uint32_t type = 0;
  uint32_t value = 0;
  uint32_t size = sizeof value;
  const bool read = tlRegQueryValueEx(key, kValueName, nullptr, &type, &value, &size) == ERROR_SUCCESS &&
                    type == REG_DWORD && size == sizeof value;
  tlRegCloseKey(key);
  return read ? value : 1;
}

bool setCardRemovalBehavior(uint32_t value) {
  HKEY key = nullptr;
  if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, kAdminSubkey, 0, kAccessWrite, &key) != ERROR_SUCCESS) return false;
  if (tlRegSetValueEx(key, kValueName, 0, REG_DWORD, &value, sizeof value) != ERROR_SUCCESS) {
    tlRegClearCache(kAdminKey);
    tlRegCloseKey(key);
    return false;
  }
  if (tlRegCloseKey(key) != ERROR_SUCCESS) {
    // The file was not written: the process's copy keeps the change pending
    // and would write it at the next close of any key of the file. Drop the
    // copy, then let go of the handle, which a failed close keeps open.
    tlRegClearCache(kAdminKey);
    tlRegCloseKey(key);
    return false;
  }
  return true;
}

bool CardRemovalBehaviorWritable() { return access(tl::paths::InstallPath("reg").c_str(), W_OK) == 0; }
