/*
 * Looks up single values in os-release text and joins two of them with the kernel release from
 * uname. A source that cannot be read just leaves its fields unfilled.
 */
#include "tl/system_info.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "tl/paths.h"

namespace tl::session {

std::string OsReleaseValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  const std::string prefix = key + "=";
  while (std::getline(lines, line)) {
    // The key must start the line and be followed by "=", and the first such line decides.
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      // Drops the backslash and keeps what follows, so \" becomes "; a lone backslash at the very
      // end stays.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return {};
}

SystemDescription ReadSystemDescription() {
  SystemDescription description;
  std::ifstream file(tl::paths::SystemConfigDir() + "/os-release");
  if (file) {
    std::ostringstream text;
    text << file.rdbuf();
    description.name = OsReleaseValue(text.str(), "NAME");
    description.version = OsReleaseValue(text.str(), "VERSION_ID");
  }
  struct utsname names {};
  if (uname(&names) == 0) description.kernelRelease = names.release;
  return description;
}

}  // namespace tl::session
