// Applet properties: each applet's GET PROPERTIES answer read once and kept
// (the PIN applet's in the per-card registry, the others in the module
// card-data cache), the PIN applet and the certificate applet of a PKI
// applet.
#include <cstring>

#include "opmodule.h"

namespace tl::op {
namespace {

// The container number is tested apart because it need not follow the PIN number directly; numbers
// in neither range are refused before they are shifted into a cache family.
bool KnownFamilyNumber(uint32_t n) { return n <= kFamilyNumberPin || n == kFamilyNumberContainer; }

// GET PROPERTIES of an applet on the card (selected first unless raw).
int32_t ReadPropertiesOnCard(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, bool raw, uint8_t* answer,
                             uint32_t* answerLength) {
  // With raw set, the command goes to whichever applet is selected at that moment, so the caller
  // must have selected the right one. Otherwise a refused SELECT also refreshes the card model,
  // since noRefresh is passed as false.
  if (!raw) {
    if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  }
  gsc::ApduBuffers b;
  (void)b.Build(kGetProperties, kGetProperties.p3, nullptr, 0);
  if (int32_t rc = SendWithAnswerRule(ctx, &b); rc != 0) return rc;
  // Kept whole, status word included.
  if (b.ansLength > *answerLength) return DRXCARD_BUFFERTOOSMALL;
  // On entry answerLength is the room in the buffer, on success the bytes written. A failure
  // before this point leaves both the buffer and the length as they were.
  std::memcpy(answer, b.ans, b.ansLength);
  *answerLength = b.ansLength;
  return 0;
}

// The answer of a family's item, else the card's stored there.
int32_t CachedOrCard(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t family, uint8_t* answer,
                     uint32_t* answerLength) {
  // The lookup shares the length variable with its caller, so the room is saved and restored;
  // otherwise a failed lookup could make the buffer look smaller for the card read.
  const uint32_t room = *answerLength;
  // Whatever error the lookup gives counts as a miss and leads to the card.
  if (GetCacheData(ctx, aid, aidLength, family, kSubProperties, kCardData, answer, answerLength) == 0) return 0;
  *answerLength = room;
  if (int32_t rc = ReadPropertiesOnCard(ctx, aid, aidLength, false, answer, answerLength); rc != 0) return rc;
  // The outcome of the store is the result, so a caller can get an error although answer is
  // already filled.
  return SetCacheData(ctx, aid, aidLength, family, kSubProperties, kCardData, answer, *answerLength);
}

}  // namespace

// Looks in the store that belongs to the family, then asks the card and writes the answer back to
// the same store. The PIN lookup gets no AID: it finds the answer by the card context alone, and
// the AID matters just for the card read.
int32_t GetPropertiesAnswer(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t familyNumber,
                            uint8_t* answer, uint32_t* answerLength, bool raw) {
  if (ctx == nullptr || aid == nullptr || answer == nullptr || answerLength == nullptr) return DRXCARD_BADPARAM;
  if (!KnownFamilyNumber(familyNumber)) return DRXCARD_BADPARAM;
  const uint32_t room = *answerLength;
  // The cache wants the family number in the upper bits: 3 becomes 0x300000.
  const uint32_t family = familyNumber << 20;
  if (familyNumber == kFamilyNumberPin) {
    if (ReadPinPropertiesInRegistry(ctx, answer, answerLength) == 0) return 0;
  } else if (GetCacheData(ctx, aid, aidLength, family, kSubProperties, kCardData, answer, answerLength) == 0) {
    return 0;
  }
  *answerLength = room;
  if (int32_t rc = ReadPropertiesOnCard(ctx, aid, aidLength, raw, answer, answerLength); rc != 0) return rc;
  if (familyNumber == kFamilyNumberPin) return WritePinPropertiesInRegistry(ctx, answer, *answerLength);
  return SetCacheData(ctx, aid, aidLength, family, kSubProperties, kCardData, answer, *answerLength);
}

// Fetches the kept bytes and decodes them anew on each call, so the caches hold raw answers and
// not structures. The remaining pointers are checked by GetPropertiesAnswer.
int32_t GetProperties(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t familyNumber,
                      AppletProperties* out, bool raw) {
  if (out == nullptr) return DRXCARD_BADPARAM;
  uint8_t answer[kPropertiesAnswerSize];
  uint32_t length = sizeof answer;
  if (int32_t rc = GetPropertiesAnswer(ctx, aid, aidLength, familyNumber, answer, &length, raw); rc != 0) return rc;
  return DecodeProperties(answer, length, out);
}

// Tries the registry, then the card-data item, then the card. An answer read from the card here
// goes into card data and not into the registry, unlike in GetPropertiesAnswer. A null version is
// allowed, since DecodePinFields tests it.
int32_t GetPinProperties(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t version[4],
                         PinFields* out) {
  if (ctx == nullptr || aid == nullptr || out == nullptr) return DRXCARD_BADPARAM;
  uint8_t answer[kPropertiesAnswerSize];
  uint32_t length = sizeof answer;
  if (ReadPinPropertiesInRegistry(ctx, answer, &length) != 0) {
    // Restores the full room after the failed registry read, which was given the same variable.
    length = sizeof answer;
    if (int32_t rc = CachedOrCard(ctx, aid, aidLength, kFamilyPin, answer, &length); rc != 0) return rc;
  }
  return DecodePinFields(answer, length, version, out);
}

int32_t GetSKIProperties(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, SkiProperties* out,
                         bool wantKeyLength) {
  if (ctx == nullptr || aid == nullptr || out == nullptr) return DRXCARD_BADPARAM;
  uint8_t answer[kPropertiesAnswerSize];
  uint32_t length = sizeof answer;
  if (int32_t rc = CachedOrCard(ctx, aid, aidLength, kFamilySki, answer, &length); rc != 0) return rc;
  // Two status bytes, the type byte and four version bytes must be there before the version can be
  // read. This also keeps length - 2 from wrapping below zero.
  if (length < 2 + 5) return DRXCARD_CORRUPTEDCARD;
  SkiProperties s;
  std::memcpy(s.version, answer + 1, 4);
  const bool extract = VersionAtLeast(s.version, SKIExtractBitVersion);
  // The same limits as NeededBytes uses: byte 48 is read from the extract version on, so such an
  // answer needs 49 bytes plus the status word, 51 in all.
  if (length - 2 < (extract ? 49u : 36u)) return DRXCARD_CORRUPTEDCARD;
  if (VersionAtLeast(s.version, SKIUpdatePropVersion)) s.updateRule = answer[5] & 0x0F;
  // The key length is judged only on request, so an applet with another length can still be
  // queried for the rest. 8 gives code 1, 16 gives code 2, and 12 fails. The result is built in s,
  // which leaves out untouched on failure.
  if (wantKeyLength) {
    if (answer[28] == 8) {
      s.keyLengthCode = 1;
    } else if (answer[28] == 16) {
      s.keyLengthCode = 2;
    } else {
      return DRXCARD_BADPARAM;
    }
  }
  s.responseLength = answer[29];
  // Byte 30 is taken apart bit by bit: 0x05 gives key type code 2, bit1 0 and bit2 1.
  s.keyTypeCode = (answer[30] & 0x01) != 0 ? 2 : 1;
  s.bit1 = (answer[30] >> 1) & 1;
  s.bit2 = (answer[30] >> 2) & 1;
  if (extract) s.byte48 = answer[48];
  *out = s;
  return 0;
}

// The answer is cached under the PKI family before its type is known, so the type check is needed
// for cached answers as well.
int32_t GetCertificateAid(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t* out,
                          uint32_t* outLength) {
  if (ctx == nullptr || aid == nullptr || outLength == nullptr) return DRXCARD_BADPARAM;
  uint8_t answer[kPropertiesAnswerSize];
  uint32_t length = sizeof answer;
  if (int32_t rc = CachedOrCard(ctx, aid, aidLength, kFamilyPki, answer, &length); rc != 0) return rc;
  AppletProperties p;
  // An unknown type means the AID does not name a PKI applet, so it is reported as DRXCARD_BADAID,
  // just like a known type that is not PKI. A damaged answer keeps its own error.
  if (int32_t rc = DecodeProperties(answer, length, &p); rc != 0) return rc == DRXCARD_BADPARAM ? DRXCARD_BADAID : rc;
  if (p.type != kTypePki) return DRXCARD_BADAID;
  return gsc::AnswerBytes(p.certAid, p.certAidLength, out, outLength);
}

int32_t GetPinAppletAid(DRXCARDContext* ctx, uint8_t* out, uint32_t* outLength) {
  if (ctx == nullptr || outLength == nullptr) return DRXCARD_BADPARAM;
  // A current container takes precedence whatever its type. The length comes from the context and
  // is checked against the field size before that many bytes are read.
  if (ctx->currentContainerLength != 0) {
    if (ctx->currentContainerLength > DRXCARD_ID_FIELD_SIZE) return DRXCARD_BADAID;
    return gsc::AnswerBytes(ctx->currentContainer, ctx->currentContainerLength, out, outLength);
  }
  // Both cursors start at zero, so the search gives the first PIN applet and keeps no position
  // between calls.
  uint32_t listCursor = 0;
  uint32_t profileCursor = 0;
  AppletListEntry entry{};
  if (int32_t rc = GetNextAppletAid(ctx, &listCursor, &profileCursor, kTypePin, &entry, false); rc != 0) return rc;
  return gsc::AnswerBytes(entry.aid, entry.aidLength, out, outLength);
}

int32_t ReadPkiCounter(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t* counter) {
  if (ctx == nullptr || aid == nullptr || counter == nullptr) return DRXCARD_BADPARAM;
  uint8_t answer[kPropertiesAnswerSize];
  uint32_t length = sizeof answer;
  if (int32_t rc = CachedOrCard(ctx, aid, aidLength, kFamilyPki, answer, &length); rc != 0) return rc;
  // Byte 47 needs 48 answer bytes besides the status word. The applet type is not checked here;
  // the caller must pass a PKI applet.
  if (length < 2 + 48) return DRXCARD_CORRUPTEDCARD;
  *counter = answer[47];
  return 0;
}

}  // namespace tl::op
