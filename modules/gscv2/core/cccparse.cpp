// Parsing of the card capability container (tag buffer + value buffer) into
// the CARD_CCC record, and the read-only view of a parsed record.
#include <cstring>

#include "gscv2core.h"

namespace tl::gsc {
namespace {

// sizeof(CARD_URL) is the step between record slots, while a URL value in the buffer has 16 bytes;
// the slot also holds the present mark.
constexpr uint32_t kUrlSize = sizeof(CARD_URL);
constexpr uint32_t kUrlBytes = 16;
// An F6 value is one length byte followed by up to 16 AID bytes, hence 17.
constexpr uint32_t kAcaField = 17;
constexpr uint32_t kMaxAcaAid = 16;

// One tag-list entry; false when the entry is cut short.
bool NextEntry(const uint8_t* tags, uint32_t tagLength, uint32_t* pos, uint8_t* tag, uint32_t* length) {
  // Callers enter with *pos below tagLength, so the unsigned subtraction cannot wrap; *pos moves
  // only once the entry is known to be complete.
  if (tagLength - *pos < 2) return false;
  *tag = tags[*pos];
  const uint8_t l = tags[*pos + 1];
  // A length byte of FF announces two more bytes, low byte first: FF 10 01 gives 0x0110, or 272.
  if (l != 0xFF) {
    *length = l;
    *pos += 2;
    return true;
  }
  if (tagLength - *pos < 4) return false;
  *length = static_cast<uint32_t>(tags[*pos + 2] | tags[*pos + 3] << 8);
  *pos += 4;
  return true;
}

}  // namespace

// Works in two passes over the tags: the first checks them and counts the URLs, which fixes the
// layout and the size; the second walks the values in step. On success *room becomes the bytes
// used; on failure it is unchanged.
int32_t LoadCCCFromGSC_ISBuffer(const uint8_t* tags, uint32_t tagLength, const uint8_t* values,
                                uint32_t valueLength, uint8_t* out, uint32_t* room) {
  if (tags == nullptr || values == nullptr || out == nullptr || room == nullptr) return DRXCARD_BADPARAM;
  if (*room < kCccHeaderSize) return DRXCARD_BUFFERTOOSMALL;
  CARD_CCC h{};
  h.parsed[0] = 1;
  h.parsed[1] = 1;

  uint32_t f3 = 0, e3 = 0;
  for (uint32_t pos = 0; pos < tagLength;) {
    uint8_t tag = 0;
    uint32_t length = 0;
    if (!NextEntry(tags, tagLength, &pos, &tag, &length)) return DRXCARD_UNKNOWN_ERROR;
    if (tag == 0xF3) ++f3;
    if (tag == 0xE3) ++e3;
  }
  // Summed in 64 bits so that a large count cannot wrap past the room check. One F3 and one E3
  // need 80 + 20 * 2 = 120 bytes.
  const uint64_t need = kCccHeaderSize + static_cast<uint64_t>(kUrlSize) * (f3 + e3);
  if (need > *room) return DRXCARD_BUFFERTOOSMALL;
  const uint32_t used = static_cast<uint32_t>(need);
  // Slots skipped in the second pass must read as not present, whatever the caller's buffer held.
  std::memset(out + kCccHeaderSize, 0, used - kCccHeaderSize);
  h.f3Position = kCccHeaderSize;
  h.f3Count = f3;
  h.e3Position = kCccHeaderSize + kUrlSize * f3;
  h.e3Count = e3;

  uint32_t vpos = 0;
  uint32_t nextF3 = 0, nextE3 = 0;
  for (uint32_t pos = 0; pos < tagLength;) {
    uint8_t tag = 0;
    uint32_t length = 0;
    (void)NextEntry(tags, tagLength, &pos, &tag, &length);
    // Comparing with the remaining bytes, instead of adding to vpos, avoids overflow with a large
    // length.
    if (vpos > valueLength || length > valueLength - vpos) return DRXCARD_UNKNOWN_ERROR;
    const uint8_t* v = values + vpos;
    vpos += length;
    switch (tag) {
      case 0xF0:
        // A value of unexpected length is passed over, not an error; vpos has already moved beyond
        // it.
        if (length == sizeof h.cardId) std::memcpy(h.cardId, v, length);
        break;
      case 0xF1:
        if (length == 1) h.ccVersion = v[0];
        break;
      case 0xF2:
        if (length == 1) h.grammarVersion = v[0];
        break;
      case 0xF4:
        if (length == 1) h.f4 = v[0];
        break;
      case 0xF5:
        if (length == 1) h.dataModel = v[0];
        break;
      case 0xF6:
        if (length == kAcaField) {
          std::memcpy(h.aca, v, kAcaField);
          if (h.aca[0] > kMaxAcaAid) h.aca[0] = kMaxAcaAid;
        }
        break;
      case 0xFE:
        // Unlike the cases above, a wrong length here clears what an earlier FE stored.
        h.errorDetection = length == 1 ? v[0] : 0;
        break;
      case 0xF3:
      case 0xE3: {
        // The slot is consumed even if the length is wrong, so the counts from the first pass
        // still match.
        const uint32_t slot = tag == 0xF3 ? h.f3Position + kUrlSize * nextF3++ : h.e3Position + kUrlSize * nextE3++;
        if (length == kUrlBytes) {
          CARD_URL url{};
          url.present = 1;
          std::memcpy(url.rid, v, kUrlBytes);
          std::memcpy(out + slot, &url, sizeof url);
        }
        break;
      }
      default:
        break;
    }
  }
  // Written last, so a value error leaves the header bytes in out as they were.
  std::memcpy(out, &h, sizeof h);
  *room = used;
  return 0;
}

// Keeps the pointer, so the area must outlive the view; only the header is copied. Both lists must
// lie behind the header and inside the room before Url may read them.
CccView::CccView(const uint8_t* area, uint32_t room) : area_(area), room_(room) {
  if (area_ == nullptr || room_ < kCccHeaderSize) return;
  std::memcpy(&header_, area_, sizeof header_);
  if (header_.parsed[0] != 1 || header_.parsed[1] != 1) return;
  const uint64_t f3End = header_.f3Position + static_cast<uint64_t>(header_.f3Count) * sizeof(CARD_URL);
  const uint64_t e3End = header_.e3Position + static_cast<uint64_t>(header_.e3Count) * sizeof(CARD_URL);
  if (header_.f3Position < kCccHeaderSize || header_.e3Position < kCccHeaderSize || f3End > room_ || e3End > room_)
    return;
  parsed_ = true;
  count_ = header_.f3Count + header_.e3Count;
}

// One index runs over both lists, F3 first: with f3Count 1, index 1 is the first E3 slot. An index
// out of range gives a zeroed URL.
CARD_URL CccView::Url(uint32_t index) const {
  CARD_URL url{};
  if (!parsed_ || index >= count_) return url;
  const uint32_t pos = index < header_.f3Count ? header_.f3Position + index * sizeof(CARD_URL)
                                               : header_.e3Position + (index - header_.f3Count) * sizeof(CARD_URL);
  std::memcpy(&url, area_ + pos, sizeof url);
  return url;
}

CccView ContextCcc(const DRXCARDContext* ctx) { return CccView(CccArea(ctx), CccRoom(ctx)); }

// The aid buffer needs room for 16 bytes. Without a parsed record, or with a zero AID length, the
// answer is false and neither output is written.
bool CccAcaAid(const DRXCARDContext* ctx, uint8_t* aid, uint32_t* length) {
  CccView view = ContextCcc(ctx);
  if (!view.Parsed()) return false;
  const uint8_t* aca = view.Header().aca;
  const uint32_t n = aca[0] <= kMaxAcaAid ? aca[0] : kMaxAcaAid;
  if (n == 0) return false;
  std::memcpy(aid, aca + 1, n);
  *length = n;
  return true;
}

}  // namespace tl::gsc
