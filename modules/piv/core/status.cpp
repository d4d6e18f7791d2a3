// Status words of the PIV application -> DRXCARD_* codes.
#include "pivcore.h"

namespace tl::piv {
namespace {

struct SwRow {
  uint16_t sw;
  int32_t code;
};
// Every other status word is DRXCARD_COMMUNICATIONERROR.
constexpr SwRow kStatusMap[] = {
    {0x9000, DRXCARD_OK},
    {0x6300, DRXCARD_BADAUTHENTICATION},  // wrong PIN or response
    {0x6700, DRXCARD_BADPARAM},           // wrong length
    {0x6A80, DRXCARD_BADPARAM},           // incorrect data field
    {0x6E00, DRXCARD_BADPARAM},           // class not supported
    {0x6981, DRXCARD_NOTINITIALIZED},     // command incompatible with the object
    {0x6982, DRXCARD_ACCESSDENIED},       // security status not satisfied
    {0x6985, DRXCARD_ACCESSDENIED},       // conditions of use not satisfied
    {0x6983, DRXCARD_CARDLOCKED},         // PIN blocked
    {0x6A82, DRXCARD_UNKNOWNCREDID},      // data object not found
    {0x6A84, DRXCARD_NOMORESPACE},        // not enough memory
    {0x6F00, DRXCARD_NOMORESPACE},        // no precise diagnosis (card full)
    {0x6A86, DRXCARD_INVALIDKEY},         // wrong P1 P2: key reference or algorithm
    {0x6A88, DRXCARD_INVALIDKEY},         // referenced key not found
    {0x6D00, DRXCARD_WRONGCARDEDGE},      // instruction unknown: another card edge
};

}  // namespace

int32_t STATUSGetReturnCode(uint16_t statusWord) {
  for (const auto& row : kStatusMap) {
    if (row.sw == statusWord) return row.code;
  }
  return DRXCARD_COMMUNICATIONERROR;
}

}  // namespace tl::piv
