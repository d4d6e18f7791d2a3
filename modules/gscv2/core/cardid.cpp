// The card's unique identifier, built from the card manager's production
// life-cycle (CPLC) data.
#include <cstring>

#include "gscv2core.h"

namespace tl::gsc {
namespace {

constexpr uint16_t kSwOk = 0x9000;
// This status makes ReadCplcData repeat its command with a length byte of 0.
constexpr uint16_t kSwWrongLength = 0x6700;
constexpr uint8_t kCplcTag[2] = {0x9F, 0x7F};

// CPLC bytes that make up the identifier, in order: IC fabricator, IC type,
// IC batch identifier, IC serial number.
constexpr uint8_t kCuidFromCplc[kCuidLength] = {0, 1, 2, 3, 16, 17, 12, 13, 14, 15};

}  // namespace

// Needs the card manager's AID first and passes on a failure to find it. The explicit selection
// happens only when the context already has an identifier; without one, the read goes to whatever
// is selected after GetCardManagerAid.
int32_t GetCardUIDData(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  uint8_t cm[kMaxCardManagerAid];
  uint32_t cmLength = sizeof cm;
  if (int32_t rc = GetCardManagerAid(ctx, cm, &cmLength); rc != 0) return rc;
  if (ctx->cuidLength != 0) {
    if (int32_t rc = SelectApplet(ctx, cm, cmLength, true, false); rc != 0) return rc;
  }
  return ReadCplcData(ctx, out, length);
}

// The order changes on the way: cuid[4] comes from cplc[16] and cuid[6] from cplc[12], so the
// serial number ends up in the last four bytes.
void CuidFromCplc(const uint8_t cplc[kCplcLength], uint8_t cuid[kCuidLength]) {
  for (uint32_t i = 0; i < kCuidLength; ++i) cuid[i] = cplc[kCuidFromCplc[i]];
}

// The sender and status mapper are parameters, so the same exchange can run over another
// transport. Transport errors return at once, while card status words go through the mapper.
int32_t ReadCplcData(DRXCARDContext* ctx, uint8_t* out, uint32_t* length, ApduSender send, StatusMapper map) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  ApduBuffers b;
  (void)b.Build(kGetData, kGetData.p3, nullptr, 0);
  b.ansLength = kApduBufferSize;
  if (int32_t rc = send(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
  // Only a 67 00 answer leads to the retry and its two follow-ups. For example, 61 2D leads to a
  // GET RESPONSE for 0x2D = 45 bytes, which is 3 bytes of tag and length plus 42 of data; 6C 2D
  // repeats the command with that length.
  if (b.Sw() == kSwWrongLength) {
    (void)b.Build(kGetData, 0x00, nullptr, 0);
    b.ansLength = kApduBufferSize;
    if (int32_t rc = send(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
    if (b.Sw() != kSwOk && b.ansLength >= 2 && b.ans[0] == 0x61) {
      const uint8_t p3 = b.ans[1];
      (void)b.Build(kGetResponse, p3, nullptr, 0);
      b.ansLength = kApduBufferSize;
      if (int32_t rc = send(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
    } else if (b.Sw() != kSwOk && b.ansLength >= 2 && b.ans[0] == 0x6C) {
      const uint8_t p3 = b.ans[1];
      (void)b.Build(kGetData, p3, nullptr, 0);
      b.ansLength = kApduBufferSize;
      if (int32_t rc = send(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
    }
  }
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  if (b.Sw() != kSwOk) return map(static_cast<uint16_t>(b.ans[0] << 8 | b.ans[1]));
  // The answer must carry the CPLC tag and the whole 42 bytes of data.
  if (b.ansLength < 5 + kCplcLength || std::memcmp(b.ans, kCplcTag, 2) != 0) return DRXCARD_NOSN;
  // Five bytes are not data: the three of tag and length in front and the two of the status word
  // behind. A 47-byte answer thus holds 42.
  const uint32_t dataLength = b.ansLength - 5;
  return AnswerBytes(b.ans + 3, dataLength, out, length);
}

int32_t GetCUID(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  // A null buffer is a size query, answered before the context is looked at, so it works without
  // one.
  if (out == nullptr) {
    if (length != nullptr) *length = kCuidLength;
    return 0;
  }
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (*length < kCuidLength) {
    *length = kCuidLength;
    return DRXCARD_BUFFERTOOSMALL;
  }
  // An identifier already in the context is returned without card traffic. Its length may differ
  // from kCuidLength, hence the second size check. A length beyond the field is not copied from;
  // the card is read instead.
  if (ctx->cuidLength != 0 && ctx->cuidLength <= DRXCARD_ID_FIELD_SIZE) {
    if (*length < ctx->cuidLength) {
      *length = ctx->cuidLength;
      return DRXCARD_BUFFERTOOSMALL;
    }
    std::memcpy(out, ctx->cuid, ctx->cuidLength);
    *length = ctx->cuidLength;
    return 0;
  }
  uint8_t cplc[kApduBufferSize];
  uint32_t cplcLength = sizeof cplc;
  if (int32_t rc = GetCardUIDData(ctx, cplc, &cplcLength); rc != 0) return rc;
  if (cplcLength < kCplcLength) return DRXCARD_NOSN;
  uint8_t cuid[kCuidLength];
  CuidFromCplc(cplc, cuid);
  std::memcpy(out, cuid, kCuidLength);
  *length = kCuidLength;
  // Only an empty identifier is filled in. It is stored before RenewHandle runs, so that the call
  // sees the new value.
  if (ctx->cuidLength == 0) {
    std::memcpy(ctx->cuid, cuid, kCuidLength);
    ctx->cuidLength = kCuidLength;
    RenewHandle(ctx, kCardData);
  }
  return 0;
}

}  // namespace tl::gsc
