// Secure messaging: sessions with a card's secure-messaging applet (opened
// with an RSA-wrapped key exchange, kept in the card-data cache so that every
// process reuses them, closed with a MAC-protected command), the protection
// of one command inside a session, the plain challenge and external
// authentication commands and the cryptogram of a challenge.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "gscv2buffers.h"
#include "gscv2pin.h"
#include "gscv2rsa.h"
#include "tl/libload.h"
#include "tlcryptotools.h"
#include "tlcsp.h"
#include "tlfmt.h"

namespace tl::gsc {
namespace {

constexpr uint16_t kSwOk = 0x9000;
constexpr uint8_t kTagBufferKind = 0x01;
constexpr uint8_t kValueBufferKind = 0x02;
constexpr uint8_t kTagPublicKey = 0x69;
constexpr uint8_t kCompressed = 0x01;
constexpr uint8_t kTagCertificateFlag = 0x71;
constexpr const char* kCspLibrary = "libtlcsp";
constexpr uint32_t kRecordModulus = 0x120;
constexpr uint32_t kRecordExponent = 0x122;
// Two 16-byte random keys followed by the first 8 bytes of the card's challenge, as
// GeneralAuthenticate lays them out.
constexpr uint32_t kRsaBlockSize = 40;
constexpr uint32_t kGaAnswerSize = 11;  // level flags, MAC, status word
constexpr uint8_t kItemState = 0x3D;
constexpr uint8_t kItemKeyContainer = 0x3E;
constexpr uint8_t kItem3A = 0x3A;
// Generator key of the session-key chain (each chain starts from a fresh
// random seed, see GenerateX917SessionKeyMaterial).
constexpr const char* kX917GeneratorKey = "4A7C1F3B9E6D2085";

// A zero-filled buffer for key material that is wiped on each way out of its scope, early error
// returns included.
template <size_t N>
struct Secret {
  uint8_t b[N] = {};
  ~Secret() { WipeSecret(b, N); }
};

// Little-endian: 22 01 00 00 gives 0x122. The top byte is widened before the shift, because
// shifting a value of 0x80 or more by 24 would not fit a signed int.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

// Two-key Triple-DES ECB of whole blocks.
bool Tdes2Ecb(const uint8_t* in, uint32_t length, const uint8_t* key, uint8_t* out) {
  int size = static_cast<int>(length);
  return tliDES3Ecb(in, static_cast<int>(length), key, TLI_DES_KEY_TDEA2, TLI_DES_ENCRYPT, 0, out, &size) == TLI_OK &&
         size == static_cast<int>(length);
}

// Two-key Triple-DES CBC encryption of whole blocks (at most 272 bytes).
bool Tdes2Cbc(const uint8_t* in, uint32_t length, const uint8_t* key, const uint8_t* iv, uint8_t* out) {
  int size = static_cast<int>(length);
  return length > 0 && length % 8 == 0 &&
         tliDES3Cbc(in, static_cast<int>(length), key, TLI_DES_KEY_TDEA2, TLI_DES_ENCRYPT, iv, 0, out, &size) ==
             TLI_OK &&
         size == static_cast<int>(length);
}

// The last cipher block of a CBC encryption: the MAC.
bool Tdes2CbcMac(const uint8_t* in, uint32_t length, const uint8_t* key, const uint8_t* iv, uint8_t mac[8]) {
  // The whole ciphertext is produced here although only its last block is wanted. The buffer has
  // 16 bytes more than an APDU to leave room for padding, and it is wiped on failure too.
  uint8_t out[kApduBufferSize + 16];
  if (length > sizeof out || !Tdes2Cbc(in, length, key, iv, out)) {
    WipeSecret(out, sizeof out);
    return false;
  }
  std::memcpy(mac, out + length - 8, 8);
  WipeSecret(out, sizeof out);
  return true;
}

// Puts the card manager back as the current applet after a failed challenge. Its own result is
// dropped, so that the caller still reports the first error.
void SelectCardManagerAgain(DRXCARDContext* ctx) {
  uint8_t aid[kMaxCardManagerAid];
  uint32_t length = sizeof aid;
  if (GetCardManagerAid(ctx, aid, &length) == 0) (void)SelectApplet(ctx, aid, length, true, false);
}

// The data of a successful answer under the size rule (null out: length only).
int32_t HandOut(const ApduBuffers& b, uint8_t* out, uint32_t* length) {
  // ansLength includes the two status bytes, so the answer must have at least 2 bytes. An 18-byte
  // answer hands out 16; with room for 8 it reports 16 and copies nothing.
  const uint32_t n = b.ansLength - 2;
  if (out == nullptr) {
    *length = n;
    return 0;
  }
  if (*length < n) {
    *length = n;
    return DRXCARD_BUFFERTOOSMALL;
  }
  std::memcpy(out, b.ans, n);
  *length = n;
  return 0;
}

// Shared by GetChallenge and GetSMAChallenge, which differ only in the command template. The
// template's P3 is sent as the expected length.
int32_t Challenge(DRXCARDContext* ctx, const Template& command, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  ApduBuffers b;
  (void)b.Build(command, command.p3, nullptr, 0);
  int32_t rc = SendWith61And6C(ctx, &b, command);
  if (rc == 0) rc = HandOut(b, out, length);
  // This also runs when the caller's buffer was too small, so after any error the applet that was
  // selected before may no longer be current.
  if (rc != 0) SelectCardManagerAgain(ctx);
  return rc;
}

// Selects the key container and reads its tag buffer, 2-byte length in front.
int32_t ReadContainerTags(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, std::vector<uint8_t>* tags) {
  if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  uint8_t lengthBytes[2];
  if (int32_t rc = ReadBufferBlock(ctx, kTagBufferKind, 0, 2, lengthBytes); rc != 0) return rc;
  // The length is stored low byte first: 34 01 means 0x134 = 308 bytes. The two length bytes stay
  // at the front of tags because TLFMTGetValueInfo is given the buffer with them.
  const uint32_t tagLength = lengthBytes[0] | lengthBytes[1] << 8;
  try {
    tags->resize(2 + tagLength);
  } catch (...) {
    return DRXCARD_NOMEMORY;
  }
  (*tags)[0] = lengthBytes[0];
  (*tags)[1] = lengthBytes[1];
  return ReadBufferBlocks(ctx, kTagBufferKind, 2, tagLength, tags->data() + 2);
}

// The public-key item of a key container, read from its buffers (the
// container's tag buffer is left in tags) and inflated; empty when the
// container has none.
int32_t ReadPublicKeyItem(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, std::vector<uint8_t>* item,
                          std::vector<uint8_t>* tags) {
  if (int32_t rc = ReadContainerTags(ctx, aid, aidLength, tags); rc != 0) return rc;
  const uint8_t tag = kTagPublicKey;
  uint16_t valueOffset = 0, valueLength = 0;
  const int found = TLFMTGetValueInfo(&tag, 1, tags->data(), static_cast<uint16_t>(tags->size()), &valueOffset,
                                      &valueLength);
  // A missing tag and an empty value are both treated as success with an empty item.
  // GetPKIAttributesForSMA takes that as the signal to use the container's certificate instead.
  if (found == 1 || (found == 0 && valueLength == 0)) return 0;
  if (found != 0) return DRXCARD_CORRUPTEDCARD;
  std::vector<uint8_t> raw(valueLength);
  if (int32_t rc = ReadBufferBlocks(ctx, kValueBufferKind, valueOffset, valueLength, raw.data()); rc != 0) return rc;
  // The first byte of the value is a form flag and not part of the item: 01 means zlib data
  // follows, other values mean that the bytes are taken as they are.
  if (raw[0] == kCompressed) {
    item->resize(kMaxPublicKeyItem);
    // uncompress reads this as the room available and overwrites it with the inflated size. An
    // item that would exceed kMaxPublicKeyItem therefore fails instead of running past the buffer.
    uLongf inflated = kMaxPublicKeyItem;
    if (uncompress(item->data(), &inflated, raw.data() + 1, static_cast<uLong>(raw.size() - 1)) != Z_OK) {
      item->clear();
      return DRXCARD_COMPRESSIONERROR;
    }
    item->resize(inflated);
  } else {
    if (raw.size() - 1 > kMaxPublicKeyItem) return DRXCARD_CORRUPTEDCARD;
    item->assign(raw.begin() + 1, raw.end());
  }
  (void)SetCacheAppletData(ctx, aid, aidLength, CACHE_ID_CARDURL_DATA, kSubPublicKeyItem, kCardData, item->data(),
                           static_cast<uint32_t>(item->size()));
  return 0;
}

// The container's certificate from the card (the container selected, its tag
// buffer in tags): item 0x71 holds the stored form's flag byte, item 0x70
// the rest; the result is decoded (inflated for flag 1) and cached.
int32_t ReadCertificateFromCard(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                const std::vector<uint8_t>& tags, WipedBytes* der) {
  const uint16_t tagsLength = static_cast<uint16_t>(tags.size());
  const uint8_t flagTag = kTagCertificateFlag;
  uint16_t flagOffset = 0, flagSize = 0;
  // Exactly one flag byte is required, since it becomes the first byte of the stored form that
  // DecodeStoredValue is given.
  if (TLFMTGetValueInfo(&flagTag, 1, tags.data(), tagsLength, &flagOffset, &flagSize) != 0 || flagSize != 1)
    return DRXCARD_UNKNOWNATT;
  const uint8_t certTag = kTagCertificate;
  uint16_t offset = 0, size = 0;
  const int found = TLFMTGetValueInfo(&certTag, 1, tags.data(), tagsLength, &offset, &size);
  if (found == 1 || (found == 0 && size == 0)) return DRXCARD_NOCERTIFICATE;
  if (found != 0) return DRXCARD_CORRUPTEDCARD;
  WipedBytes stored;
  try {
    stored.resize(1 + static_cast<size_t>(size));
  } catch (...) {
    return DRXCARD_NOMEMORY;
  }
  // The flag and the certificate lie at separate offsets of the value buffer and are joined here,
  // the flag in front. With a 900-byte certificate item, stored holds 901 bytes.
  if (int32_t rc = ReadBufferBlock(ctx, kValueBufferKind, flagOffset, 1, stored.data()); rc != 0) return rc;
  if (int32_t rc = ReadBufferBlocks(ctx, kValueBufferKind, offset, size, stored.data() + 1); rc != 0) return rc;
  if (int32_t rc = DecodeStoredValue(stored.data(), static_cast<uint32_t>(stored.size()), der); rc != 0) return rc;
  if (der->empty()) return DRXCARD_NOCERTIFICATE;
  (void)SetCacheAppletData(ctx, aid, aidLength, CACHE_ID_CARDURL_DATA, kSubCertificate, kCardData, der->data(),
                           static_cast<uint32_t>(der->size()));
  return 0;
}

// The subject public key of a DER certificate through the certificate shim:
// the modulus under the size rule, the exponent as 4 bytes, most significant
// first.
int32_t DecodeCertificateKey(const WipedBytes& der, uint8_t* modulus, uint32_t* modulusLength, uint8_t* exponent,
                             uint32_t* exponentLength) {
  using CreateFn = PCCERT_CONTEXT (*)(uint32_t, const uint8_t*, uint32_t);
  using FreeFn = int (*)(PCCERT_CONTEXT);
  // The shim is loaded at run time, so a missing library or function is reported as
  // DRXCARD_UNKNOWN_ERROR. The Library object has to outlive the calls made through its function
  // pointers.
  Library csp = Library::Open(kCspLibrary);
  if (!csp) return DRXCARD_UNKNOWN_ERROR;
  auto create = csp.Function<CreateFn>("CertCreateCertificateContext");
  auto release = csp.Function<FreeFn>("CertFreeCertificateContext");
  if (create == nullptr || release == nullptr) return DRXCARD_UNKNOWN_ERROR;
  PCCERT_CONTEXT cert = create(X509_ASN_ENCODING, der.data(), static_cast<uint32_t>(der.size()));
  if (cert == nullptr) return DRXCARD_UNKNOWN_ERROR;
  int32_t rc = DRXCARD_UNKNOWN_ERROR;
  uint32_t e = 0;
  if (cert->pCertInfo != nullptr) {
    const CRYPT_BIT_BLOB& key = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    // A null modulus buffer asks for the length only, whatever the room.
    uint32_t room = modulus == nullptr ? UINT32_MAX : *modulusLength;
    rc = ParseASN1PublicKey(key.pbData, key.cbData, modulus, &room, &e);
    // On a buffer that is too small the needed length is passed on as well, so that the caller can
    // try again with enough room. Other errors leave the length as it was.
    if (rc == 0 || rc == DRXCARD_BUFFERTOOSMALL) *modulusLength = room;
  }
  (void)release(cert);
  if (rc != 0) return rc;
  if (exponent != nullptr) {
    if (*exponentLength < kSmExponentSize) {
      *exponentLength = kSmExponentSize;
      return DRXCARD_BUFFERTOOSMALL;
    }
    // The exponent 65537 becomes 00 01 00 01.
    for (uint32_t i = 0; i < kSmExponentSize; ++i) exponent[i] = static_cast<uint8_t>(e >> (8 * (3 - i)));
  }
  *exponentLength = kSmExponentSize;
  return 0;
}

// The key of the container's certificate: the cached one, else the one on
// the card (tags: the container's tag buffer, the container selected).
int32_t KeyFromCertificate(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                           const std::vector<uint8_t>& tags, uint8_t* modulus, uint32_t* modulusLength,
                           uint8_t* exponent, uint32_t* exponentLength) {
  WipedBytes der;
  try {
    der.resize(kMaxCertificate);
  } catch (...) {
    return DRXCARD_NOMEMORY;
  }
  // The buffer starts at the largest size accepted from the cache and is cut to the real length
  // after a hit. On a miss, or an entry with length zero, the card is read, which relies on the
  // container still being selected.
  uint32_t derLength = static_cast<uint32_t>(der.size());
  if (GetCacheAppletData(ctx, aid, aidLength, CACHE_ID_CARDURL_DATA, kSubCertificate, kCardData, der.data(),
                         &derLength) == 0 &&
      derLength > 0 && derLength <= der.size()) {
    der.resize(derLength);
  } else if (int32_t rc = ReadCertificateFromCard(ctx, aid, aidLength, tags, &der); rc != 0) {
    return rc;
  }
  return DecodeCertificateKey(der, modulus, modulusLength, exponent, exponentLength);
}

// RSA PKCS#1 v1.5 encryption (block type 2) under modulus and exponent.
int32_t RsaEncrypt(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent, uint32_t exponentLength,
                   const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength) {
  int32_t rc = DRXCARD_UNKNOWN_ERROR;
  BIGNUM* n = BN_bin2bn(modulus, static_cast<int>(modulusLength), nullptr);
  BIGNUM* e = BN_bin2bn(exponent, static_cast<int>(exponentLength), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* build = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* enc = nullptr;
  // The chain stops at the first step that fails and leaves rc at its error value. n and e must
  // stay alive until OSSL_PARAM_BLD_to_param has run, since the builder only refers to them until
  // then.
  if (n != nullptr && e != nullptr && bld != nullptr && build != nullptr &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(build) == 1 &&
      EVP_PKEY_fromdata(build, &key, EVP_PKEY_PUBLIC_KEY, params) == 1 &&
      (enc = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)) != nullptr && EVP_PKEY_encrypt_init(enc) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(enc, RSA_PKCS1_PADDING) == 1) {
    // size goes in as the room in out and comes back as the length written. PKCS#1 v1.5 needs at
    // least 11 bytes of padding, so a 40-byte input requires a modulus of at least 51 bytes.
    size_t size = *outLength;
    if (EVP_PKEY_encrypt(enc, out, &size, in, inLength) == 1 && size <= *outLength) {
      *outLength = static_cast<uint32_t>(size);
      rc = 0;
    }
  }
  // Reached on success and failure alike. These OpenSSL functions accept null, so objects that
  // were never created need no check.
  EVP_PKEY_CTX_free(enc);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(build);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return rc;
}

// Reads the cached session of one secure-messaging applet. Byte 0 is the key reference, the
// encryption key starts at 1, the MAC key at 17, the chain value at kSmRecordChainOffset, and byte
// 41 is the level. A record of any other size counts as no session.
int32_t ReadRecord(DRXCARDContext* ctx, const uint8_t* smAid, uint32_t smAidLength, uint8_t record[kSmRecordSize]) {
  uint32_t length = kSmRecordSize;
  if (GetCacheAppletData(ctx, smAid, smAidLength, CACHE_ID_APPLET_DATA, kSubSmSession, kSmSessionKind, record, &length) !=
          0 ||
      length != kSmRecordSize)
    return DRXCARD_UNKNOWNATT;
  return 0;
}

}  // namespace

// Starts with zero keys and a zero chain value, so that a session which was never opened holds
// defined bytes.
SmSession::SmSession() {
  std::memset(encKey, 0, sizeof encKey);
  std::memset(macKey, 0, sizeof macKey);
  std::memset(chain, 0, sizeof chain);
}

SmSession::~SmSession() {
  WipeSecret(encKey, sizeof encKey);
  WipeSecret(macKey, sizeof macKey);
  WipeSecret(chain, sizeof chain);
}

// The key reference travels in P1, in a copy of the shared template. On an error the card manager
// is selected instead of the secure-messaging applet, as Challenge does for both commands.
int32_t GetSMAChallenge(DRXCARDContext* ctx, uint8_t keyReference, uint8_t* out, uint32_t* length) {
  Template t = kSmGetChallenge;
  t.p1 = keyReference;
  return Challenge(ctx, t, out, length);
}

int32_t GetChallenge(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  return Challenge(ctx, kGetChallenge, out, length);
}

// Sends a ready cryptogram, with the key reference in P2. Lengths from 256 are refused because the
// length field of the command is a single byte.
int32_t TLExternalAuthenticate(DRXCARDContext* ctx, const uint8_t* cryptogram, uint32_t length, uint8_t keyReference) {
  if (ctx == nullptr || cryptogram == nullptr || length >= 256) return DRXCARD_BADPARAM;
  ApduBuffers b;
  Template t = kExternalAuthenticate;
  t.p2 = keyReference;
  if (!b.Build(t, static_cast<uint8_t>(length), cryptogram, length)) return DRXCARD_BADPARAM;
  b.ansLength = kApduBufferSize;
  if (int32_t rc = SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  if (b.Sw() == kSwOk) return 0;
  const int32_t rc = STATUSGetReturnCode(b.Sw());
  // In this command the status that otherwise means a locked card is reported as a key that is not
  // initialised; all other codes keep their usual translation.
  return rc == DRXCARD_CARDLOCKED ? DRXCARD_KEYNOTINITIALIZED : rc;
}

// Encrypts a challenge in ECB mode; the key length picks the cipher: 16 bytes for two-key
// Triple-DES, 8 bytes for single DES. Other key lengths are refused.
int32_t ComputeCryptogram(const uint8_t* challenge, uint32_t challengeLength, const uint8_t* key, uint32_t keyLength,
                          uint8_t* out, uint32_t* outLength) {
  if (challenge == nullptr || challengeLength == 0 || challengeLength > kMaxChallenge || key == nullptr ||
      outLength == nullptr || (keyLength != 8 && keyLength != 16))
    return DRXCARD_BADPARAM;
  // The length is rounded up to whole DES blocks: 8 stays 8, and 10 becomes 16.
  const uint32_t padded = (challengeLength + 7) / 8 * 8;
  // Unlike HandOut, a call with a null out that only asks for the length gets
  // DRXCARD_BUFFERTOOSMALL and not 0, so callers must expect that code.
  if (out == nullptr || *outLength < padded) {
    *outLength = padded;
    return DRXCARD_BUFFERTOOSMALL;
  }
  int size = static_cast<int>(*outLength);
  const int rc = keyLength == 16 ? tliDES3Ecb(challenge, static_cast<int>(challengeLength), key, TLI_DES_KEY_TDEA2,
                                              TLI_DES_ENCRYPT, 0, out, &size)
                                 : tliDESEcb(challenge, static_cast<int>(challengeLength), key, TLI_DES_ENCRYPT, 0,
                                             out, &size);
  if (rc != TLI_OK) return DRXCARD_UNKNOWN_ERROR;
  *outLength = static_cast<uint32_t>(size);
  return 0;
}

// Walks the tag-length-value items of the applet's answer and fills only the outputs for which the
// caller gave a pointer. Unknown tags are skipped. alreadySelected saves the SELECT and requires
// that the applet is current.
int32_t GetSMAProperties(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const SmProperties& out,
                         bool alreadySelected) {
  if (ctx == nullptr || aid == nullptr) return DRXCARD_BADPARAM;
  if (!alreadySelected) {
    if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  }
  ApduBuffers b;
  (void)b.Build(kSmGetProperties, 0, nullptr, 0);
  if (int32_t rc = SendWith61And6C(ctx, &b, kSmGetProperties); rc != 0) return rc;
  (void)SetCacheAppletData(ctx, aid, aidLength, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, b.ans, b.ansLength);
  // The last two bytes are the status word and not part of the items; the copy cached above still
  // includes them.
  const uint32_t end = b.ansLength - 2;
  int32_t result = 0;
  for (uint32_t pos = 0; pos + 2 <= end;) {
    const uint8_t tag = b.ans[pos];
    const uint32_t n = b.ans[pos + 1];
    const uint8_t* value = b.ans + pos + 2;
    if (n > end - pos - 2) break;  // an item past the answer's end: the walk stops
    // A missing destination only reports the length. One that is too small also sets the result: a
    // 20-byte item with room for 16 sets the length to 20, copies nothing and returns
    // DRXCARD_BUFFERTOOSMALL. The walk goes on, so later items are still delivered.
    auto give = [&](uint8_t* dest, uint32_t* destLength) {
      if (destLength == nullptr) return;
      if (dest == nullptr || *destLength < n) {
        if (dest != nullptr) result = DRXCARD_BUFFERTOOSMALL;
        *destLength = n;
        return;
      }
      std::memcpy(dest, value, n);
      *destLength = n;
    };
    // The three state bytes are used only if the item has them all; a shorter one leaves the
    // outputs as the caller set them.
    if (tag == kItemState && n >= 3) {
      if (out.state0 != nullptr) *out.state0 = value[0];
      if (out.sessionOpen != nullptr) *out.sessionOpen = value[1];
      if (out.sessionLevel != nullptr) *out.sessionLevel = value[2];
    } else if (tag == kItemKeyContainer) {
      give(out.keyContainer, out.keyContainerLength);
      if (out.keyContainerFound != nullptr) *out.keyContainerFound = true;
    } else if (tag == kItem3A) {
      give(out.item3A, out.item3ALength);
    }
    pos += 2 + n;
  }
  return result;
}

// Walks records made of a 4-byte type, a 4-byte length and the data, both numbers little-endian.
// Only modulus and exponent are taken. If a record is absent, its output and length remain as
// passed in and the result is still 0.
int32_t ParsePublicKeyItem(const uint8_t* item, uint32_t itemLength, uint8_t* modulus, uint32_t* modulusLength,
                           uint8_t* exponent, uint32_t* exponentLength) {
  if (item == nullptr || modulusLength == nullptr || exponentLength == nullptr) return DRXCARD_BADPARAM;
  if (itemLength > kMaxPublicKeyItem) return DRXCARD_CORRUPTEDCARD;
  for (uint32_t pos = 0; pos < itemLength;) {
    if (itemLength - pos < 8) return DRXCARD_CORRUPTEDCARD;
    const uint32_t type = Le32(item + pos);
    const uint32_t n = Le32(item + pos + 4);
    pos += 8;
    // Compared with what remains and not as pos + n, which could wrap around for a huge n and slip
    // past the check.
    if (n > itemLength - pos) return DRXCARD_CORRUPTEDCARD;
    const uint8_t* bytes = item + pos;
    if (type == kRecordModulus) {
      if (modulus == nullptr) {
        *modulusLength = n;
      } else if (*modulusLength < n) {
        *modulusLength = n;
        return DRXCARD_BUFFERTOOSMALL;
      } else {
        // The item holds the modulus least significant byte first, while RsaEncrypt needs the most
        // significant byte first, so the bytes are reversed.
        for (uint32_t i = 0; i < n; ++i) modulus[i] = bytes[n - 1 - i];
        *modulusLength = n;
      }
    } else if (type == kRecordExponent) {
      if (n > kSmExponentSize) return DRXCARD_CORRUPTEDCARD;
      if (exponent == nullptr) {
        *exponentLength = kSmExponentSize;
      } else if (*exponentLength < n) {
        *exponentLength = n;
        return DRXCARD_BUFFERTOOSMALL;
      } else {
        // Right-aligned in the 4-byte field, most significant first.
        for (uint32_t i = 0; i < n; ++i) exponent[kSmExponentSize - 1 - i] = bytes[i];
        *exponentLength = kSmExponentSize;
      }
    }
    pos += n;
  }
  return 0;
}

// Finds the RSA key of a key container in three steps: the cached public-key item, the item on the
// card, and last the container's certificate. When the cache has the item no applet is selected;
// otherwise the container becomes the current applet.
int32_t GetPKIAttributesForSMA(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t* modulus,
                               uint32_t* modulusLength, uint8_t* exponent, uint32_t* exponentLength) {
  if (ctx == nullptr || aid == nullptr || modulusLength == nullptr || exponentLength == nullptr)
    return DRXCARD_BADPARAM;
  // Checked before any card access, so a call with too little room costs no command. Later code
  // can then rely on the 4-byte exponent field.
  if (exponent != nullptr && *exponentLength < kSmExponentSize) {
    *exponentLength = kSmExponentSize;
    return DRXCARD_BUFFERTOOSMALL;
  }
  std::vector<uint8_t> item;
  try {
    item.resize(kMaxPublicKeyItem);
  } catch (...) {
    return DRXCARD_NOMEMORY;
  }
  uint32_t itemLength = kMaxPublicKeyItem;
  if (GetCacheAppletData(ctx, aid, aidLength, CACHE_ID_CARDURL_DATA, kSubPublicKeyItem, kCardData, item.data(),
                         &itemLength) == 0 &&
      itemLength > 0) {
    item.resize(itemLength);
  } else {
    // The buffer was sized for the cache read, so it is emptied first. Otherwise a container
    // without an item would seem to have one full of zeros.
    item.clear();
    std::vector<uint8_t> tags;
    if (int32_t rc = ReadPublicKeyItem(ctx, aid, aidLength, &item, &tags); rc != 0) return rc;
    if (item.empty())
      return KeyFromCertificate(ctx, aid, aidLength, tags, modulus, modulusLength, exponent, exponentLength);
  }
  return ParsePublicKeyItem(item.data(), static_cast<uint32_t>(item.size()), modulus, modulusLength, exponent,
                            exponentLength);
}

// Sends two fresh keys to the card under its public key, derives the session keys and checks that
// the card did the same. encKey, macKey and level are written only after the card's MAC has been
// verified. challenge must have at least 24 bytes: 8 for the block and 16 for the derivation.
int32_t GeneralAuthenticate(DRXCARDContext* ctx, uint8_t keyReference, const uint8_t* k1, const uint8_t* k2,
                            uint8_t* encKey, uint8_t* macKey, const uint8_t* chain, const uint8_t* challenge, uint8_t p2,
                            const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                            uint32_t exponentLength, uint8_t* level) {
  (void)keyReference;
  (void)chain;
  if (ctx == nullptr || k1 == nullptr || k2 == nullptr || encKey == nullptr || macKey == nullptr ||
      challenge == nullptr || modulus == nullptr || exponent == nullptr || level == nullptr)
    return DRXCARD_BADPARAM;
  // Leading zero bytes do not count; the cryptogram must fit a one-byte Lc.
  while (modulusLength > 0 && modulus[0] == 0) {
    ++modulus;
    --modulusLength;
  }
  if (modulusLength == 0 || modulusLength > 255 || exponentLength == 0) return DRXCARD_INVALIDKEY;

  Secret<kRsaBlockSize> block;
  // The block is k1, k2 and challenge bytes 0 to 7, which ties the exchange to this one challenge:
  // 16 + 16 + 8 = 40 bytes.
  std::memcpy(block.b, k1, kSmKeySize);
  std::memcpy(block.b + 16, k2, kSmKeySize);
  std::memcpy(block.b + 32, challenge, 8);
  uint8_t cryptogram[255];
  uint32_t cryptogramLength = sizeof cryptogram;
  if (RsaEncrypt(modulus, modulusLength, exponent, exponentLength, block.b, kRsaBlockSize, cryptogram,
                 &cryptogramLength) != 0)
    return DRXCARD_UNKNOWN_ERROR;

  ApduBuffers b;
  Template t = kGeneralAuthenticate;
  t.p2 = p2;
  (void)b.Build(t, static_cast<uint8_t>(cryptogramLength), cryptogram, cryptogramLength);
  if (int32_t rc = SendWith61And6C(ctx, &b, t); rc != 0) return rc;

  Secret<kSmKeySize> enc, mac;
  // Each session key is the 16 challenge bytes from offset 8 encrypted under one of the sent keys,
  // k1 for encryption and k2 for the MAC. The card can compute them only after decrypting the
  // block.
  if (!Tdes2Ecb(k1, kSmKeySize, challenge + 8, enc.b) || !Tdes2Ecb(k2, kSmKeySize, challenge + 8, mac.b))
    return DRXCARD_UNKNOWN_ERROR;
  // One level byte, 8 MAC bytes and 2 status bytes; the indices used below depend on exactly this
  // size.
  if (b.ansLength != kGaAnswerSize) return DRXCARD_BADAUTHENTICATION;
  // The card's MAC covers the 5 header bytes of the command, the level and the status word, 8
  // bytes in all. The 0x80 and seven zeros pad this to two blocks, 16 bytes.
  uint8_t input[16] = {0x00, 0x86, 0x00, p2, static_cast<uint8_t>(cryptogramLength), b.ans[0], b.ans[9], b.ans[10],
                       0x80};
  const uint8_t zeroIv[8] = {};
  uint8_t expected[8];
  if (!Tdes2CbcMac(input, sizeof input, mac.b, zeroIv, expected)) return DRXCARD_UNKNOWN_ERROR;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
  // reveal how much of the MAC matched.
  if (CRYPTO_memcmp(expected, b.ans + 1, 8) != 0) return DRXCARD_BADAUTHENTICATION;
  std::memcpy(encKey, enc.b, kSmKeySize);
  std::memcpy(macKey, mac.b, kSmKeySize);
  *level = b.ans[0];
  return 0;
}

// Ends a session on the card with a command that carries the session level and a MAC over it. The
// MAC continues from chain, so chain must be the value left by the last protected command of that
// session.
int32_t CloseSMA(DRXCARDContext* ctx, const uint8_t* smAid, uint32_t smAidLength, const uint8_t* macKey,
                 const uint8_t* chain, uint8_t level) {
  if (ctx == nullptr || smAid == nullptr || macKey == nullptr || chain == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = SelectApplet(ctx, smAid, smAidLength, false, false); rc != 0) return rc;
  // Five header bytes and the level give 6; 0x80 and one zero fill the 8-byte block.
  const uint8_t input[8] = {kManageSma.cla, kManageSma.ins, kManageSma.p1, kManageSma.p2, kManageSma.p3, level, 0x80,
                            0x00};
  Secret<8> mac;
  if (!Tdes2CbcMac(input, sizeof input, macKey, chain, mac.b)) return DRXCARD_UNKNOWN_ERROR;
  // The data field is the level followed by the 8-byte MAC. The padding goes into the MAC only and
  // is not sent.
  uint8_t data[9] = {level};
  std::memcpy(data + 1, mac.b, 8);
  ApduBuffers b;
  (void)b.Build(kManageSma, kManageSma.p3, data, sizeof data);
  b.ansLength = kApduBufferSize;
  if (int32_t rc = SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  return b.Sw() == kSwOk ? 0 : STATUSGetReturnCode(b.Sw());
}

// Closes a session for a caller that does not know which applet it belongs to: the cache search
// yields both the applet's AID and the record with the MAC key, chain value and level that
// CloseSMA needs.
int32_t CloseCachedSMA(DRXCARDContext* ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  uint8_t smAid[7];
  uint32_t smAidLength = sizeof smAid;
  Secret<kSmRecordSize> record;
  uint32_t length = kSmRecordSize;
  if (int32_t rc = SearchCacheAppletData(ctx, CACHE_ID_APPLET_DATA, kSubSmSession, kSmSessionKind, smAid, &smAidLength,
                                         record.b, &length);
      rc != 0)
    return rc;
  if (length != kSmRecordSize) return DRXCARD_UNKNOWNATT;
  return CloseSMA(ctx, smAid, smAidLength, record.b + 17, record.b + kSmRecordChainOffset, record.b[41]);
}

// Reuses the cached session if it was opened with the same key reference; otherwise it closes that
// session and opens a new one with the key of the applet's key container. macKey and chain are
// also read, to close a session the card reports as open, so they must hold defined bytes on
// entry.
int32_t OpenSMA(DRXCARDContext* ctx, const uint8_t* smAid, uint32_t smAidLength, uint8_t keyReference, uint8_t* encKey,
                uint8_t* macKey, uint8_t* chain, uint8_t* level) {
  if (ctx == nullptr || smAid == nullptr || smAidLength == 0 || encKey == nullptr || macKey == nullptr ||
      chain == nullptr || level == nullptr)
    return DRXCARD_BADPARAM;
  Secret<kSmRecordSize> record;
  if (ReadRecord(ctx, smAid, smAidLength, record.b) == 0) {
    // A session belongs to one key reference. For another one, the old session is closed with its
    // own keys and its record emptied, before the new exchange starts.
    if (record.b[0] == keyReference) {
      std::memcpy(encKey, record.b + 1, kSmKeySize);
      std::memcpy(macKey, record.b + 17, kSmKeySize);
      std::memcpy(chain, record.b + kSmRecordChainOffset, kSmChainSize);
      *level = record.b[41];
      return 0;
    }
    (void)CloseSMA(ctx, smAid, smAidLength, record.b + 17, record.b + kSmRecordChainOffset, record.b[41]);
    (void)SetCacheAppletData(ctx, smAid, smAidLength, CACHE_ID_APPLET_DATA, kSubSmSession, kSmSessionKind, nullptr, 0);
  }

  uint8_t container[kMaxSmAid];
  uint32_t containerLength = sizeof container;
  bool containerFound = false;
  uint32_t open = 0, openLevel = 0;
  SmProperties props;
  props.keyContainer = container;
  props.keyContainerLength = &containerLength;
  props.keyContainerFound = &containerFound;
  props.sessionOpen = &open;
  props.sessionLevel = &openLevel;
  // A 3E item longer than 16 bytes comes back as DRXCARD_BUFFERTOOSMALL.
  if (int32_t rc = GetSMAProperties(ctx, smAid, smAidLength, props, false); rc != 0) return rc;
  // Without a key container named by the applet there is no public key to wrap the session keys
  // with.
  if (!containerFound) return DRXCARD_UNKNOWNATT;
  if (containerLength == 0 || containerLength > kMaxSmAid) return DRXCARD_UNKNOWNATT;
  // The card reports an open session that no usable cache record covers, so the caller's keys are
  // tried. The result is ignored, because the exchange below is attempted in any case.
  if (open > 0) (void)CloseSMA(ctx, smAid, smAidLength, macKey, chain, static_cast<uint8_t>(openLevel));

  uint8_t modulus[kMaxSmModulus];
  uint32_t modulusLength = sizeof modulus;
  // Zeroed because ParsePublicKeyItem writes only the bytes the record has. For 01 00 01 it fills
  // the last three and this leading zero completes 00 01 00 01.
  uint8_t exponent[kSmExponentSize] = {};
  uint32_t exponentLength = sizeof exponent;
  if (int32_t rc = GetPKIAttributesForSMA(ctx, container, containerLength, modulus, &modulusLength, exponent,
                                          &exponentLength);
      rc != 0)
    return rc;
  // Reading the key may have made the key container the current applet, and the challenge has to
  // come from the secure-messaging applet.
  if (int32_t rc = SelectApplet(ctx, smAid, smAidLength, false, false); rc != 0) return rc;
  Secret<kSmChallengeSize> challenge;
  uint32_t challengeLength = kSmChallengeSize;
  if (int32_t rc = GetSMAChallenge(ctx, keyReference, challenge.b, &challengeLength); rc != 0) return rc;
  // GeneralAuthenticate reads fixed offsets of the challenge, so a shorter answer cannot be used.
  if (challengeLength != kSmChallengeSize) return DRXCARD_COMMUNICATIONERROR;

  // 32 random bytes: the first 16 become k1 and the last 16 k2.
  Secret<32> material;
  if (GenerateX917SessionKeyMaterial(kX917GeneratorKey, material.b) != 0) return DRXCARD_UNKNOWN_ERROR;
  std::memset(chain, 0, kSmChainSize);
  // The new keys are collected here, and a failed exchange leaves the caller's encKey, macKey and
  // level unchanged. The chain value has already been cleared by then.
  SmSession fresh;
  if (int32_t rc = GeneralAuthenticate(ctx, keyReference, material.b, material.b + 16, fresh.encKey, fresh.macKey,
                                       chain, challenge.b, 0, modulus, modulusLength, exponent, exponentLength,
                                       &fresh.level);
      rc != 0)
    return rc;
  // Same layout as the reuse branch above reads. The chain starts at zero, matching the caller's,
  // so that this process and others that load the record begin from the same value.
  record.b[0] = keyReference;
  std::memcpy(record.b + 1, fresh.encKey, kSmKeySize);
  std::memcpy(record.b + 17, fresh.macKey, kSmKeySize);
  std::memset(record.b + kSmRecordChainOffset, 0, kSmChainSize);
  record.b[41] = fresh.level;
  (void)SetCacheAppletData(ctx, smAid, smAidLength, CACHE_ID_APPLET_DATA, kSubSmSession, kSmSessionKind, record.b,
                           kSmRecordSize);
  std::memcpy(encKey, fresh.encKey, kSmKeySize);
  std::memcpy(macKey, fresh.macKey, kSmKeySize);
  *level = fresh.level;
  return 0;
}

// Protects the command in b in place according to flags: the MAC is computed over the plain data,
// then the data is encrypted, then the MAC is appended unencrypted. The chain value moves on with
// each MAC, so wrapped commands must be sent once and in the order they were wrapped.
int32_t WrapCommand(DRXCARDContext* ctx, ApduBuffers* b, uint8_t flags, const uint8_t* smAid, uint32_t smAidLength,
                    const SmSession& keys, uint8_t* chain) {
  if (b == nullptr || chain == nullptr || b->cmdLength < 5) return DRXCARD_BADPARAM;
  // Other bits of the level are ignored, and with neither of the two set the command stays as it
  // is.
  flags &= kLevelMac | kLevelEncrypt;
  if (flags == 0) return 0;
  const uint32_t d = b->cmd[4];
  // The command must be exactly header plus data, so one with a trailing expected-length byte is
  // refused. The second test reserves room for the padded data and the MAC: 16 data bytes need 5 +
  // 24 + 8 = 37.
  if (b->cmdLength != 5 + d || 5 + (d / 8 + 1) * 8 + 8 > kApduBufferSize) return DRXCARD_BADPARAM;
  // Marks the class byte for secure messaging. This comes first because the MAC covers the class
  // byte as it is sent.
  b->cmd[0] |= 0x04;
  Secret<8> mac;
  if (flags & kLevelMac) {
    // The MAC covers a length that already counts its own 8 bytes but no encryption padding: for
    // 16 data bytes it is 24. The plain length is put back afterwards.
    b->cmd[4] = static_cast<uint8_t>(d + 8);
    const uint32_t m = 8 * ((d + 6) / 8 + 1);
    Secret<kApduBufferSize + 8> input;
    std::memcpy(input.b, b->cmd, b->cmdLength);
    input.b[b->cmdLength] = 0x80;
    if (!Tdes2CbcMac(input.b, m, keys.macKey, chain, mac.b)) return DRXCARD_UNKNOWN_ERROR;
    b->cmd[4] = static_cast<uint8_t>(d);
  }
  if (flags & kLevelEncrypt) {
    // At least one padding byte is added, 0x80 and then zeros: 7 data bytes become 8, 8 become 16
    // and 16 become 24.
    const uint32_t e = 8 * (d / 8 + 1);
    Secret<kApduBufferSize> plain, cipher;
    std::memcpy(plain.b, b->cmd + 5, d);
    plain.b[d] = 0x80;
    // Encryption starts from a zero vector for each command; only the MAC is chained from one
    // command to the next.
    const uint8_t zeroIv[8] = {};
    if (!Tdes2Cbc(plain.b, e, keys.encKey, zeroIv, cipher.b)) return DRXCARD_UNKNOWN_ERROR;
    std::memcpy(b->cmd + 5, cipher.b, e);
    b->cmd[4] = static_cast<uint8_t>(e);
    b->cmdLength = 5 + e;
  }
  if (flags & kLevelMac) {
    std::memcpy(b->cmd + b->cmdLength, mac.b, 8);
    // Adds the MAC to whatever length is now in place: 16 data bytes give 24 with the MAC only,
    // and 24 + 8 = 32 when they were encrypted too.
    b->cmd[4] = static_cast<uint8_t>(b->cmd[4] + 8);
    b->cmdLength += 8;
    // This MAC is the starting vector for the next command's MAC, or for the one in CloseSMA.
    std::memcpy(chain, mac.b, kSmChainSize);
    Secret<kSmRecordSize> record;
    // The cached record gets the new chain value too; without it another process that reuses the
    // session would compute MACs from an outdated one. If no record exists, none is created.
    if (ctx != nullptr && smAid != nullptr && ReadRecord(ctx, smAid, smAidLength, record.b) == 0) {
      std::memcpy(record.b + kSmRecordChainOffset, mac.b, kSmChainSize);
      (void)SetCacheAppletData(ctx, smAid, smAidLength, CACHE_ID_APPLET_DATA, kSubSmSession, kSmSessionKind, record.b,
                               kSmRecordSize);
    }
  }
  return 0;
}

}  // namespace tl::gsc
