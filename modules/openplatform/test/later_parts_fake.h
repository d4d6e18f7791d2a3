// Fakes of the static-data and credential operations that the applet lookup
// calls, for the lookup's tests: static applets listed by rules, credential
// values kept per applet and tag, access conditions answered as set.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "opmodule.h"

namespace tl::op::testing {

struct LaterParts {
  // The static applets GetStaticAppletList answers (any rules).
  std::vector<std::vector<uint8_t>> staticApplets;
  // GetStaticAppletAid: the applet for (first, second, third) wanted rules.
  std::map<std::tuple<int32_t, int32_t, int32_t>, std::vector<uint8_t>> byRules;
  // Values: (applet AID, tag) -> bytes.
  std::map<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>, std::vector<uint8_t>> values;
  int updates = 0;
  int pkiCondition = 1;
  int skiCondition = 1;

  static LaterParts& Get();
  void Clear() { *this = LaterParts{}; }
};

}  // namespace tl::op::testing
