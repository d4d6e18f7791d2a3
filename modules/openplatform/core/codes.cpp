// Status words of the Open Platform applets -> DRXCARD_* codes.
#include "opmodule.h"

namespace tl::op {
namespace {

struct SwRow {
  uint16_t sw;
  int32_t code;
};
// Every other status word is DRXCARD_COMMUNICATIONERROR. Unlike the GSC-IS
// map, 69 85 is a refused PIN and 6A 88 has no entry.
constexpr SwRow kStatusMap[] = {
    {0x9000, DRXCARD_OK},
    {0x6300, DRXCARD_BADAUTHENTICATION},  // wrong cryptogram or PIN
    {0x6985, DRXCARD_BADAUTHENTICATION},  // PIN refused by the applet
    {0x6700, DRXCARD_BADPARAM},           // wrong length
    {0x6A86, DRXCARD_BADPARAM},           // wrong P1 P2
    {0x6E00, DRXCARD_BADPARAM},           // class not supported
    {0x6981, DRXCARD_NOTINITIALIZED},     // initial PIN still set / nothing stored
    {0x6982, DRXCARD_ACCESSDENIED},       // access rule not met
    {0x6983, DRXCARD_CARDLOCKED},         // PIN blocked
    {0x6D00, DRXCARD_WRONGCARDEDGE},      // instruction unknown: another card edge
};

}  // namespace

int32_t STATUSGetReturnCode(uint16_t statusWord) {
  for (const auto& row : kStatusMap) {
    if (row.sw == statusWord) return row.code;
  }
  return DRXCARD_COMMUNICATIONERROR;
}

}  // namespace tl::op
