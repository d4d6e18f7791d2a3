// Static buffers of the applets: READ BUFFER and UPDATE BUFFER in blocks of
// the profile's sizes, whole buffers kept in the module card-data cache.
#include <cstring>
#include <new>

#include "gscv2buffers.h"
#include "opmodule.h"

namespace tl::op {
namespace {

// Reads and writes the two static buffers of an applet, tags and values, in blocks sized by the
// profile, and keeps whole buffers in the cache. On the card each buffer begins with a two-byte
// length, low byte first, and its data starts at offset 2. ReadBufferOnCard answers from the cache
// if it can; otherwise it reads the card and caches a complete result. UpdateBufferOnCard writes
// the length, then the data, and replaces the cached copy, or empties it if a write fails. Both
// functions fetch the applet's properties first, since these give the access rules, the maximum
// sizes and the place in the cache.
constexpr uint32_t kDefaultReadChunk = 100;
constexpr uint32_t kDefaultUpdateBlock = 150;
constexpr uint32_t kMaxCardOffset = 0x10000;  // P1 P2 hold 16 bits

// Where a buffer lives in the cache: its sub-id, and login data when its
// read rule is not "always".
struct CachePlace {
  uint32_t subId;
  CacheKind kind;
};
// Tags follow read rule a2 and values a3. Any type other than kTagBuffer is taken as values here,
// so both public functions check the type beforehand.
CachePlace PlaceOf(uint8_t type, const AppletProperties& p) {
  const int32_t readRule = type == kTagBuffer ? p.a2 : p.a3;
  return {type == kTagBuffer ? kSubTagBuffer : kSubValueBuffer, readRule != 0 ? kLoginData : kCardData};
}

uint32_t MaxSize(uint8_t type, const AppletProperties& p) {
  return type == kTagBuffer ? p.maxTagSize : p.maxValueSize;
}

// One READ BUFFER of n bytes at a card offset; the answer must bring exactly
// n bytes.
int32_t ReadChunkAt(DRXCARDContext* ctx, uint8_t type, uint32_t offset, uint8_t n, uint8_t* out) {
  gsc::ApduBuffers b;
  // A copy, so that setting P1 and P2 leaves the shared template unchanged.
  Template t = kReadBuffer;
  t.p1 = static_cast<uint8_t>(offset >> 8);
  t.p2 = static_cast<uint8_t>(offset);
  const uint8_t body[2] = {type, n};
  (void)b.Build(t, 2, body, 2);
  if (int32_t rc = SendWithAnswerRule(ctx, &b); rc != 0) return rc;
  // The answer is the data plus a two-byte status word: 100 bytes asked for must give 102. A
  // shorter answer would otherwise pass stale bytes on as card data.
  if (b.ansLength != static_cast<uint32_t>(n) + 2) return DRXCARD_READFAILED;
  std::memcpy(out, b.ans, n);
  return 0;
}

// One UPDATE BUFFER: type then the bytes, at a card offset.
int32_t UpdateAt(DRXCARDContext* ctx, uint32_t offset, uint8_t type, const uint8_t* bytes, uint32_t n) {
  gsc::ApduBuffers b;
  Template t = kUpdateBuffer;
  t.p1 = static_cast<uint8_t>(offset >> 8);
  t.p2 = static_cast<uint8_t>(offset);
  uint8_t body[gsc::kApduBufferSize];
  body[0] = type;
  std::memcpy(body + 1, bytes, n);
  const bool built = b.Build(t, static_cast<uint8_t>(n + 1), body, n + 1);
  // Wiped before the result of Build is looked at, so the copy on the stack is cleared on both
  // paths.
  gsc::WipeSecret(body, n + 1);
  if (!built) return DRXCARD_BADPARAM;
  if (int32_t rc = Send(ctx, &b); rc != 0) return rc;
  // Without two bytes there is no status word to read.
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  return b.Sw() == STR_STATUS_OK ? 0 : STATUSGetReturnCode(b.Sw());
}

}  // namespace

// The result is 1 to 255, so it fits the one-byte count of ReadChunkAt and the read loop always
// advances.
uint32_t ReadChunk(const DRXCARDContext* ctx) {
  const uint8_t block = ctx->profile[kFieldReadBlock];
  return block == 0 ? kDefaultReadChunk : block;
}

// One byte of each block goes to the type, so 150 leaves 149 for data. A block of 1 would leave
// none and the update loop would never advance; 0 would wrap around. Both use the default.
uint32_t UpdateChunk(const DRXCARDContext* ctx) {
  const uint8_t block = ctx->profile[kFieldUpdateBlock];
  return (block < 2 ? kDefaultUpdateBlock : block) - 1;
}

int32_t ReadBufferOnCard(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t type, uint8_t* out,
                         uint32_t* length, uint32_t start, bool raw) {
  if (ctx == nullptr || aid == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (type != kTagBuffer && type != kValueBuffer) return DRXCARD_BADPARAM;
  // start is an offset on the card, length field included: 2 is the first data byte and 0 asks for
  // the whole buffer. In a part read *length is the exact number of bytes wanted.
  const bool partRead = start != 0;
  if (partRead && start < 2) return DRXCARD_BADPARAM;  // offset 0 and 1 hold the length
  AppletProperties props;
  if (int32_t rc = GetProperties(ctx, aid, aidLength, kFamilyNumberStatic, &props, raw); rc != 0) return rc;
  const CachePlace place = PlaceOf(type, props);
  const uint32_t callerRoom = *length;

  try {
    gsc::WipedBytes cached(kMaxStaticBuffer);
    uint32_t cachedLength = kMaxStaticBuffer;
    int32_t rc = GetCacheData(ctx, aid, aidLength, kFamilyStatic, place.subId, place.kind, cached.data(), &cachedLength);
    if (rc == DRXCARD_BUFFERTOOSMALL) {
      // The failed call has put the needed size in cachedLength; the second try uses it.
      cached.resize(cachedLength);
      rc = GetCacheData(ctx, aid, aidLength, kFamilyStatic, place.subId, place.kind, cached.data(), &cachedLength);
    }
    if (rc == 0 && cachedLength <= cached.size()) {
      if (!partRead) {
        // A null out is a question about the size, so the caller's room does not matter then.
        if (out != nullptr && callerRoom < cachedLength) {
          *length = cachedLength;
          return DRXCARD_BUFFERTOOSMALL;
        }
        *length = cachedLength;
        if (out != nullptr && cachedLength > 0) std::memcpy(out, cached.data(), cachedLength);
        return 0;
      }
      // A part read must lie inside the cached buffer.
      const uint64_t from = start - 2;
      // Added in 64 bits so that a large length cannot wrap past the check. With 250 cached bytes,
      // start 248 and length 4 end exactly at 250 and pass; start 249 fails.
      if (from + callerRoom > cachedLength) return DRXCARD_BADPARAM;
      if (out != nullptr && callerRoom > 0) std::memcpy(out, cached.data() + from, callerRoom);
      return 0;
    }
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }

  // A raw caller must have selected the applet already.
  if (!raw) {
    if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  }
  uint32_t size = callerRoom;
  uint32_t cardOffset = start;
  if (!partRead) {
    const int32_t readRule = type == kTagBuffer ? props.a2 : props.a3;
    if (!raw && (readRule == 2 || readRule == 4)) return DRXCARD_ACCESSDENIED;
    uint8_t stored[2];
    if (int32_t rc = ReadChunkAt(ctx, type, 0, 2, stored); rc != 0) return rc;
    // Low byte first: FA 00 is 250.
    size = static_cast<uint32_t>(stored[0] | stored[1] << 8);
    *length = size;
    const uint32_t max = MaxSize(type, props);
    // A stored length above the applet's maximum is not followed; the caller gets the maximum in
    // *length instead.
    if (size > max) {
      *length = max;
      return DRXCARD_BUFFERTOOSMALL;
    }
    cardOffset = 2;
  }
  // Offsets travel in 16 bits, so the end may be at most 0x10000; beyond that P1 and P2 would wrap
  // to the start of the buffer.
  if (static_cast<uint64_t>(cardOffset) + size > kMaxCardOffset) return DRXCARD_BADPARAM;

  try {
    gsc::WipedBytes data(size);
    const uint32_t chunk = ReadChunk(ctx);
    // 250 bytes in chunks of 100 are read at offsets 2, 102 and 202, the last with 50 bytes. A
    // size of 0 sends nothing.
    for (uint32_t done = 0; done < size;) {
      const uint32_t n = size - done < chunk ? size - done : chunk;
      if (int32_t rc = ReadChunkAt(ctx, type, cardOffset + done, static_cast<uint8_t>(n), data.data() + done); rc != 0)
        return rc;
      done += n;
    }
    if (out != nullptr) {
      if (callerRoom < size) return DRXCARD_BUFFERTOOSMALL;  // *length holds the size
      if (size > 0) std::memcpy(out, data.data(), size);
    }
    // The cache holds whole buffers, so a part must not be stored as if it were one.
    if (partRead) return 0;
    return SetCacheData(ctx, aid, aidLength, kFamilyStatic, place.subId, place.kind, data.data(), size);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

int32_t UpdateBufferOnCard(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t type,
                           const uint8_t* data, uint32_t total, uint32_t start, bool raw) {
  // data and total describe the whole new buffer; start counts data bytes, unlike in
  // ReadBufferOnCard. Bytes before start are not sent, so the card must already hold them, because
  // the cache later takes all of data as the card's content.
  if (ctx == nullptr || aid == nullptr || (total > 0 && data == nullptr) || start > total) return DRXCARD_BADPARAM;
  if (type != kTagBuffer && type != kValueBuffer) return DRXCARD_BADPARAM;
  AppletProperties props;
  if (int32_t rc = GetProperties(ctx, aid, aidLength, kFamilyNumberStatic, &props, raw); rc != 0) return rc;
  if (total > MaxSize(type, props) || total + 2 > kMaxCardOffset) return DRXCARD_NOMORESPACE;
  if (!raw) {
    if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
    if (props.a1 == 2 || props.a1 == 4) return DRXCARD_ACCESSDENIED;
  }
  const CachePlace place = PlaceOf(type, props);
  const uint8_t header[2] = {static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8)};
  // The length goes out even when start equals total and no data follows.
  int32_t rc = UpdateAt(ctx, 0, type, header, 2);
  const uint32_t chunk = UpdateChunk(ctx);
  for (uint32_t at = start; rc == 0 && at < total;) {
    const uint32_t n = total - at < chunk ? total - at : chunk;
    // The 2 steps over the length field: data byte 190 lands at card offset 192.
    rc = UpdateAt(ctx, at + 2, type, data + at, n);
    at += n;
  }
  if (rc != 0) {
    // The card holds part of the new buffer: a cached copy would lie.
    (void)SetCacheData(ctx, aid, aidLength, kFamilyStatic, place.subId, place.kind, nullptr, 0);
    return rc;
  }
  return SetCacheData(ctx, aid, aidLength, kFamilyStatic, place.subId, place.kind, data, total);
}

void DropCachedBuffers(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength) {
  for (uint32_t subId : {kSubTagBuffer, kSubValueBuffer}) {
    // The kind depends on the read rule, which is not looked up here, so both kinds are emptied
    // for each buffer.
    for (CacheKind kind : {kCardData, kLoginData})
      (void)SetCacheData(ctx, aid, aidLength, kFamilyStatic, subId, kind, nullptr, 0);
  }
}

}  // namespace tl::op
