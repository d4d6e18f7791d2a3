// PUT CLEAR KEY on an applet's key slot and the SKI applet's key-in-use
// byte read afresh from the card.
#include <cstring>

#include "opmodule.h"

namespace tl::op {
namespace {

constexpr uint32_t kSkiKeyInUseByte = 35;
constexpr uint32_t kMaxKeyData = 251;  // four bytes of header in a 255-byte body

}  // namespace

// Puts the applet's fourth access rule in front of PutClearKey. raw tells that the caller has
// already selected the applet. A null key is accepted with length 0, which erases the slot.
int32_t UpdateKey(DRXCARDContext* ctx, uint32_t familyNumber, uint8_t keyTag, uint8_t p1, const uint8_t* aid,
                  uint32_t aidLength, const uint8_t* key, uint32_t keyLength, bool raw) {
  if (ctx == nullptr || aid == nullptr || (keyLength > 0 && key == nullptr)) return DRXCARD_BADPARAM;
  if (keyLength > kMaxKeyData) return DRXCARD_BADPARAM;
  AppletProperties props;
  if (int32_t rc = GetProperties(ctx, aid, aidLength, familyNumber, &props, raw); rc != 0) return rc;
  if (!raw) {
    if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  }
  if (props.a4 == 4) return DRXCARD_ACCESSDENIED;
  return PutClearKey(ctx, keyTag, p1, key, keyLength);
}

// Sends to whichever applet is selected, without selecting one or checking its rules; UpdateKey
// does both.
int32_t PutClearKey(DRXCARDContext* ctx, uint8_t keyTag, uint8_t p1, const uint8_t* key, uint32_t keyLength) {
  if (ctx == nullptr || keyLength > kMaxKeyData || (keyLength > 0 && key == nullptr)) return DRXCARD_BADPARAM;
  uint8_t body[gsc::kApduBufferSize];
  // The body is 00, tag, key length, key, 00. A 16-byte key makes 20 bytes, so P3 is 0x14.
  body[0] = 0x00;
  body[1] = keyTag;
  body[2] = static_cast<uint8_t>(keyLength);
  if (keyLength > 0) std::memcpy(body + 3, key, keyLength);
  body[3 + keyLength] = 0x00;
  gsc::ApduBuffers b;
  // P1 differs from call to call, so it is set in a copy of the shared template.
  Template t = kPinPutClearKey;
  t.p1 = p1;
  const bool built = b.Build(t, static_cast<uint8_t>(keyLength + 4), body, keyLength + 4);
  // Wiped before the result of Build is looked at, so that no return path leaves the key in this
  // stack buffer.
  gsc::WipeSecret(body, keyLength + 4);
  if (!built) return DRXCARD_BADPARAM;
  if (int32_t rc = Send(ctx, &b); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  if (b.Sw() == STR_STATUS_OK) return 0;
  return STATUSGetReturnCode(b.Sw());
}

int32_t ReadKeyInUseByte(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t byte, uint8_t* used) {
  if (ctx == nullptr || aid == nullptr || used == nullptr || byte >= kPropertiesAnswerSize) return DRXCARD_BADPARAM;
  if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  gsc::ApduBuffers b;
  (void)b.Build(kGetProperties, kGetProperties.p3, nullptr, 0);
  if (int32_t rc = SendWithAnswerRule(ctx, &b); rc != 0) return rc;
  // The byte must lie before the status word: for byte 35 the answer needs 35 + 1 + 2 = 38 bytes.
  if (b.ansLength < byte + 3) return DRXCARD_CORRUPTEDCARD;
  *used = b.ans[byte];
  return 0;
}

int32_t ReadSKIKeyUsed(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t* used) {
  return ReadKeyInUseByte(ctx, aid, aidLength, kSkiKeyInUseByte, used);
}

}  // namespace tl::op
