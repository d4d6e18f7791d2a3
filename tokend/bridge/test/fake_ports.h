// A scripted card behind the bridge's call table (the unit test links this
// DefaultPorts in place of the real layer's).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge.h"

namespace tl::tokend::testing {

using Bytes = std::vector<uint8_t>;

struct FakeCredential {
  uint32_t id = 0;
  Bytes certificate;
  Bytes labelRecords;
  int32_t type = 21;  // 2048 bits
};

struct FakeCard {
  int32_t connectCode = 0;
  uint32_t piv = 0, cac = 0;
  int32_t flagCode = 0;
  std::vector<FakeCredential> credentials;
  int32_t loginCode = 0;
  int32_t logoutCode = 0;
  int32_t pinSetCode = 0;
  int32_t verifiedCode = 0;
  // The PIN credentials (family 3, type 24) and their attribute 217.
  uint32_t pinCredentials = 1;
  std::optional<uint8_t> mustChange;
  // The CPLC fields by group: lengths reported and their bytes.
  int32_t uidCode = 0;
  std::vector<std::vector<Bytes>> uidFields;
  int32_t signCode = 0;
  Bytes signAnswer;
  // What the card saw.
  int openConnections = 0;
  std::vector<std::string> calls;
  Bytes lastInput;
};

FakeCard& Card();
// A card with the CPLC fields at their nominal widths, bytes 1, 2, 3 ... 42.
std::vector<std::vector<Bytes>> NominalCplc();

}  // namespace tl::tokend::testing
