// Keys of a container: RSA key import in Chinese-remainder components and
// deletion, symmetric keys, on-card RSA key generation and the card's
// key-generation mode, the symmetric-key authentication code and external
// authentication. Key material lives in wiped buffers only.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "gscv2access.h"
#include "gscv2buffers.h"
#include "gscv2credentials.h"
#include "gscv2pin.h"
#include "gscv2rsa.h"
#include "tlcryptotools.h"
#include "tlkeyblob.h"

namespace tl::gsc {
namespace {

constexpr uint16_t kSwOk = 0x9000;
// GetCode accepts this application type alone; any other container ends in DRXCARD_BADAID.
constexpr uint8_t kAppTypeSki = 2;
constexpr uint8_t kAppTypePki = 4;
// Used to delete a key rather than to send one of the five components. UpdateRsaComponent compares
// its component code with kComponentLast alone, so this one goes out with P1 0x80 like an ordinary
// component, but with no bytes.
constexpr uint8_t kComponentDelete = 0xA3;
constexpr uint8_t kComponentLast = 0xA6;
constexpr uint8_t kKeyGenModeTag = 0x8B;
constexpr int32_t kKeyGenModeService = 13;
constexpr uint8_t kDataModelCac = 0x02;
constexpr uint8_t kDataModelPiv = 0x10;
constexpr uint32_t kMaxKeyBytes = 256;
constexpr uint32_t kChallengeLength = 8;

// One put-key command: 80 D8 P1 00 (L+4) 00 tag L data 00.
int32_t PutKey(DRXCARDContext* ctx, uint8_t p1, uint8_t tag, const uint8_t* data, uint32_t length) {
  // The body adds four bytes around the data, and the command length is a single byte. A 251-byte
  // component gives 251 + 4 = 255, the largest value that byte can hold, so the limit has to be
  // checked before the casts below.
  if (length > kMaxComponent || (length > 0 && data == nullptr)) return DRXCARD_BADPARAM;
  ApduBuffers b;
  WipedBytes body(length + 4);
  body[0] = 0x00;
  body[1] = tag;
  body[2] = static_cast<uint8_t>(length);
  if (length > 0) std::memcpy(body.data() + 3, data, length);
  body[length + 3] = 0x00;
  // The template is copied because P1 changes from call to call, while kRsaPutClearKey itself must
  // stay as it is for the next caller.
  Template t = kRsaPutClearKey;
  t.p1 = p1;
  if (!b.Build(t, static_cast<uint8_t>(length + 4), body.data(), length + 4)) return DRXCARD_BADPARAM;
  // The length is an in-out value: it carries the room for the answer into SendApdu and the number
  // of bytes received out of it. It has to be set again before sending.
  b.ansLength = kApduBufferSize;
  if (int32_t rc = SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
  // An answer must hold at least the two status bytes before Sw() can be read.
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  return b.Sw() == kSwOk ? 0 : STATUSGetReturnCode(b.Sw());
}

// Finds the static container that holds the key-generation mode. False covers both a data model
// that is ruled out beforehand and a failed lookup, so callers can't tell "not supported" from
// "not found" and treat both alike.
bool KeyGenModeContainer(DRXCARDContext* ctx, CARD_URL* url) {
  const uint8_t model = ContextCcc(ctx).Header().dataModel;
  if (model == kDataModelCac || model == kDataModelPiv) return false;
  return GetStaticCardURL(ctx, kKeyGenModeService, 208, 208, -1, 200, url) == 0;
}

// Runs the body and turns std::bad_alloc into DRXCARD_NOMEMORY, so that callers working with
// return codes see no exception from a failed allocation. Other exceptions pass through.
template <typename F>
int32_t Guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

}  // namespace

// Maps a blob's key type to its modulus size in bytes: type 20 gives 128, a 1024-bit key. Zero
// marks an unknown type, and UpdateRSABlob relies on that to refuse it before sizing any buffer.
uint32_t RsaKeyBytesOfType(uint32_t type) {
  switch (type) {
    case 18: return 64;
    case 19: return 96;
    case 20: return 128;
    case 21: return 256;
    default: return 0;
  }
}

// Has the card compute a code over the challenge with the container's symmetric key. The
// container's type and key-present flag are checked first, so a wrong container or an empty slot
// is refused without sending the code command. Pass selected as true only when the container is
// already the selected one on the card.
int32_t GetCode(DRXCARDContext* ctx, const CARD_URL& url, const uint8_t* challenge, uint32_t length, uint8_t* out,
                uint32_t* outLength, bool selected) {
  if (ctx == nullptr || outLength == nullptr) return DRXCARD_BADPARAM;
  if (length > kMaxChallenge || (length > 0 && challenge == nullptr)) return DRXCARD_BADPARAM;
  ContainerProps props;
  if (int32_t rc = ReadContainerProps(ctx, url, &props); rc != 0) return rc;
  if (url.appType != kAppTypeSki) return DRXCARD_BADAID;
  if (props.keyPresent == 0) return DRXCARD_KEYNOTINITIALIZED;
  if (!selected) {
    if (int32_t rc = SelectCardURL(ctx, url); rc != 0) return rc;
  }
  ApduBuffers b;
  if (!b.Build(kDesGetCode, static_cast<uint8_t>(length), challenge, length)) return DRXCARD_BADPARAM;
  if (int32_t rc = SendWith61And6C(ctx, &b, kDesGetCode); rc != 0) return rc;
  // The answer ends in the two status bytes, which don't belong to the code.
  const uint32_t codeLength = b.ansLength - 2;
  // With a null out the caller learns the length alone, though the card has already done the
  // computation. When the buffer is too small, outLength keeps the caller's value instead of
  // receiving the needed size.
  if (out != nullptr) {
    if (codeLength > *outLength) return DRXCARD_BUFFERTOOSMALL;
    std::memcpy(out, b.ans, codeLength);
  }
  *outLength = codeLength;
  return 0;
}

// Sends one component, or a deletion when the length is zero. The component code never reaches the
// card: the tag is 0xA3 for each of them, and the code merely decides P1. The card therefore has
// to tell components apart by their order, which the caller must keep.
int32_t UpdateRsaComponent(DRXCARDContext* ctx, const CARD_URL& url, const uint8_t* bytes, uint32_t length,
                           uint8_t component, bool selected) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (length > kMaxComponent || (length > 0 && bytes == nullptr)) return DRXCARD_BADPARAM;
  if (!selected) {
    if (int32_t rc = SelectCardURL(ctx, url); rc != 0) return rc;
  }
  // P1 0x00 closes the sequence and 0x80 announces that more follows. Sending the closing value
  // too early would end the import before the remaining components.
  return PutKey(ctx, component == kComponentLast ? 0x00 : 0x80, 0xA3, bytes, length);
}

int32_t UpdateRSABlob(DRXCARDContext* ctx, const CARD_URL& url, uint32_t type, const uint8_t* blob,
                      int32_t blobLength, bool selected) {
  return Guarded([&]() -> int32_t {
    if (ctx == nullptr) return DRXCARD_BADPARAM;
    // An empty blob means deletion: type and blob are not looked at, one empty component goes to
    // the card, and the key-used mark is cleared once the card has accepted it.
    if (blobLength <= 0) {
      if (int32_t rc = UpdateRsaComponent(ctx, url, nullptr, 0, kComponentDelete, selected); rc != 0) return rc;
      return SetCardURLKeyUsed(ctx, url, 0);
    }
    const uint32_t modulusBytes = RsaKeyBytesOfType(type);
    if (modulusBytes == 0 || blob == nullptr) return DRXCARD_INVALIDKEY;
    // Each component buffer as large as the modulus; all wiped on return.
    WipedBytes p(modulusBytes), q(modulusBytes), dp(modulusBytes), dq(modulusBytes), qInv(modulusBytes),
        work(modulusBytes);
    // Each part enters with the buffer's capacity as its length, and the loop below reads the
    // length again as the component's real size. For type 20 the capacity is 128 bytes, while a
    // prime of a 1024-bit key takes 64. The modulus and private exponent stay null because they
    // are not sent.
    TLKEYBLOB_PARTS parts{};
    parts.prime1 = {p.data(), modulusBytes};
    parts.prime2 = {q.data(), modulusBytes};
    parts.exponent1 = {dp.data(), modulusBytes};
    parts.exponent2 = {dq.data(), modulusBytes};
    parts.coefficient = {qInv.data(), modulusBytes};
    // The decoder takes the size in bits, so type 20 passes 128 * 8 = 1024. The whole blob is
    // decoded before the first command, which means a malformed one leaves the card untouched.
    if (BlobToPrivateKey(modulusBytes * 8, blob, static_cast<uint32_t>(blobLength), &parts) != TLKEYBLOB_OK) {
      return DRXCARD_INVALIDKEY;
    }
    // The order is part of the protocol: both primes, both exponents, then the coefficient. The
    // coefficient must stay last, since its code 0xA6 equals kComponentLast and yields the closing
    // P1.
    const struct {
      const TLKEYBLOB_PART* part;
      uint8_t component;
    } order[] = {{&parts.prime1, 0xA4},
                 {&parts.prime2, 0xA5},
                 {&parts.exponent1, 0xA7},
                 {&parts.exponent2, 0xA8},
                 {&parts.coefficient, 0xA6}};
    for (const auto& o : order) {
      const uint32_t n = o.part->length;
      // Keeps the copy inside work, whatever length the decoder reported.
      if (n > modulusBytes) return DRXCARD_INVALIDKEY;
      // Little-endian in the blob, most significant byte first on the card.
      for (uint32_t i = 0; i < n; ++i) work[i] = o.part->data[n - 1 - i];
      const int32_t rc = UpdateRsaComponent(ctx, url, work.data(), n, o.component, selected);
      // Wiped before the result is looked at, so a failed send leaves no component behind and a
      // shorter one can't be followed by bytes of the one before.
      work.Wipe();
      if (rc != 0) return rc;
    }
    // Reached after all five components were accepted. A failure partway returns earlier and
    // leaves the key-used mark as it was.
    return SetCardURLKeyUsed(ctx, url, 1);
  });
}

// Stores a symmetric key with a single put-key command; tag and P1 go to the card as given. A zero
// length sends an empty value, and the mark is then cleared instead of set.
int32_t UpdateKey(DRXCARDContext* ctx, uint8_t tag, uint8_t p1, const CARD_URL& url, const uint8_t* data,
                  uint32_t length, bool selected) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (length > kMaxComponent || (length > 0 && data == nullptr)) return DRXCARD_BADPARAM;
  if (!selected) {
    if (int32_t rc = SelectCardURL(ctx, url); rc != 0) return rc;
  }
  if (int32_t rc = PutKey(ctx, p1, tag, data, length); rc != 0) return rc;
  return SetCardURLKeyUsed(ctx, url, length >= 1 ? 1 : 0);
}

namespace {

// Makes the key pair on the card and returns the modulus. The checks that can refuse the request
// come before the container is selected, because a generated key can't be taken back by returning
// an error. The caller must have checked modulus and modulusLength for null.
int32_t Generate(DRXCARDContext* ctx, const CARD_URL& url, uint32_t keyBits, const uint8_t* exponent,
                 uint32_t exponentLength, uint8_t* exponentOut, uint32_t* exponentOutLength, uint8_t* modulus,
                 uint32_t* modulusLength) {
  if (exponentLength > kMaxChallenge || (exponentLength > 0 && exponent == nullptr)) return DRXCARD_BADPARAM;
  ContainerProps props;
  if (int32_t rc = ReadContainerProps(ctx, url, &props); rc != 0) return rc;
  // An existing key is never overwritten here; it has to be deleted first.
  if (props.keyPresent == 1) return DRXCARD_KEYALEADYUSED;
  // The slot fixes the key size. With a 128-byte slot, 1024 bits pass and 2048 bits (256 bytes)
  // are refused.
  if (keyBits / 8 != props.keySize || props.keySize == 0 || props.keySize > kMaxKeyBytes) return DRXCARD_BADPARAM;
  // The key size is known: the modulus must have room before the card makes
  // a key.
  if (*modulusLength < props.keySize) {
    *modulusLength = props.keySize;
    return DRXCARD_BUFFERTOOSMALL;
  }
  if (int32_t rc = SelectCardURL(ctx, url); rc != 0) return rc;
  ApduBuffers b;
  if (!b.Build(kRsaGenerateKey, static_cast<uint8_t>(exponentLength), exponent, exponentLength)) {
    return DRXCARD_BADPARAM;
  }
  if (int32_t rc = SendWith61And6C(ctx, &b, kRsaGenerateKey); rc != 0) {
    // A lost connection during generation gets its own code; other errors keep theirs.
    return rc == DRXCARD_COMMUNICATIONERROR ? DRXCARD_GENKEYFAILED : rc;
  }
  const uint32_t d = b.ansLength - 2;
  if (d > *modulusLength) {
    *modulusLength = d;
    return DRXCARD_BUFFERTOOSMALL;
  }
  // The card sends the most significant byte first and the caller receives the least significant
  // first, the same byte order as in the key blobs.
  for (uint32_t i = 0; i < d; ++i) modulus[i] = b.ans[d - 1 - i];
  *modulusLength = d;
  // Handing the exponent back is optional. If an output pointer is null or the room is too small,
  // the copy is skipped, exponentOutLength stays as given and the call still succeeds.
  if (exponent != nullptr && exponentLength > 0 && exponentOut != nullptr && exponentOutLength != nullptr &&
      exponentLength <= *exponentOutLength) {
    std::memcpy(exponentOut, exponent, exponentLength);
    *exponentOutLength = exponentLength;
  }
  return SetCardURLKeyUsed(ctx, url, 1);
}

}  // namespace

// Wraps Generate so that each of its outcomes, early refusals included, ends with an attempt to
// select the card manager. Code that goes on with the container afterwards must select it again.
// The unnamed last argument has no effect.
int32_t GenerateKey(DRXCARDContext* ctx, const CARD_URL& url, uint32_t keyBits, const uint8_t* exponent,
                    uint32_t exponentLength, uint8_t* exponentOut, uint32_t* exponentOutLength, uint8_t* modulus,
                    uint32_t* modulusLength, bool) {
  if (ctx == nullptr || modulus == nullptr || modulusLength == nullptr) return DRXCARD_BADPARAM;
  const int32_t rc =
      Generate(ctx, url, keyBits, exponent, exponentLength, exponentOut, exponentOutLength, modulus, modulusLength);
  // Whatever the outcome, the card manager is left selected.
  uint8_t manager[kMaxCardManagerAid];
  uint32_t managerLength = sizeof manager;
  // This step is best effort: its failures are dropped so that the caller sees the result of the
  // generation itself.
  if (GetCardManagerAid(ctx, manager, &managerLength) == 0) {
    (void)SelectApplet(ctx, manager, managerLength, true, true);
  }
  return rc;
}

// ---- key-generation mode ------------------------------------------------------

int32_t GetKeyGenerationMode(DRXCARDContext* ctx, uint32_t* mode) {
  if (ctx == nullptr || mode == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  uint8_t aca[16];
  uint32_t acaLength = sizeof aca;
  if (int32_t rc = GetACAAppletAid(ctx, aca, &acaLength); rc != 0) return rc;
  CARD_URL container{};
  if (!KeyGenModeContainer(ctx, &container)) {
    *mode = 1;
    return 0;
  }
  uint8_t value[2] = {};
  uint32_t length = sizeof value;
  if (ReadStaticValue(ctx, container, kKeyGenModeTag, value, &length, false) == 0 && length > 0) {
    *mode = value[0];
    return 0;
  }
  *mode = 0;
  uint32_t index = 0;
  for (;;) {
    CARD_URL pki{};
    const int32_t rc = GetNextCardURL(ctx, kAppTypePki, &index, &pki);
    // DRXCARD_BADAID marks the end of the list, not a failure; mode then still holds the 0 set
    // before the loop.
    if (rc == DRXCARD_BADAID) return 0;
    if (rc != 0) return rc;
    int32_t right = 201;
    // A container whose right can't be read is passed over, so it neither ends the search nor
    // counts as allowing generation.
    if (GetCardURLAPDUAccessRight(ctx, aca, acaLength, pki, kCommandGenerateKey, &right) != 0) continue;
    if (right != 201) {
      *mode = 1;
      return 0;
    }
  }
}

int32_t SetKeyGenerationMode(DRXCARDContext* ctx, uint8_t mode) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  CARD_URL container{};
  // Without a mode container there is nowhere to store the value, and the call reports success all
  // the same.
  if (!KeyGenModeContainer(ctx, &container)) return 0;
  return UpdateStaticValue(ctx, container, kKeyGenModeTag, &mode, 1, false);
}

// ---- entry-point bodies -------------------------------------------------------

namespace {

// The current container's card URL, selected.
int32_t CurrentContainer(DRXCARDContext* ctx, CARD_URL* url) {
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  if (int32_t rc = GetCardURLFromAppletAid(ctx, ctx->currentContainer, ctx->currentContainerLength, url); rc != 0) {
    return rc;
  }
  return SelectCardURL(ctx, *url);
}

// An identifier longer than its field counts as none. AuthCode then falls back to the credential,
// while the external authentication calls answer DRXCARD_BADAID.
bool HasContainer(const DRXCARDContext* ctx) {
  return ctx->currentContainerLength != 0 && ctx->currentContainerLength <= DRXCARD_ID_FIELD_SIZE;
}

}  // namespace

int32_t SmartCardGenerateKey(DRXCARDContext* ctx, uint32_t credentialId, uint32_t keyBits, const uint8_t* exponent,
                             uint32_t exponentLength, uint8_t* exponentOut, uint32_t* exponentOutLength,
                             uint8_t* modulus, uint32_t* modulusLength) {
  if (ctx == nullptr || modulus == nullptr || modulusLength == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  CARD_URL url{};
  if (int32_t rc = GetCardURLFromCredential(ctx, credentialId, -1, &url, nullptr); rc != 0) return rc;
  return GenerateKey(ctx, url, keyBits, exponent, exponentLength, exponentOut, exponentOutLength, modulus,
                     modulusLength, false);
}

// The current container takes precedence: when one is set, credentialId is ignored. That path has
// already selected the container, hence the true passed to GetCode; the credential path leaves the
// selection to GetCode.
int32_t AuthCode(DRXCARDContext* ctx, uint32_t credentialId, const uint8_t* challenge, uint32_t challengeLength,
                 uint8_t* out, uint32_t* length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (length == nullptr) return DRXCARD_BADPARAM;
  if (challengeLength > kMaxChallenge) return DRXCARD_BADPARAM;
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  CARD_URL url{};
  if (HasContainer(ctx)) {
    if (int32_t rc = CurrentContainer(ctx, &url); rc != 0) return rc;
    return GetCode(ctx, url, challenge, challengeLength, out, length, true);
  }
  if (int32_t rc = GetCardURLFromCredential(ctx, credentialId, -1, &url, nullptr); rc != 0) return rc;
  return GetCode(ctx, url, challenge, challengeLength, out, length, false);
}

// Does the host's side of the exchange: selects the current container, fetches a challenge,
// encrypts it under the host key and sends the result back. The key's length is checked before any
// of this, so a refused key causes no card traffic.
int32_t ExternalAuth(DRXCARDContext* ctx, uint8_t keyReference, const uint8_t* key, uint32_t keyLength) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (!HasContainer(ctx)) return DRXCARD_BADAID;
  if (key == nullptr || keyLength == 0) return DRXCARD_BADPARAM;
  // A DES or two-key Triple-DES key only.
  if (keyLength != 8 && keyLength != 16) return DRXCARD_BADPARAM;
  CARD_URL url{};
  if (int32_t rc = CurrentContainer(ctx, &url); rc != 0) return rc;
  uint8_t challenge[kChallengeLength];
  uint32_t challengeLength = sizeof challenge;
  if (int32_t rc = GetChallenge(ctx, challenge, &challengeLength); rc != 0) return rc;
  uint8_t cryptogram[kChallengeLength];
  uint32_t cryptogramLength = sizeof cryptogram;
  int32_t rc = ComputeCryptogram(challenge, challengeLength, key, keyLength, cryptogram, &cryptogramLength);
  // Skipped when the cryptogram could not be computed, but control still reaches the two wipes
  // below.
  if (rc == 0) rc = TLExternalAuthenticate(ctx, cryptogram, cryptogramLength, keyReference);
  OPENSSL_cleanse(cryptogram, sizeof cryptogram);
  OPENSSL_cleanse(challenge, sizeof challenge);
  return rc;
}

// The second half of ExternalAuth for callers that compute the cryptogram themselves, for instance
// over a challenge obtained through ContainerChallenge.
int32_t AuthCheckCode(DRXCARDContext* ctx, uint8_t keyReference, const uint8_t* cryptogram, uint32_t length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (!HasContainer(ctx)) return DRXCARD_BADAID;
  if (cryptogram == nullptr || length == 0) return DRXCARD_BADPARAM;
  CARD_URL url{};
  if (int32_t rc = CurrentContainer(ctx, &url); rc != 0) return rc;
  return TLExternalAuthenticate(ctx, cryptogram, length, keyReference);
}

int32_t ContainerChallenge(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (!HasContainer(ctx)) return DRXCARD_BADAID;
  if (length == nullptr) return DRXCARD_BADPARAM;
  CARD_URL url{};
  if (int32_t rc = CurrentContainer(ctx, &url); rc != 0) return rc;
  return GetChallenge(ctx, out, length);
}

}  // namespace tl::gsc
