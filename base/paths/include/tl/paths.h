// Fixed paths of the system, each derived from a root that an environment
// variable can override (tests point them at a temporary folder).
//
//   root                    default               variable
//   install root            /usr/local/Tolvane    TOLVANE_ROOT
//   cache daemon run dir    /var/run/Tolvane      TOLVANE_RUN_DIR
//   named-object key files  /var/tmp              TOLVANE_NAMED_DIR
//   driver ini folder       /usr/local/marrowby/ini TOLVANE_DRIVER_INI_DIR
//   system config folder    /etc                  TOLVANE_ETC_DIR
//
// The variables are read at every call, never cached; an empty variable
// counts as unset.
#pragma once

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

}  // namespace tl::paths
