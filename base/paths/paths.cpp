#include "tl/paths.h"

#include <cstdlib>

namespace tl::paths {
namespace {

// A set-id program ignores the roots its caller's environment names
// (secure_getenv): the caller must not choose the files it reads or writes.
std::string FromEnv(const char* variable, const char* fallback) {
  const char* value = secure_getenv(variable);
  if (value == nullptr || *value == '\0') return fallback;
  std::string root(value);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string Join(std::string base, std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  if (relative.empty()) return base;
  if (base.empty() || base.back() != '/') base += '/';
  base.append(relative);
  return base;
}

}  // namespace

std::string InstallRoot() { return FromEnv("TOLVANE_ROOT", "/usr/local/Tolvane"); }
std::string RunDir() { return FromEnv("TOLVANE_RUN_DIR", "/var/run/Tolvane"); }
std::string NamedObjectDir() { return FromEnv("TOLVANE_NAMED_DIR", "/var/tmp"); }
std::string DriverIniDir() { return FromEnv("TOLVANE_DRIVER_INI_DIR", "/usr/local/marrowby/ini"); }
std::string SystemConfigDir() { return FromEnv("TOLVANE_ETC_DIR", "/etc"); }

std::string InstallPath(std::string_view relative) { return Join(InstallRoot(), relative); }
std::string RunPath(std::string_view relative) { return Join(RunDir(), relative); }

}  // namespace tl::paths
