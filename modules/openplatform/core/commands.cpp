// Sending commands to the applets: the answer rule (61 xx, 6C xx), the
// selected-applet item that a reset makes stale, EXTERNAL AUTHENTICATE and
// GET CHALLENGE.
#include <cstring>

#include "opmodule.h"

namespace tl::op {
namespace {

constexpr uint8_t kSw1MoreData = 0x61;
constexpr uint8_t kSw1WrongLength = 0x6C;

// Bytes announced by a 61 xx / 6C xx (00 stands for 256).
uint32_t Announced(uint8_t sw2) { return sw2 == 0 ? 256 : sw2; }

// Re-selects the card manager named first in the applet list after a failed
// challenge; the result does not matter.
void ReselectCardManager(DRXCARDContext* ctx) {
  AppletListEntry cm{};
  if (!FirstAppletOfFamily(ctx, 6, &cm)) return;
  (void)SelectApplet(ctx, cm.aid, cm.aidLength, true, false);
}

}  // namespace

void ForgetSelectedApplet(DRXCARDContext* ctx) {
  if (ctx == nullptr || ctx->dataCacheHandle == DRXCARD_NO_CACHE_HANDLE) return;
  (void)gsc::CacheWriteItem(ctx, kCardData, CACHE_ID_V1_SELECTED_APPLET, nullptr, 0);
}

int32_t Send(DRXCARDContext* ctx, gsc::ApduBuffers* b) {
  b->ansLength = gsc::kApduBufferSize;
  const int32_t rc = SendApdu(ctx, b->cmd, b->cmdLength, b->ans, &b->ansLength);
  if (rc == DRXCARD_RESETCARD) ForgetSelectedApplet(ctx);
  if (rc == 0 && b->ansLength > gsc::kApduBufferSize) return DRXCARD_COMMUNICATIONERROR;
  return rc;
}

int32_t SendWithAnswerRule(DRXCARDContext* ctx, gsc::ApduBuffers* b) {
  if (int32_t rc = Send(ctx, b); rc != 0) return rc;
  if (b->ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  if (b->Sw() == STR_STATUS_OK) return 0;
  const uint8_t sw1 = b->Sw1();
  const uint8_t xx = b->ans[b->ansLength - 1];
  if (sw1 == kSw1MoreData) {
    (void)b->Build(kGetResponse, xx, nullptr, 0);
  } else if (sw1 == kSw1WrongLength) {
    // The whole command again with its expected length corrected: P3 of a
    // command without data, else an Le after the data.
    if (b->cmdLength <= 5) {
      b->cmd[4] = xx;
      b->cmdLength = 5;
    } else if (b->cmdLength == 5u + b->cmd[4] && b->cmdLength < gsc::kApduBufferSize) {
      b->cmd[b->cmdLength++] = xx;
    } else if (b->cmdLength == 6u + b->cmd[4]) {
      b->cmd[b->cmdLength - 1] = xx;
    } else {
      return STATUSGetReturnCode(b->Sw());
    }
  } else {
    return STATUSGetReturnCode(b->Sw());
  }
  if (int32_t rc = Send(ctx, b); rc != 0) return rc;
  if (b->ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  if (sw1 == kSw1MoreData && b->Sw() == STR_STATUS_OK && b->ansLength - 2 > Announced(xx))
    return DRXCARD_COMMUNICATIONERROR;
  return b->Sw() == STR_STATUS_OK ? 0 : STATUSGetReturnCode(b->Sw());
}

int32_t TLExternalAuthenticate(DRXCARDContext* ctx, const uint8_t* data, uint32_t length, uint8_t p1) {
  if (ctx == nullptr || length > 255 || (length > 0 && data == nullptr)) return DRXCARD_BADPARAM;
  gsc::ApduBuffers b;
  Template t = kTlExternAuth;
  t.p1 = p1;
  if (!b.Build(t, static_cast<uint8_t>(length), data, length)) return DRXCARD_BADPARAM;
  if (int32_t rc = Send(ctx, &b); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  if (b.Sw() == STR_STATUS_OK) {
    if (!PinObfuscationDisabled()) {
      std::memset(b.cmd, 0xFF, b.cmdLength);
      (void)Send(ctx, &b);
    }
    return 0;
  }
  const int32_t rc = STATUSGetReturnCode(b.Sw());
  return rc == DRXCARD_CARDLOCKED ? DRXCARD_KEYNOTINITIALIZED : rc;
}

int32_t GetChallenge(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  gsc::ApduBuffers b;
  (void)b.Build(kGetChallenge, kGetChallenge.p3, nullptr, 0);
  int32_t rc = SendWithAnswerRule(ctx, &b);
  if (rc == 0) rc = gsc::AnswerBytes(b.ans, b.ansLength - 2, out, length);
  if (rc != 0) ReselectCardManager(ctx);
  return rc;
}

}  // namespace tl::op
