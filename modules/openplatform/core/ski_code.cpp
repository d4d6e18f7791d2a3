// The SKI applet's properties (read and updated), its counter, response
// length and one-time codes, and the entry point that asks for a code.
#include <cstring>

#include "opmodule.h"

namespace tl::op {
namespace {

// Value 158 has no constant here: an update with it sends the current values unchanged, and a read
// with it leaves the output alone.
constexpr int32_t kAttrResponseLength = 154, kAttrFlagBit1 = 155, kAttrFlagBit2 = 156, kAttrByte48 = 157,
                  kAttrKeyLengthCode = 159;
// The counter fills answer bytes 31 to 34, so an answer needs at least 31 + 4 + 2 = 37 bytes with
// its status word.
constexpr uint32_t kCounterFirstByte = 31, kCounterSize = 4;
constexpr uint32_t kResponseLengthByte = 29;
constexpr uint32_t kMaxChallenge = 255;

// GET PROPERTIES of the selected applet under the answer rule; the answer
// (status word included) stays in b.
int32_t PropertiesFromCard(DRXCARDContext* ctx, gsc::ApduBuffers* b) {
  (void)b->Build(kGetProperties, kGetProperties.p3, nullptr, 0);
  return SendWithAnswerRule(ctx, b);
}

}  // namespace

// Works as read, modify, write: the card's command carries four property bytes at once, so the
// current values are read first and one of them is replaced. Afterwards the properties are read
// back and cached, so that ReadSKIProperty does not return the old values.
int32_t UpdateSKIProperty(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, int32_t attribute,
                          uint32_t value) {
  if (ctx == nullptr || aid == nullptr) return DRXCARD_BADPARAM;
  SkiProperties s;
  if (int32_t rc = GetSKIProperties(ctx, aid, aidLength, &s, true); rc != 0) return rc;
  if (!VersionAtLeast(s.version, SKIUpdatePropVersion)) return DRXCARD_NOTSUPPORTED;
  // Only rule 4 is refused here. With another rule, such as 2, the command is sent and the card
  // decides.
  if (s.updateRule == 4) return DRXCARD_ACCESSDENIED;
  // The command carries the key length in bytes, not the code: code 2 becomes 16 (0x10), any other
  // code 8.
  uint8_t keyLength = s.keyLengthCode == 2 ? 16 : 8;
  uint8_t responseLength = s.responseLength;
  uint8_t bit1 = s.bit1, bit2 = s.bit2;
  uint8_t byte48 = static_cast<uint8_t>(s.byte48);
  switch (attribute) {
    case kAttrResponseLength: responseLength = static_cast<uint8_t>(value); break;
    case kAttrFlagBit1: bit1 = value & 1; break;
    case kAttrFlagBit2: bit2 = value & 1; break;
    case kAttrByte48: byte48 = static_cast<uint8_t>(value); break;
    // The one attribute whose value is checked: 1 stands for 8 bytes and 2 for 16, and anything
    // else returns before the update command is sent.
    case kAttrKeyLengthCode:
      if (value != 1 && value != 2) return DRXCARD_BADPARAM;
      keyLength = value == 2 ? 16 : 8;
      break;
    default: break;  // sent with the current values
  }
  // Bit 0 is the key type, bit 1 and bit 2 the two flags. Key type code 2 with bit1 = 0 and bit2 =
  // 1 gives 0x01 | 0x04 = 0x05.
  const uint8_t flags =
      static_cast<uint8_t>((s.keyTypeCode == 2 ? 0x01 : 0x00) | (bit1 & 1) << 1 | (bit2 & 1) << 2);
  const uint8_t data[4] = {keyLength, responseLength, flags, byte48};
  gsc::ApduBuffers b;
  (void)b.Build(kUpdateSkiProperties, kUpdateSkiProperties.p3, data, sizeof data);
  if (int32_t rc = Send(ctx, &b); rc != 0) return rc;
  // The status word is the last two bytes, so the length has to be checked before Sw() is used.
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  if (b.Sw() != STR_STATUS_OK) return STATUSGetReturnCode(b.Sw());
  // The buffer is reused for the fresh answer. An error from here on is returned although the card
  // has already accepted the new values.
  if (int32_t rc = PropertiesFromCard(ctx, &b); rc != 0) return rc;
  return SetCacheData(ctx, aid, aidLength, kFamilySki, kSubProperties, kCardData, b.ans, b.ansLength);
}

// Shares the version gate with UpdateSKIProperty. On an error, or for an attribute not in the
// switch, *value keeps what the caller put there.
int32_t ReadSKIProperty(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, int32_t attribute,
                        uint32_t* value) {
  if (ctx == nullptr || aid == nullptr || value == nullptr) return DRXCARD_BADPARAM;
  SkiProperties s;
  if (int32_t rc = GetSKIProperties(ctx, aid, aidLength, &s, attribute == kAttrKeyLengthCode); rc != 0) return rc;
  if (!VersionAtLeast(s.version, SKIUpdatePropVersion)) return DRXCARD_NOTSUPPORTED;
  switch (attribute) {
    case kAttrResponseLength: *value = s.responseLength; break;
    case kAttrFlagBit1: *value = s.bit1; break;
    case kAttrFlagBit2: *value = s.bit2; break;
    case kAttrByte48: *value = static_cast<uint32_t>(s.byte48); break;
    case kAttrKeyLengthCode: *value = static_cast<uint32_t>(s.keyLengthCode); break;
    default: break;
  }
  return 0;
}

// Selects the applet and asks the card on each call; the properties cache is neither read nor
// written, so a counter that has moved on is seen at once.
int32_t ReadCounter(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || aid == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  gsc::ApduBuffers b;
  if (int32_t rc = PropertiesFromCard(ctx, &b); rc != 0) return rc;
  if (b.ansLength < kCounterFirstByte + kCounterSize + 2) return DRXCARD_CORRUPTEDCARD;
  // The caller's room is saved before *length is overwritten with the needed size. A null out
  // therefore gets the size with 0, and a room of 3 gets DRXCARD_BUFFERTOOSMALL with *length = 4.
  const uint32_t room = *length;
  *length = kCounterSize;
  if (out == nullptr) return 0;
  if (room < kCounterSize) return DRXCARD_BUFFERTOOSMALL;
  std::memcpy(out, b.ans + kCounterFirstByte, kCounterSize);
  return 0;
}

// Takes the properties answer from the cache and goes to the card only on a miss. The answer is
// put in the cache before the output room is looked at, so a size query or a refused call still
// spares the next one a command.
int32_t ReadRespLen(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || aid == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  uint8_t answer[kPropertiesAnswerSize];
  uint32_t answerLength = sizeof answer;
  if (GetCacheData(ctx, aid, aidLength, kFamilySki, kSubProperties, kCardData, answer, &answerLength) != 0) {
    if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
    gsc::ApduBuffers b;
    if (int32_t rc = PropertiesFromCard(ctx, &b); rc != 0) return rc;
    answerLength = b.ansLength;
    std::memcpy(answer, b.ans, answerLength);
  }
  if (int32_t rc = SetCacheData(ctx, aid, aidLength, kFamilySki, kSubProperties, kCardData, answer, answerLength);
      rc != 0)
    return rc;
  // Byte 29 must lie before the status word: 29 + 1 + 2 = 32 bytes at least.
  if (answerLength < kResponseLengthByte + 1 + 2) return DRXCARD_CORRUPTEDCARD;
  const uint32_t room = *length;
  *length = 1;
  if (out == nullptr) return 0;
  if (room == 0) return DRXCARD_BUFFERTOOSMALL;
  out[0] = answer[kResponseLengthByte];
  return 0;
}

// Checks applet type, key in use and third rule, in that order, before DES GET CODE is sent. raw
// tells that the caller has already selected the applet; the key check goes through SelectApplet
// in either case.
int32_t GetCode(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* challenge,
                uint32_t challengeLength, uint8_t* out, uint32_t* length, bool raw) {
  if (ctx == nullptr || aid == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  // A challenge must fit the one-byte P3 of DES GET CODE.
  if ((challengeLength > 0 && challenge == nullptr) || challengeLength > kMaxChallenge) return DRXCARD_BADPARAM;
  AppletProperties props;
  if (int32_t rc = GetProperties(ctx, aid, aidLength, kFamilyNumberSki, &props, raw); rc != 0) return rc;
  if (props.type != kTypeSki) return DRXCARD_BADAID;
  uint8_t used = 0;
  if (int32_t rc = ReadSKIKeyUsed(ctx, aid, aidLength, &used); rc != 0) return rc;
  // The byte comes fresh from the card, so a key loaded or erased since the last call is noticed.
  if (used == 0) return DRXCARD_KEYNOTINITIALIZED;
  if (!raw) {
    if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  }
  // a3 is the third access rule; 2 and 4 are refused here, other values are left to the card.
  if (props.a3 == 2 || props.a3 == 4) return DRXCARD_ACCESSDENIED;
  gsc::ApduBuffers b;
  if (!b.Build(kDesGetCode, static_cast<uint8_t>(challengeLength), challenge, challengeLength))
    return DRXCARD_BADPARAM;
  if (int32_t rc = SendWithAnswerRule(ctx, &b); rc != 0) return rc;
  const uint32_t codeLength = b.ansLength - 2;
  // The command has been sent by now, so a size query with a null out, or a call with too little
  // room, has also made the card compute a code. An answer of 10 bytes holds an 8-byte code and
  // the status word.
  if (out != nullptr) {
    if (codeLength > *length) {
      *length = codeLength;
      return DRXCARD_BUFFERTOOSMALL;
    }
    std::memcpy(out, b.ans, codeLength);
  }
  *length = codeLength;
  return 0;
}

// A current container takes precedence, and credentialId is then not used at all. Without one, the
// credential is resolved to the applet that serves it.
int32_t DRXCARDGetAuthCode(PDRXCARDContext ctx, uint32_t credentialId, const uint8_t* challenge,
                           uint32_t challengeLength, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  (void)ReadAppletListInCache(ctx);
  if (ctx->currentContainerLength != 0) {
    if (ctx->currentContainerLength > kMaxAid) return DRXCARD_BADAID;
    if (int32_t rc = SelectApplet(ctx, ctx->currentContainer, ctx->currentContainerLength, false, false); rc != 0)
      return rc;
    // raw is true because the container was selected just above; the credential path below passes
    // false and leaves the selection to GetCode.
    return GetCode(ctx, ctx->currentContainer, ctx->currentContainerLength, challenge, challengeLength, out, length,
                   true);
  }
  uint8_t aid[kMaxAid];
  uint32_t aidLength = sizeof aid;
  // An unknown credential ends here, before any code is asked for.
  if (int32_t rc = GetAppletAid(ctx, credentialId, -1, -1, aid, &aidLength); rc != 0) return rc;
  return GetCode(ctx, aid, aidLength, challenge, challengeLength, out, length, false);
}

}  // namespace tl::op
