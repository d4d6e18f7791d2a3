// The card capability container that a PIV card lacks: synthesised from
// fixed templates and the keys the card holds, kept per card (CCCBuffer),
// parsed into the profile area at each call.
#include <cstring>
#include <new>
#include <vector>

#include "gather.h"
#include "gscv2props.h"
#include "opexchange.h"

namespace tl::piv {
namespace {

using Bytes = std::vector<uint8_t>;

// Card identifier, versions and the card URLs of the data objects: CCC,
// CHUID, fingerprints, printed information, facial image.
const Bytes kCCCStart = [] {
  // Entries are tag, length and value, the form that Split walks. The F0 value is 0x15 = 21 bytes,
  // and F1 and F2 carry one byte each.
  Bytes b{0xF0, 0x15, 0xA0, 0x00, 0x00, 0x03, 0x08, 0x01, 0x02, 0x20, 0x50, 0x50, 0x00,
          0x50, 0x76, 0x30, 0x1D, 0x21, 0x8E, 0x30, 0x1D, 0x21, 0x8E, 0xF1, 0x01, 0x21, 0xF2, 0x01, 0x21};
  for (uint16_t oid : {0xDB00, 0x3000, 0x6010, 0x3001, 0x6030}) {
    // Each URL is an 18-byte entry: tag, length 0x10, then 5 + 1 + 2 identifier bytes and 8 zeros.
    // The five URLs bring this part from 29 to 119 bytes.
    b.insert(b.end(), {0xF3, 0x10, 0xA0, 0x00, 0x00, 0x03, 0x08, 0x01, static_cast<uint8_t>(oid >> 8),
                       static_cast<uint8_t>(oid)});
    b.insert(b.end(), 8, 0x00);
  }
  return b;
}();

// One key card URL (application type 04).
Bytes KeyUrl(uint8_t oid0, uint8_t oid1) {
  // Differs from the data object URLs in the byte before the identifier, 04 instead of 01. The
  // entry is likewise 18 bytes long.
  Bytes b{0xF3, 0x10, 0xA0, 0x00, 0x00, 0x03, 0x08, 0x04, oid0, oid1};
  b.insert(b.end(), 8, 0x00);
  return b;
}
const Bytes kCCCPIVAuth = KeyUrl(0x01, 0x01);
const Bytes kCCCDigitalSign = KeyUrl(0x01, 0x00);
const Bytes kCCCKeyManagement = KeyUrl(0x01, 0x02);
const Bytes kCCCCardAuth = KeyUrl(0x05, 0x00);

// The security object, then F4, F5 (data model 0x10), F6 and FE empty.
const Bytes kCCCEnd = [] {
  Bytes b{0xF3, 0x10, 0xA0, 0x00, 0x00, 0x03, 0x08, 0x01, 0x90, 0x00};
  b.insert(b.end(), 8, 0x00);
  b.insert(b.end(), {0xF4, 0x01, 0x00, 0xF5, 0x01, 0x10, 0xF6, 0x00, 0xFE, 0x00});
  return b;
}();

// GET DATA of the key-presence object 5C 03 FF FF 7F.
constexpr uint8_t kGetVersion[10] = {0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C, 0x03, 0xFF, 0xFF, 0x7F};
constexpr uint8_t kKeyPresenceTag = 0x45;
constexpr uint16_t kSwOk = 0x9000;
constexpr uint32_t kMaxCccValue = 0xFFFF;

// The container bytes as a tag buffer (entries without the length prefix)
// and a value buffer, every value bounded by the input.
bool Split(const uint8_t* data, uint32_t length, Bytes* tags, Bytes* values) {
  // Returns false as soon as an entry does not fit, with the buffers partly filled, so the caller
  // must drop them. Empty input succeeds with both buffers empty.
  for (uint32_t pos = 0; pos < length;) {
    if (length - pos < 2) return false;
    const uint8_t tag = data[pos];
    uint32_t valueLength = data[pos + 1];
    uint32_t header = 2;
    // A length byte of FF announces a two-byte length, low byte first: F3 FF 00 01 means 256 value
    // bytes after a 4-byte header.
    if (valueLength == 0xFF) {
      if (length - pos < 4) return false;
      valueLength = static_cast<uint32_t>(data[pos + 2] | data[pos + 3] << 8);
      header = 4;
    }
    // At least header bytes are known to remain here, so the subtraction cannot wrap.
    if (length - pos - header < valueLength) return false;
    tags->push_back(tag);
    // The length bytes are copied in the form they were found, so a parser of the tag buffer meets
    // the FF form too.
    tags->insert(tags->end(), data + pos + 1, data + pos + header);
    values->insert(values->end(), data + pos + header, data + pos + header + valueLength);
    pos += header + valueLength;
  }
  return true;
}

}  // namespace

// Start and end are fixed, and each key present adds one 18-byte URL between them. No keys give
// 119 + 28 = 147 bytes, all four give 219.
Bytes SynthesiseCCC(bool pivAuth, bool digitalSign, bool keyManagement, bool cardAuth) {
  Bytes b = kCCCStart;
  if (pivAuth) b.insert(b.end(), kCCCPIVAuth.begin(), kCCCPIVAuth.end());
  if (digitalSign) b.insert(b.end(), kCCCDigitalSign.begin(), kCCCDigitalSign.end());
  if (keyManagement) b.insert(b.end(), kCCCKeyManagement.begin(), kCCCKeyManagement.end());
  if (cardAuth) b.insert(b.end(), kCCCCardAuth.begin(), kCCCCardAuth.end());
  b.insert(b.end(), kCCCEnd.begin(), kCCCEnd.end());
  return b;
}

int32_t LoadCCCFromPIVBuffer(DRXCARDContext* ctx, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* room) {
  if (ctx == nullptr || data == nullptr || out == nullptr || room == nullptr) return DRXCARD_BADPARAM;
  if (*room < tl::gsc::kCccHeaderSize) return DRXCARD_BUFFERTOOSMALL;
  Bytes tags, values;
  try {
    if (!Split(data, length, &tags, &values)) return DRXCARD_UNKNOWN_ERROR;
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
  // An empty vector may return a null data pointer, so an empty part is passed as a valid pointer
  // with length 0.
  static const uint8_t kNothing = 0;
  return tl::gsc::LoadCCCFromGSC_ISBuffer(tags.empty() ? &kNothing : tags.data(), static_cast<uint32_t>(tags.size()),
                                          values.empty() ? &kNothing : values.data(),
                                          static_cast<uint32_t>(values.size()), out, room);
}

int32_t ReadCCCFromRegistry(const DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  return ReadPerCardValue(ctx, TableString(30).c_str(), out, length);
}

// Stores under the same value name that ReadCCCFromRegistry uses, so the next load finds it.
int32_t WriteCCCInRegistry(const DRXCARDContext* ctx, const uint8_t* data, uint32_t length) {
  std::string path;
  // The path itself is not used. Asking for it first separates a card without a key path from a
  // write that failed.
  if (tl::gsc::PerCardKeyPath(ctx, &path) != 0) return DRXCARD_UNKNOWN_ERROR;
  if (tl::gsc::WritePerCardBinary(ctx, TableString(30).c_str(), data, length) != 0) return DRXCARD_UNKNOWNATT;
  return 0;
}

// Writes the flags only when the answer holds a 0x45 entry; otherwise the caller's values stand
// even though 0 is returned. Callers must therefore preset them. A null pointer skips that flag.
int32_t CheckPKIObjectPresence(DRXCARDContext* ctx, uint32_t* pivAuth, uint32_t* digitalSign, uint32_t* keyManagement,
                               uint32_t* cardAuth) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  // The PIV application has to be selected before its data object can be read.
  if (int32_t rc = GetPIVAidAndSelectIt(ctx, nullptr, 0, false); rc != 0) return rc;
  tl::gsc::ApduBuffers b;
  std::memcpy(b.cmd, kGetVersion, sizeof kGetVersion);
  b.cmdLength = sizeof kGetVersion;
  b.ansLength = tl::gsc::kApduBufferSize;
  if (int32_t rc = tl::op::SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  if (b.Sw() != kSwOk) {
    const uint8_t sw1 = b.Sw1();
    if (sw1 != 0x61 && sw1 != 0x6C) return STATUSGetReturnCode(b.Sw());
    const uint8_t xx = static_cast<uint8_t>(b.Sw());
    // For 61xx the command is replaced by GET RESPONSE for xx bytes. For 6Cxx the original command
    // stays in the buffer and is sent again.
    if (sw1 == 0x61) (void)b.Build(tl::gsc::kGetResponse, xx, nullptr, 0);
    b.ansLength = FollowUpRoom(xx);
    if (int32_t rc = tl::op::SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
    if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
    // Only one follow-up is made, so a second 61xx counts as an error.
    if (b.Sw() != kSwOk) return STATUSGetReturnCode(b.Sw());
  }
  // Past the outer tag and its one-byte length: tag, length, value entries;
  // an entry that runs past the data ends the walk.
  const uint32_t end = b.ansLength - 2;
  // The last two answer bytes are the status word and lie outside end. In 53 04 45 02 C4 01 90 00,
  // end is 6 and the entry at 2 has its value at 4. C4 has bits 04, 40 and 80 set and 01 has bit
  // 01, so all four keys are present.
  for (uint32_t pos = 2; pos + 2 <= end;) {
    const uint8_t tag = b.ans[pos];
    const uint32_t valueLength = b.ans[pos + 1];
    const uint32_t value = pos + 2;
    if (end - value < valueLength) break;
    if (tag == kKeyPresenceTag && valueLength >= 1) {
      const uint8_t first = b.ans[value];
      if (pivAuth != nullptr) *pivAuth = (first & 0x04) != 0;
      if (digitalSign != nullptr) *digitalSign = (first & 0x40) != 0;
      if (keyManagement != nullptr) *keyManagement = (first & 0x80) != 0;
      // The card authentication bit sits in the second byte, so a one-byte value leaves that flag
      // as the caller set it.
      if (valueLength >= 2 && cardAuth != nullptr) *cardAuth = (b.ans[value + 1] & 0x01) != 0;
    }
    pos = value + valueLength;
  }
  return 0;
}

int32_t LoadCCCFromCache(DRXCARDContext* ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  // Without a card identifier there is no per-card value to look up; the call succeeds and leaves
  // the profile area untouched.
  if (ctx->cuidLength == 0) return 0;
  Bytes buffer;
  try {
    buffer.resize(tl::gsc::kMaxCccBuffer);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
  uint32_t length = static_cast<uint32_t>(buffer.size());
  int32_t rc = ReadCCCFromRegistry(ctx, buffer.data(), &length);
  // On a short buffer the read reports the size it needs, and a second read uses it. A size above
  // 0xFFFF is not retried and falls through to synthesis.
  if (rc == DRXCARD_BUFFERTOOSMALL && length <= kMaxCccValue) {
    try {
      buffer.resize(length);
    } catch (const std::bad_alloc&) {
      return DRXCARD_NOMEMORY;
    }
    rc = ReadCCCFromRegistry(ctx, buffer.data(), &length);
  }
  if (rc != 0) {
    // Preset to present, so a card that answers without the key-presence entry is given all four
    // key URLs.
    uint32_t flags[4] = {1, 1, 1, 1};
    const int32_t probe = CheckPKIObjectPresence(ctx, &flags[0], &flags[1], &flags[2], &flags[3]);
    // After a failed probe all keys are assumed present, so that a key is not hidden merely
    // because the card could not be asked.
    if (probe != 0) flags[0] = flags[1] = flags[2] = flags[3] = 1;
    buffer = SynthesiseCCC(flags[0] != 0, flags[1] != 0, flags[2] != 0, flags[3] != 0);
    // The length must follow the new buffer, since the old one belonged to the failed read.
    // Storing it below may fail without harm to this call, which parses the copy in memory.
    length = static_cast<uint32_t>(buffer.size());
    // Kept only when the card answered: a failed probe is not remembered.
    if (probe == 0 || probe == DRXCARD_UNKNOWNCREDID) (void)WriteCCCInRegistry(ctx, buffer.data(), length);
  }
  uint32_t room = tl::gsc::CccRoom(ctx);
  // Stored and synthesised containers take the same path into the profile area, so both get the
  // same bounds checks.
  rc = LoadCCCFromPIVBuffer(ctx, buffer.data(), length, tl::gsc::CccArea(ctx), &room);
  tl::gsc::WipeSecret(buffer.data(), buffer.size());
  return rc;
}

}  // namespace tl::piv
