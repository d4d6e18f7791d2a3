// Which profiles fit the card's applet list, and the walk over the card's
// applets family by family that probes what the list does not hold yet.
#include <cstring>

#include "opmodule.h"

namespace tl::op {
namespace {

constexpr uint8_t kFamilyCardManager = 6;

// Matches on equal length and equal bytes, so a shorter AID that is a prefix of another does not
// match. The pointer returned points into the profile.
const ProfileContainer* FindContainer(const CardDiscoveryProfile& profile, const uint8_t* aid, uint32_t length) {
  for (const auto& c : profile.containers) {
    if (c.aidLength == length && std::memcmp(c.aid, aid, length) == 0) return &c;
  }
  return nullptr;
}

// Presence 0 qualifies under kMandatoryOnly whatever the family. Otherwise the family must match,
// and presence 0 and 1 qualify at once, 2 only on demand, and other values not at all.
bool IsCandidate(const ProfileContainer& c, int32_t family, bool onDemand) {
  if (family == kMandatoryOnly) return c.presence == 0;
  if (family != kAnyFamily && c.family != static_cast<uint32_t>(family)) return false;
  return c.presence == 0 || c.presence == 1 || (c.presence == 2 && onDemand);
}

}  // namespace

// Only applets in the list can contradict a profile; containers the list does not hold yet are not
// looked at. An empty list therefore fits every profile.
bool ProfileConsistent(const DRXCARDContext* ctx, const CardDiscoveryProfile& profile) {
  AppletListEntry e{};
  for (uint32_t i = 0; GetContainerInfo(ctx, i, &e); ++i) {
    const ProfileContainer* c = FindContainer(profile, e.aid, e.aidLength);
    // A container with presence 0 contradicts an entry whose present is 0. An applet the profile
    // does not know contradicts it only when present is exactly 1.
    const bool agrees = c != nullptr ? (c->presence != 0 || e.present != 0) : e.present != 1;
    if (!agrees) return false;
  }
  return true;
}

// An entry in the list settles the answer alone. Only for an applet not listed do the profiles
// decide, and one consistent profile that contains it is enough.
int32_t CheckAppletCompatibility(const DRXCARDContext* ctx, const uint8_t* aid, uint32_t length) {
  if (ctx == nullptr || aid == nullptr) return DRXCARD_BADPARAM;
  const int32_t index = FindAppletInList(ctx, aid, length);
  if (index >= 0) {
    AppletListEntry e{};
    (void)GetContainerInfo(ctx, static_cast<uint32_t>(index), &e);
    return e.present != 0 ? 0 : DRXCARD_WRONGCARDEDGE;
  }
  for (const auto& profile : Profiles()) {
    if (ProfileConsistent(ctx, profile) && FindContainer(profile, aid, length) != nullptr) return 0;
  }
  return DRXCARD_WRONGCARDEDGE;
}

// Offers the next unlisted container of a consistent profile without asking the card. The cursor
// stays on the profile that gave it, so the same candidate comes back until the applet list holds
// it.
int32_t GetNextPossibleAppletAid(const DRXCARDContext* ctx, uint32_t* profileCursor, int32_t family,
                                 AppletListEntry* entry, bool onDemand) {
  if (ctx == nullptr || profileCursor == nullptr) return DRXCARD_BADPARAM;
  // A null entry is the call that rewinds the cursor; it still answers DRXCARD_BADPARAM.
  if (entry == nullptr) {
    *profileCursor = 0;
    return DRXCARD_BADPARAM;
  }
  const auto& profiles = Profiles();
  for (uint32_t p = *profileCursor; p < profiles.size(); ++p) {
    // Tested anew on each call, because entries added since the last one can rule a profile out.
    if (!ProfileConsistent(ctx, profiles[p])) continue;
    for (const auto& c : profiles[p].containers) {
      if (!IsCandidate(c, family, onDemand) || FindAppletInList(ctx, c.aid, c.aidLength) >= 0) continue;
      *entry = AppletListEntry{};
      entry->aidLength = static_cast<uint8_t>(c.aidLength);
      std::memcpy(entry->aid, c.aid, c.aidLength);
      entry->initCred = static_cast<uint8_t>(c.initCred);
      entry->family = static_cast<uint8_t>(c.family);
      // Provisional: the container has not been selected on the card yet.
      entry->present = 1;
      *profileCursor = p;
      return 0;
    }
  }
  *profileCursor = static_cast<uint32_t>(profiles.size());
  return DRXCARD_BADAID;
}

// First hands out matching present entries from the list, then probes candidates by selecting
// them. Both cursors belong to the caller and must be kept between calls.
int32_t GetNextAppletAid(DRXCARDContext* ctx, uint32_t* listCursor, uint32_t* profileCursor, int32_t family,
                         AppletListEntry* entry, bool onDemand) {
  if (ctx == nullptr || listCursor == nullptr || profileCursor == nullptr || entry == nullptr)
    return DRXCARD_BADPARAM;
  AppletListEntry e{};
  for (uint32_t i = *listCursor; GetContainerInfo(ctx, i, &e); ++i) {
    if (e.present != 0 && (family == kAnyFamily || e.family == static_cast<uint32_t>(family))) {
      *entry = e;
      *listCursor = i + 1;
      return 0;
    }
  }
  for (;;) {
    AppletListEntry candidate{};
    // DRXCARD_BADAID from here means the profiles are used up, and it ends the walk.
    if (int32_t rc = GetNextPossibleAppletAid(ctx, profileCursor, family, &candidate, onDemand); rc != 0) return rc;
    const int32_t rc = SelectAppletForContext(ctx, candidate.family, candidate.initCred, candidate.aid,
                                              candidate.aidLength, candidate.family == kFamilyCardManager);
    // A candidate the full list could not take would be offered again and
    // again: the walk ends there.
    if ((rc == 0 || rc == DRXCARD_BADAID) && FindAppletInList(ctx, candidate.aid, candidate.aidLength) < 0)
      return DRXCARD_BADAID;
    // The list cursor moves past the whole list, so the next call does not hand out this applet
    // again from there.
    if (rc == 0) {
      *entry = candidate;
      *listCursor = AppletCount(ctx);
      return 0;
    }
    // DRXCARD_BADAID from the selection only rules out this candidate and the loop goes on; any
    // other error ends the walk.
    if (rc != DRXCARD_BADAID) return rc;
  }
}

// The first consistent profile in Profiles() order wins, so with an empty list it is simply the
// first one. The name is left untouched when none fits.
int32_t GetProfileNameFromAppletList(const DRXCARDContext* ctx, std::string* name) {
  if (ctx == nullptr || name == nullptr) return DRXCARD_BADPARAM;
  for (const auto& profile : Profiles()) {
    if (ProfileConsistent(ctx, profile)) {
      *name = profile.name;
      return 0;
    }
  }
  return DRXCARD_BADAID;
}

}  // namespace tl::op
