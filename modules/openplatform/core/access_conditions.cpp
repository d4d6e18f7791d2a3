// Whether a key applet's rules agree with the rights asked for a new PKI or
// SKI credential (rights of -1 receive the applet's), and whether the PIN
// may be reset now.
#include "opmodule.h"

namespace tl::op {
namespace {

constexpr int32_t kAnyRight = -1;
constexpr int32_t kHighestRule = 16;

// A right against a rule: -1 takes the rule's right (stays -1 for a rule
// above 16); otherwise the rule must map to the same right.
bool RightFitsRule(int32_t* right, int32_t rule) {
  if (*right == kAnyRight) {
    if (rule <= kHighestRule) *right = AppletToDRXCARD_AR(rule);
    return true;
  }
  if (rule > kHighestRule) return false;
  const int32_t mapped = AppletToDRXCARD_AR(rule);
  return mapped != -1 && mapped == *right;
}

}  // namespace

int PKIIsAccessConditionSatisfied(const int32_t* services, int32_t* rights, int32_t firstRule, int32_t secondRule) {
  if (services == nullptr || rights == nullptr) return 0;
  for (int i = 0; i < 6; ++i) {
    switch (services[i]) {
      case 201:
      case 202:
        if (!RightFitsRule(&rights[i], secondRule)) return 0;
        break;
      case 203:
        if (rights[i] != kAnyRight && firstRule == 1) break;  // rule 1 admits any right
        if (!RightFitsRule(&rights[i], firstRule)) return 0;
        break;
      case 209:
        if (rights[i] == kAnyRight) rights[i] = 206;
        break;
      default:
        break;
    }
  }
  return 1;
}

int SKIIsAccessConditionSatisfied(const int32_t* services, int32_t* rights, int32_t firstRule, int32_t,
                                  int32_t thirdRule) {
  if (services == nullptr || rights == nullptr) return 0;
  bool ok = true;
  for (int i = 0; i < 5; ++i) {
    int32_t& r = rights[i];
    switch (services[i]) {
      case 100:
        ok = RightFitsRule(&r, firstRule) && ok;
        break;
      case 101:
        if (r == kAnyRight) r = 204;
        ok = ok && r == 204;
        break;
      case 102:
        ok = RightFitsRule(&r, thirdRule) && ok;
        break;
      case 103:
        if (r == kAnyRight) r = 200;
        break;
      case 104:
        if (r == kAnyRight) r = 208;
        break;
      default:
        ok = false;
        break;
    }
  }
  return ok ? 1 : 0;
}

int32_t CheckResetPinAR(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength) {
  if (ctx == nullptr || aid == nullptr) return DRXCARD_BADPARAM;
  AppletProperties props;
  if (int32_t rc = GetProperties(ctx, aid, aidLength, kFamilyNumberPin, &props, false); rc != 0) return rc;
  if (!VersionAtLeast(props.versionBytes, IDStandaloneVersion) || IsCustomVersion(props.versionBytes)) return 0;
  switch (props.pin.resetRule) {
    case 1:
    case 4:
    case 5:
      return DRXCARD_ACCESSDENIED;
    case 6:
    case 8:
      if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
      return IsPinVerified(ctx, nullptr);
    default:
      return 0;
  }
}

}  // namespace tl::op
