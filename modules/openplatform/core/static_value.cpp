// Credential values in the static applets, read and written through the
// cache daemon: the item id and handle follow the credential tag and, for a
// static credential, the read right of its access-right record.
#include <cstring>
#include <new>

#include "tlfmt.h"
#include "opmodule.h"

namespace tl::op {
namespace {

// The family is byte 3 of a credential tag, and it decides in ChooseValueCachePlace how a value
// may be cached.
constexpr uint8_t kFamilySkiByte = 0, kFamilyPkiByte = 1, kFamilyStaticByte = 2, kFamilyPinByte = 3;
constexpr uint32_t kStaticRecordSize = 4;
constexpr int32_t kRightAlways = 200, kRightNever = 201, kRightPin = 206;

// Packs tag bytes 0, 2 and 4 into the low three bytes of the id, lowest first: bytes 0x00, 0x1A
// and 0xC8 (attribute 200) give 0xC81A00. Bytes 1 and 3 do not enter, and PIN values get an id of
// their own form in ChooseValueCachePlace.
uint32_t ValueItemId(const uint8_t* tag) {
  return tag[0] | static_cast<uint32_t>(tag[2]) << 8 | static_cast<uint32_t>(tag[4]) << 16;
}

// The static access-right record of the tag's credential from the static
// applets readable without conditions.
int32_t FindStaticRecord(DRXCARDContext* ctx, const uint8_t* tag, uint8_t record[kStaticRecordSize]) {
  std::vector<StaticAppletEntry> applets;
  if (int32_t rc = GetStaticAppletList(ctx, -1, 0, 0, &applets); rc != 0) return rc;
  // The first four tag bytes name the credential and the fifth the attribute, so replacing the
  // fifth addresses the access record of the same credential.
  uint8_t recordTag[kCredentialTagSize];
  std::memcpy(recordTag, tag, 4);
  recordTag[4] = kAttrAccessRecord;
  for (const auto& a : applets) {
    uint32_t length = kStaticRecordSize;
    // This calls back into ChooseValueCachePlace, which answers for kAttrAccessRecord before it
    // looks for a record, so the recursion ends after one level. An applet that fails the read, or
    // holds a record of another length, is passed over and the next one tried.
    if (ReadStaticValue(ctx, a.aid, a.aidLength, recordTag, sizeof recordTag, record, &length, false) == 0 &&
        length == kStaticRecordSize)
      return 0;
  }
  return DRXCARD_UNKNOWNCREDID;
}

}  // namespace

// Fills the cache id, the handle kind and whether the value may be cached at all. For a static
// value this can itself read the card, because the read right has to be known first. The place is
// reset before the family is looked at, so each branch sets only what differs from the defaults.
int32_t ChooseValueCachePlace(DRXCARDContext* ctx, const uint8_t* tag, uint32_t tagLength, ValueCachePlace* place) {
  if (tag == nullptr || tagLength != kCredentialTagSize || place == nullptr) return DRXCARD_BADPARAM;
  *place = ValueCachePlace{};
  place->id = ValueItemId(tag);
  const uint8_t attribute = tag[4];
  switch (tag[3]) {
    case kFamilySkiByte:
    case kFamilyPkiByte:
      return 0;
    case kFamilyStaticByte: {
      // The access record needs no right looked up; without this exit, FindStaticRecord would call
      // itself without end.
      if (attribute == kAttrAccessRecord) return 0;
      uint8_t record[kStaticRecordSize];
      if (int32_t rc = FindStaticRecord(ctx, tag, record); rc != 0) return rc;
      // Checked after the record lookup, so a credential without a record answers
      // DRXCARD_UNKNOWNCREDID whatever the attribute.
      if (attribute != 200 && attribute != 201) return DRXCARD_UNKNOWNATT;
      // Byte 0 of the record is the read right of attribute 200, byte 2 that of attribute 201.
      // With 206 in byte 0 and 200 in byte 2, the first value goes to the login data and the
      // second keeps the default place.
      const int32_t readRight = record[attribute == 200 ? 0 : 2];
      // A value that may never be read is answered like an attribute that does not exist.
      if (readRight == kRightNever) return DRXCARD_UNKNOWNATT;
      if (readRight == kRightPin) {
        place->kind = kLoginData;
      } else if (readRight != kRightAlways) {
        // Under any other right the value bypasses the cache both ways: ReadValueAt neither looks
        // it up nor stores it.
        place->cached = false;
      }
      return 0;
    }
    case kFamilyPinByte:
      // Attribute 210 with tag byte 2 equal to 0 gives 0xD20300. Only attribute 210 is kept with
      // the login data.
      place->id = tag[2] + 0x300u + (static_cast<uint32_t>(attribute) << 16);
      place->kind = attribute == 210 ? kLoginData : kCardData;
      return 0;
    default:
      return DRXCARD_UNKNOWNCREDID;
  }
}

// Tries the cache, then reads the applet's whole tag buffer, finds the value's offset and length
// in it, and reads just that slice of the value buffer. The caller supplies the place, so any tag
// of 1 to 255 bytes is accepted here.
int32_t ReadValueAt(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* tag,
                    uint32_t tagLength, const ValueCachePlace& place, uint8_t* out, uint32_t* length, bool raw) {
  if (ctx == nullptr || aid == nullptr || tag == nullptr || length == nullptr || tagLength == 0 || tagLength > 0xFF)
    return DRXCARD_BADPARAM;
  try {
    if (place.cached) {
      gsc::WipedBytes hit(kMaxDecodedValue);
      uint32_t hitLength = kMaxDecodedValue;
      // An empty item counts as a miss, so the read goes on to the card.
      if (gsc::CacheReadItem(ctx, place.kind, place.id, hit.data(), &hitLength) == 0 && hitLength > 0 &&
          hitLength <= hit.size())
        return gsc::AnswerBytes(hit.data(), hitLength, out, length);
    }
    gsc::WipedBytes tags;
    if (int32_t rc = ReadWholeBuffer(ctx, aid, aidLength, kTagBuffer, raw, &tags); rc != 0) return rc;
    if (tags.empty()) return DRXCARD_UNKNOWNCREDID;
    // The size plus the two prefix bytes is passed on as a uint16_t, so at most 65533 tag bytes
    // fit.
    if (tags.size() + 2 > 0xFFFF) return DRXCARD_CORRUPTEDCARD;
    // TLFMTGetValueInfo is given the tags behind a two-byte length, low byte first: 300 bytes of
    // tags are preceded by 2C 01.
    gsc::WipedBytes t(tags.size() + 2);
    t[0] = static_cast<uint8_t>(tags.size());
    t[1] = static_cast<uint8_t>(tags.size() >> 8);
    std::memcpy(t.data() + 2, tags.data(), tags.size());
    uint16_t valueOffset = 0, valueLength = 0;
    const int fmt = TLFMTGetValueInfo(tag, static_cast<uint16_t>(tagLength), t.data(), static_cast<uint16_t>(t.size()),
                                      &valueOffset, &valueLength);
    if (fmt != TLFMT_OK) return gsc::TLVGetReturnCode(fmt);
    // A value of length zero is a success with nothing to read, decode or cache.
    if (valueLength == 0) {
      *length = 0;
      return 0;
    }
    gsc::WipedBytes item(valueLength);
    uint32_t itemLength = valueLength;
    if (int32_t rc = ReadBufferOnCard(ctx, aid, aidLength, kValueBuffer, item.data(), &itemLength, valueOffset, false);
        rc != 0)
      return rc;
    gsc::WipedBytes decoded;
    if (raw) {
      decoded.assign(item.data(), item.size());
    } else if (int32_t rc = gsc::DecodeStoredValue(item.data(), valueLength, &decoded); rc != 0) {
      return rc;
    }
    // The result of the cache write is dropped, since the value is already at hand. It is stored
    // before the answer is copied out, so it is cached even if AnswerBytes returns an error.
    if (place.cached && !decoded.empty())
      (void)gsc::CacheWriteItem(ctx, place.kind, place.id, decoded.data(), static_cast<uint32_t>(decoded.size()));
    return gsc::AnswerBytes(decoded.data(), static_cast<uint32_t>(decoded.size()), out, length);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

// Stricter on the tag than ReadValueAt: ChooseValueCachePlace takes only kCredentialTagSize bytes.
int32_t ReadStaticValue(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* tag,
                        uint32_t tagLength, uint8_t* out, uint32_t* length, bool raw) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  ValueCachePlace place;
  if (int32_t rc = ChooseValueCachePlace(ctx, tag, tagLength, &place); rc != 0) return rc;
  return ReadValueAt(ctx, aid, aidLength, tag, tagLength, place, out, length, raw);
}

// The place is chosen first, so a failed access-record lookup ends the call before the card is
// changed. The cache is touched only after the card has taken the update, and a failed cache write
// does not fail the call.
int32_t UpdateStaticValue(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* tag,
                          uint32_t tagLength, const uint8_t* data, uint32_t length, int mode, bool raw) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  ValueCachePlace place;
  if (int32_t rc = ChooseValueCachePlace(ctx, tag, tagLength, &place); rc != 0) return rc;
  if (int32_t rc = UpdateStaticBuffer(ctx, aid, aidLength, tag, tagLength, data, length, mode, raw); rc != 0)
    return rc;
  if (place.cached) {
    // A removal and an update to zero length both write an empty item, which ReadValueAt treats as
    // a miss.
    const bool removed = mode == TLFMT_MODE_REMOVE || length == 0;
    (void)gsc::CacheWriteItem(ctx, place.kind, place.id, removed ? nullptr : data, removed ? 0 : length);
  }
  return 0;
}

}  // namespace tl::op
