// The PIN applet's state query and the verified-state check.
#include "opmodule.h"

namespace tl::op {

// Asks the selected applet, so the caller has to select the PIN applet first. DRXCARD_ACCESSDENIED
// is kept for a PIN that is not verified; the same code from another status word becomes
// DRXCARD_WRONGCARDEDGE.
int32_t IsPinVerified(DRXCARDContext* ctx, int32_t* tries) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  gsc::ApduBuffers b;
  (void)b.Build(kIsPinVerified, 0, nullptr, 0);
  if (int32_t rc = Send(ctx, &b); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  if (b.Sw1() == STR_PIN_REJECTED) {
    // The last answer byte is SW2, taken as the count as it stands: 02 gives 2.
    if (tries != nullptr) *tries = b.ans[b.ansLength - 1];
    return DRXCARD_ACCESSDENIED;
  }
  if (b.Sw() == STR_STATUS_OK) return 0;
  const int32_t rc = STATUSGetReturnCode(b.Sw());
  if (rc == DRXCARD_CARDLOCKED && tries != nullptr) *tries = 0;
  return rc == DRXCARD_ACCESSDENIED ? DRXCARD_WRONGCARDEDGE : rc;
}

int32_t PinVerifiedCheck(DRXCARDContext* ctx, uint32_t reference, int32_t* tries) {
  if (ctx == nullptr || (reference != 1 && reference != 2)) return DRXCARD_BADPARAM;
  if (reference == 2) return DRXCARD_NOTSUPPORTED;
  // Stays at -1 unless the query below reports a count or a blocked PIN.
  if (tries != nullptr) *tries = -1;
  (void)ReadAppletListInCache(ctx);
  uint8_t aid[kMaxAid];
  uint32_t aidLength = sizeof aid;
  if (int32_t rc = GetPinAppletAid(ctx, aid, &aidLength); rc != 0) return rc;
  if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  return IsPinVerified(ctx, tries);
}

}  // namespace tl::op
