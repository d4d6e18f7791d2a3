// Container entry points of the Open Platform module: the card's applets as
// containers, the selection of the current container (or of the card
// manager), its properties in both record forms, and the cardholder-data
// containers of the card's profile.
#include <algorithm>
#include <cstring>
#include <string>

#include "entry.h"

namespace tl::op::entry {
namespace {

// Turns the card's applet list and the parsed applet properties into the interface's container
// records. The exported calls first check their pointers, then run Prologue and
// ReadAppletListInCache, whose result they ignore, and only then look up applets. The current
// container's AID and length in the context are the input shared by selection and both property
// calls. CurrentContainerProperties selects before it reads, and the Fill helpers then spread the
// type-dependent words into the extended record. Both list calls keep counting past the array's
// capacity, so a caller learns the size it needs.
constexpr uint32_t kVersionBytes = 4;
constexpr uint32_t kContainerKindCardManager = 6;
// Marks a value that doesn't apply: the response length and usage counter of a container that
// isn't SKI, or a static flag other than 0 and 1.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// A length of 0 means no container is set, and one above the field size can't describe bytes held
// in the field. Both property calls answer DRXCARD_BADAID to either case, while
// DRXCARDSelectContainer takes 0 as the card manager.
bool HasCurrentContainer(const DRXCARDContext* ctx) {
  return ctx->currentContainerLength != 0 && ctx->currentContainerLength <= DRXCARD_ID_FIELD_SIZE;
}

// Flags 0 and 1 pass unchanged; a flag of 2 becomes 0xFFFFFFFF.
uint32_t StaticFlag(const AppletProperties& p) { return p.staticFlag <= 1 ? p.staticFlag : kNone; }

// The current container selected and its properties read without a second
// SELECT, kept under family number 5.
int32_t CurrentContainerProperties(DRXCARDContext* ctx, AppletProperties* props) {
  if (!HasCurrentContainer(ctx)) return DRXCARD_BADAID;
  // This has to come first: the final true of GetProperties leaves out its own SELECT, so the card
  // must already have this applet selected when the properties are asked.
  if (int32_t rc = SelectApplet(ctx, ctx->currentContainer, ctx->currentContainerLength, false, false); rc != 0)
    return rc;
  return GetProperties(ctx, ctx->currentContainer, ctx->currentContainerLength, kFamilyNumberContainer, props, true);
}

// The SKI applet's counter, asked of the card, as a big-endian number.
int32_t SkiCounter(DRXCARDContext* ctx, uint32_t* counter) {
  uint8_t bytes[4];
  uint32_t length = sizeof bytes;
  // A failure leaves *counter as it was. On success the bytes 00 00 01 02 give 0x102, that is 258.
  if (int32_t rc = ReadCounter(ctx, ctx->currentContainer, ctx->currentContainerLength, bytes, &length); rc != 0)
    return rc;
  *counter = static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  return 0;
}

// Sets the PIN words alone. The record isn't cleared beforehand, so its access words keep what the
// caller passed in; check family before reading them.
void FillPin(const AppletProperties& p, DRXCARD_CONTAINER_PROPERTIES* r) {
  r->pinMinLength = p.pin.minLength;
  r->pinMaxLength = p.pin.maxLength;
  r->pinWeakCheck = p.pin.weakFlag;
  r->pinFieldLength = p.pin.effectiveLength;
}

// Four access words come from the applet, the others are fixed at 1. usageCounter and reserved2
// keep the kNone set before the switch.
void FillPki(const AppletProperties& p, DRXCARD_CONTAINER_PROPERTIES* r) {
  r->accessReadTags = r->accessReadValues = r->accessUpdateValues = 1;
  r->accessGenerateKey = static_cast<uint32_t>(p.a1);
  r->accessSign = static_cast<uint32_t>(p.a2);
  r->constant = static_cast<uint32_t>(p.a3);
  r->accessKeyLoad = static_cast<uint32_t>(p.a4);
  r->keySize = p.byte28;
  // Bytes past certAidLength stay as they were, so containerId is read together with
  // containerIdLength.
  std::memcpy(r->containerId, p.certAid, p.certAidLength);
  r->containerIdLength = p.certAidLength;
  r->keyPresent = p.keyInUse;
  r->reserved1 = static_cast<uint32_t>(p.keyPairCheck);
  r->accessAuthCode = 1;
}

// The order isn't a1, a2, a3: a2 governs reading tags, a3 reading values and a1 updating. The
// older form follows the same mapping in its slots 2, 3 and 4.
void FillStatic(const AppletProperties& p, DRXCARD_CONTAINER_PROPERTIES* r) {
  r->accessReadTags = static_cast<uint32_t>(p.a2);
  r->accessReadValues = static_cast<uint32_t>(p.a3);
  r->accessUpdateValues = static_cast<uint32_t>(p.a1);
  r->tagBufferSize = p.maxTagSize;
  r->valueBufferSize = p.maxValueSize;
  r->bufferKind = StaticFlag(p);
  r->accessGenerateKey = r->accessSign = r->constant = r->accessKeyLoad = 1;
  r->keySize = 0;
  r->accessAuthCode = 1;
}

// The one Fill helper that can fail, because it asks the card for the response length and the
// counter. It relies on the SELECT done by CurrentContainerProperties, and a failure leaves the
// record partly filled.
int32_t FillSki(DRXCARDContext* ctx, const AppletProperties& p, DRXCARD_CONTAINER_PROPERTIES* r) {
  r->accessReadTags = r->accessReadValues = r->accessUpdateValues = 1;
  r->accessGenerateKey = r->accessSign = r->constant = 1;
  r->accessKeyLoad = static_cast<uint32_t>(p.a4);
  r->keySize = p.byte28;
  r->keyPresent = p.keyInUse;
  r->accessAuthCode = static_cast<uint32_t>(p.a1);
  // Bit 0 alone is reported: skiFlags 0x03 gives 1, 0x02 gives 0.
  r->flags = p.skiFlags & 0x01;
  uint8_t responseLength = 0;
  uint32_t length = 1;
  if (int32_t rc = ReadRespLen(ctx, ctx->currentContainer, ctx->currentContainerLength, &responseLength, &length);
      rc != 0)
    return rc;
  r->reserved2 = responseLength;
  return SkiCounter(ctx, &r->usageCounter);
}

// One DRXCARD_CONTAINER_ENTRY: the AID zero-filled to 256 bytes.
void PutContainerEntry(DRXCARD_CONTAINER_ENTRY* e, const AppletListEntry& applet) {
  std::memset(e->id, 0, sizeof e->id);
  std::memcpy(e->id, applet.aid, applet.aidLength);
  e->length = applet.aidLength;
}

}  // namespace
}  // namespace tl::op::entry

using namespace tl::op;
using namespace tl::op::entry;

extern "C" {

// Every applet of the card, Presence-2 containers probed too, the card
// manager included. *count: in, the array's capacity (read only with an
// array); out, the card's applets (DRXCARD_BUFFERTOOSMALL when more than the
// capacity).
int32_t DRXCARDGetContainerList(PDRXCARDContext ctx, DRXCARD_CONTAINER_ENTRY* out, uint32_t* count) {
  if (ctx == nullptr || count == nullptr) return DRXCARD_BADPARAM;
  Prologue(ctx);
  (void)ReadAppletListInCache(ctx);
  const uint32_t capacity = out != nullptr ? *count : 0;
  uint32_t found = 0;
  // The callback returns 0 to keep the walk going and counts even what it can't store. With a
  // capacity of 4 and 6 applets, four entries are written, *count becomes 6 and the result is
  // DRXCARD_BUFFERTOOSMALL; a null array gets 6 and success.
  const int32_t rc = ForEachApplet(ctx, kAnyFamily, true, [&](const AppletListEntry& e) {
    if (out != nullptr && found < capacity) PutContainerEntry(&out[found], e);
    ++found;
    return 0;
  });
  // After a failed walk *count covers just the entries written: 6 found with a capacity of 4 gives
  // 4. Without an array it is the number seen so far.
  if (rc != 0) {
    *count = std::min(found, out != nullptr ? capacity : found);
    return rc;
  }
  *count = found;
  return out != nullptr && found > capacity ? DRXCARD_BUFFERTOOSMALL : 0;
}

int32_t DRXCARDSelectContainer(PDRXCARDContext ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  Prologue(ctx);
  (void)ReadAppletListInCache(ctx);
  if (ctx->currentContainerLength != 0) {
    if (ctx->currentContainerLength > DRXCARD_ID_FIELD_SIZE) return DRXCARD_BADAID;
    // The check comes before the SELECT, so an applet that is refused never reaches SelectApplet
    // here.
    if (int32_t rc = CheckAppletCompatibility(ctx, ctx->currentContainer, ctx->currentContainerLength); rc != 0)
      return rc;
    return SelectApplet(ctx, ctx->currentContainer, ctx->currentContainerLength, false, true);
  }
  AppletListEntry cm{};
  if (int32_t rc = FindCardManager(ctx, &cm); rc != 0) return rc;
  // No container set means the card manager. This path goes round the cached selection, so the
  // cache has to be brought up to date by hand afterwards.
  const int32_t rc = SelectAppletWithoutCache(ctx, cm.aid, cm.aidLength, true);
  // A locked card manager counts as selected too, so it is recorded although DRXCARD_CM_LOCKED
  // still goes back to the caller. Without the write the cache could go on naming the previous
  // applet, and a later SelectApplet could skip a SELECT it needs.
  if (rc == 0 || rc == DRXCARD_CM_LOCKED)
    (void)tl::gsc::CacheWriteItem(ctx, kCardData, CACHE_ID_V1_SELECTED_APPLET, cm.aid, cm.aidLength);
  return rc;
}

// r->versionLength is input as well as output: the caller sets it to the room in r->version before
// the call.
int32_t DRXCARDGetContainerPropertiesEx(PDRXCARDContext ctx, DRXCARD_CONTAINER_PROPERTIES* r) {
  if (ctx == nullptr || r == nullptr) return DRXCARD_BADPARAM;
  Prologue(ctx);
  (void)ReadAppletListInCache(ctx);
  if (!HasCurrentContainer(ctx)) return DRXCARD_BADAID;
  AppletListEntry cm{};
  // The card manager is recognised before any property is read. Failing to find it isn't an error;
  // the container is then handled as an ordinary applet. Comparing lengths first keeps a mere
  // common prefix from matching.
  if (FindCardManager(ctx, &cm) == 0 && cm.aidLength == ctx->currentContainerLength &&
      std::memcmp(cm.aid, ctx->currentContainer, cm.aidLength) == 0) {
    // Nothing but family is filled in for the card manager.
    r->family = kContainerKindCardManager;
    return 0;
  }
  AppletProperties p;
  if (int32_t rc = CurrentContainerProperties(ctx, &p); rc != 0) return rc;
  // Defaults for the types without these values; they must precede the switch, since FillSki
  // overwrites both.
  r->reserved2 = kNone;
  r->usageCounter = kNone;
  r->containerProps0 = p.value26;
  r->containerProps1 = p.value27;
  std::memcpy(r->ruleHolderId, p.label, p.labelLength);
  r->ruleHolderIdLength = p.labelLength;
  switch (p.type) {
    case kTypePin: FillPin(p, r); break;
    case kTypePki: FillPki(p, r); break;
    case kTypeStatic: FillStatic(p, r); break;
    case kTypeSki:
      if (int32_t rc = FillSki(ctx, p, r); rc != 0) return rc;
      break;
    default: break;
  }
  // Tested after the fill, so a versionLength of 2 yields 4 and DRXCARD_BUFFERTOOSMALL with the
  // other fields already set. family is written on full success only.
  if (r->versionLength < kVersionBytes) {
    r->versionLength = kVersionBytes;
    return DRXCARD_BUFFERTOOSMALL;
  }
  std::memcpy(r->version, p.versionBytes, kVersionBytes);
  r->family = p.type;
  r->versionLength = kVersionBytes;
  return 0;
}

// The older form: kind, SKI type, nine access words, two sizes, the version
// with its in/out length, modulus length, SKI counter and static flag; every
// output optional.
int32_t DRXCARDGetContainerProperties(PDRXCARDContext ctx, uint32_t* family, uint32_t* type, uint32_t* ruleIds,
                                      uint32_t* sizes, uint8_t* version, uint32_t* versionLength, uint32_t* keySize,
                                      uint32_t* counter, uint32_t* bufferKind) {
  if (ctx == nullptr || (version != nullptr && versionLength == nullptr)) return DRXCARD_BADPARAM;
  Prologue(ctx);
  (void)ReadAppletListInCache(ctx);
  AppletProperties p;
  if (int32_t rc = CurrentContainerProperties(ctx, &p); rc != 0) return rc;
  if (family != nullptr) *family = p.type;
  const uint32_t a1 = static_cast<uint32_t>(p.a1), a2 = static_cast<uint32_t>(p.a2),
                 a3 = static_cast<uint32_t>(p.a3);
  switch (p.type) {
    case kTypePki: {
      // ruleIds needs room for nine words. For PKI just the last two slots vary, with a2 and a3.
      const uint32_t rules[9] = {1, 1, 1, 1, 1, 0, 1, a2, a3};
      if (ruleIds != nullptr) std::memcpy(ruleIds, rules, sizeof rules);
      if (keySize != nullptr) *keySize = p.byte28;
      break;
    }
    case kTypeStatic: {
      const uint32_t rules[9] = {a1, a1, a2, a3, a1, 0, 1, 1, 1};
      if (ruleIds != nullptr) std::memcpy(ruleIds, rules, sizeof rules);
      if (sizes != nullptr) {
        // Signed arithmetic matters for small sizes: 202 gives 100, while 0 gives -1, returned as
        // 0xFFFFFFFF; unsigned division would make that 0x7FFFFFFF.
        sizes[0] = static_cast<uint32_t>((static_cast<int32_t>(p.maxTagSize) - 2) / 2);
        sizes[1] = p.maxValueSize;
      }
      if (bufferKind != nullptr) *bufferKind = StaticFlag(p);
      break;
    }
    case kTypeSki: {
      const uint32_t rules[9] = {1, 1, 1, 1, 1, 0, a1, 1, 1};
      if (ruleIds != nullptr) std::memcpy(ruleIds, rules, sizeof rules);
      // Bit 0 chooses the type: skiFlags 0x01 gives 23, 0x02 gives 22.
      if (type != nullptr) *type = (p.skiFlags & 0x01) != 0 ? 23 : 22;
      if (counter != nullptr) {
        // The counter is read from the card only when the caller wants it.
        if (int32_t rc = SkiCounter(ctx, counter); rc != 0) return rc;
      }
      break;
    }
    default: break;
  }
  if (version != nullptr) {
    if (*versionLength < kVersionBytes) {
      *versionLength = kVersionBytes;
      return DRXCARD_BUFFERTOOSMALL;
    }
    std::memcpy(version, p.versionBytes, kVersionBytes);
    *versionLength = kVersionBytes;
  }
  return 0;
}

// The DEMOGRAPHIC containers of the card's profile whose applet answers its
// SELECT. *count: in, the array's capacity (read only with an array); out,
// the containers (DRXCARD_BUFFERTOOSMALL when more than the capacity).
int32_t DRXCARDGetDemographicAppletList(PDRXCARDContext ctx, void* list, uint32_t* count) {
  if (ctx == nullptr || count == nullptr) return DRXCARD_BADPARAM;
  Prologue(ctx);
  (void)ReadAppletListInCache(ctx);
  auto* entries = static_cast<DRXCARD_DEMOGRAPHIC_APPLET*>(list);
  const uint32_t capacity = entries != nullptr ? *count : 0;
  *count = 0;
  std::string name;
  // A card without a known profile isn't an error: the call succeeds with *count at 0.
  if (ReadProfileNameInRegistry(ctx, &name) != 0 || name.empty()) return 0;
  const CardDiscoveryProfile* profile = nullptr;
  for (const auto& p : Profiles()) {
    // The loop runs to the end, so the last of several profiles with the same name is used.
    if (p.name == name) profile = &p;
  }
  if (profile == nullptr) return 0;
  const std::string marker = TableString(13);
  uint32_t found = 0;
  for (const auto& c : profile->containers) {
    if (c.name.find(marker) == std::string::npos) continue;
    // A container that can't be selected is left out without ending the list. Probing moves the
    // card's selection, so the current container must be selected again before it is used.
    if (SelectApplet(ctx, c.aid, c.aidLength, false, true) != 0) continue;
    if (entries != nullptr && found < capacity) {
      DRXCARD_DEMOGRAPHIC_APPLET& e = entries[found];
      std::memset(&e, 0, sizeof e);
      std::memcpy(e.aid, c.aid, c.aidLength);
      e.aidLength = c.aidLength;
      // One byte is held back so that the zero from the memset still ends the label; a name as
      // long as the field loses its last byte.
      std::memcpy(e.label, c.friendlyName.data(), std::min<size_t>(c.friendlyName.size(), sizeof e.label - 1));
    }
    ++found;
  }
  *count = found;
  return entries != nullptr && found > capacity ? DRXCARD_BUFFERTOOSMALL : 0;
}

}
