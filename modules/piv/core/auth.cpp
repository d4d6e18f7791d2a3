// PIV command layer: GENERAL AUTHENTICATE with its templates (challenge,
// response, RSA private-key operations) and key generation.
#include <cstring>
#include <new>
#include <vector>

#include "gather.h"
#include "gscv2rsa.h"
#include "opexchange.h"
#include "tlfmt.h"

namespace tl::piv {
namespace {

constexpr uint16_t kSwOk = 0x9000;
constexpr uint8_t kDynamicAuthTemplate = 0x7C;
constexpr uint8_t kTagChallenge = 0x81;
constexpr uint8_t kTagResponse = 0x82;
// The largest data length that the one-byte length field of a command can carry.
constexpr uint32_t kMaxBlock = 255;
// With the 7 bytes that PIVGenerateKey puts in front, 248 parameter bytes make a body of 255,
// which still fits one command.
constexpr uint32_t kMaxGenerateParams = 248;
// The template adds 2 bytes for tag and length, so 125 gives 127, the largest length BER writes in
// a single byte.
constexpr uint32_t kMaxShortResponse = 125;

// Appends a BER length in its shortest form (at most 0xFFFF).
void PutBerLength(std::vector<uint8_t>* out, uint32_t length) {
  // For example 127 is written as 7F, 200 as 81 C8 and 256 as 82 01 00.
  if (length < 0x80) {
    out->push_back(static_cast<uint8_t>(length));
  } else if (length < 0x100) {
    out->insert(out->end(), {0x81, static_cast<uint8_t>(length)});
  } else {
    out->insert(out->end(), {0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  }
}

// Must agree with PutBerLength, because ResponseRequest computes the outer length from it before
// anything is written.
uint32_t BerLengthSize(uint32_t length) { return length < 0x80 ? 1 : length < 0x100 ? 2 : 3; }

// 7C L 82 00 81 L data: asks for the response over the data.
int32_t ResponseRequest(const uint8_t* data, uint32_t n, std::vector<uint8_t>* out) {
  if (data == nullptr && n > 0) return DRXCARD_BADPARAM;
  // Counts 82 00, the tag 81, its length field and the data. For n = 128 that is 2 + 1 + 2 + 128 =
  // 133, and the template becomes 7C 81 85 82 00 81 81 80 followed by the data.
  const uint32_t inner = 2 + 1 + BerLengthSize(n) + n;
  if (inner > 0xFFFF) return DRXCARD_BADPARAM;
  try {
    // Reserves the exact total, so running out of memory becomes a return code here and the
    // inserts below never reallocate. The buffer that the caller wipes is then the only one that
    // held the data.
    out->reserve(1 + BerLengthSize(inner) + inner);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
  out->push_back(kDynamicAuthTemplate);
  PutBerLength(out, inner);
  out->insert(out->end(), {kTagResponse, 0x00, kTagChallenge});
  PutBerLength(out, n);
  if (n > 0) out->insert(out->end(), data, data + n);
  return 0;
}

// Modulus bytes of an algorithm; 0 when not RSA 1024 or 2048.
uint32_t ModulusBytes(uint8_t algorithm) {
  if (algorithm == kAlgRsa1024) return 128;
  if (algorithm == kAlgRsa2048) return 256;
  return 0;
}

// The checks every RSA operation starts with: the algorithm (k = its modulus
// bytes), the length pointer, and a null output answered with k. True when
// *rc is the operation's result.
bool SizeAnswered(uint8_t algorithm, const uint8_t* out, uint32_t* length, uint32_t* k, int32_t* rc) {
  *k = ModulusBytes(algorithm);
  // The algorithm is judged before the pointers, so an unsupported one is reported even when
  // length is null.
  if (*k == 0) {
    *rc = DRXCARD_NOTSUPPORTED;
    return true;
  }
  if (length == nullptr) {
    *rc = DRXCARD_BADPARAM;
    return true;
  }
  // A null output is a size query: it is answered with k and no command goes to the card.
  if (out != nullptr) return false;
  *length = *k;
  *rc = 0;
  return true;
}

// Maps status words for key generation, where some have a narrower meaning than in the general
// table. What that table would call a communication error is reported as a failed generation,
// since the card did answer.
int32_t GenerateStatus(uint16_t sw) {
  if (sw == 0x6A86 || sw == 0x6F00) return DRXCARD_NOMORESPACE;
  if (sw == 0x6A80) return DRXCARD_NOTSUPPORTED;
  const int32_t rc = STATUSGetReturnCode(sw);
  return rc == DRXCARD_COMMUNICATIONERROR ? DRXCARD_GENKEYFAILED : rc;
}

// Hands out the value of tag inside the 7C template that the answer must be.
int32_t TemplateValue(const uint8_t* answer, uint32_t size, uint8_t tag, uint8_t* out, uint32_t* length) {
  if (size < 2 || answer[0] != kDynamicAuthTemplate) return DRXCARD_UNKNOWN_ERROR;
  uint32_t pos = 1;
  uint32_t inner = 0;
  // The template must fill the answer exactly, with no bytes missing or trailing. In 7C 03 82 01
  // AA the content starts at 2 and its length 3 equals 5 - 2. The 0xFFFF bound keeps the 16-bit
  // cast below from cutting the length.
  if (!ReadBerLength(answer, size, &pos, &inner) || inner != size - pos || inner > 0xFFFF)
    return DRXCARD_UNKNOWN_ERROR;
  uint16_t offset = 0;
  uint16_t valueLength = 0;
  // Size first, then the copy under the size rule.
  if (int rc = TLFMTBERTLVGetValueInfo(tag, answer + pos, static_cast<uint16_t>(inner), &offset, &valueLength);
      rc != 0)
    return tl::gsc::TLVGetReturnCode(rc);
  // The offset counts from the start of the template's content, so pos has to be added back.
  return tl::gsc::AnswerBytes(answer + pos + offset, valueLength, out, length);
}

}  // namespace

// Sends data of any length as a chain of 255-byte commands and a final one, then collects the
// answer. A 256-byte block wrapped by ResponseRequest is 266 bytes and goes out as 255 and 11. A
// responseTag of 0 hands out the raw answer, any other value picks that tag out of the 7C
// template.
int32_t PIVGeneralAuthenticate(DRXCARDContext* ctx, uint8_t keyRef, uint8_t algorithm, const uint8_t* data,
                               uint32_t dataLength, uint8_t responseTag, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || (data == nullptr && dataLength > 0)) return DRXCARD_BADPARAM;
  GatherBuffer g;
  // Checked before the first command, so a lack of memory cannot leave a chain half sent.
  if (!g.ok()) return DRXCARD_NOMEMORY;
  tl::gsc::Template header = kPivGeneralAuthenticate;
  header.p1 = algorithm;
  header.p2 = keyRef;
  uint32_t done = 0;
  // The comparison is strict, so exactly 255 bytes go out as the final command alone, and the
  // final command is never empty unless dataLength is 0.
  for (; dataLength - done > kMaxBlock; done += kMaxBlock) {
    tl::gsc::Template chained = header;
    chained.cla = kClaChained;
    tl::gsc::ApduBuffers b;
    (void)b.Build(chained, static_cast<uint8_t>(kMaxBlock), data + done, kMaxBlock);
    // The length is both room and result, so it must be set to the full buffer before each
    // exchange.
    b.ansLength = tl::gsc::kApduBufferSize;
    if (int32_t rc = tl::op::SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
    if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
    const uint8_t sw1 = b.Sw1();
    // Between blocks 61xx and 6Cxx also count as accepted. Any other status ends the chain, and
    // the remaining blocks are not sent.
    if (b.Sw() != kSwOk && sw1 != 0x61 && sw1 != 0x6C) return STATUSGetReturnCode(b.Sw());
  }
  const uint32_t n = dataLength - done;
  // Uses the header with its original class byte, which marks the end of the chain.
  tl::gsc::ApduBuffers last;
  (void)last.Build(header, static_cast<uint8_t>(n), n > 0 ? data + done : nullptr, n);
  if (int32_t rc = Gather(ctx, last.cmd, last.cmdLength, STATUSGetReturnCode, &g); rc != 0) return rc;
  // A caller that needs only the status passes a null length, as PIVExternalAuthenticate does.
  if (length == nullptr) return 0;
  if (responseTag == 0) return tl::gsc::AnswerBytes(g.data(), g.size(), out, length);
  return TemplateValue(g.data(), g.size(), responseTag, out, length);
}

int32_t PIVGetChallenge(DRXCARDContext* ctx, uint8_t keyRef, uint8_t algorithm, uint8_t* out, uint32_t* length) {
  if (length == nullptr) return DRXCARD_BADPARAM;
  // An empty tag 81 asks the card to supply the challenge, which comes back under the same tag.
  uint8_t request[4] = {kDynamicAuthTemplate, 0x02, kTagChallenge, 0x00};
  const int32_t rc = PIVGeneralAuthenticate(ctx, keyRef, algorithm, request, sizeof request, kTagChallenge, out, length);
  tl::gsc::WipeSecret(request, sizeof request);
  return rc;
}

int32_t PIVExternalAuthenticate(DRXCARDContext* ctx, uint8_t keyRef, uint8_t algorithm, const uint8_t* response,
                                uint32_t responseLength) {
  if (response == nullptr || responseLength > kMaxShortResponse) return DRXCARD_BADPARAM;
  // An 8-byte response gives 7C 0A 82 08 and the 8 bytes. Both lengths are single bytes, which the
  // limit above guarantees.
  std::vector<uint8_t> t{kDynamicAuthTemplate, static_cast<uint8_t>(responseLength + 2), kTagResponse,
                         static_cast<uint8_t>(responseLength)};
  t.insert(t.end(), response, response + responseLength);
  const int32_t rc =
      PIVGeneralAuthenticate(ctx, keyRef, algorithm, t.data(), static_cast<uint32_t>(t.size()), 0, nullptr, nullptr);
  tl::gsc::WipeSecret(t.data(), t.size());
  return rc;
}

int32_t PIVGetAuthCode(DRXCARDContext* ctx, uint8_t keyRef, uint8_t algorithm, const uint8_t* challenge,
                       uint32_t challengeLength, uint8_t* out, uint32_t* length) {
  if (length == nullptr) return DRXCARD_BADPARAM;
  std::vector<uint8_t> t;
  if (int32_t rc = ResponseRequest(challenge, challengeLength, &t); rc != 0) return rc;
  const int32_t rc = PIVGeneralAuthenticate(ctx, keyRef, algorithm, t.data(), static_cast<uint32_t>(t.size()),
                                            kTagResponse, out, length);
  tl::gsc::WipeSecret(t.data(), t.size());
  return rc;
}

// The input goes to the card without padding, so the caller must already have formatted the block.
int32_t PIVRSARawPrivateSign(DRXCARDContext* ctx, uint8_t keyRef, uint8_t algorithm, const uint8_t* in,
                             uint32_t inLength, uint8_t* out, uint32_t* length) {
  uint32_t k = 0;
  if (int32_t rc = 0; SizeAnswered(algorithm, out, length, &k, &rc)) return rc;
  return PIVGetAuthCode(ctx, keyRef, algorithm, in, inLength, out, length);
}

int32_t PIVRSAPrivateSign(DRXCARDContext* ctx, uint8_t keyRef, uint8_t algorithm, const uint8_t* in,
                          uint32_t inLength, uint8_t* out, uint32_t* length) {
  uint32_t k = 0;
  if (int32_t rc = 0; SizeAnswered(algorithm, out, length, &k, &rc)) return rc;
  // Type 1 padding takes at least 11 bytes (00 01, eight filler bytes, 00), which leaves 117 bytes
  // for RSA 1024 and 245 for RSA 2048. SizeAnswered has already ruled out k = 0, so the
  // subtraction cannot wrap.
  if ((in == nullptr && inLength > 0) || inLength > k - 11) return DRXCARD_BADPARAM;
  uint8_t block[512];
  tl::gsc::Pkcs1Type1Pad(in, inLength, k, block);
  const int32_t rc = PIVRSARawPrivateSign(ctx, keyRef, algorithm, block, k, out, length);
  tl::gsc::WipeSecret(block, sizeof block);
  return rc;
}

// Unlike signing, a null out is not answered up front: the message length is known only once the
// card has decrypted and the padding is removed.
int32_t PIVRSAPrivateDecrypt(DRXCARDContext* ctx, uint8_t keyRef, uint8_t algorithm, const uint8_t* in,
                             uint32_t inLength, uint8_t* out, uint32_t* length) {
  const uint32_t k = ModulusBytes(algorithm);
  if (k == 0) return DRXCARD_NOTSUPPORTED;
  if (length == nullptr) return DRXCARD_BADPARAM;
  uint8_t block[512];
  uint32_t blockLength = sizeof block;
  // The block goes to a local buffer, never to the caller, because it still carries padding. As
  // that pointer is not null, the size query inside the call does not trigger.
  int32_t rc = PIVRSARawPrivateSign(ctx, keyRef, algorithm, in, inLength, block, &blockLength);
  if (rc == 0) {
    // One whole block 00 02 PS 00 M, PS at least 8 bytes, M not empty.
    uint32_t offset = 0;
    uint32_t messageLength = 0;
    // The length is compared first, so the unpadding only sees a complete block. A wrong length
    // and bad padding give the same error.
    rc = blockLength == k && tl::gsc::Pkcs1Type2Unpad(block, k, &offset, &messageLength)
             ? tl::gsc::AnswerBytes(block + offset, messageLength, out, length)
             : DRXCARD_INVALIDDECRYPTION;
  }
  tl::gsc::WipeSecret(block, sizeof block);
  return rc;
}

int32_t PIVGenerateKey(DRXCARDContext* ctx, uint8_t keyRef, uint8_t algorithm, const uint8_t* params,
                       uint32_t paramLength, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if ((params == nullptr && paramLength > 0) || paramLength > kMaxGenerateParams) return DRXCARD_BADPARAM;
  GatherBuffer g;
  if (!g.ok()) return DRXCARD_NOMEMORY;
  std::vector<uint8_t> body;
  if (params == nullptr || paramLength == 0) {
    body = {0xAC, 0x03, 0x80, 0x01, algorithm};
  } else {
    // The outer length covers 80 01 algorithm (3 bytes), 81 with its length (2 bytes) and the
    // parameters. For 01 00 01 the body is AC 08 80 01 algorithm 81 03 01 00 01.
    body = {0xAC, static_cast<uint8_t>(paramLength + 5), 0x80, 0x01, algorithm, 0x81, static_cast<uint8_t>(paramLength)};
    body.insert(body.end(), params, params + paramLength);
  }
  tl::gsc::Template header = kPivGenerateKey;
  header.p2 = keyRef;
  tl::gsc::ApduBuffers b;
  (void)b.Build(header, static_cast<uint8_t>(body.size()), body.data(), static_cast<uint32_t>(body.size()));
  if (int32_t rc = Gather(ctx, b.cmd, b.cmdLength, GenerateStatus, &g); rc != 0) return rc;
  // The answer is handed out whole, and the caller parses the public key from it.
  return tl::gsc::AnswerBytes(g.data(), g.size(), out, length);
}

}  // namespace tl::piv
