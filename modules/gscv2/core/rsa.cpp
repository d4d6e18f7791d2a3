// RSA private-key operations on a container's key: the block goes to the
// card in chunks of at most 255 bytes (80 42, P1 80 while more follow, 00 on
// the last); the module pads for a signature and unpads a decryption.
#include <cstring>

#include "gscv2rsa.h"

namespace tl::gsc {
namespace {

constexpr uint32_t kMaxChunk = 255;
constexpr uint32_t kPkcs1Overhead = 11;
constexpr Template kRsaResend{0x80, 0x42, 0x00, 0x00, 0x00};

// Reads the key size and key-present byte: DRXCARD_KEYNOTINITIALIZED for an
// empty slot, DRXCARD_INVALIDKEY for a size outside 1..256 bytes (the blocks
// live in 260-byte buffers).
int32_t KeyOf(DRXCARDContext* ctx, const CARD_URL& url, uint32_t* k) {
  uint32_t size = 0;
  uint32_t present = 0;
  CardURLPropertyOutputs out;
  out.keySize = &size;
  out.keyPresent = &present;
  if (int32_t rc = GetProperties(ctx, url, out); rc != 0) return rc;
  if (present == 0) return DRXCARD_KEYNOTINITIALIZED;
  if (size == 0 || size > kMaxRsaKeyBytes) return DRXCARD_INVALIDKEY;
  *k = size;
  return 0;
}

// Runs the card's private-key operation on the k-byte block; the result
// must be exactly k bytes.
int32_t Compute(DRXCARDContext* ctx, const uint8_t* block, uint32_t k, uint8_t result[kMaxRsaKeyBytes]) {
  for (uint32_t o = 0; o < k;) {
    const uint32_t c = k - o < kMaxChunk ? k - o : kMaxChunk;
    ApduBuffers b;
    Template t = kRsaSignature;
    t.p1 = o + c < k ? 0x80 : 0x00;
    if (!b.Build(t, static_cast<uint8_t>(c), block + o, c)) return DRXCARD_BADPARAM;
    const int32_t rc = SendWith61And6C(ctx, &b, kRsaResend);
    WipeSecret(b.cmd, sizeof b.cmd);
    if (rc != 0) {
      WipeSecret(b.ans, sizeof b.ans);
      return rc;
    }
    o += c;
    if (o == k) {
      const uint32_t n = b.ansLength - 2;
      if (n != k) {
        WipeSecret(b.ans, sizeof b.ans);
        return DRXCARD_COMMUNICATIONERROR;
      }
      std::memcpy(result, b.ans, n);
    }
    WipeSecret(b.ans, sizeof b.ans);
  }
  return 0;
}

// Size check and copy of a k-byte result.
int32_t Hand(const uint8_t* result, uint32_t k, uint8_t* out, uint32_t* length) {
  if (*length < k) {
    *length = k;
    return DRXCARD_BUFFERTOOSMALL;
  }
  std::memcpy(out, result, k);
  *length = k;
  return 0;
}

// Constant-time helpers: all-ones when the condition holds, else 0.
inline uint32_t MaskIsZero(uint32_t x) { return static_cast<uint32_t>((static_cast<uint64_t>(x) - 1) >> 63) * 0xFFFFFFFFu; }
inline uint32_t MaskEq(uint32_t a, uint32_t b) { return MaskIsZero(a ^ b); }
inline uint32_t MaskLt(uint32_t a, uint32_t b) {  // a < b, both below 2^31
  return static_cast<uint32_t>((static_cast<uint64_t>(a) - b) >> 63) * 0xFFFFFFFFu;
}

}  // namespace

void Pkcs1Type1Pad(const uint8_t* data, uint32_t dataLength, uint32_t k, uint8_t* block) {
  // 00 01 FF .. FF 00 data
  block[0] = 0x00;
  block[1] = 0x01;
  std::memset(block + 2, 0xFF, k - dataLength - 3);
  block[k - dataLength - 1] = 0x00;
  if (dataLength > 0) std::memcpy(block + k - dataLength, data, dataLength);
}

bool Pkcs1Type2Unpad(const uint8_t* block, uint32_t k, uint32_t* offset, uint32_t* length) {
  if (block == nullptr || k < kPkcs1Overhead + 1 || k > kMaxRsaKeyBytes) return false;
  uint32_t good = MaskIsZero(block[0]) & MaskEq(block[1], 2);
  // The first zero byte at index 2 or later, looked for up to k - 2; every
  // byte is visited whatever the data.
  uint32_t found = 0;
  uint32_t separator = 0;
  for (uint32_t i = 2; i < k; ++i) {
    const uint32_t isZero = MaskIsZero(block[i]) & MaskLt(i, k - 1);
    separator |= ~found & isZero & i;
    found |= isZero;
  }
  good &= found;
  good &= ~MaskLt(separator, kPkcs1Overhead - 1);  // at least 8 padding bytes
  *offset = separator + 1;
  *length = k - separator - 1;
  return good != 0;
}

int32_t CardRSARawPrivateSign(DRXCARDContext* ctx, const CARD_URL& url, const uint8_t* input, uint32_t inputLength,
                              uint8_t* out, uint32_t* length, bool selected) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  uint32_t k = 0;
  if (int32_t rc = KeyOf(ctx, url, &k); rc != 0) return rc;
  if (out == nullptr) {
    *length = k;
    return 0;
  }
  if (!selected) {
    if (int32_t rc = SelectCardURL(ctx, url); rc != 0) return rc;
  }
  if (input == nullptr || inputLength != k) return DRXCARD_BADPARAM;
  uint8_t result[kMaxRsaKeyBytes];
  int32_t rc = Compute(ctx, input, k, result);
  if (rc == 0) rc = Hand(result, k, out, length);
  WipeSecret(result, sizeof result);
  return rc;
}

int32_t CardRSAPrivateSign(DRXCARDContext* ctx, const CARD_URL& url, const uint8_t* data, uint32_t dataLength,
                           uint8_t* out, uint32_t* length, bool selected) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  uint32_t k = 0;
  if (int32_t rc = KeyOf(ctx, url, &k); rc != 0) return rc;
  if (out == nullptr) {
    *length = k;
    return 0;
  }
  if (!selected) {
    if (int32_t rc = SelectCardURL(ctx, url); rc != 0) return rc;
  }
  if ((data == nullptr && dataLength > 0) || k < kPkcs1Overhead || dataLength > k - kPkcs1Overhead)
    return DRXCARD_BADPARAM;
  uint8_t block[kMaxRsaKeyBytes];
  Pkcs1Type1Pad(data, dataLength, k, block);
  uint8_t result[kMaxRsaKeyBytes];
  int32_t rc = Compute(ctx, block, k, result);
  if (rc == 0) rc = Hand(result, k, out, length);
  WipeSecret(block, sizeof block);
  WipeSecret(result, sizeof result);
  return rc;
}

int32_t CardRSAPrivateDecrypt(DRXCARDContext* ctx, const CARD_URL& url, const uint8_t* cryptogram,
                              uint32_t cryptogramLength, uint8_t* out, uint32_t* length, bool selected) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  uint32_t k = 0;
  if (int32_t rc = KeyOf(ctx, url, &k); rc != 0) return rc;
  if (cryptogram == nullptr || cryptogramLength != k) return DRXCARD_BADPARAM;
  if (!selected) {
    if (int32_t rc = SelectCardURL(ctx, url); rc != 0) return rc;
  }
  uint8_t block[kMaxRsaKeyBytes];
  int32_t rc = Compute(ctx, cryptogram, k, block);
  if (rc == 0) {
    uint32_t offset = 0;
    uint32_t m = 0;
    if (!Pkcs1Type2Unpad(block, k, &offset, &m)) {
      rc = DRXCARD_INVALIDDECRYPTION;
    } else {
      const uint32_t room = *length;
      *length = m;
      if (out != nullptr) {
        if (room < m) {
          rc = DRXCARD_BUFFERTOOSMALL;
        } else {
          std::memcpy(out, block + offset, m);
        }
      }
    }
  }
  WipeSecret(block, sizeof block);
  return rc;
}

}  // namespace tl::gsc
