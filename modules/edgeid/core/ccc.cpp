// The card capability container as this module reads it: both buffers of
// the CCC applet in read-block-size pieces, kept raw for the registry and
// parsed into the profile area by the shared parser.
#include <algorithm>
#include <cstring>
#include <vector>

#include "edgeid.h"

namespace tl::edge {
namespace {

using namespace tl::gsc;

constexpr uint16_t kSwOk = 0x9000;
constexpr uint8_t kTagBuffer = 0x01;
constexpr uint8_t kValueBuffer = 0x02;
// Each buffer opens with its own two-byte length, so content byte 0 sits at card offset 2.
constexpr uint32_t kLengthPrefix = 2;
// The offset travels in P1 and P2, so 16 bits is all a command can address.
constexpr uint32_t kMaxOffset = 0xFFFF;

// One READ BUFFER of n bytes at the card offset; the answer must bring
// exactly those bytes followed by 90 00.
int32_t ReadPiece(DRXCARDContext* ctx, uint8_t kind, uint32_t offset, uint8_t n, uint8_t* out) {
  // Without this the casts below would wrap an offset such as 0x10000 to 0 and read the length
  // bytes as content.
  if (offset > kMaxOffset) return DRXCARD_UNKNOWN_ERROR;
  ApduBuffers b;
  Template t = kReadBuffer;
  t.p1 = static_cast<uint8_t>(offset >> 8);
  t.p2 = static_cast<uint8_t>(offset);
  const uint8_t body[2] = {kind, n};
  (void)b.Build(t, sizeof body, body, sizeof body);
  // Zero here only means that the card answered; the status word still has to be judged below.
  if (int32_t rc = SendFollowingUp(ctx, &b, Resend::kLastByte); rc != 0) return rc;
  // Must come before the count check, where ansLength - 2 would wrap for a shorter answer.
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  if (b.Sw() != kSwOk) return STATUSGetReturnCode(b.Sw());
  // A 6C follow-up may have asked for another length than n; such an answer is refused, so out
  // gets n bytes or none.
  if (b.ansLength - 2 != n) return DRXCARD_READFAILED;
  std::memcpy(out, b.ans, n);
  return 0;
}

// The length is little-endian: bytes 34 01 give 0x0134 = 308 content bytes, the prefix not
// counted.
int32_t ReadLength(DRXCARDContext* ctx, uint8_t kind, uint32_t* length) {
  uint8_t prefix[kLengthPrefix];
  if (int32_t rc = ReadPiece(ctx, kind, 0, kLengthPrefix, prefix); rc != 0) return rc;
  *length = static_cast<uint32_t>(prefix[0] | prefix[1] << 8);
  return 0;
}

// With block 255 and length 600 the pieces are 255, 255 and 90 bytes at card offsets 2, 257 and
// 512. A failure midway leaves the earlier pieces in out.
int32_t ReadContent(DRXCARDContext* ctx, uint8_t kind, uint32_t length, uint8_t* out) {
  const uint32_t block = ReadBlockSize(ctx);  // 1 .. 255
  for (uint32_t done = 0; done < length;) {
    const uint8_t n = static_cast<uint8_t>(std::min(length - done, block));
    if (int32_t rc = ReadPiece(ctx, kind, done + kLengthPrefix, n, out + done); rc != 0) return rc;
    done += n;
  }
  return 0;
}

}  // namespace

int32_t ReadCCCOnCard(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length, uint8_t* tags, uint32_t* tagLength,
                      uint8_t* values, uint32_t* valueLength) {
  if (ctx == nullptr || tagLength == nullptr || valueLength == nullptr) return DRXCARD_BADPARAM;
  // READ BUFFER names no applet, so the selection has to precede every read below.
  if (int32_t rc = SelectApplet(ctx, aid, length, false); rc != 0) return rc;
  uint32_t tagSize = 0;
  uint32_t valueSize = 0;
  if (int32_t rc = ReadLength(ctx, kTagBuffer, &tagSize); rc != 0) return rc;
  if (int32_t rc = ReadLength(ctx, kValueBuffer, &valueSize); rc != 0) return rc;
  // Checked even for null buffers, and one short buffer is enough to stop both reads before any
  // content is fetched.
  if (*tagLength < tagSize || *valueLength < valueSize) {
    // Both sizes go back, so that one more read with buffers of those sizes
    // is enough.
    *tagLength = tagSize;
    *valueLength = valueSize;
    return DRXCARD_BUFFERTOOSMALL;
  }
  *tagLength = tagSize;
  *valueLength = valueSize;
  if (tags != nullptr) {
    if (int32_t rc = ReadContent(ctx, kTagBuffer, tagSize, tags); rc != 0) return rc;
  }
  if (values != nullptr) {
    if (int32_t rc = ReadContent(ctx, kValueBuffer, valueSize, values); rc != 0) return rc;
  }
  return 0;
}

int32_t LoadCCCFromCacheEx(DRXCARDContext* ctx, const CAid& ccc, CAid* tags, CAid* values) {
  if (ctx == nullptr || tags == nullptr || values == nullptr) return DRXCARD_BADPARAM;
  // Zero here does not mean loaded: without a card identifier the profile area, tags and values
  // all stay as they were.
  if (ctx->cuidLength == 0) return 0;
  // Cleared before the card is asked, so a failed read cannot leave an earlier container's fields
  // in the area.
  std::memset(CccArea(ctx), 0, CccRoom(ctx));
  std::vector<uint8_t> t(kMaxCccBuffer);
  std::vector<uint8_t> v(kMaxCccBuffer);
  uint32_t tagLength = kMaxCccBuffer;
  uint32_t valueLength = kMaxCccBuffer;
  int32_t rc = ReadCCCOnCard(ctx, ccc.Bytes(), ccc.Length(), t.data(), &tagLength, v.data(), &valueLength);
  // The lengths now hold the sizes the card reported. Only one retry is made; a second refusal
  // goes to the caller.
  if (rc == DRXCARD_BUFFERTOOSMALL) {
    t.assign(tagLength, 0);
    v.assign(valueLength, 0);
    rc = ReadCCCOnCard(ctx, ccc.Bytes(), ccc.Length(), t.data(), &tagLength, v.data(), &valueLength);
  }
  if (rc != 0) return rc;
  if (tagLength == 0 || valueLength == 0) return DRXCARD_UNKNOWN_ERROR;
  // Copied before parsing, so the raw bytes remain with the caller even when the parser refuses
  // them.
  tags->Copy(t.data(), tagLength);
  values->Copy(v.data(), valueLength);
  uint32_t room = CccRoom(ctx);
  rc = LoadCCCFromGSC_ISBuffer(t.data(), tagLength, v.data(), valueLength, CccArea(ctx), &room);
  // A parser error may come after some fields were written; wiping the area keeps it all or
  // nothing.
  if (rc != 0) std::memset(CccArea(ctx), 0, CccRoom(ctx));
  return rc;
}

}  // namespace tl::edge
