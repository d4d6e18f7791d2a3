// APDU transport: command buffers, one exchange on the card handle, and the
// recovery of a lost applet selection (6D 00).
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "gscv2core.h"

namespace tl::gsc {
namespace {

constexpr uint16_t kSwOk = 0x9000;
constexpr uint8_t kSw1MoreData = 0x61;
constexpr uint8_t kSw1WrongLength = 0x6C;

}  // namespace


// Leaves the range filled with 0xFF, the same value a new ApduBuffers starts with. A null pointer
// or a zero length does nothing.
void WipeSecret(void* data, size_t length) {
  if (data == nullptr || length == 0) return;
  OPENSSL_cleanse(data, length);
  // Right before an object's storage goes away, as in the destructor below, the compiler could
  // drop this fill as a dead store. The empty asm statement after it claims to read the memory, so
  // the fill has to be carried out.
  std::memset(data, 0xFF, length);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

ApduBuffers::ApduBuffers() {
  std::memset(cmd, 0xFF, sizeof cmd);
  std::memset(ans, 0xFF, sizeof ans);
}

ApduBuffers::~ApduBuffers() {
  WipeSecret(cmd, sizeof cmd);
  WipeSecret(ans, sizeof ans);
  cmdLength = 0;
  ansLength = 0;
}

// P3 comes from the argument and is independent of dataLength: 2 body bytes with P3 = 2 give a
// 7-byte command, while a follow-up with no body is the 5-byte header alone. The arguments are
// checked before the first write, so a refused call leaves the previous command intact.
bool ApduBuffers::Build(const Template& t, uint8_t p3, const uint8_t* data, uint32_t dataLength) {
  if (dataLength > kApduBufferSize - 5 || (dataLength > 0 && data == nullptr)) return false;
  cmd[0] = t.cla;
  cmd[1] = t.ins;
  cmd[2] = t.p1;
  cmd[3] = t.p2;
  cmd[4] = p3;
  if (dataLength > 0) std::memcpy(cmd + 5, data, dataLength);
  cmdLength = 5 + dataLength;
  return true;
}

// The status word is the last two bytes received, high byte first: 90 00 gives 0x9000. A length
// outside the buffer gives 0, which never equals kSwOk.
uint16_t ApduBuffers::Sw() const {
  if (ansLength < 2 || ansLength > kApduBufferSize) return 0;
  return static_cast<uint16_t>(ans[ansLength - 2] << 8 | ans[ansLength - 1]);
}

int32_t TransmitRaw(DRXCARDContext* ctx, const uint8_t* command, uint32_t length, uint8_t* answer,
                    uint32_t* answerLength) {
  const uint32_t rc =
      CurrentPorts().transmit(ctx->contextHandle, ctx->cardHandle, command, length, answer, answerLength);
  return DRXCOMGetReturnCode(rc);
}

namespace {

// Restores the remembered selection after a 6D 00; true when it is back.
bool RestoreSelection(DRXCARDContext* ctx) {
  uint8_t record[18];
  uint32_t recordLength = sizeof record;
  if (CacheReadItem(ctx, kCardData, CACHE_ID_SELECTED_APPLET, record, &recordLength) != 0) return false;
  if (recordLength == 0) return false;
  // A nine-byte record carries an object id in its last two bytes, hence record + 7, and is
  // selected through its card URL. Other lengths are selected as a plain AID.
  if (recordLength == 9) {
    CARD_URL url{};
    if (GetCardURLFromOID(ctx, record + 7, &url) != 0) return false;
    // The object gets a selection of its own unless its id is FF FF or repeats the applet id.
    const bool objectToo = !(url.objectId[0] == 0xFF && url.objectId[1] == 0xFF) &&
                           std::memcmp(url.objectId, url.appId, 2) != 0;
    int32_t rc = SelectCardURLWithoutCache(ctx, url, true, objectToo);
    // The refresh does not rescue this attempt: rc keeps its value, so the caller still gets
    // false.
    if (rc == DRXCARD_BADAID) (void)RefreshCardModel(ctx);
    return rc == 0;
  }
  return SelectAppletWithoutCache(ctx, record, recordLength, false) == 0;
}

}  // namespace

// Sends the command in b and makes at most one follow-up, whose P3 is the second status byte: 61
// 2D leads to GET RESPONSE with P3 = 2D, 6C 2D to the resend header with P3 = 2D. The follow-up
// overwrites both buffers, and its status word alone decides the result.
int32_t SendWith61And6C(DRXCARDContext* ctx, ApduBuffers* b, const Template& resend) {
  b->ansLength = kApduBufferSize;
  if (int32_t rc = SendApdu(ctx, b->cmd, b->cmdLength, b->ans, &b->ansLength); rc != 0) return rc;
  if (b->ansLength < 2 || b->ansLength > kApduBufferSize) return DRXCARD_COMMUNICATIONERROR;
  const uint8_t sw1 = b->Sw1();
  if (sw1 == kSw1MoreData || sw1 == kSw1WrongLength) {
    const uint8_t xx = b->ans[b->ansLength - 1];
    (void)b->Build(sw1 == kSw1MoreData ? kGetResponse : resend, xx, nullptr, 0);
    b->ansLength = kApduBufferSize;
    if (int32_t rc = SendApdu(ctx, b->cmd, b->cmdLength, b->ans, &b->ansLength); rc != 0) return rc;
    if (b->ansLength < 2 || b->ansLength > kApduBufferSize) return DRXCARD_COMMUNICATIONERROR;
  }
  return b->Sw() == kSwOk ? 0 : STATUSGetReturnCode(b->Sw());
}

int32_t ReadBufferBlock(DRXCARDContext* ctx, uint8_t kind, uint32_t offset, uint8_t n, uint8_t* out) {
  ApduBuffers b;
  Template t = kReadBuffer;
  t.p1 = static_cast<uint8_t>(offset >> 8);
  t.p2 = static_cast<uint8_t>(offset);
  const uint8_t body[2] = {kind, n};
  (void)b.Build(t, 2, body, 2);
  if (int32_t rc = SendWith61And6C(ctx, &b, t); rc != 0) return rc;
  // The answer must be exactly the n bytes asked for plus the status word; a shorter one would
  // leave part of out unset.
  if (b.ansLength != static_cast<uint32_t>(n) + 2) return DRXCARD_READFAILED;
  std::memcpy(out, b.ans, n);
  return 0;
}

// Splits the range into blocks: 600 bytes with a block size of 255 are read as 255, 255 and 90.
// When a block fails, the earlier ones are already in out.
int32_t ReadBufferBlocks(DRXCARDContext* ctx, uint8_t kind, uint32_t offset, uint32_t length, uint8_t* out) {
  const uint32_t block = ReadBlockSize(ctx);  // at most 255
  for (uint32_t done = 0; done < length;) {
    const uint8_t n = static_cast<uint8_t>(std::min(length - done, block));
    if (int32_t rc = ReadBufferBlock(ctx, kind, offset + done, n, out + done); rc != 0) return rc;
    done += n;
  }
  return 0;
}

// A return of 0 means that the exchange worked, not that the card accepted the command; callers
// must still look at the status word.
int32_t SendApdu(DRXCARDContext* ctx, const uint8_t* command, uint32_t length, uint8_t* answer,
                 uint32_t* answerLength) {
  if (ctx == nullptr || command == nullptr || answer == nullptr || answerLength == nullptr)
    return DRXCARD_BADPARAM;
  // The first exchange replaces *answerLength with the received length, so the capacity is kept
  // here for the resend.
  const uint32_t room = *answerLength;
  int32_t rc = TransmitRaw(ctx, command, length, answer, answerLength);
  if (rc != 0) return rc;
  if (*answerLength < 2 || answer[0] != 0x6D || answer[1] != 0x00) return 0;
  if (ctx->dataCacheHandle == DRXCARD_NO_CACHE_HANDLE) return 0;

  // The restoring commands use buffers of their own: the 6D 00 answer stays
  // in the caller's buffer when the selection cannot be made.
  if (!RestoreSelection(ctx)) return 0;
  *answerLength = room;
  // The resend bypasses SendApdu, so a second 6D 00 goes back to the caller instead of starting
  // another recovery.
  return TransmitRaw(ctx, command, length, answer, answerLength);
}

}  // namespace tl::gsc
