// Credential data laid on the simulated card as the module stores it:
// 5-byte credential tags, values in the compressed-data form (flag 0 here),
// access-right records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "opmodule.h"
#include "tl/sim/op_card.h"

namespace tl::op::testing {

using sim::Bytes;

inline Bytes Tag(uint32_t id, uint8_t attribute) {
  Bytes t(kCredentialTagSize);
  MakeCredentialTag(id, attribute, t.data());
  return t;
}

// Flag byte 0 and the value.
inline Bytes Stored(const Bytes& value) {
  Bytes out(value.size() + 1, 0x00);
  std::copy(value.begin(), value.end(), out.begin() + 1);
  return out;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline void PutValue(sim::OpStaticApplet& applet, uint32_t id, uint8_t attribute, const Bytes& value) {
  applet.AddEntry(Tag(id, attribute), Stored(value));
}

// A static credential's record: read and update rights of attributes 200
// and 201.
inline void PutStaticRecord(sim::OpStaticApplet& applet, uint32_t id, Bytes rights = {200, 208, 200, 208}) {
  PutValue(applet, id, kAttrAccessRecord, rights);
}

// A PKI or SKI record: three rights and the key applet's AID.
inline void PutKeyRecord(sim::OpStaticApplet& applet, uint32_t id, const Bytes& aid, Bytes rights = {200, 200, 206}) {
  rights.insert(rights.end(), aid.begin(), aid.end());
  PutValue(applet, id, kAttrAccessRecord, rights);
}

}  // namespace tl::op::testing
