// The PKI applet's private-key operation (80 42) in blocks of at most 255
// bytes: PKCS #1 type 1 signature, type 2 decryption and the raw operation,
// and their entry points.
#include <cstring>

#include "gscv2rsa.h"
#include "opmodule.h"

namespace tl::op {
namespace {

// A short command carries at most 255 data bytes, so a 2048-bit key's 256-byte block needs two
// commands.
constexpr uint32_t kBlock = 255;
constexpr uint8_t kMoreBlocks = 0x80;
constexpr uint8_t kSw1MoreData = 0x61, kSw1WrongLength = 0x6C;
// 00, the block type, at least eight padding bytes and the 00 separator: 1 + 1 + 8 + 1 = 11.
constexpr uint32_t kPkcs1Overhead = 11;

// The applet's key facts for a private-key operation.
struct KeyFacts {
  // Modulus length in bytes; the input and the padded block are exactly this long.
  uint32_t k = 0;
  int32_t privateRule = 0;
};

// Fails before any private-key command if the applet has no key or reports an impossible length.
// The key check comes first, so an empty applet reads as uninitialised rather than corrupted.
int32_t ReadKeyFacts(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, bool raw, KeyFacts* out) {
  AppletProperties props;
  if (int32_t rc = GetProperties(ctx, aid, aidLength, kFamilyNumberPki, &props, raw); rc != 0) return rc;
  if (props.keyInUse == 0) return DRXCARD_KEYNOTINITIALIZED;
  // Accepts 12 to 256, which leaves room for at least one message byte and bounds the block loop
  // to two commands.
  if (props.byte28 < kPkcs1Overhead + 1 || props.byte28 > 256) return DRXCARD_CORRUPTEDCARD;
  out->k = props.byte28;
  out->privateRule = props.a2;
  return 0;
}

// Sends the K-byte input; the last answer's data goes to result.
int32_t SendPrivateKeyBlocks(DRXCARDContext* ctx, const uint8_t* input, uint32_t k, gsc::WipedBytes* result) {
  gsc::ApduBuffers b;
  // For k = 256 the first pass sends 255 bytes with P1 80, the second sends 1 byte with P1 00. For
  // k = 128 a single pass sends everything with P1 00.
  for (uint32_t at = 0; at < k; at += kBlock) {
    const uint32_t n = k - at < kBlock ? k - at : kBlock;
    Template t = kRsaSignature;
    t.p1 = at + n < k ? kMoreBlocks : 0x00;
    if (!b.Build(t, static_cast<uint8_t>(n), input + at, n)) return DRXCARD_BADPARAM;
    if (int32_t rc = Send(ctx, &b); rc != 0) return rc;
    if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
    const uint8_t sw1 = b.Sw1(), xx = b.ans[b.ansLength - 1];
    // Both status words carry a length in their second byte: 61xx says how much GET RESPONSE can
    // fetch, 6Cxx gives the length the command should have asked for.
    if (sw1 == kSw1MoreData || sw1 == kSw1WrongLength) {
      if (sw1 == kSw1MoreData) {
        (void)b.Build(kGetResponse, xx, nullptr, 0);
      } else {
        (void)b.Build(kRsaSignature, xx, nullptr, 0);
      }
      if (int32_t rc = Send(ctx, &b); rc != 0) return rc;
      if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
      if (b.Sw() != STR_STATUS_OK) return STATUSGetReturnCode(b.Sw());
    } else if (b.Sw() != STR_STATUS_OK) {
      const int32_t rc = STATUSGetReturnCode(b.Sw());
      // A locked status, such as 6983, is reported here as a key that is not initialised. This
      // translation applies to the block command itself, not to the follow-up above.
      return rc == DRXCARD_CARDLOCKED ? DRXCARD_KEYNOTINITIALIZED : rc;
    }
  }
  // The buffer is reused for each block, so only the last answer is left. Its length was checked
  // to be at least 2, so removing the status word cannot underflow.
  result->assign(b.ans, b.ansLength - 2);
  // After a decryption these bytes are the padded plaintext, so they are cleared once copied.
  gsc::WipeSecret(b.ans, sizeof b.ans);
  return 0;
}

// Callers test this before sending blocks, so a refused key gets no private-key command.
bool RuleRefusesPrivateKey(int32_t rule) { return rule == 2 || rule == 4; }

// On entry length is the capacity of out, on return the size needed or written; nothing is copied
// when it does not fit.
int32_t CopyResult(const uint8_t* data, uint32_t n, uint8_t* out, uint32_t* length) {
  if (*length < n) {
    *length = n;
    return DRXCARD_BUFFERTOOSMALL;
  }
  if (n > 0) std::memcpy(out, data, n);
  *length = n;
  return 0;
}

// The credential's PKI applet for an entry point.
int32_t KeyApplet(DRXCARDContext* ctx, uint32_t credentialId, uint8_t* aid, uint32_t* aidLength) {
  (void)ReadAppletListInCache(ctx);
  *aidLength = kMaxAid;
  // The result of the cache read above is dropped; only this lookup decides whether the call goes
  // on.
  return GetAppletAid(ctx, credentialId, -1, -1, aid, aidLength);
}

}  // namespace

// With a null out it reports the modulus length and stops before selecting or signing. Set raw
// only when the applet is already selected, since it skips the selection here.
int32_t RSAPrivateSign(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* data,
                       uint32_t dataLength, uint8_t* out, uint32_t* length, bool raw) {
  if (ctx == nullptr || aid == nullptr || length == nullptr || (dataLength > 0 && data == nullptr))
    return DRXCARD_BADPARAM;
  KeyFacts key;
  if (int32_t rc = ReadKeyFacts(ctx, aid, aidLength, raw, &key); rc != 0) return rc;
  if (out == nullptr) {
    *length = key.k;
    return 0;
  }
  if (!raw) {
    if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  }
  // A 128-byte modulus takes at most 117 bytes of data; 118 + 11 = 129 is refused.
  if (dataLength + kPkcs1Overhead > key.k) return DRXCARD_BADPARAM;
  gsc::WipedBytes block(key.k);
  gsc::Pkcs1Type1Pad(data, dataLength, key.k, block.data());
  if (RuleRefusesPrivateKey(key.privateRule)) return DRXCARD_ACCESSDENIED;
  gsc::WipedBytes result;
  if (int32_t rc = SendPrivateKeyBlocks(ctx, block.data(), key.k, &result); rc != 0) return rc;
  return CopyResult(result.data(), static_cast<uint32_t>(result.size()), out, length);
}

// Adds no padding, so the caller must supply a complete block of exactly the modulus length.
int32_t RSARawPrivateSign(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* data,
                          uint32_t dataLength, uint8_t* out, uint32_t* length, bool raw) {
  if (ctx == nullptr || aid == nullptr || length == nullptr || (dataLength > 0 && data == nullptr))
    return DRXCARD_BADPARAM;
  KeyFacts key;
  if (int32_t rc = ReadKeyFacts(ctx, aid, aidLength, raw, &key); rc != 0) return rc;
  if (out == nullptr) {
    *length = key.k;
    return 0;
  }
  if (!raw) {
    if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  }
  if (dataLength != key.k) return DRXCARD_BADPARAM;
  if (RuleRefusesPrivateKey(key.privateRule)) return DRXCARD_ACCESSDENIED;
  gsc::WipedBytes result;
  if (int32_t rc = SendPrivateKeyBlocks(ctx, data, key.k, &result); rc != 0) return rc;
  return CopyResult(result.data(), static_cast<uint32_t>(result.size()), out, length);
}

// The message length is known only after unpadding, so even a call with a null out runs the card
// operation.
int32_t RSAPrivateDecrypt(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* data,
                          uint32_t dataLength, uint8_t* out, uint32_t* length, bool raw) {
  if (ctx == nullptr || aid == nullptr || length == nullptr || (dataLength > 0 && data == nullptr))
    return DRXCARD_BADPARAM;
  KeyFacts key;
  if (int32_t rc = ReadKeyFacts(ctx, aid, aidLength, raw, &key); rc != 0) return rc;
  if (dataLength != key.k) return DRXCARD_BADPARAM;
  if (!raw) {
    if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  }
  if (RuleRefusesPrivateKey(key.privateRule)) return DRXCARD_ACCESSDENIED;
  gsc::WipedBytes block;
  if (int32_t rc = SendPrivateKeyBlocks(ctx, data, key.k, &block); rc != 0) return rc;
  uint32_t offset = 0, messageLength = 0;
  // The size test must come first, because the unpadding is told to expect key.k bytes.
  if (block.size() != key.k || !gsc::Pkcs1Type2Unpad(block.data(), key.k, &offset, &messageLength))
    return DRXCARD_INVALIDDECRYPTION;
  // Saves the caller's capacity before length is overwritten with the message length, which is
  // returned even when the buffer is too small.
  const uint32_t room = *length;
  *length = messageLength;
  if (out == nullptr) return 0;
  if (room < messageLength) return DRXCARD_BUFFERTOOSMALL;
  std::memcpy(out, block.data() + offset, messageLength);
  return 0;
}

int32_t DRXCARDRSAPrivateSign(PDRXCARDContext ctx, uint32_t credentialId, const uint8_t* data, uint32_t dataLength,
                              uint8_t* out, uint32_t* length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  uint8_t aid[kMaxAid];
  uint32_t aidLength = 0;
  if (int32_t rc = KeyApplet(ctx, credentialId, aid, &aidLength); rc != 0) return rc;
  return RSAPrivateSign(ctx, aid, aidLength, data, dataLength, out, length, false);
}

int32_t DRXCARDRSAPrivateDecrypt(PDRXCARDContext ctx, uint32_t credentialId, const uint8_t* data,
                                 uint32_t dataLength, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  uint8_t aid[kMaxAid];
  uint32_t aidLength = 0;
  if (int32_t rc = KeyApplet(ctx, credentialId, aid, &aidLength); rc != 0) return rc;
  return RSAPrivateDecrypt(ctx, aid, aidLength, data, dataLength, out, length, false);
}

int32_t DRXCARDRSARawPrivateSign(PDRXCARDContext ctx, uint32_t credentialId, const uint8_t* data,
                                 uint32_t dataLength, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  (void)ReadAppletListInCache(ctx);
  if (ctx->currentContainerLength != 0) {
    // The current container signs, whatever credential is named.
    if (ctx->currentContainerLength > kMaxAid) return DRXCARD_BADAID;
    uint8_t aid[kMaxAid];
    const uint32_t aidLength = ctx->currentContainerLength;
    std::memcpy(aid, ctx->currentContainer, aidLength);
    if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
    // raw is true because the applet was selected just above.
    return RSARawPrivateSign(ctx, aid, aidLength, data, dataLength, out, length, true);
  }
  uint8_t aid[kMaxAid];
  uint32_t aidLength = 0;
  if (int32_t rc = KeyApplet(ctx, credentialId, aid, &aidLength); rc != 0) return rc;
  return RSARawPrivateSign(ctx, aid, aidLength, data, dataLength, out, length, false);
}

}  // namespace tl::op
