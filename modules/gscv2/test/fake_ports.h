// Test ports for the shared code: an in-memory cache facade and a transmit
// that hands every command to a simulated card.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gscv2core.h"
#include "tl/sim/card.h"
#include "tl/sim/switches.h"

namespace tl::gsc::testing {

// Installs the fake ports for its lifetime. One at a time.
class FakePorts {
 public:
  FakePorts();
  ~FakePorts();

  void SetCard(std::shared_ptr<sim::Card> card) { card_ = std::move(card); }
  // drxcom code answered by every transmit instead of the card (0: none).
  uint32_t failTransmit = 0;
  // Facade code answered by every cache call (0: the cache works).
  int32_t failCache = 0;

  // Items as the daemon holds them: handle -> id -> bytes.
  std::map<uint32_t, std::map<uint32_t, std::vector<uint8_t>>> items;
  std::map<std::pair<std::string, uint32_t>, uint32_t> handles;
  int gets = 0;       // cacheGet calls
  int lookups = 0;    // cacheLookup calls
  int transmits = 0;  // commands sent

  bool Has(uint32_t handle, uint32_t id) const;
  std::vector<uint8_t> Item(uint32_t handle, uint32_t id) const;

  static FakePorts* current;
  std::shared_ptr<sim::Card> card_;
};

// A switch on one INS; the other fields keep their defaults.
inline sim::Switch SwitchOn(sim::SwitchKind kind, uint8_t ins, bool persistent = false, int skip = 0, size_t n = 0,
                            uint16_t sw = 0x6F00) {
  sim::Switch s;
  s.kind = kind;
  s.ins = ins;
  s.persistent = persistent;
  s.skip = skip;
  s.n = n;
  s.sw = sw;
  return s;
}

// A context with both cache handles looked up for the given identifier.
DRXCARDContext MakeContext(const std::vector<uint8_t>& cuid, bool withHandles = true);

}  // namespace tl::gsc::testing
