// Certificate compression: one gzip member (RFC 1952) around zlib's raw
// deflate, and zlib streams, each in one call over one buffer.
#include <zlib.h>

#include <cstring>

#include "pivcore.h"

namespace tl::piv {
namespace {

// Written by every member we make: no optional field, time 0, OS unknown.
constexpr uint8_t kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
constexpr uint32_t kGzipHeaderSize = sizeof kGzipHeader;
constexpr uint32_t kGzipTrailerSize = 8;

// Header flags (RFC 1952 2.3.1).
constexpr uint8_t kFlagText = 0x01;
constexpr uint8_t kFlagHcrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagReserved = 0xE0;

// Each byte is widened to uint32_t before it is shifted, so a top byte of 0x80 or more never lands
// in the sign bit of an int.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Skips a zero-terminated field; false when it runs past end.
bool SkipText(const uint8_t* in, uint32_t end, uint32_t* pos) {
  // The search covers only the bytes from *pos up to end. With *pos equal to end it covers nothing
  // and the field counts as unterminated.
  const void* nul = std::memchr(in + *pos, 0, end - *pos);
  if (nul == nullptr) return false;
  *pos = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - in) + 1;
  return true;
}

// Size of the member's header; 0 when it is not a header we can take.
uint32_t GzipHeaderSize(const uint8_t* in, uint32_t length) {
  // The trailer follows whatever the header holds.
  const uint32_t end = length - kGzipTrailerSize;
  // The caller has already refused inputs under 18 bytes, so the subtraction above cannot wrap. A
  // new caller must make the same check first.
  if (end < kGzipHeaderSize || in[0] != 0x1F || in[1] != 0x8B || in[2] != Z_DEFLATED) return 0;
  const uint8_t flags = in[3];
  if (flags & kFlagReserved) return 0;
  uint32_t pos = kGzipHeaderSize;
  if (flags & kFlagExtra) {
    // pos never passes end, so end - pos cannot wrap. Testing the remainder instead of pos + extra
    // keeps that true for each length read from the input.
    if (end - pos < 2) return 0;
    const uint32_t extra = static_cast<uint32_t>(in[pos] | in[pos + 1] << 8);
    pos += 2;
    if (end - pos < extra) return 0;
    pos += extra;
  }
  // The optional fields carry no position of their own, so they must be walked in the format's
  // order: extra, name, comment, header CRC.
  if ((flags & kFlagName) && !SkipText(in, end, &pos)) return 0;
  if ((flags & kFlagComment) && !SkipText(in, end, &pos)) return 0;
  if (flags & kFlagHcrc) {
    if (end - pos < 2) return 0;
    // The header CRC is the low 16 bits of a CRC-32 over every header byte before it, including
    // the optional fields just skipped.
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, in, pos)) & 0xFFFF;
    if (crc != static_cast<uint32_t>(in[pos] | in[pos + 1] << 8)) return 0;
    pos += 2;
  }
  (void)kFlagText;  // a hint only
  return pos;
}

}  // namespace

// On entry *outLength is the room in out, and on success it becomes the size of the member.
// Failures leave it unchanged, though out may already be partly written.
int compressgz(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength) {
  if (out == nullptr || outLength == nullptr || (in == nullptr && inLength > 0)) return Z_STREAM_ERROR;
  // The sum is made in 64 bits so that an inLength near the 32-bit limit cannot wrap to a small
  // number. For 1000 bytes it is 1000 + 1 + 30 = 1031, of which 18 go to header and trailer.
  const uint64_t need = static_cast<uint64_t>(inLength) + inLength / 1000 + 30;
  if (*outLength < need) return Z_BUF_ERROR;
  std::memcpy(out, kGzipHeader, kGzipHeaderSize);
  z_stream s{};
  // Negative window bits make zlib emit raw deflate without its own header and checksum, since the
  // gzip ones are written here by hand.
  int rc = deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return rc;
  static const uint8_t kEmpty = 0;
  s.next_in = const_cast<Bytef*>(in != nullptr ? in : &kEmpty);
  s.avail_in = inLength;
  s.next_out = out + kGzipHeaderSize;
  // Keep room for the trailer.
  s.avail_out = *outLength - kGzipHeaderSize - kGzipTrailerSize;
  rc = deflate(&s, Z_FINISH);
  const uLong produced = s.total_out;
  const int end = deflateEnd(&s);
  // Z_OK after Z_FINISH means that the output room ran out before the stream was finished, so it
  // is reported as Z_BUF_ERROR.
  if (rc != Z_STREAM_END) return rc == Z_OK ? Z_BUF_ERROR : rc;
  if (end != Z_OK) return end;
  uint8_t* trailer = out + kGzipHeaderSize + produced;
  PutLe32(trailer, static_cast<uint32_t>(crc32(0L, in != nullptr ? in : &kEmpty, inLength)));
  PutLe32(trailer + 4, inLength);
  *outLength = static_cast<uint32_t>(produced) + kGzipHeaderSize + kGzipTrailerSize;
  return Z_OK;
}

int uncompressgz(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength) {
  if (out == nullptr || outLength == nullptr || in == nullptr) return Z_STREAM_ERROR;
  if (inLength < kGzipHeaderSize + kGzipTrailerSize) return Z_DATA_ERROR;
  const uint32_t start = GzipHeaderSize(in, inLength);
  if (start == 0) return Z_DATA_ERROR;
  // The trailer is found by counting back from the end of the input, so inLength must be the exact
  // size of the member.
  const uint32_t storedCrc = Le32(in + inLength - 8);
  const uint32_t storedLength = Le32(in + inLength - 4);
  z_stream s{};
  int rc = inflateInit2(&s, -MAX_WBITS);
  if (rc != Z_OK) return rc;
  s.next_in = const_cast<Bytef*>(in + start);
  s.avail_in = inLength - kGzipTrailerSize - start;
  s.next_out = out;
  s.avail_out = *outLength;
  rc = inflate(&s, Z_FINISH);
  const uLong produced = s.total_out;
  const int end = inflateEnd(&s);
  // inflate gives Z_BUF_ERROR when either room or input runs out. With 800 stored and room for
  // 799, the counts differ and the caller learns that the buffer is short. When they agree, the
  // CRC check below decides.
  if (rc == Z_BUF_ERROR && produced != storedLength) return Z_BUF_ERROR;
  if (rc != Z_STREAM_END && rc != Z_BUF_ERROR) return rc == Z_OK ? Z_BUF_ERROR : rc;
  if (produced != storedLength) return Z_DATA_ERROR;
  if (static_cast<uint32_t>(crc32(0L, out, static_cast<uInt>(produced))) != storedCrc) return Z_DATA_ERROR;
  *outLength = static_cast<uint32_t>(produced);
  return end;
}

int tlcompress(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength, int mode) {
  if (mode == kCompressGzip) return compressgz(out, outLength, in, inLength);
  if (mode != kCompressZlib) return kUnknownCompressionMode;
  if (out == nullptr || outLength == nullptr) return Z_STREAM_ERROR;
  // zlib takes a uLongf, which can be wider than uint32_t, so the size passes through a local and
  // is copied back only on success.
  uLongf size = *outLength;
  const int rc = compress(out, &size, in, inLength);
  if (rc == Z_OK) *outLength = static_cast<uint32_t>(size);
  return rc;
}

int tluncompress(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength) {
  // The two formats cannot be confused: a zlib stream has method 8 in the low four bits of its
  // first byte, where 0x1F has 15.
  if (in != nullptr && inLength >= 2 && in[0] == 0x1F && in[1] == 0x8B) return uncompressgz(out, outLength, in, inLength);
  if (out == nullptr || outLength == nullptr || in == nullptr) return Z_STREAM_ERROR;
  uLongf size = *outLength;
  const int rc = uncompress(out, &size, in, inLength);
  if (rc == Z_OK) *outLength = static_cast<uint32_t>(size);
  return rc;
}

}  // namespace tl::piv
