// The credential directory: identifiers of each family (from the applets on
// a CAC card, from the access-right records in the static applets' tag
// buffers otherwise), the free counters and the enumeration entry point.
#include <cstring>
#include <new>

#include "gscv2credentials.h"
#include "gscv2props.h"
#include "opmodule.h"

namespace tl::op {
namespace {

// A directory entry is the 5-byte tag plus a length of one byte, or of three bytes when the first
// is the 0xFF marker: 5 + 1 = 6 and 5 + 3 = 8.
constexpr uint32_t kEntryShort = 6, kEntryLong = 8;
constexpr uint8_t kLongLength = 0xFF;
constexpr uint32_t kCounters = 256;
constexpr uint32_t kPkiKeyInUse = 1;

// The identifier is stored low byte first, so 03 00 20 02 gives 0x02200003: family 2, type 32,
// counter 3. The fifth tag byte is the attribute and is not part of it.
uint32_t IdOfTag(const uint8_t* tag) {
  return tag[0] | static_cast<uint32_t>(tag[1]) << 8 | static_cast<uint32_t>(tag[2]) << 16 |
         static_cast<uint32_t>(tag[3]) << 24;
}
uint8_t TypeOf(uint32_t id) { return static_cast<uint8_t>(id >> 16); }
uint8_t CounterOf(uint32_t id) { return static_cast<uint8_t>(id); }

// The PIN credential when the PIN is set; the answer is kept in the module
// cache until the card data is dropped.
int32_t PinCredential(DRXCARDContext* ctx, std::vector<uint32_t>* ids) {
  uint8_t aid[kMaxAid];
  uint32_t aidLength = sizeof aid;
  if (int32_t rc = GetPinAppletAid(ctx, aid, &aidLength); rc != 0) return rc;
  uint8_t flag[4] = {};
  uint32_t flagLength = sizeof flag;
  // A cached answer of the wrong size is treated like no answer, and the card is asked again.
  if (GetCacheData(ctx, aid, aidLength, kFamilyPin, kSubPinInitialised, kCardData, flag, &flagLength) != 0 ||
      flagLength != sizeof flag) {
    // The PIN state is asked of the selected applet, so the selection has to come first.
    if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
    std::memset(flag, 0, sizeof flag);
    // Only the "not initialized" answer means that no PIN is set. Any other result counts as set,
    // including a PIN that is merely not verified.
    flag[0] = IsPinVerified(ctx, nullptr) == DRXCARD_NOTINITIALIZED ? 0 : 1;
    if (int32_t rc = SetCacheData(ctx, aid, aidLength, kFamilyPin, kSubPinInitialised, kCardData, flag, sizeof flag);
        rc != 0)
      return rc;
  }
  // A missing PIN is not an error: the call succeeds and adds no identifier.
  if (flag[0] == 1) ids->push_back(kPinCredentialId);
  return 0;
}

// CAC card: one credential per PKI applet that holds a key.
int32_t CacPkiCredentials(DRXCARDContext* ctx, std::vector<uint32_t>* ids) {
  uint32_t listCursor = 0, profileCursor = 0;
  for (;;) {
    AppletListEntry e{};
    const int32_t rc = GetNextAppletAid(ctx, &listCursor, &profileCursor, kTypePki, &e, false);
    if (rc == DRXCARD_BADAID) return 0;
    if (rc != 0) return rc;
    AppletProperties props;
    // An applet that cannot be read or holds no key is skipped and the walk goes on, so one such
    // applet does not hide the credentials of the others. Only a failure of the walk itself ends
    // the listing.
    if (GetProperties(ctx, e.aid, e.aidLength, kFamilyNumberPki, &props, false) != 0 || props.keyInUse != kPkiKeyInUse)
      continue;
    uint32_t counter = 0;
    if (ReadPkiCounter(ctx, e.aid, e.aidLength, &counter) != 0) continue;
    const int32_t type = gsc::PkiTypeOfKeySize(props.byte28);
    uint32_t id = 0;
    (void)gsc::ComputeCredentialId(1, type == 0 ? 0xFF : type, 0, static_cast<uint8_t>(counter), &id);
    ids->push_back(id);
  }
}

// Other cards: the access-right records of the family in the static applets
// whose tag buffer anyone may read.
int32_t DirectoryCredentials(DRXCARDContext* ctx, int32_t family, std::vector<uint32_t>* ids) {
  uint32_t listCursor = 0, profileCursor = 0;
  for (;;) {
    AppletListEntry e{};
    const int32_t rc = GetNextAppletAid(ctx, &listCursor, &profileCursor, kTypeStatic, &e, false);
    if (rc == DRXCARD_BADAID) return 0;
    if (rc != 0) return rc;
    AppletProperties props;
    // Applets whose a2 rule is not 0 are left out, as are those whose properties cannot be read.
    // Once an applet is accepted, however, a failed read of its tag buffer ends the listing with
    // that error.
    if (GetProperties(ctx, e.aid, e.aidLength, kFamilyNumberStatic, &props, false) != 0 || props.a2 != 0) continue;
    gsc::WipedBytes tags;
    if (int32_t read = ReadWholeBuffer(ctx, e.aid, e.aidLength, kTagBuffer, false, &tags); read != 0) return read;
    const int32_t walked = WalkCredentialTags(tags.data(), static_cast<uint32_t>(tags.size()), [&](const uint8_t* tag) {
      // A credential has one tag per attribute. Counting only the access-right record lists it
      // once instead of once for each value.
      if (tag[4] == kAttrAccessRecord && tag[3] == static_cast<uint8_t>(family)) ids->push_back(IdOfTag(tag));
    });
    if (walked != 0) return walked;
  }
}

// On a CAC card the static family is always the one default container, PKI comes from the applets
// and SKI is empty. A family outside 0 to 3 gives an empty list and no error.
int32_t CollectFamily(DRXCARDContext* ctx, int32_t family, std::vector<uint32_t>* ids) {
  if (family == 3) return PinCredential(ctx, ids);
  if (IsCacCard(ctx)) {
    if (family == 2) ids->push_back(kDefaultContainerCredentialId);
    if (family == 1) return CacPkiCredentials(ctx, ids);
    return 0;
  }
  if (family >= 0 && family <= 2) return DirectoryCredentials(ctx, family, ids);
  return 0;
}

// The identifiers of one family, filtered by type.
int32_t FamilyByType(DRXCARDContext* ctx, int32_t family, int32_t type, std::vector<uint32_t>* ids) {
  // The first call has no output buffer and only learns the size in bytes, the second fills a
  // buffer of that size. An empty family stops here, before a buffer is made.
  uint32_t length = 0;
  if (int32_t rc = GetFamilyCredentialList(ctx, family, nullptr, &length); rc != 0) return rc;
  if (length == 0) return 0;
  std::vector<uint8_t> list(length);
  if (int32_t rc = GetFamilyCredentialList(ctx, family, list.data(), &length); rc != 0) return rc;
  const auto kept = gsc::GetCredentialListByType(list.data(), length, type);
  ids->insert(ids->end(), kept.begin(), kept.end());
  return 0;
}

}  // namespace

// Reads the flag that InitializeDRXCardContext stores, so the context must not be null. Until the
// flag is set to 1 the card is handled as a non-CAC card.
bool IsCacCard(const DRXCARDContext* ctx) { return ctx->profile[GetIndexOfDrxcardContext(ctx, kFieldCac)] == 1; }

// Entries are handed over as they are met, so the callback may already have seen some when a later
// one turns out to be cut off. In a buffer of 14 bytes a short entry at 0 and a long one at 6 end
// exactly at the length. With 10 bytes the four left after the short entry are reported as
// corrupted.
int32_t WalkCredentialTags(const uint8_t* data, uint32_t length, const std::function<void(const uint8_t*)>& onEntry) {
  if (length > 0 && data == nullptr) return DRXCARD_BADPARAM;
  for (uint32_t at = 0; at < length;) {
    // Must come before the length byte is read, as that byte could otherwise lie outside the
    // buffer.
    if (length - at < kEntryShort) return DRXCARD_CORRUPTEDCARD;
    const uint32_t size = data[at + kCredentialTagSize] == kLongLength ? kEntryLong : kEntryShort;
    if (length - at < size) return DRXCARD_CORRUPTEDCARD;
    onEntry(data + at);
    at += size;
  }
  return 0;
}

// Adds to the vector without clearing it, so identifiers already in it stay in front.
// ReadDirectoryIds, in contrast, clears first.
int32_t GetFamilyCredentialIds(DRXCARDContext* ctx, int32_t family, std::vector<uint32_t>* ids) {
  if (ctx == nullptr || ids == nullptr) return DRXCARD_BADPARAM;
  try {
    return CollectFamily(ctx, family, ids);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

// The length is room on entry and size on return, in bytes. With a null output it only reports the
// size, so three credentials give 12.
int32_t GetFamilyCredentialList(DRXCARDContext* ctx, int32_t family, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  // Saved first, because the length is reset before the list is collected and so reads 0 after a
  // failure there.
  const uint32_t room = *length;
  *length = 0;
  try {
    std::vector<uint32_t> ids;
    if (int32_t rc = CollectFamily(ctx, family, &ids); rc != 0) return rc;
    const uint32_t needed = static_cast<uint32_t>(ids.size() * 4);
    // Checked for the whole list before anything is copied, so a buffer that is too small gets the
    // needed size and no partial content.
    if (out != nullptr && room < needed) {
      *length = needed;
      return DRXCARD_BUFFERTOOSMALL;
    }
    for (uint32_t id : ids) {
      if (out != nullptr) {
        // Written low byte first whatever the byte order of the machine: 0x02200001 becomes 01 00
        // 20 02.
        for (int i = 0; i < 4; ++i) out[*length + i] = static_cast<uint8_t>(id >> (8 * i));
      }
      *length += 4;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

// Takes each tag whatever its attribute, so an identifier appears as often as it has entries. Both
// counter searches can live with such repeats.
int32_t ReadDirectoryIds(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, std::vector<uint32_t>* ids) {
  if (ctx == nullptr || aid == nullptr || ids == nullptr) return DRXCARD_BADPARAM;
  ids->clear();
  try {
    gsc::WipedBytes tags;
    if (int32_t rc = ReadWholeBuffer(ctx, aid, aidLength, kTagBuffer, false, &tags); rc != 0) return rc;
    return WalkCredentialTags(tags.data(), static_cast<uint32_t>(tags.size()),
                              [&](const uint8_t* tag) { ids->push_back(IdOfTag(tag)); });
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

// Hands out the lowest gap: with counters 0, 1 and 3 in use for a type, the answer is 2. A counter
// is taken as soon as one entry of any attribute carries it. Only the type is compared, not the
// family.
int32_t GetStaticCredentialFreeCounter(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, int32_t type,
                                       uint32_t* counter) {
  if (counter == nullptr) return DRXCARD_BADPARAM;
  std::vector<uint32_t> ids;
  if (int32_t rc = ReadDirectoryIds(ctx, aid, aidLength, &ids); rc != 0) return rc;
  bool taken[kCounters] = {};
  for (uint32_t id : ids) {
    if (TypeOf(id) == static_cast<uint8_t>(type)) taken[CounterOf(id)] = true;
  }
  for (uint32_t c = 0; c < kCounters; ++c) {
    if (!taken[c]) {
      *counter = c;
      return 0;
    }
  }
  return DRXCARD_NOMOREID;  // a one-byte counter: the 257th would overwrite the first
}

namespace {

// Whether the key applet of an existing credential holds no key, so that its
// counter can be handed out again. nullopt: the applet cannot be found.
enum class Slot { kUnknown, kFree, kTaken };

Slot KeySlot(DRXCARDContext* ctx, uint32_t id, bool ski) {
  uint8_t aid[kMaxAid];
  uint32_t aidLength = sizeof aid;
  if (GetAppletAid(ctx, id, -1, -1, aid, &aidLength) != 0) return Slot::kUnknown;
  if (ski) {
    // Starts as "used", and the read must also succeed, so an applet that gives no clear answer is
    // never taken for a free one.
    uint8_t used = 1;
    if (ReadSKIKeyUsed(ctx, aid, aidLength, &used) == 0 && used == 0) return Slot::kFree;
    return Slot::kTaken;
  }
  AppletProperties props;
  // The same caution applies to PKI: if the properties cannot be read, the slot counts as taken.
  if (GetProperties(ctx, aid, aidLength, kFamilyNumberPki, &props, false) == 0 && props.keyInUse == 0)
    return Slot::kFree;
  return Slot::kTaken;
}

// Unlike the static search, an entry in the directory does not block a counter by itself. If the
// key applet behind it holds no key, the counter is given out again.
int32_t KeyCredentialFreeCounter(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, int32_t type,
                                 uint32_t* counter, bool ski) {
  if (counter == nullptr) return DRXCARD_BADPARAM;
  std::vector<uint32_t> ids;
  if (int32_t rc = ReadDirectoryIds(ctx, aid, aidLength, &ids); rc != 0) return rc;
  for (uint32_t c = 0; c < kCounters; ++c) {
    Slot slot = Slot::kUnknown;
    for (uint32_t id : ids) {
      if (TypeOf(id) != static_cast<uint8_t>(type) || CounterOf(id) != c) continue;
      slot = KeySlot(ctx, id, ski);
      // The first entry whose applet can be found settles the counter, which spares further
      // lookups for the other attributes of the same credential.
      if (slot != Slot::kUnknown) break;
    }
    // Unknown counts as available too. It means either that no entry uses this counter or that no
    // key applet was found for those that do.
    if (slot != Slot::kTaken) {
      *counter = c;
      return 0;
    }
  }
  return DRXCARD_NOMOREID;
}

}  // namespace

int32_t GetSKICredentialFreeCounter(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, int32_t type,
                                    uint32_t* counter) {
  return KeyCredentialFreeCounter(ctx, aid, aidLength, type, counter, true);
}

int32_t GetPKICredentialFreeCounter(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, int32_t type,
                                    uint32_t* counter) {
  return KeyCredentialFreeCounter(ctx, aid, aidLength, type, counter, false);
}

int32_t DRXCARDEnumCredentials(PDRXCARDContext ctx, int32_t family, int32_t type, uint32_t* ids, int32_t* types,
                               int32_t* families, uint32_t* count) {
  if (ctx == nullptr || count == nullptr) return DRXCARD_BADPARAM;
  // Family and type are checked before the card or the cache is touched.
  if (int32_t rc = gsc::CheckParameter(family, type, nullptr); rc != 0) return rc;
  (void)ReadAppletListInCache(ctx);
  try {
    std::vector<uint32_t> found;
    // Family -1 gathers PKI, static and PIN credentials in that order. The first family that fails
    // ends the call, so a partial list is never handed out.
    if (family != -1) {
      if (int32_t rc = FamilyByType(ctx, family, type, &found); rc != 0) return rc;
    } else {
      // SKI credentials are listed only when their family is asked for.
      for (int32_t f : {1, 2, 3}) {
        if (int32_t rc = FamilyByType(ctx, f, type, &found); rc != 0) return rc;
      }
    }
    return gsc::AnswerCredentialTabs(found, ids, types, families, count);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

}  // namespace tl::op
