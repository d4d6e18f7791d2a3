#include "tl/sim/atr.h"

#include <cstddef>

namespace tl::sim {

namespace {

// Historical bytes "TLSIM-" followed by the model tag.
Bytes Historical(Model model) {
  const char* tag = "AUTO";
  switch (model) {
    case Model::kGsc: tag = "GSC2"; break;
    case Model::kPiv: tag = "PIV1"; break;
    case Model::kOp: tag = "OPV1"; break;
    case Model::kAuto: tag = "AUTO"; break;
  }
  Bytes h = {'T', 'L', 'S', 'I', 'M', '-'};
  for (const char* p = tag; *p; ++p) h.push_back(static_cast<uint8_t>(*p));
  return h;
}

}  // namespace

const Bytes kAtrMaskMatch = {0x3B, 0x02, 0x14, 0x5F};
const Bytes kAtrMaskMiss = {0x3B, 0x02, 0x14, 0x60};

Bytes DefaultAtr(Model model) {
  Bytes atr = {0x3B, 0x8A, 0x01};
  const Bytes h = Historical(model);
  atr.insert(atr.end(), h.begin(), h.end());
  uint8_t tck = 0;
  for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

Bytes T0Atr(Model model) {
  Bytes atr = {0x3B, 0x0A};
  const Bytes h = Historical(model);
  atr.insert(atr.end(), h.begin(), h.end());
  return atr;
}

int ProtocolOfAtr(const Bytes& atr) {
  // Walk T0 / TDi: any TDi announcing a protocol other than T=0 means T=1
  // is on offer.
  if (atr.size() < 2) return 0;
  size_t i = 1;
  uint8_t y = atr[i] >> 4;
  while (true) {
    if (y & 1) ++i;  // TA
    if (y & 2) ++i;  // TB
    if (y & 4) ++i;  // TC
    if (!(y & 8)) return 0;
    ++i;             // TD
    if (i >= atr.size()) return 0;
    const uint8_t td = atr[i];
    const uint8_t t = td & 0x0F;
    if (t != 0 && t != 15) return 1;  // 15 is global, not a protocol
    y = td >> 4;
  }
}

}  // namespace tl::sim
