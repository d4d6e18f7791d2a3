// The labels of the static credentials (entry 24) and the access-right
// records whose rights follow the holding applet.
#include <algorithm>
#include <cstring>
#include <new>

#include "gscv2credentials.h"
#include "opmodule.h"

namespace tl::op {
namespace {

constexpr uint32_t kRecordRoom = 20;
// A right of 208 in a record is replaced by the matching rule of the applet passed to
// UpdateStaticAR.
constexpr uint8_t kFollowApplet = 208;

}  // namespace

// Two applets are involved: the one named by aid supplies the rules, while the record is read from
// and written back to the applet that holds it.
int32_t UpdateStaticAR(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t credId,
                       int32_t attribute) {
  if (ctx == nullptr || aid == nullptr) return DRXCARD_BADPARAM;
  AppletProperties props;
  if (int32_t rc = GetProperties(ctx, aid, aidLength, kFamilyNumberStatic, &props, false); rc != 0) return rc;
  std::vector<StaticAppletEntry> applets;
  // Keeps applets whose first rule is 0, 6 or 16 and whose other two are 0; the record is searched
  // for in these alone.
  if (int32_t rc = GetStaticAppletList(ctx, 208, 0, 0, &applets); rc != 0) return rc;
  uint8_t tag[kCredentialTagSize];
  MakeCredentialTag(credId, kAttrAccessRecord, tag);
  uint8_t record[kRecordRoom];
  uint32_t recordLength = 0;
  const StaticAppletEntry* holder = nullptr;
  for (const auto& a : applets) {
    // The read overwrites the length, so the full room is set again for each applet.
    recordLength = sizeof record;
    if (ReadStaticValue(ctx, a.aid, a.aidLength, tag, sizeof tag, record, &recordLength, false) == 0) {
      holder = &a;
      break;
    }
  }
  if (holder == nullptr) return DRXCARD_UNKNOWNCREDID;
  // Tested after the search, so a missing record is reported before a wrong attribute.
  if (attribute != 200 && attribute != 201) return DRXCARD_UNKNOWNATT;
  if (recordLength < 4) return DRXCARD_CORRUPTEDCARD;
  // Attribute 200 owns bytes 0 and 1, attribute 201 bytes 2 and 3. In each pair the first byte
  // takes rule a3 and the second a1. With both rules 6 and attribute 200, 208 208 208 208 becomes
  // 206 206 208 208.
  const size_t read = attribute == 200 ? 0 : 2;
  if (record[read] == kFollowApplet) record[read] = static_cast<uint8_t>(AppletToDRXCARD_AR(props.a3));
  if (record[read + 1] == kFollowApplet) record[read + 1] = static_cast<uint8_t>(AppletToDRXCARD_AR(props.a1));
  return UpdateStaticValue(ctx, holder->aid, holder->aidLength, tag, sizeof tag, record, recordLength, 0, false);
}

int32_t GetStaticLabels(DRXCARDContext* ctx, int32_t type, DRXCARD_STATIC_LABEL_LIST* list) {
  if (ctx == nullptr || list == nullptr) return DRXCARD_BADPARAM;
  // The count is the room on entry and the number of labels on return; a negative one is taken as
  // no room.
  const int32_t capacity = std::max(list->count, 0);
  uint32_t listLength = 0;
  // The first call, without a buffer, asks for the size in bytes; the second fetches the ids, four
  // bytes each.
  if (int32_t rc = GetFamilyCredentialList(ctx, 2, nullptr, &listLength); rc != 0) return rc;
  if (listLength < 1) {
    list->count = 0;
    return 0;
  }
  try {
    std::vector<uint8_t> ids(listLength);
    if (int32_t rc = GetFamilyCredentialList(ctx, 2, ids.data(), &listLength); rc != 0) return rc;
    gsc::WipedBytes label(kMaxDecodedValue);
    int32_t found = 0;
    for (uint32_t i = 0; i + 4 <= listLength; i += 4) {
      // Type -1 takes each id. Otherwise the third byte decides: 0x021AFF00, stored low byte
      // first, has 1A (type 26) there.
      if (type != -1 && ids[i + 2] != static_cast<uint8_t>(type)) continue;
      const uint32_t credId = gsc::GetCredentialId(ids.data(), i / 4);
      uint8_t aid[kMaxAid];
      uint32_t aidLength = sizeof aid;
      // A failure for one credential ends the whole listing and leaves the caller's count as it
      // was.
      if (int32_t rc = GetAppletAid(ctx, credId, 201, -1, aid, &aidLength); rc != 0) return rc;
      uint8_t tag[kCredentialTagSize];
      MakeCredentialTag(credId, 201, tag);
      uint32_t labelLength = kMaxDecodedValue;
      if (int32_t rc = ReadStaticValue(ctx, aid, aidLength, tag, sizeof tag, label.data(), &labelLength, false);
          rc != 0)
        return rc;
      if (list->entries != nullptr) {
        // Tested only when another label has been found, so a list that is exactly full still
        // succeeds.
        if (found == capacity) {
          list->count = found;
          return DRXCARD_BUFFERTOOSMALL;
        }
        // The record's field holds 256 bytes: a longer label is cut there.
        DRXCARD_STATIC_LABEL& e = list->entries[found];
        // Clears the label bytes behind a shorter label.
        std::memset(&e, 0, sizeof e);
        e.credentialId = credId;
        e.labelLength = std::min<uint32_t>(labelLength, DRXCARD_STATIC_LABEL_SIZE);
        std::memcpy(e.label, label.data(), e.labelLength);
      }
      // Also counts when there are no entries to fill, so the caller can ask for the number first.
      ++found;
    }
    list->count = found;
    return 0;
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

int32_t DRXCARDGetStaticLabels(PDRXCARDContext ctx, int32_t type, DRXCARD_STATIC_LABEL_LIST* list, uint32_t) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  (void)ReadAppletListInCache(ctx);
  // The result of loading the applet list beforehand is ignored; the listing runs either way and
  // reports its own errors.
  return GetStaticLabels(ctx, type, list);
}

}  // namespace tl::op
