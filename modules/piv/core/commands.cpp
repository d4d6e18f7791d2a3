// PIV command layer: the answer-gathering loop, GET DATA, PUT DATA and the
// PIN commands.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "gather.h"
#include "opexchange.h"

namespace tl::piv {
namespace {

constexpr uint16_t kSwOk = 0x9000;
constexpr uint8_t kSw1MoreData = 0x61;
constexpr uint8_t kSw1WrongLength = 0x6C;
constexpr uint8_t kSw1PinRejected = 0x63;
constexpr uint8_t kDataObjectTag = 0x53;
constexpr uint8_t kTagListTag = 0x5C;
constexpr uint32_t kMaxPartialData = 256;

// 61 xx says that more data waits, 6C xx that the length asked for was wrong. Both call for
// another command instead of ending in an error.
bool FollowsUp(uint8_t sw1) { return sw1 == kSw1MoreData || sw1 == kSw1WrongLength; }

// A PIN command: header, P3 = both field lengths, the fields in order.
int32_t PinCommand(DRXCARDContext* ctx, const tl::gsc::Template& header, const uint8_t* first, uint32_t firstLength,
                   const uint8_t* second, uint32_t secondLength) {
  if (ctx == nullptr || first == nullptr || (second == nullptr && secondLength > 0)) return DRXCARD_BADPARAM;
  // Added in 64 bits, since two large 32-bit lengths could wrap to a small sum and pass the check.
  if (firstLength + static_cast<uint64_t>(secondLength) > tl::gsc::kApduBufferSize - 5) return DRXCARD_BADPARAM;
  tl::gsc::ApduBuffers b;
  if (!b.Build(header, static_cast<uint8_t>(firstLength + secondLength), first, firstLength))
    return DRXCARD_BADPARAM;
  // Build has placed the header and the first field, so cmdLength points right behind them.
  if (secondLength > 0) std::memcpy(b.cmd + b.cmdLength, second, secondLength);
  b.cmdLength += secondLength;
  b.ansLength = tl::gsc::kApduBufferSize;
  if (int32_t rc = tl::op::SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  uint16_t sw = b.Sw();
  if (sw != kSwOk) {
    // 63 00 counts as blocked, 63 xx (tries left) as a wrong PIN.
    if (sw >> 8 == kSw1PinRejected) sw = (sw & 0xFF) == 0 ? 0x6983 : 0x6300;
    return STATUSGetReturnCode(sw);
  }
  // Reached only once the card has accepted the PIN, so a refusal is not followed by a second
  // command.
  if (PinConfig().disablePinObfuscation == 0) {
    // A command of the same length made of 0xFF bytes; its answer is ignored.
    std::memset(b.cmd, 0xFF, b.cmdLength);
    uint32_t fillerLength = tl::gsc::kApduBufferSize;
    (void)tl::op::SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &fillerLength);
  }
  return 0;
}

}  // namespace

// A failed allocation leaves bytes_ null instead of throwing, so callers have to test ok() before
// use.
GatherBuffer::GatherBuffer() : bytes_(new (std::nothrow) uint8_t[kGatherSize]) {}

GatherBuffer::~GatherBuffer() { Clear(); }

// Wipes just the size_ bytes in use, so data must enter through Append, which keeps size_ in step.
void GatherBuffer::Clear() {
  if (bytes_ != nullptr) tl::gsc::WipeSecret(bytes_.get(), size_);
  size_ = 0;
}

bool GatherBuffer::Append(const uint8_t* p, uint32_t n) {
  // size_ stays within kGatherSize, so the subtraction cannot wrap, whereas size_ + n could.
  if (bytes_ == nullptr || n > kGatherSize - size_) return false;
  if (n > 0) std::memcpy(bytes_.get() + size_, p, n);
  size_ += n;
  return true;
}

// Sends the command and collects the data of the answers until 9000. An object of 304 bytes may
// come as 256 bytes with 61 30, after which GET RESPONSE with length 30 brings the other 48.
// Statuses that neither finish nor continue go through the caller's map. On an error out may hold
// the parts received so far, until it is cleared or destroyed.
int32_t Gather(DRXCARDContext* ctx, const uint8_t* command, uint32_t length, StatusMap map, GatherBuffer* out) {
  if (ctx == nullptr || command == nullptr || out == nullptr || !out->ok()) return DRXCARD_BADPARAM;
  if (length > tl::gsc::kApduBufferSize) return DRXCARD_BADPARAM;
  out->Clear();
  tl::gsc::ApduBuffers b;
  std::memcpy(b.cmd, command, length);
  b.cmdLength = length;
  uint32_t room = tl::gsc::kApduBufferSize;
  for (uint32_t round = 0;; ++round) {
    b.ansLength = room;
    if (int32_t rc = tl::op::SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
    // Sw() and the ansLength - 2 below rely on at least two bytes.
    if (b.ansLength < 2 || b.ansLength > room) return DRXCARD_COMMUNICATIONERROR;
    const uint16_t sw = b.Sw();
    const uint8_t sw1 = static_cast<uint8_t>(sw >> 8);
    if (sw != kSwOk && !FollowsUp(sw1)) return map(sw);
    if (!out->Append(b.ans, b.ansLength - 2)) return DRXCARD_COMMUNICATIONERROR;
    if (sw == kSwOk) return 0;
    // Stops a card that answers 61 xx for ever, after 1 + kMaxGatherRounds commands.
    if (round >= kMaxGatherRounds) return DRXCARD_COMMUNICATIONERROR;
    const uint8_t xx = static_cast<uint8_t>(sw);
    room = FollowUpRoom(xx);
    // 6C xx: the last command again, unchanged.
    if (sw1 == kSw1MoreData) (void)b.Build(tl::gsc::kGetResponse, xx, nullptr, 0);
  }
}

// Reads one BER length at *pos and moves *pos to the value. 82 01 2C gives n = 2 and 0x012C = 300.
// The indefinite form 80 and more than three length bytes are refused. *pos may have moved even
// when the result is false, so it must not be used then.
bool ReadBerLength(const uint8_t* data, uint32_t size, uint32_t* pos, uint32_t* length) {
  if (*pos >= size) return false;
  const uint8_t first = data[(*pos)++];
  if (first < 0x80) {
    *length = first;
    return true;
  }
  const uint32_t n = first & 0x7F;
  if (n == 0 || n > 3 || size - *pos < n) return false;
  uint32_t value = 0;
  for (uint32_t i = 0; i < n; ++i) value = value << 8 | data[*pos + i];
  *pos += n;
  *length = value;
  return true;
}

int32_t ParseDataObject(const uint8_t* data, uint32_t size, uint32_t* valueOffset, uint32_t* valueLength) {
  // An answer without data counts as an object with an empty value, not as an error.
  if (size == 0) {
    *valueOffset = 0;
    *valueLength = 0;
    return 0;
  }
  if (data[0] != kDataObjectTag) return DRXCARD_UNKNOWN_ERROR;
  uint32_t pos = 1;
  uint32_t length = 0;
  // The value must fill the rest exactly: 53 02 AA BB leaves 4 - 2 = 2 bytes. A byte missing or
  // left over is an error.
  if (!ReadBerLength(data, size, &pos, &length) || length != size - pos) return DRXCARD_UNKNOWN_ERROR;
  *valueOffset = pos;
  *valueLength = length;
  return 0;
}

// Puts the tag behind the tag list header, high byte first: 0x5FC102 ends the command with 5C 03
// 5F C1 02. Bits above the low 24 are dropped.
void BuildGetData(uint32_t tag, uint8_t command[10]) {
  const uint8_t bytes[10] = {kPivGetData.cla, kPivGetData.ins, kPivGetData.p1, kPivGetData.p2, kPivGetData.p3,
                             kTagListTag,     0x03,            static_cast<uint8_t>(tag >> 16),
                             static_cast<uint8_t>(tag >> 8),   static_cast<uint8_t>(tag)};
  std::memcpy(command, bytes, sizeof bytes);
}

int32_t PIVGetData(DRXCARDContext* ctx, uint32_t tag, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  GatherBuffer g;
  if (!g.ok()) return DRXCARD_NOMEMORY;
  uint8_t command[10];
  BuildGetData(tag, command);
  if (int32_t rc = Gather(ctx, command, sizeof command, STATUSGetReturnCode, &g); rc != 0) return rc;
  uint32_t offset = 0, valueLength = 0;
  if (int32_t rc = ParseDataObject(g.data(), g.size(), &offset, &valueLength); rc != 0) return rc;
  // Hands out the value alone, without 53 and its length.
  return tl::gsc::AnswerBytes(g.data() + offset, valueLength, out, length);
}

// Returns the raw start of the answer, at most 256 bytes and still with the 53 header, so it may
// end in the middle of the value. At most two commands are sent.
int32_t PIVGetPartialData(DRXCARDContext* ctx, uint32_t tag, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  tl::gsc::ApduBuffers b;
  uint8_t command[10];
  BuildGetData(tag, command);
  std::memcpy(b.cmd, command, sizeof command);
  b.cmdLength = sizeof command;
  b.ansLength = tl::gsc::kApduBufferSize;
  if (int32_t rc = tl::op::SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  uint16_t sw = b.Sw();
  if (sw != kSwOk && !FollowsUp(static_cast<uint8_t>(sw >> 8))) return STATUSGetReturnCode(sw);
  if (sw != kSwOk && b.ansLength == 2) {
    // A bare 61 xx or 6C xx: one more command brings the first part.
    const uint8_t xx = static_cast<uint8_t>(sw);
    if (sw >> 8 == kSw1MoreData) (void)b.Build(tl::gsc::kGetResponse, xx, nullptr, 0);
    b.ansLength = FollowUpRoom(xx);
    if (int32_t rc = tl::op::SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
    if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
    sw = b.Sw();
    if (sw != kSwOk && !FollowsUp(static_cast<uint8_t>(sw >> 8))) return STATUSGetReturnCode(sw);
  }
  const uint32_t taken = std::min(b.ansLength - 2, kMaxPartialData);
  return tl::gsc::AnswerBytes(b.ans, taken, out, length);
}

int32_t PIVPutData(DRXCARDContext* ctx, uint32_t tag, const uint8_t* value, uint32_t length) {
  if (ctx == nullptr || (value == nullptr && length > 0)) return DRXCARD_BADPARAM;
  // The 82 form below has two length bytes, so 65535 is the most it can state.
  if (length > 0xFFFF) return DRXCARD_BADPARAM;
  std::vector<uint8_t> staging;
  try {
    // Tag list 5, tag 1 and length up to 3 make 9. With the room taken now, the inserts below
    // neither throw nor move the buffer, which would leave a copy that the final wipe does not
    // reach.
    staging.reserve(length + 9);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
  staging = {kTagListTag, 0x03, static_cast<uint8_t>(tag >> 16), static_cast<uint8_t>(tag >> 8),
             static_cast<uint8_t>(tag), kDataObjectTag};
  // From 0x80 on the length takes the 82 form even where 81 would do: 200 becomes 82 00 C8.
  if (length < 0x80) {
    staging.push_back(static_cast<uint8_t>(length));
  } else {
    staging.insert(staging.end(), {0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  }
  if (length > 0) staging.insert(staging.end(), value, value + length);
  uint32_t block = ctx->profile[tl::gsc::kUpdateBlockSize];
  // With a block of 0 the loop would never advance.
  if (block == 0) block = 150;
  int32_t result = 0;
  const uint32_t size = static_cast<uint32_t>(staging.size());
  for (uint32_t done = 0; done < size;) {
    const uint32_t n = std::min(block, size - done);
    const bool last = done + n == size;
    tl::gsc::Template header = kPivPutData;
    // Each block but the last carries the chaining class. A value of 300 bytes makes 309 in all,
    // sent as 150, 150 and 9.
    if (!last) header.cla = kClaChained;
    tl::gsc::ApduBuffers b;
    (void)b.Build(header, static_cast<uint8_t>(n), staging.data() + done, n);
    b.ansLength = tl::gsc::kApduBufferSize;
    if (int32_t rc = tl::op::SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) {
      // Errors leave the loop by break, not return, so that the wipe below is reached.
      result = rc;
      break;
    }
    if (b.ansLength < 2) {
      result = DRXCARD_COMMUNICATIONERROR;
      break;
    }
    if (b.Sw() != kSwOk) {
      result = STATUSGetReturnCode(b.Sw());
      break;
    }
    done += n;
  }
  tl::gsc::WipeSecret(staging.data(), staging.size());
  return result;
}

int32_t PIVVerify(DRXCARDContext* ctx, const uint8_t* pin, uint32_t pinLength) {
  return PinCommand(ctx, kPivVerify, pin, pinLength, nullptr, 0);
}

int32_t PIVChangeReferenceData(DRXCARDContext* ctx, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                               uint32_t newLength) {
  // PinCommand takes a null second field with length 0 as absent, so a missing new PIN has to be
  // caught here.
  if (newPin == nullptr) return DRXCARD_BADPARAM;
  return PinCommand(ctx, kPivChangeReferenceData, oldPin, oldLength, newPin, newLength);
}

int32_t PIVResetRetryCounter(DRXCARDContext* ctx, const uint8_t* puk, uint32_t pukLength, const uint8_t* newPin,
                             uint32_t newLength) {
  if (newPin == nullptr) return DRXCARD_BADPARAM;
  return PinCommand(ctx, kPivResetRetryCounter, puk, pukLength, newPin, newLength);
}

// Sends VERIFY without a PIN, which asks for the state and uses up no try. tries is written only
// for 63 xx and for a blocked PIN, and otherwise keeps the caller's value.
int32_t PIVIsPinVerified(DRXCARDContext* ctx, uint32_t* tries) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  tl::gsc::ApduBuffers b;
  (void)b.Build(kPivIsPinVerified, 0x00, nullptr, 0);
  b.ansLength = tl::gsc::kApduBufferSize;
  if (int32_t rc = tl::op::SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  const uint16_t sw = b.Sw();
  if (sw == kSwOk) return 0;
  if (sw >> 8 == kSw1PinRejected) {
    const uint8_t sw2 = static_cast<uint8_t>(sw);
    // C3 has both top bits set and gives C3 & 0F = 3, while a plain count such as 05 is taken as
    // it is.
    if (tries != nullptr) *tries = (sw2 & 0xC0) == 0xC0 ? (sw2 & 0x0Fu) : sw2;
    return DRXCARD_ACCESSDENIED;
  }
  const int32_t rc = STATUSGetReturnCode(sw);
  if (rc == DRXCARD_CARDLOCKED && tries != nullptr) *tries = 0;
  return rc;
}

namespace {

// Does not read *length, so out must have room for 5 bytes.
int32_t HeaderOut(const tl::gsc::Template& t, uint8_t* out, uint32_t* length) {
  if (out == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  const uint8_t bytes[5] = {t.cla, t.ins, t.p1, t.p2, t.p3};
  std::memcpy(out, bytes, sizeof bytes);
  *length = sizeof bytes;
  return 0;
}

}  // namespace

int32_t PIVGetLoginApdu(uint8_t* out, uint32_t* length) { return HeaderOut(kPivVerify, out, length); }

int32_t PIVGetChangePinApdu(uint8_t* out, uint32_t* length) {
  return HeaderOut(kPivChangeReferenceData, out, length);
}

}  // namespace tl::piv
