// The token daemon's systemd user unit: the unit starts the daemon again
// after each card, but not when it ended because another daemon serves the
// reader (a restart every RestartSec for as long as the other runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tl/test_support.h"
#include "tokend/main.h"

namespace {

// The values of `key` in the [Service] section of the unit file, each
// assignment's words in order.
std::vector<std::string> ServiceValues(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::vector<std::string> values;
  bool service = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.front() == '[') service = line == "[Service]";
    if (!service || line.rfind(key + "=", 0) != 0) continue;
    std::istringstream words(line.substr(key.size() + 1));
    for (std::string word; words >> word;) values.push_back(word);
  }
  return values;
}

TEST(TokendUnit, ReaderServed_NotRestarted) {
  const std::string unit = tl::testing::BuiltFile(TL_TLTOKEND_UNIT);
  ASSERT_TRUE(std::ifstream(unit).good()) << unit;
  EXPECT_EQ(ServiceValues(unit, "Restart"), std::vector<std::string>{"always"});
  const std::vector<std::string> prevent = ServiceValues(unit, "RestartPreventExitStatus");
  EXPECT_NE(std::find(prevent.begin(), prevent.end(), std::to_string(Tokend::kExitReaderServed)), prevent.end())
      << "RestartPreventExitStatus lacks the status of a daemon whose reader is served";
}

}  // namespace
