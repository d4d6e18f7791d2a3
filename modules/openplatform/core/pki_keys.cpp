// Keys of a PKI applet: generation on the card, a private key loaded in
// clear CRT components, and the key-in-use byte of the cached properties.
#include <algorithm>
#include <cstring>

#include "tlkeyblob.h"
#include "opmodule.h"

namespace tl::op {
namespace {

// Changes the key of a PKI applet and keeps the cached properties in line with it. GenerateKey
// checks its arguments, lets Generate do the work and then reselects the card manager whatever the
// outcome. UpdateRSABlob splits a private key blob into five components and sends each through
// UpdateRsaComponent; an empty blob sends one empty component instead. Both paths finish with
// SetPkiKeyInUse, so the cached byte changes after the card has accepted the commands.
constexpr uint32_t kKeyInUseByte = 46;
constexpr uint32_t kMaxComponent = 251;      // with its four framing bytes in a 255-byte body
constexpr uint32_t kMaxGenerationData = 255;
constexpr uint8_t kComponentTag = 0xA3;
constexpr uint8_t kSw1MoreData = 0x61, kSw1WrongLength = 0x6C;

// Selects the card manager, the first applet of family 6 in the walk.
void SelectCardManager(DRXCARDContext* ctx) {
  uint32_t listCursor = 0, profileCursor = 0;
  AppletListEntry cm{};
  // Nothing is reported when no card manager is found or its selection fails, so the result of the
  // key generation stands.
  if (GetNextAppletAid(ctx, &listCursor, &profileCursor, 6, &cm, false) != 0) return;
  (void)SelectApplet(ctx, cm.aid, cm.aidLength, true, false);
}

// Generate turns a true result into DRXCARD_ACCESSDENIED before sending the generation command.
// UpdateRsaComponent refuses the value 4 alone, so the two checks are not interchangeable.
bool RuleRefuses(int32_t rule) { return rule == 2 || rule == 4; }

// Sends the command and follows at most one length hint from the card. On success the public key
// is the answer without its two status bytes.
int32_t SendGenerate(DRXCARDContext* ctx, const uint8_t* data, uint32_t dataLength, gsc::WipedBytes* publicKey) {
  gsc::ApduBuffers b;
  if (!b.Build(kRsaGenerateKey, static_cast<uint8_t>(dataLength), data, dataLength)) return DRXCARD_BADPARAM;
  if (int32_t rc = Send(ctx, &b); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  // An unmapped status word means the generation failed.
  auto refused = [](uint16_t sw) {
    const int32_t mapped = STATUSGetReturnCode(sw);
    return mapped == DRXCARD_COMMUNICATIONERROR ? DRXCARD_GENKEYFAILED : mapped;
  };
  // Both bytes are taken now because b is rebuilt for the second command.
  const uint8_t sw1 = b.Sw1(), xx = b.ans[b.ansLength - 1];
  if (b.Sw() != STR_STATUS_OK) {
    // 61 xx means xx bytes are waiting and are fetched with GET RESPONSE, so 61 80 asks for 128
    // bytes. 6C xx gives the right length, and the generation command is repeated with it, without
    // data. Any other status is an error.
    if (sw1 != kSw1MoreData && sw1 != kSw1WrongLength) return refused(b.Sw());
    (void)b.Build(sw1 == kSw1MoreData ? kGetResponse : kRsaGenerateKey, xx, nullptr, 0);
    if (int32_t rc = Send(ctx, &b); rc != 0) return rc;
    if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
    // The second answer has to end in the plain success status; a further 61 or 6C is not
    // followed.
    if (b.Sw() != STR_STATUS_OK) return refused(b.Sw());
  }
  publicKey->assign(b.ans, b.ansLength - 2);
  return 0;
}

// The order matters: a key already in use and a wrong key size are refused before the applet is
// selected, and the access rule before the command goes out. With raw set no selection is made, so
// the applet must already be the current one.
int32_t Generate(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t keyBits, const uint8_t* data,
                 uint32_t dataLength, uint8_t* dataOut, uint32_t* dataOutLength, uint8_t* publicKey,
                 uint32_t* publicLength, bool raw) {
  AppletProperties props;
  if (int32_t rc = GetProperties(ctx, aid, aidLength, kFamilyNumberPki, &props, raw); rc != 0) return rc;
  if (props.keyInUse != 0) return DRXCARD_KEYALEADYUSED;
  // The property holds the key size in bytes: 1024 bits need the value 128.
  if (keyBits / 8 != props.byte28) return DRXCARD_BADPARAM;
  if (!raw) {
    if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  }
  if (RuleRefuses(props.a1)) return DRXCARD_ACCESSDENIED;
  gsc::WipedBytes key;
  if (int32_t rc = SendGenerate(ctx, data, dataLength, &key); rc != 0) return rc;
  // The caller's buffer holds the key's size: a longer answer is refused.
  if (key.size() > keyBits / 8) return DRXCARD_CORRUPTEDCARD;
  // The caller receives the bytes in the reverse of the card's order: 01 02 03 becomes 03 02 01.
  // The size check above lets the caller provide just keyBits / 8 bytes.
  std::reverse_copy(key.data(), key.data() + key.size(), publicKey);
  *publicLength = static_cast<uint32_t>(key.size());
  // Hands back a copy of the input data when the caller's buffer can hold it. Otherwise the copy
  // is skipped, *dataOutLength keeps its value and the generation still counts as a success.
  if (dataOut != nullptr && dataOutLength != nullptr && dataLength <= *dataOutLength) {
    if (dataLength > 0) std::memcpy(dataOut, data, dataLength);
    *dataOutLength = dataLength;
  }
  // The public key is already in the caller's buffer here, so an error from this step does not
  // mean that no key was generated.
  return SetPkiKeyInUse(ctx, aid, aidLength, 1);
}

}  // namespace

// Patches the cached properties answers and sends nothing to the card itself. An answer that is
// absent or shorter than 47 bytes has no byte 46 to change and is skipped, so with nothing cached
// the result is 0. The loop stops at the first failed write.
int32_t SetPkiKeyInUse(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t inUse) {
  for (uint32_t family : {kFamilyPki, kFamilyContainer}) {
    uint8_t answer[kPropertiesAnswerSize];
    uint32_t length = sizeof answer;
    if (GetCacheData(ctx, aid, aidLength, family, kSubProperties, kCardData, answer, &length) != 0 ||
        length <= kKeyInUseByte)
      continue;
    answer[kKeyInUseByte] = inUse;
    if (int32_t rc = SetCacheData(ctx, aid, aidLength, family, kSubProperties, kCardData, answer, length); rc != 0)
      return rc;
  }
  return 0;
}

int32_t GenerateKey(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t keyBits,
                    const uint8_t* data, uint32_t dataLength, uint8_t* dataOut, uint32_t* dataOutLength,
                    uint8_t* publicKey, uint32_t* publicLength, bool raw) {
  if (ctx == nullptr || aid == nullptr || publicKey == nullptr || publicLength == nullptr ||
      (dataLength > 0 && data == nullptr))
    return DRXCARD_BADPARAM;
  // SendGenerate passes the length as a single byte, where 256 would turn into 0.
  if (dataLength > kMaxGenerationData) return DRXCARD_BADPARAM;
  const int32_t rc =
      Generate(ctx, aid, aidLength, keyBits, data, dataLength, dataOut, dataOutLength, publicKey, publicLength, raw);
  // Runs on failure as well, since Generate may have selected the PKI applet before it gave up.
  SelectCardManager(ctx);
  return rc;
}

// Wraps one component in a single command. The component must already be in the card's byte order,
// as nothing is reversed here. Length 0 is valid and is how UpdateRSABlob clears a key.
int32_t UpdateRsaComponent(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* component,
                           uint32_t length, bool raw) {
  if (ctx == nullptr || aid == nullptr || (length > 0 && component == nullptr)) return DRXCARD_BADPARAM;
  if (length > kMaxComponent) return DRXCARD_BADPARAM;
  AppletProperties props;
  if (int32_t rc = GetProperties(ctx, aid, aidLength, kFamilyNumberPki, &props, raw); rc != 0) return rc;
  if (!raw) {
    if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  }
  if (props.a4 == 4) return DRXCARD_ACCESSDENIED;
  uint8_t body[gsc::kApduBufferSize];
  // Body layout: one byte from the properties, the tag, the length, the component and a closing
  // zero. A 64-byte component makes 68 bytes, and the maximum of 251 fills 255.
  body[0] = props.value26;
  body[1] = kComponentTag;
  body[2] = static_cast<uint8_t>(length);
  if (length > 0) std::memcpy(body + 3, component, length);
  body[3 + length] = 0x00;
  gsc::ApduBuffers b;
  const bool built = b.Build(kRsaPutClearKey, static_cast<uint8_t>(length + 4), body, length + 4);
  // The body holds key material, so it is wiped before the build result is looked at, which covers
  // the refused case too.
  gsc::WipeSecret(body, length + 4);
  if (!built) return DRXCARD_BADPARAM;
  int32_t rc = Send(ctx, &b);
  // Wiped ahead of the error check so that a failed send does not leave the component in the
  // command buffer.
  gsc::WipeSecret(b.cmd, sizeof b.cmd);
  if (rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  return b.Sw() == STR_STATUS_OK ? 0 : STATUSGetReturnCode(b.Sw());
}

int32_t UpdateRSABlob(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, int32_t type, const uint8_t* blob,
                      uint32_t blobLength, bool raw) {
  if (ctx == nullptr || aid == nullptr || (blobLength > 0 && blob == nullptr)) return DRXCARD_BADPARAM;
  // An empty blob means removal: one component of length 0 goes to the card and the key is then
  // marked as not in use.
  if (blobLength == 0) {
    if (int32_t rc = UpdateRsaComponent(ctx, aid, aidLength, nullptr, 0, raw); rc != 0) return rc;
    return SetPkiKeyInUse(ctx, aid, aidLength, 0);
  }
  if (type < 18 || type > 21) return DRXCARD_INVALIDKEY;
  constexpr uint32_t kBits[] = {512, 768, 1024, 2048};
  // Types 18 to 21 index the table, so type 20 means 1024 bits. The range check above keeps the
  // index valid.
  const uint32_t bits = kBits[type - 18];
  // Each CRT component is half as long as the modulus: 1024 bits give 64 bytes.
  const uint32_t half = bits / 16;
  gsc::WipedBytes parts[5];
  for (auto& p : parts) p.resize(half);
  TLKEYBLOB_PARTS split{};
  // Sent in this order: prime 1, prime 2, exponent 1, exponent 2, coefficient.
  TLKEYBLOB_PART* order[5] = {&split.prime1, &split.prime2, &split.exponent1, &split.exponent2, &split.coefficient};
  // Each part points into its own wiped buffer with room for half bytes, so BlobToPrivateKey
  // writes straight into memory owned by this method.
  for (int i = 0; i < 5; ++i) *order[i] = TLKEYBLOB_PART{parts[i].data(), half};
  if (BlobToPrivateKey(bits, blob, blobLength, &split) != TLKEYBLOB_OK) return DRXCARD_INVALIDKEY;
  for (int i = 0; i < 5; ++i) {
    if (order[i]->length != half) return DRXCARD_INVALIDKEY;
    // The blob's byte order is the opposite of the card's, so each component is turned round in
    // place just before it is sent.
    std::reverse(parts[i].data(), parts[i].data() + half);
    if (int32_t rc = UpdateRsaComponent(ctx, aid, aidLength, parts[i].data(), half, raw); rc != 0) return rc;
  }
  // Reached once all five components have been accepted; an earlier error returns with the cached
  // byte unchanged.
  return SetPkiKeyInUse(ctx, aid, aidLength, 1);
}

int32_t DRXCARDSmartCardGenerateKey(PDRXCARDContext ctx, uint32_t credentialId, uint32_t keyBits,
                                    const uint8_t* data, uint32_t dataLength, uint8_t* dataOut,
                                    uint32_t* dataOutLength, uint8_t* publicKey, uint32_t* publicLength) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  (void)ReadAppletListInCache(ctx);
  if (publicKey == nullptr || publicLength == nullptr) return DRXCARD_BADPARAM;
  uint8_t aid[kMaxAid];
  uint32_t aidLength = sizeof aid;
  if (int32_t rc = GetAppletAid(ctx, credentialId, -1, -1, aid, &aidLength); rc != 0) return rc;
  // With raw false, Generate selects the applet found for the credential, so the caller need not
  // select it first.
  return GenerateKey(ctx, aid, aidLength, keyBits, data, dataLength, dataOut, dataOutLength, publicKey, publicLength,
                     false);
}

}  // namespace tl::op
