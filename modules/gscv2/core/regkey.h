// A registry key opened for the length of a scope (internal).
#pragma once

#include <string>

#include "tlregistry.h"

namespace tl::gsc {

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() { Close(); }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  // Opens HKEY_LOCAL_MACHINE\path; false when it does not exist.
  bool Open(const std::string& path) {
    Close();
    return tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key_) == ERROR_SUCCESS;
  }
  // Opens or creates it.
  bool Create(const std::string& path) {
    Close();
    uint32_t disposition = 0;
    return tlRegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key_, &disposition) == ERROR_SUCCESS;
  }
  // Closes (writing the key's file back when it changed); false when the
  // write failed.
  bool Close() {
    if (key_ == nullptr) return true;
    const bool ok = tlRegCloseKey(key_) == ERROR_SUCCESS;
    key_ = nullptr;
    return ok;
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace tl::gsc
