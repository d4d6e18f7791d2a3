// Fault switches: scripted misbehaviour of the simulated card.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tl/sim/card.h"

namespace tl::sim {

enum class SwitchKind {
  kSw,          // answer `sw` only; the command is not executed
  kForce61,     // announce the answer's data with a bare 61 xx
  kForce6C,     // answer 6C La while P3 differs from the answer length La
  kData61,      // answer `n` data bytes (default half) || 61 xx, rest by GET RESPONSE
  kShort,       // drop the last `n` data bytes of the answer (SW kept)
  kLong,        // append `n` bytes 00 to the answer data (SW kept)
  kBare,        // answer only the first `n` (0 or 1) bytes of the SW
  kRemove,      // command executed, then the card is gone (no answer)
  kReset,       // card reset before the command; the reader reports a reset once
  kMute,        // no answer at all; the command is not executed
  kCmLocked,    // card manager SELECT answers locked (62 83, or 61 xx first if n = 1)
  kAbsentAid,   // SELECT of `aid` (or of any AID when empty) answers 6A 82
  kDeselect,    // the card manager gets selected before the command runs
};

struct Switch {
  SwitchKind kind = SwitchKind::kSw;
  // Match: on INS (when set) and/or on a prefix of the command as received
  // (empty prefix = any command). A SELECT-only kind (kCmLocked, kAbsentAid)
  // also needs a SELECT by AID of the matching applet.
  std::optional<uint8_t> ins;
  Bytes prefix;
  bool persistent = false;  // false: fires once, then is dropped
  int skip = 0;             // matching commands to let pass before it fires

  uint16_t sw = 0x6F00;     // kSw
  size_t n = 0;             // kShort, kLong, kBare, kData61 (0 = half), kCmLocked
  Bytes aid;                // kAbsentAid

  std::string label;        // name in the log; the kind's name when empty

  // Builder form, e.g. Switch::Of(SwitchKind::kSw).OnIns(0xCA).WithSw(0x6A82).
  static Switch Of(SwitchKind k) {
    Switch s;
    s.kind = k;
    return s;
  }
  Switch& OnIns(uint8_t i) { ins = i; return *this; }
  Switch& OnPrefix(Bytes p) { prefix = std::move(p); return *this; }
  Switch& Persistent() { persistent = true; return *this; }
  Switch& After(int matches) { skip = matches; return *this; }
  Switch& WithSw(uint16_t w) { sw = w; return *this; }
  Switch& WithN(size_t count) { n = count; return *this; }
  Switch& WithAid(Bytes a) { aid = std::move(a); return *this; }
  Switch& Named(std::string l) { label = std::move(l); return *this; }
};

// Short name of a kind ("sw", "force61", ...), the log's default label.
const char* SwitchKindName(SwitchKind kind);

}  // namespace tl::sim
