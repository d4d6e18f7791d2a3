// The Linux keychain list's watch: inotify on the token daemon's folder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tl/session.h"

namespace tl::session {

// A lock request beside a keychain: "<keychain>.lock".
inline constexpr std::string_view kLockSuffix = ".lock";
bool IsLockRequest(std::string_view name);

// Watches the folder (a real folder, no link followed) on a thread of its
// own; nullptr when it cannot be watched (missing, not a folder, no inotify).
std::unique_ptr<KeychainWatch> WatchTokensFolder(const std::string& folder,
                                                 std::function<void(const std::string& name)> changed);

}  // namespace tl::session
