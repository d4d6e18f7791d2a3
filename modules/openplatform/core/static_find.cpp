// Static applets chosen by their access rules: the first one that matches,
// or every one in walk order (at most kMaxStaticApplets).
#include <cstring>

#include "opmodule.h"

namespace tl::op {
namespace {

// Also what the conversion gives for an unknown right, so 209 behaves like "any".
constexpr int32_t kAnyRule = -1;
constexpr int32_t kRuleAlwaysOrPin = 16;  // wanted 16 (right 208) matches 0 or 6

// Numbers above 199 are rights and are converted, 206 to 6 for example. Lower ones are taken as
// applet codes, so 6 stays 6 and -1 stays -1.
int32_t Wanted(int32_t rule) { return rule > 199 ? DRXCARDToApplet_AR(rule) : rule; }

bool Matches(int32_t wanted, int32_t rule) {
  return wanted == kAnyRule || wanted == rule || (wanted == kRuleAlwaysOrPin && (rule == 0 || rule == 6));
}

// Walks the static applets; onMatch returns true to stop the walk.
template <class OnMatch>
int32_t WalkMatching(DRXCARDContext* ctx, int32_t first, int32_t second, int32_t third, OnMatch onMatch) {
  const int32_t wanted[3] = {Wanted(first), Wanted(second), Wanted(third)};
  // Tested after the conversion, so three unknown rights are refused as well.
  if (wanted[0] == kAnyRule && wanted[1] == kAnyRule && wanted[2] == kAnyRule) return DRXCARD_BADARC;
  uint32_t listCursor = 0, profileCursor = 0;
  for (;;) {
    AppletListEntry entry{};
    const int32_t rc = GetNextAppletAid(ctx, &listCursor, &profileCursor, kTypeStatic, &entry, false);
    if (rc == DRXCARD_BADAID) return 0;  // end of the walk
    if (rc != 0) return rc;
    AppletProperties props;
    // A rule that stays at -1 matches only a wanted "any".
    props.a1 = props.a2 = props.a3 = -1;
    // An applet whose properties cannot be read is passed over and does not end the walk.
    if (GetProperties(ctx, entry.aid, entry.aidLength, kFamilyNumberStatic, &props, false) != 0) continue;
    if (!Matches(wanted[0], props.a1) || !Matches(wanted[1], props.a2) || !Matches(wanted[2], props.a3)) continue;
    // The copy below needs a length that fits the entry's aid field.
    if (entry.aidLength == 0 || entry.aidLength > kMaxAid) continue;
    StaticAppletEntry found{};
    std::memcpy(found.aid, entry.aid, entry.aidLength);
    found.aidLength = entry.aidLength;
    if (onMatch(found)) return 0;
  }
}

}  // namespace

// aidLength is output only and is 0 when nothing is found, so aid must have room for kMaxAid
// bytes.
int32_t GetStaticAppletAid(DRXCARDContext* ctx, int32_t first, int32_t second, int32_t third, uint8_t* aid,
                           uint32_t* aidLength) {
  if (ctx == nullptr || aidLength == nullptr) return DRXCARD_BADPARAM;
  *aidLength = 0;
  bool found = false;
  const int32_t rc = WalkMatching(ctx, first, second, third, [&](const StaticAppletEntry& e) {
    if (aid != nullptr) std::memcpy(aid, e.aid, e.aidLength);
    *aidLength = e.aidLength;
    found = true;
    return true;
  });
  if (rc != 0) return rc;
  // The walk returns 0 both when stopped and when it runs out of applets; the flag tells the two
  // apart.
  return found ? 0 : DRXCARD_UNKNOWNATT;
}

// Unlike the single search, no match is a success with an empty list.
int32_t GetStaticAppletList(DRXCARDContext* ctx, int32_t first, int32_t second, int32_t third,
                            std::vector<StaticAppletEntry>* list) {
  if (ctx == nullptr || list == nullptr) return DRXCARD_BADPARAM;
  list->clear();
  return WalkMatching(ctx, first, second, third, [&](const StaticAppletEntry& e) {
    list->push_back(e);
    // Tested after the append, so the list never exceeds the limit. Reaching it ends the walk with
    // code 0.
    return list->size() >= kMaxStaticApplets;
  });
}

}  // namespace tl::op
