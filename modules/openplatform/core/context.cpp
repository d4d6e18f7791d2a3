// The module's part of the profile area and the card context: the profile
// chosen for the card from its applet list, the PIN applet's fields, the
// CAC test, and the refresh when an applet the list promised is missing.
#include <cstring>

#include "opmodule.h"

namespace tl::op {
namespace {

// Bounds the probing loop should the walk keep yielding entries. Reaching the bound counts as a
// finished walk, not as an error.
constexpr uint32_t kMaxWalkSteps = 256;  // more than a profile area can list
constexpr uint8_t kCacFamily = 5;

// Probes the mandatory applets of the fitting profiles until the walk ends.
int32_t ProbeMandatoryApplets(DRXCARDContext* ctx) {
  uint32_t listCursor = 0;
  uint32_t profileCursor = 0;
  for (uint32_t step = 0; step < kMaxWalkSteps; ++step) {
    AppletListEntry entry{};
    const int32_t rc = GetNextAppletAid(ctx, &listCursor, &profileCursor, kMandatoryOnly, &entry, false);
    // DRXCARD_BADAID is how the walk reports that nothing is left, so it ends the probe with
    // success. Another non-zero code is a real failure and goes to the caller.
    if (rc == DRXCARD_BADAID) return 0;
    if (rc != 0) return rc;
  }
  return 0;
}

// Fields 6, 7, 8 and 10 from the PIN applet's properties.
int32_t StorePinFields(DRXCARDContext* ctx) {
  uint32_t listCursor = 0;
  uint32_t profileCursor = 0;
  AppletListEntry pin{};
  if (int32_t rc = GetNextAppletAid(ctx, &listCursor, &profileCursor, kTypePin, &pin, false); rc != 0) return rc;
  uint8_t answer[kPropertiesAnswerSize];
  uint32_t length = sizeof answer;
  if (int32_t rc = GetPropertiesAnswer(ctx, pin.aid, pin.aidLength, kFamilyNumberPin, answer, &length, false); rc != 0)
    return rc;
  uint8_t version[4];
  PinFields fields;
  if (int32_t rc = DecodePinFields(answer, length, version, &fields); rc != 0) return rc;
  uint8_t* p = ctx->profile;
  p[GetIndexOfDrxcardContext(ctx, kFieldPinLength)] = fields.effectiveLength;
  p[GetIndexOfDrxcardContext(ctx, kFieldUnlockChallenge)] = fields.b40;
  std::memcpy(p + GetIndexOfDrxcardContext(ctx, kFieldPinVersion), version, 4);
  p[GetIndexOfDrxcardContext(ctx, kFieldStandalone)] = fields.standalone;
  return 0;
}

const CardDiscoveryProfile* FindProfile(const std::string& name) {
  for (const auto& profile : Profiles()) {
    if (profile.name == name) return &profile;
  }
  return nullptr;
}

}  // namespace

// The manufacturer and model texts have variable length, so each later field moves with m and n.
// With "Maker" and "Model" (m = n = 5) the model length sits at 8, the model at 9, the PIN length
// at 14 and the applet count at 22. Both length bytes must therefore be written before a later
// field is addressed. A null context or an index out of range gives 0, which callers cannot tell
// from a real offset.
uint32_t GetIndexOfDrxcardContext(const DRXCARDContext* ctx, int index) {
  if (ctx == nullptr || index < 0 || index > kFieldAppletEntries) return 0;
  const uint32_t m = ctx->profile[kFieldManufacturerLength];
  const uint32_t n = ctx->profile[m + 3];
  switch (index) {
    case kFieldModelLength: return m + 3;
    case kFieldModel: return m + 4;
    case kFieldPinLength: return m + n + 4;
    case kFieldUnlockChallenge: return m + n + 5;
    // The version takes four bytes, m+n+6 to m+n+9, hence the jump to m+n+10 for the next field.
    case kFieldPinVersion: return m + n + 6;
    case kFieldCac: return m + n + 10;
    case kFieldStandalone: return m + n + 11;
    case kFieldAppletCount: return m + n + 12;
    case kFieldAppletEntries: return m + n + 13;
    default: return static_cast<uint32_t>(index);
  }
}

int IsCACProfile(DRXCARDContext* ctx, const char* name) {
  if (ctx == nullptr || name == nullptr) return 0;
  const CardDiscoveryProfile* profile = FindProfile(name);
  if (profile == nullptr || profile->cacProfile == 0) return 0;
  int qualified = 0;
  for (const auto& c : profile->containers) {
    // Optional containers and those of other families neither help nor harm the result.
    if (c.presence != 0 || c.family != kCacFamily) continue;
    uint8_t answer[kPropertiesAnswerSize];
    uint32_t length = sizeof answer;
    // An applet whose properties cannot be read, or are too short, is passed over. The test then
    // fails only if fewer than two others qualify.
    if (GetPropertiesAnswer(ctx, c.aid, c.aidLength, kFamilyNumberContainer, answer, &length, false) != 0 ||
        length < 2 + 7)
      continue;
    // Byte 5 must be exactly 0x20, while byte 6 may be 0x30 to 0x3F because its low half is
    // ignored.
    if (answer[5] >> 4 == 2 && (answer[5] & 0x0F) == 0 && answer[6] >> 4 == 3) ++qualified;
  }
  return qualified >= 2 ? 1 : 0;
}

int32_t InitializeDRXCardContext(DRXCARDContext* ctx, uint8_t readBlock, uint8_t updateBlock,
                                 const char* manufacturer, uint32_t manufacturerLength, const char* model,
                                 uint32_t modelLength) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  gsc::InitializeProfileCommon(ctx, readBlock, updateBlock, manufacturer, manufacturerLength, model, modelLength);
  (void)ReadAppletListInCache(ctx);
  std::string name;
  (void)ReadProfileNameInRegistry(ctx, &name);
  // A name already in the registry saves the probing. The required applets of that profile are
  // added to the list without a SELECT, and those already listed are skipped so that none appears
  // twice.
  if (!name.empty()) {
    if (const CardDiscoveryProfile* profile = FindProfile(name)) {
      for (const auto& c : profile->containers) {
        if (c.presence != 0 || FindAppletInList(ctx, c.aid, c.aidLength) >= 0) continue;
        AppletListEntry entry{};
        entry.aidLength = static_cast<uint8_t>(c.aidLength);
        std::memcpy(entry.aid, c.aid, c.aidLength);
        entry.initCred = static_cast<uint8_t>(c.initCred);
        entry.family = static_cast<uint8_t>(c.family);
        entry.present = 1;
        (void)AppendAppletListEntry(ctx, entry);
      }
    }
    (void)WriteAppletListInCache(ctx);
  } else {
    if (int32_t rc = ProbeMandatoryApplets(ctx); rc != 0) return rc;
    // A card that fits no profile is still a usable context: the call succeeds with the CAC and
    // PIN fields not filled in here.
    if (GetProfileNameFromAppletList(ctx, &name) != 0) return 0;
  }
  ctx->profile[GetIndexOfDrxcardContext(ctx, kFieldCac)] = static_cast<uint8_t>(IsCACProfile(ctx, name.c_str()));
  (void)WriteProfileNameInRegistry(ctx, name);
  return StorePinFields(ctx);
}

int32_t RefreshCardModel(DRXCARDContext* ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  // A refresh that needs a refresh would never end: the inner one gives up.
  thread_local bool refreshing = false;
  if (refreshing) return DRXCARD_WRONGCARDEDGE;
  refreshing = true;
  struct Done {
    ~Done() { refreshing = false; }
  } done;

  // The old caches are freed while their handles are still known, and only then are the handles
  // renewed.
  if (ctx->loginCacheHandle != DRXCARD_NO_CACHE_HANDLE) (void)gsc::CurrentPorts().cacheFree(&ctx->loginCacheHandle);
  if (ctx->dataCacheHandle != DRXCARD_NO_CACHE_HANDLE) (void)gsc::CurrentPorts().cacheFree(&ctx->dataCacheHandle);
  gsc::RenewHandle(ctx, kLoginData);
  gsc::RenewHandle(ctx, kCardData);
  (void)WriteProfileNameInRegistry(ctx, "");
  // With the list emptied, the probe below has to ask the card again instead of trusting entries
  // from before.
  ClearAppletList(ctx);
  if (int32_t rc = ProbeMandatoryApplets(ctx); rc != 0) return rc;
  std::string name;
  // The registry name was emptied above and stays empty on this path, so the next initialization
  // probes the card rather than taking the old profile.
  if (GetProfileNameFromAppletList(ctx, &name) != 0) return DRXCARD_WRONGCARDEDGE;
  (void)WriteProfileNameInRegistry(ctx, name);
  // The CAC field is not computed again here and keeps the value it had before the refresh.
  return StorePinFields(ctx);
}

}  // namespace tl::op
