// What the console's About box says about the system it runs on: the
// distribution's name and version from os-release and the kernel release,
// read without running any program.
#pragma once

#include <string>

namespace tl::session {

struct SystemDescription {
  std::string name;           // os-release NAME, empty when absent
  std::string version;        // os-release VERSION_ID, empty when absent
  std::string kernelRelease;  // uname(2) release, empty when it fails
};

// Reads <system config dir>/os-release (tl::paths::SystemConfigDir()) and
// uname(2). A missing file or key leaves its field empty.
SystemDescription ReadSystemDescription();

// The value of `key` in os-release text: a line "KEY=value", the value with
// its surrounding double or single quotes removed and backslash escapes
// undone; empty when the key is absent.
std::string OsReleaseValue(const std::string& text, const std::string& key);

}  // namespace tl::session
