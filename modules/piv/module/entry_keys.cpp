// Key entry points of the PIV module: private-key operations, key
// generation on the card, raw GENERAL AUTHENTICATE and GENERATE, and the
// symmetric card-management key.
#include <cstring>

#include "entry.h"
#include "gather.h"
#include "tlcryptotools.h"
#include "tlfmt.h"

using namespace tl::piv;
using tl::piv::entry::Prologue;

namespace {

using PrivateKeyOp = int32_t (*)(DRXCARDContext*, uint8_t, uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*);

// One cipher block. EncryptChallenge passes a literal 8 to the cipher calls, so changing this
// constant alone would leave the two out of step.
constexpr uint32_t kChallengeLength = 8;

// Shared path of the three RSA entries, which differ only in op. SelectKey turns id into the key
// reference and algorithm of the key, and op then gets the caller's buffers unchanged, so its
// return code is the caller's answer.
int32_t PrivateKey(DRXCARDContext* ctx, uint32_t id, const uint8_t* data, uint32_t length, uint8_t* out,
                   uint32_t* outLength, PrivateKeyOp op) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  CARD_URL url{};
  uint8_t keyRef = 0;
  uint8_t algorithm = 0;
  if (int32_t rc = tl::piv::entry::SelectKey(ctx, id, &url, &keyRef, &algorithm); rc != 0) return rc;
  return op(ctx, keyRef, algorithm, data, length, out, outLength);
}

// The PIV algorithm of an RSA key size; 0 for a size the module does not offer.
uint8_t AlgorithmOfBits(uint32_t bits) {
  switch (bits) {
    case 1024: return kAlgRsa1024;
    case 2048: return kAlgRsa2048;
    case 3072: return 0x05;
    default: return 0;
  }
}

// One value (tag 0x81 or 0x82) of a public-key template, bounded by the
// caller's room (a null value asks for the length).
int32_t TemplateValue(uint8_t tag, const uint8_t* list, uint32_t listLength, uint8_t* value, uint32_t* length) {
  // The length pointer is needed even for a length query, because the result is written back
  // through it.
  if (length == nullptr) return DRXCARD_BADPARAM;
  // The TLV reader takes 16-bit lengths. Without this test a list of 65536 bytes would be cast to
  // 0 and read as empty.
  if (listLength > 0xFFFF) return DRXCARD_UNKNOWN_ERROR;
  // Larger room is clamped rather than truncated: 70000 becomes 65535, where a plain cast would
  // give 4464.
  uint16_t n = static_cast<uint16_t>(*length > 0xFFFF ? 0xFFFF : *length);
  // n carries the room in and the value's length out. It is copied to *length before rc is
  // examined, so *length is overwritten on failure too.
  const int rc = TLFMTBERTLVGetBufferEx(tag, value, &n, list, static_cast<uint16_t>(listLength));
  *length = n;
  if (rc == 3) return DRXCARD_BUFFERTOOSMALL;
  return rc == 0 ? 0 : tl::gsc::TLVGetReturnCode(rc);
}

// The content of the public-key template: inside 7F 49 when the answer
// carries it, else the bare list.
int32_t PublicKeyList(const uint8_t* answer, uint32_t length, const uint8_t** list, uint32_t* listLength) {
  // The length test comes first so that an answer shorter than two bytes is never indexed; such an
  // answer is handed on as a bare list.
  if (length >= 2 && answer[0] == 0x7F && answer[1] == 0x49) {
    uint32_t pos = 2;
    uint32_t inner = 0;
    // ReadBerLength moves pos past the length bytes. For 7F 49 82 01 09, pos becomes 5 and inner
    // 265, so the answer must hold at least 270 bytes. Comparing with length - pos avoids the wrap
    // that pos + inner could have with a huge inner. The resulting list points into answer and is
    // not a copy, so the buffer must outlive it.
    if (!ReadBerLength(answer, length, &pos, &inner) || length - pos < inner) return DRXCARD_UNKNOWN_ERROR;
    *list = answer + pos;
    *listLength = inner;
    return 0;
  }
  *list = answer;
  *listLength = length;
  return 0;
}

// The key reference and algorithm of the symmetric-key entries: from the
// current container, else from the key word (reference low, algorithm next).
int32_t SymmetricKey(DRXCARDContext* ctx, uint32_t keyWord, uint8_t* keyRef, uint8_t* algorithm) {
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  // A current container takes precedence, and keyWord is then ignored entirely.
  if (ctx->currentContainerLength != 0) {
    CARD_URL url{};
    return tl::piv::entry::SelectKey(ctx, 0, &url, keyRef, algorithm);
  }
  // No container is set, so the PIV application is selected here and both values come from the key
  // word: 0x039B gives key reference 0x9B and algorithm 3. Bits 16 and above are dropped.
  if (int32_t rc = GetPIVAidAndSelectIt(ctx, nullptr, 0, false); rc != 0) return rc;
  *keyRef = static_cast<uint8_t>(keyWord);
  *algorithm = static_cast<uint8_t>(keyWord >> 8);
  return 0;
}

// Key bytes each symmetric algorithm reads (0: not a symmetric algorithm).
uint32_t KeyBytes(uint8_t algorithm) {
  // The groups must agree with the key types in EncryptChallenge: TDEA3 reads 24 bytes, TDEA2
  // reads 16. An algorithm added there but not here would still end as DRXCARD_NOTSUPPORTED in
  // DRXCARDExternalAuth.
  switch (algorithm) {
    case 0:
    case 3:
    case 4: return 24;
    case 1:
    case 2: return 16;
    default: return 0;
  }
}

// Encrypts a single block under the algorithm's key type and mode. The key arrives without a
// length, so the caller must first check it against KeyBytes.
int32_t EncryptChallenge(uint8_t algorithm, const uint8_t* key, const uint8_t* challenge, uint8_t* out) {
  static const uint8_t kZeroIv[8] = {};
  // Goes in as the room in out and comes back as the number of bytes written.
  int size = static_cast<int>(kChallengeLength);
  int rc = TLI_ERR_PARAM;
  switch (algorithm) {
    case 0:
    case 3:
      rc = tliDES3Ecb(challenge, 8, key, TLI_DES_KEY_TDEA3, TLI_DES_ENCRYPT, 0, out, &size);
      break;
    case 1: rc = tliDES3Ecb(challenge, 8, key, TLI_DES_KEY_TDEA2, TLI_DES_ENCRYPT, 0, out, &size); break;
    case 2: rc = tliDES3Cbc(challenge, 8, key, TLI_DES_KEY_TDEA2, TLI_DES_ENCRYPT, kZeroIv, 0, out, &size); break;
    case 4: rc = tliDES3Cbc(challenge, 8, key, TLI_DES_KEY_TDEA3, TLI_DES_ENCRYPT, kZeroIv, 0, out, &size); break;
    default: return DRXCARD_NOTSUPPORTED;
  }
  // Success alone is not enough: the cipher must also have produced exactly eight bytes, since the
  // whole response array is sent to the card.
  return rc == TLI_OK && size == static_cast<int>(kChallengeLength) ? 0 : DRXCARD_UNKNOWN_ERROR;
}

}  // namespace

extern "C" {

int32_t DRXCARDRSAPrivateSign(PDRXCARDContext ctx, uint32_t id, const uint8_t* data, uint32_t dataLength,
                              uint8_t* out, uint32_t* length) {
  return PrivateKey(ctx, id, data, dataLength, out, length, PIVRSAPrivateSign);
}

int32_t DRXCARDRSAPrivateDecrypt(PDRXCARDContext ctx, uint32_t id, const uint8_t* data, uint32_t dataLength,
                                 uint8_t* out, uint32_t* length) {
  return PrivateKey(ctx, id, data, dataLength, out, length, PIVRSAPrivateDecrypt);
}

int32_t DRXCARDRSARawPrivateSign(PDRXCARDContext ctx, uint32_t id, const uint8_t* data, uint32_t dataLength,
                                 uint8_t* out, uint32_t* length) {
  return PrivateKey(ctx, id, data, dataLength, out, length, PIVRSARawPrivateSign);
}

int32_t DRXCARDSmartCardGenerateKey(PDRXCARDContext ctx, uint32_t id, uint32_t keyBits, const uint8_t* exponent,
                                    uint32_t exponentLength, uint8_t* exponentOut, uint32_t* exponentOutLength,
                                    uint8_t* modulus, uint32_t* modulusLength) {
  // A null modulus is refused here although TemplateValue would treat it as a length query: by the
  // time that runs, the card has already generated a key.
  if (ctx == nullptr || modulus == nullptr || modulusLength == nullptr) return DRXCARD_BADPARAM;
  // A size the module does not offer is refused before anything is selected.
  const uint8_t algorithm = AlgorithmOfBits(keyBits);
  if (algorithm == 0) return DRXCARD_NOTSUPPORTED;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  CARD_URL url{};
  uint8_t keyRef = 0;
  uint8_t current = 0;
  // Only keyRef is used from the selection. The algorithm found in current is ignored, because
  // keyBits decides what the new key will be.
  if (int32_t rc = tl::piv::entry::SelectKey(ctx, id, &url, &keyRef, &current); rc != 0) return rc;
  GatherBuffer answer;
  if (!answer.ok()) return DRXCARD_NOMEMORY;
  // Room of the gather buffer on the way in, length of the card's answer on the way out.
  uint32_t length = kGatherSize;
  if (int32_t rc = PIVGenerateKey(ctx, keyRef, algorithm, exponent, exponentLength, answer.data(), &length); rc != 0)
    return rc;
  const uint8_t* list = nullptr;
  uint32_t listLength = 0;
  if (int32_t rc = PublicKeyList(answer.data(), length, &list, &listLength); rc != 0) return rc;
  // The key already exists on the card at this point, so a modulus buffer that is too small fails
  // the call without undoing the generation.
  if (int32_t rc = TemplateValue(0x81, list, listLength, modulus, modulusLength); rc != 0) return rc;
  // A null exponentOutLength means the caller does not want the exponent. A null exponentOut with
  // a length pointer still gets the exponent's length.
  if (exponentOutLength == nullptr) return 0;
  return TemplateValue(0x82, list, listLength, exponentOut, exponentOutLength);
}

int32_t DRXCARDPIVGenerateKey(PDRXCARDContext ctx, uint8_t algorithm, uint8_t keyRef, const uint8_t* parameters,
                              uint32_t parametersLength, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  if (int32_t rc = GetPIVAidAndSelectIt(ctx, nullptr, 0, false); rc != 0) return rc;
  // This entry takes algorithm before keyRef, while the PIV call takes keyRef first. Both are
  // uint8_t, so the compiler would not notice a swap. The answer goes back as the template itself,
  // not split into modulus and exponent.
  return PIVGenerateKey(ctx, keyRef, algorithm, parameters, parametersLength, out, length);
}

int32_t DRXCARDGeneralAuthenticate(PDRXCARDContext ctx, uint8_t algorithm, uint8_t keyRef, const uint8_t* data,
                                   uint32_t dataLength, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  if (int32_t rc = GetPIVAidAndSelectIt(ctx, nullptr, 0, false); rc != 0) return rc;
  return PIVGeneralAuthenticate(ctx, keyRef, algorithm, data, dataLength, 0, out, length);
}

// First half of an authentication done in two calls: the caller encrypts the challenge itself and
// passes the result to DRXCARDAuthCheckCode. DRXCARDExternalAuth does both halves in one call.
int32_t DRXCARDGetChallenge(PDRXCARDContext ctx, uint32_t keyWord, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  uint8_t keyRef = 0, algorithm = 0;
  if (int32_t rc = SymmetricKey(ctx, keyWord, &keyRef, &algorithm); rc != 0) return rc;
  return PIVGetChallenge(ctx, keyRef, algorithm, out, length);
}

// Second half of the two-call authentication. The unnamed int32_t argument is ignored. The key is
// resolved again, so keyWord and the current container must be the same as for the challenge.
int32_t DRXCARDAuthCheckCode(PDRXCARDContext ctx, uint32_t keyWord, int32_t, const uint8_t* response,
                             uint32_t length) {
  if (ctx == nullptr || response == nullptr) return DRXCARD_BADPARAM;
  uint8_t keyRef = 0, algorithm = 0;
  if (int32_t rc = SymmetricKey(ctx, keyWord, &keyRef, &algorithm); rc != 0) return rc;
  return PIVExternalAuthenticate(ctx, keyRef, algorithm, response, length);
}

int32_t DRXCARDGetAuthCode(PDRXCARDContext ctx, uint32_t keyWord, const uint8_t* challenge, uint32_t challengeLength,
                           uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  uint8_t keyRef = 0, algorithm = 0;
  if (int32_t rc = SymmetricKey(ctx, keyWord, &keyRef, &algorithm); rc != 0) return rc;
  return PIVGetAuthCode(ctx, keyRef, algorithm, challenge, challengeLength, out, length);
}

int32_t DRXCARDExternalAuth(PDRXCARDContext ctx, uint32_t keyWord, int32_t, const uint8_t* key, uint32_t keyLength) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  uint8_t keyRef = 0, algorithm = 0;
  if (int32_t rc = SymmetricKey(ctx, keyWord, &keyRef, &algorithm); rc != 0) return rc;
  // The key's length is carried: a key shorter than its algorithm reads is
  // refused before anything is sent.
  const uint32_t needed = KeyBytes(algorithm);
  // A longer key is accepted and only its first bytes are used: algorithm 3 refuses 16 bytes and
  // reads the first 24 of 32. An algorithm without a known key length passes this test and is
  // refused below.
  if (needed != 0 && (key == nullptr || keyLength < needed)) return DRXCARD_BADPARAM;
  uint8_t challenge[kChallengeLength];
  uint32_t challengeLength = sizeof challenge;
  if (int32_t rc = PIVGetChallenge(ctx, keyRef, algorithm, challenge, &challengeLength); rc != 0) return rc;
  // Tested after the challenge request, so an error from that request is reported in preference to
  // DRXCARD_NOTSUPPORTED.
  if (needed == 0) return DRXCARD_NOTSUPPORTED;
  // A shorter challenge would leave part of the array uninitialised, and those bytes would be
  // encrypted as well.
  if (challengeLength != kChallengeLength) return DRXCARD_UNKNOWN_ERROR;
  uint8_t response[kChallengeLength];
  int32_t rc = EncryptChallenge(algorithm, key, challenge, response);
  // No early return from here on: the wipe below has to run whether the encryption or the card
  // command failed or not.
  if (rc == 0) rc = PIVExternalAuthenticate(ctx, keyRef, algorithm, response, sizeof response);
  tl::gsc::WipeSecret(response, sizeof response);
  return rc;
}

}
