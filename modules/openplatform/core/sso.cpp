// Single-sign-on user names: the user-name records of the open static
// applets, one value read from them, and the values of the PIN-read static
// applets copied into the login-data cache after a PIN verification.
#include <array>
#include <cstring>
#include <new>

#include "gscv2credentials.h"
#include "gscv2props.h"
#include "opmodule.h"

namespace tl::op {
namespace {

constexpr uint8_t kTypeUserName = 53;
constexpr uint8_t kPreloadTypes[] = {54, 56};
constexpr uint8_t kAttrValue = 200;
constexpr uint8_t kStaticFamilyByte = 2;
constexpr int32_t kRulePin = 6;

// Both filters want a2 to be 0 and differ in a3: 0 for open values, 6 for values under the PIN.
bool IsOpen(const AppletProperties& p) { return p.a2 == 0 && p.a3 == 0; }
bool IsPinRead(const AppletProperties& p) { return p.a2 == 0 && p.a3 == kRulePin; }

// A tag is the record identifier, low byte first, then the attribute: 0x0235FF00 with attribute
// 200 is 00 FF 35 02 C8, which gives type 0x35 = 53 and family 2.
bool IsValueOfType(const uint8_t* tag, uint8_t type) {
  return tag[4] == kAttrValue && tag[3] == kStaticFamilyByte && tag[2] == type;
}

// Walks the static applets whose properties can be read and that pass the
// filter; visit returns 1 to stop, 0 to go on, or an error.
template <class Filter, class Visit>
int32_t WalkStaticApplets(DRXCARDContext* ctx, Filter keep, Visit visit) {
  // The two cursors keep the position in the applet list between calls, so they must live outside
  // the loop.
  uint32_t listCursor = 0, profileCursor = 0;
  for (;;) {
    AppletListEntry e{};
    const int32_t rc = GetNextAppletAid(ctx, &listCursor, &profileCursor, kTypeStatic, &e, false);
    if (rc != 0) return rc;  // DRXCARD_BADAID at the end
    AppletProperties props;
    // An applet whose properties cannot be read is passed over rather than ending the walk; an
    // error from visit does end it.
    if (GetProperties(ctx, e.aid, e.aidLength, kFamilyNumberStatic, &props, false) != 0 || !keep(props)) continue;
    const int32_t visited = visit(e);
    if (visited != 0) return visited;
  }
}

uint32_t IdOfTag(const uint8_t* tag) {
  return tag[0] | static_cast<uint32_t>(tag[1]) << 8 | static_cast<uint32_t>(tag[2]) << 16 |
         static_cast<uint32_t>(tag[3]) << 24;
}

// Builds the cache key from tag bytes 0, 2 and 4: 0x0235FF00 with attribute 200 gives 0xC83500.
// The applet is not part of the key, so a value cached from one applet also answers when another
// is being asked.
ValueCachePlace PlaceOf(const uint8_t* tag, CacheKind kind) {
  ValueCachePlace place;
  place.id = tag[0] | static_cast<uint32_t>(tag[2]) << 8 | static_cast<uint32_t>(tag[4]) << 16;
  place.kind = kind;
  return place;
}

// An internal signal to end the walk early; the callers that use it turn it into 0 before
// returning.
constexpr int32_t kStop = 1;

}  // namespace

// Lists the user-name records of the first open static applet that has some. A CAC card, or a card
// without such records, gives an empty list and 0.
int32_t GetHalvernUsernameList(DRXCARDContext* ctx, std::vector<uint32_t>* ids) {
  if (ctx == nullptr || ids == nullptr) return DRXCARD_BADPARAM;
  ids->clear();
  if (IsCacCard(ctx)) return 0;
  if (ctx->profile[0] == 0) (void)ReadAppletListInCache(ctx);
  const int32_t rc = WalkStaticApplets(ctx, IsOpen, [&](const AppletListEntry& e) -> int32_t {
    gsc::WipedBytes tags;
    if (int32_t read = ReadWholeBuffer(ctx, e.aid, e.aidLength, kTagBuffer, false, &tags); read != 0) return read;
    if (int32_t walked = WalkCredentialTags(tags.data(), static_cast<uint32_t>(tags.size()), [&](const uint8_t* tag) {
          if (IsValueOfType(tag, kTypeUserName)) ids->push_back(IdOfTag(tag));
        });
        walked != 0)
      return walked;
    // Only the first open applet that holds records is listed.
    return ids->empty() ? 0 : kStop;
  });
  // Reaching the end of the applets and stopping at a hit are both success; other codes are real
  // errors.
  return rc == DRXCARD_BADAID || rc == kStop ? 0 : rc;
}

// With a null ids only the number is returned. If *count is too small, ids stays untouched and
// *count receives the number needed. The vector may throw, and the exception is turned into a
// return code here.
int32_t DRXCARDEnumHalvernUsernames(PDRXCARDContext ctx, uint32_t* ids, uint32_t* count) {
  if (ctx == nullptr || count == nullptr) return DRXCARD_BADPARAM;
  (void)ReadAppletListInCache(ctx);
  try {
    std::vector<uint32_t> found;
    if (int32_t rc = GetHalvernUsernameList(ctx, &found); rc != 0) return rc;
    const uint32_t n = static_cast<uint32_t>(found.size());
    if (ids != nullptr) {
      if (*count < n) {
        *count = n;
        return DRXCARD_BUFFERTOOSMALL;
      }
      gsc::GetCredentialIdTab(found, ids);
    }
    *count = n;
    return 0;
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

int32_t DRXCARDHalvernUsernameRead(PDRXCARDContext ctx, uint32_t recordId, int32_t attribute, uint8_t* out,
                                   uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  // The top byte is the family and the next one the type: 0x0235FF02 gives 2 and 53.
  const int32_t family = static_cast<int32_t>(recordId >> 24);
  const int32_t type = static_cast<int32_t>((recordId >> 16) & 0xFF);
  if (int32_t rc = gsc::CheckParameter(family, type, &attribute); rc != 0) return rc;
  (void)ReadAppletListInCache(ctx);
  uint8_t tag[kCredentialTagSize];
  MakeCredentialTag(recordId, static_cast<uint8_t>(attribute), tag);
  const ValueCachePlace place = PlaceOf(tag, kCardData);
  const uint32_t capacity = *length;
  const int32_t rc = WalkStaticApplets(ctx, IsOpen, [&](const AppletListEntry& e) -> int32_t {
    *length = capacity;  // each applet is asked with the caller's whole room
    const int32_t read = ReadValueAt(ctx, e.aid, e.aidLength, tag, sizeof tag, place, out, length, false);
    // This applet does not hold the record, so the walk goes on to the next one.
    if (read == DRXCARD_UNKNOWNCREDID) {
      *length = 0;
      return 0;
    }
    if (read != 0) return read;
    // An empty value does not count as found, and the search continues.
    return *length > 0 ? kStop : 0;
  });
  // DRXCARD_BADAID is passed on here, unlike in the list function: it tells the caller that no
  // open applet had a value.
  return rc == kStop ? 0 : rc;
}

// Fills the login-data cache from the applets that need the PIN, so it is to run once the PIN is
// verified. The tags of types 54 and 56 are collected first and their values read after the tag
// walk has ended.
int32_t PreloadHalvernInfo(DRXCARDContext* ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  const int32_t rc = WalkStaticApplets(ctx, IsPinRead, [&](const AppletListEntry& e) -> int32_t {
    try {
      gsc::WipedBytes tags;
      if (int32_t read = ReadWholeBuffer(ctx, e.aid, e.aidLength, kTagBuffer, false, &tags); read != 0) return read;
      std::vector<std::array<uint8_t, kCredentialTagSize>> wanted;
      if (int32_t walked = WalkCredentialTags(tags.data(), static_cast<uint32_t>(tags.size()), [&](const uint8_t* tag) {
            for (uint8_t type : kPreloadTypes) {
              if (IsValueOfType(tag, type)) {
                std::array<uint8_t, kCredentialTagSize> t;
                std::memcpy(t.data(), tag, t.size());
                wanted.push_back(t);
              }
            }
          });
          walked != 0)
        return walked;
      // The caller wants no bytes, so out is null and n starts at 0; the read is made for the copy
      // it leaves under the kLoginData place.
      for (const auto& t : wanted) {
        uint32_t n = 0;
        const int32_t read =
            ReadValueAt(ctx, e.aid, e.aidLength, t.data(), t.size(), PlaceOf(t.data(), kLoginData), nullptr, &n, false);
        // A tag without a readable record is tolerated; another error ends the whole preload, and
        // values cached before it stay.
        if (read != 0 && read != DRXCARD_UNKNOWNCREDID) return read;
      }
      return 0;
    } catch (const std::bad_alloc&) {
      return DRXCARD_NOMEMORY;
    }
  });
  // Having walked past the last applet is the normal end, also when no applet is read under the
  // PIN.
  return rc == DRXCARD_BADAID ? 0 : rc;
}

}  // namespace tl::op
