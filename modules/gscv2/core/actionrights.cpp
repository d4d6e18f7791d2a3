// The access right each card-module action needs, drawn from the rules of
// the access-control applet for the container the action concerns, and the
// search for a free key container whose kind and rules fit a new credential.
#include <cstring>

#include "gscv2access.h"
#include "gscv2credentials.h"
#include "gscv2rsa.h"

namespace tl::gsc {
namespace {

constexpr int32_t kRightAlways = 200;
constexpr int32_t kRightNever = 201;
constexpr int32_t kRightPin = 206;
constexpr int32_t kRightAny = 208;
constexpr int32_t kUnknown = -1;
constexpr uint32_t kAppTypeSki = 2;
constexpr uint32_t kAppTypePki = 4;
constexpr uint32_t kPkiServices = 6;
constexpr uint32_t kSkiServices = 5;

// One requested right against the container's: 208 accepts anything, -1 is
// filled with the container's right.
bool Fits(int32_t* requested, int32_t container) {
  // 208 is left in place, so the caller gets it back as asked and not the container's right.
  if (*requested == kRightAny) return true;
  if (*requested == kUnknown) {
    *requested = container;
    return true;
  }
  return *requested == container;
}

int32_t RightOf(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, const CARD_URL& url, uint32_t command,
                int32_t* right) {
  return GetCardURLAPDUAccessRight(ctx, aca, acaLength, url, command, right);
}

}  // namespace

int32_t GetV2ServiceFromType(uint32_t type) {
  switch (type) {
    case 10: case 12: case 30: case 31: case 49: case 50: case 53: case 57: case 59: case 60:
      return 15;
    case 28: case 32: case 33: case 51: case 52: case 54: case 55: case 56:
      return 13;
    default:
      return 0;
  }
}

// Returns 1 for a fit and 0 otherwise, null arrays included; this is not an error code. The checks
// work on a copy, so rights changes only when all six entries pass, and the same request can then
// be tried on the next container.
int32_t PKIIsAccessConditionSatisfied(const uint32_t services[6], int32_t rights[6], int32_t right1, int32_t right0,
                                      int32_t right6) {
  if (services == nullptr || rights == nullptr) return 0;
  int32_t filled[kPkiServices];
  std::memcpy(filled, rights, sizeof filled);
  for (uint32_t i = 0; i < kPkiServices; ++i) {
    bool ok = true;
    switch (services[i]) {
      case 201:
      case 202: ok = Fits(&filled[i], right0); break;
      // Fits runs first, so a request of -1 is filled even when the container's right is 201. With
      // 201 any request passes: 206 stays 206.
      case 203: ok = Fits(&filled[i], right1) || right1 == kRightNever; break;
      case 204:
      case 205: ok = Fits(&filled[i], right6); break;
      // This service cannot refuse a container. It has an unknown right filled in, while 215 stays
      // 215.
      case 209:
        if (filled[i] == kUnknown) filled[i] = right6;
        break;
      default: break;
    }
    if (!ok) return 0;
  }
  std::memcpy(rights, filled, sizeof filled);
  return 1;
}

// Keeps to the same contract as the PKI check, but a service outside 100 to 104 refuses the
// container instead of being ignored. Service 100 is held against right3, 101 against right4, 103
// against right6, 104 against right8, and 102 against the fixed 200.
int32_t SKIIsAccessConditionSatisfied(const uint32_t services[5], int32_t rights[5], int32_t right3, int32_t right8,
                                      int32_t right6, int32_t right4) {
  if (services == nullptr || rights == nullptr) return 0;
  int32_t filled[kSkiServices];
  std::memcpy(filled, rights, sizeof filled);
  bool ok = true;
  for (uint32_t i = 0; i < kSkiServices; ++i) {
    switch (services[i]) {
      case 100: ok = Fits(&filled[i], right3) && ok; break;
      case 101: ok = Fits(&filled[i], right4) && ok; break;
      case 102: ok = Fits(&filled[i], kRightAlways) && ok; break;
      case 103: ok = Fits(&filled[i], right6) && ok; break;
      case 104: ok = Fits(&filled[i], right8) && ok; break;
      default: ok = false; break;
    }
  }
  if (!ok) return 0;
  std::memcpy(rights, filled, sizeof filled);
  return 1;
}

// Tests one container: 0 means it is free, of the wanted kind and within the rules, with rights
// completed; DRXCARD_NOMOREID means it does not suit. services and rights must hold six entries
// for PKI and five for SKI, because the two checks read that many.
int32_t GetAppletAidByARConf(DRXCARDContext* ctx, const CARD_URL& url, uint32_t appType, uint32_t credentialType,
                             const uint32_t* services, int32_t* rights) {
  if (ctx == nullptr || services == nullptr || rights == nullptr) return DRXCARD_BADPARAM;
  uint32_t wantedSize = 0;
  int32_t wantedFlag = -1;
  if (appType == kAppTypeSki) {
    if (credentialType == 22) {
      wantedFlag = 0;
    } else if (credentialType == 23) {
      wantedFlag = 1;
    } else {
      return DRXCARD_BADPARAM;
    }
  } else if (appType == kAppTypePki) {
    switch (credentialType) {
      // Key sizes are in bytes: type 20 asks for 128, a 1024-bit key.
      case 18: wantedSize = 64; break;
      case 19: wantedSize = 96; break;
      case 20: wantedSize = 128; break;
      case 21: wantedSize = 256; break;
      default: return DRXCARD_BADPARAM;
    }
  } else {
    return DRXCARD_BADPARAM;
  }

  uint8_t aca[16];
  uint32_t acaLength = sizeof aca;
  if (int32_t rc = GetACAAppletAid(ctx, aca, &acaLength); rc != 0) return rc;
  uint32_t keySize = 0;
  uint32_t present = 0;
  uint32_t flag0 = 0;
  CardURLPropertyOutputs props;
  props.keySize = &keySize;
  props.keyPresent = &present;
  props.skiFlag0 = &flag0;
  if (int32_t rc = GetProperties(ctx, url, props); rc != 0) return rc;

  if (appType == kAppTypeSki) {
    int32_t r3 = kUnknown, r8 = kUnknown, r6 = kUnknown, r4 = kUnknown;
    if (int32_t rc = RightOf(ctx, aca, acaLength, url, kCommandGetCode, &r3); rc != 0) return rc;
    if (int32_t rc = RightOf(ctx, aca, acaLength, url, kCommandUpdateValues, &r8); rc != 0) return rc;
    if (int32_t rc = RightOf(ctx, aca, acaLength, url, kCommandReadValues, &r6); rc != 0) return rc;
    if (int32_t rc = RightOf(ctx, aca, acaLength, url, kCommandImportSymmetricKey, &r4); rc != 0) return rc;
    // A container that already holds a key is refused, so a creation does not pick an occupied
    // one. The test comes after the reads, so a failing read is reported ahead of a mismatch.
    if (static_cast<int32_t>(flag0) != wantedFlag || present != 0) return DRXCARD_NOMOREID;
    return SKIIsAccessConditionSatisfied(services, rights, r3, r8, r6, r4) == 1 ? 0 : DRXCARD_NOMOREID;
  }
  int32_t r1 = kUnknown, r0 = kUnknown, r6 = kUnknown;
  if (int32_t rc = RightOf(ctx, aca, acaLength, url, kCommandGenerateKey, &r1); rc != 0) return rc;
  if (int32_t rc = RightOf(ctx, aca, acaLength, url, kCommandSign, &r0); rc != 0) return rc;
  if (int32_t rc = RightOf(ctx, aca, acaLength, url, kCommandReadValues, &r6); rc != 0) return rc;
  if (keySize != wantedSize || present != 0) return DRXCARD_NOMOREID;
  return PKIIsAccessConditionSatisfied(services, rights, r1, r0, r6) == 1 ? 0 : DRXCARD_NOMOREID;
}

namespace {

// The command rights of the container the action concerns (-1 not read).
struct Rights {
  int32_t r0 = kUnknown, r1 = kUnknown, r3 = kUnknown, r5 = kUnknown, r6 = kUnknown, r8 = kUnknown, rK = kUnknown;
};

int32_t ByAction(uint32_t action, const Rights& r) {
  switch (action) {
    case kActionNone: return kRightNever;
    case kActionCreate: return r.r8;
    case kActionClearCard: return kRightPin;
    case kActionDelete:
    case kActionSetKeyGenMode:
    // The key import right decides unless it was not read or is 200; then the value-buffer update
    // right does. Import 206 with update 200 gives 206, import 200 with update 206 gives 206 too,
    // and a container whose import right was not read gives the update right.
    case kActionUpdate: return r.rK == kUnknown || r.rK == kRightAlways ? r.r8 : r.rK;
    case kActionReadTagList: return r.r5 == kUnknown ? kRightAlways : r.r5;
    case kActionGenerateKey: return r.r1;
    case kActionAuthCode: return r.r3;
    case kActionPrivateKey: return r.r0;
    case kActionRead: return r.r6;
    default: return kRightNever;
  }
}

// A static creation: the four services 301 to 304 with their rights checked
// and completed, then the static container search.
int32_t CreateStatic(DRXCARDContext* ctx, uint32_t type, const uint32_t* services, int32_t* rights) {
  // position[k] is where service 301 + k sits in the caller's arrays, so their order is free: 304,
  // 303, 302, 301 gives 3, 2, 1, 0.
  int position[4] = {-1, -1, -1, -1};
  for (int i = 0; i < 4; ++i) {
    if (services[i] < 301 || services[i] > 304) return DRXCARD_BADPARAM;
    position[services[i] - 301] = i;
  }
  for (int p : position) {
    if (p < 0) return DRXCARD_BADPARAM;  // a service listed twice leaves another without a place
  }
  // All four rights are checked before one is filled in, so DRXCARD_UNKNOWNAR leaves the array as
  // it came.
  for (int p : position) {
    const int32_t r = rights[p];
    if (r != kRightAlways && r != kRightNever && r != kRightPin && r != kRightAny && r != kUnknown)
      return DRXCARD_UNKNOWNAR;
  }
  const int32_t defaults[4] = {kRightAlways, kRightAny, kRightAlways, kRightAny};
  for (int s = 0; s < 4; ++s) {
    if (rights[position[s]] == kUnknown) rights[position[s]] = defaults[s];
  }
  CARD_URL url{};
  return GetStaticCardURL(ctx, GetV2ServiceFromType(type), kRightAny, rights[position[1]], kUnknown,
                          rights[position[0]], &url);
}

// Finds the container first, then reads its rights, then lets ByAction choose among them. The
// current container wins if one is set; next comes the one named by the credential. Without
// either, a key creation takes the first container that fits, and the key-generation mode looks
// for a static one.
int32_t ActionAccessRight(DRXCARDContext* ctx, uint32_t action, uint32_t credentialId, const uint32_t* services,
                          int32_t* rights, int32_t* accessRight) {
  EnsureHandles(ctx);
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  uint8_t aca[16];
  uint32_t acaLength = sizeof aca;
  if (int32_t rc = GetACAAppletAid(ctx, aca, &acaLength); rc != 0) return rc;
  // 0x01140100 splits into family 1 and type 0x14, which is 20.
  const uint32_t family = credentialId >> 24;
  const uint32_t type = (credentialId >> 16) & 0xFF;

  CARD_URL url{};
  bool haveUrl = false;
  if (ctx->currentContainerLength != 0) {
    // A length beyond the field is passed as 0, so the lookup is not told to read past
    // currentContainer.
    const uint32_t length = ctx->currentContainerLength <= DRXCARD_ID_FIELD_SIZE ? ctx->currentContainerLength : 0;
    if (int32_t rc = GetCardURLFromAppletAid(ctx, ctx->currentContainer, length, &url); rc != 0) return rc;
    haveUrl = true;
  } else {
    // With no current container these actions have nothing to look up: the call succeeds and
    // accessRight keeps the caller's value.
    if (action == kActionNone || action > kActionUpdate) return 0;
    // The four actions listed here do not look for a container through the credential. A PIN
    // credential and 0xFFFFFFFF are left out as well, so a read of them ends with -1.
    const bool byCredential = action != kActionCreate && action != kActionClearCard &&
                              action != kActionReadTagList && action != kActionSetKeyGenMode;
    if (byCredential && family != DRXCARD_FAMILY_PIN && credentialId != 0xFFFFFFFFu) {
      if (int32_t rc = GetCardURLFromCredential(ctx, credentialId, -1, &url, nullptr); rc != 0) return rc;
      haveUrl = url.present != 0;
    }
  }

  if (!haveUrl && action == kActionCreate) {
    if (services == nullptr || rights == nullptr) return DRXCARD_BADPARAM;
    if (family == DRXCARD_FAMILY_PKI || family == DRXCARD_FAMILY_SKI) {
      const int32_t appType = family == DRXCARD_FAMILY_PKI ? 4 : 2;
      // The loop has no increment of its own, because GetNextCardURL gets the index by address and
      // moves it on. DRXCARD_BADAID marks the end of the containers and yields 200.
      for (uint32_t index = 0;;) {
        CARD_URL candidate{};
        const int32_t rc = GetNextCardURL(ctx, appType, &index, &candidate);
        if (rc == DRXCARD_BADAID) {
          *accessRight = kRightAlways;
          return 0;
        }
        if (rc != 0) return rc;
        // A refusal of any kind, errors included, moves on to the next container. It leaves rights
        // untouched, so the next one is measured against the original request.
        if (GetAppletAidByARConf(ctx, candidate, static_cast<uint32_t>(appType), type, services, rights) == 0) {
          url = candidate;
          haveUrl = true;
          break;
        }
      }
    } else if (family == DRXCARD_FAMILY_STATIC) {
      return CreateStatic(ctx, type, services, rights);
    }
  }
  if (!haveUrl && action == kActionSetKeyGenMode) {
    // The mode is tied to a static container of service 13; when the search finds none, the answer
    // is 200.
    if (GetStaticCardURL(ctx, 13, kRightAny, kRightAny, kUnknown, kRightAlways, &url) != 0) {
      *accessRight = kRightAlways;
      return 0;
    }
    haveUrl = true;
  }

  Rights r;
  if (haveUrl) {
    if (int32_t rc = RightOf(ctx, aca, acaLength, url, kCommandReadTags, &r.r5); rc != 0) return rc;
    if (int32_t rc = RightOf(ctx, aca, acaLength, url, kCommandReadValues, &r.r6); rc != 0) return rc;
    if (int32_t rc = RightOf(ctx, aca, acaLength, url, kCommandUpdateValues, &r.r8); rc != 0) return rc;
    // Values already held in the login data can be read without the PIN, so the right drops to
    // 200. This goes for the read action alone; an update still answers with the card's rule.
    if (action == kActionRead && r.r6 != kRightAlways &&
        IsCacheCardURLDataPresent(ctx, url, true, CACHE_ID_APPLET_DATA, kSubValueBuffer, kLoginData) == 0)
      r.r6 = kRightAlways;
    // The credential's family, not the container, decides which further rights are read. For other
    // families rK stays -1, which sends ByAction to the update right.
    if (family == DRXCARD_FAMILY_SKI) {
      if (int32_t rc = RightOf(ctx, aca, acaLength, url, kCommandImportSymmetricKey, &r.rK); rc != 0) return rc;
      if (int32_t rc = RightOf(ctx, aca, acaLength, url, kCommandGetCode, &r.r3); rc != 0) return rc;
    } else if (family == DRXCARD_FAMILY_PKI) {
      if (int32_t rc = RightOf(ctx, aca, acaLength, url, kCommandGenerateKey, &r.r1); rc != 0) return rc;
      if (int32_t rc = RightOf(ctx, aca, acaLength, url, kCommandSign, &r.r0); rc != 0) return rc;
      if (int32_t rc = RightOf(ctx, aca, acaLength, url, kCommandImportKey, &r.rK); rc != 0) return rc;
    }
  }
  *accessRight = ByAction(action, r);
  return 0;
}

}  // namespace

int32_t GetActionAccessRight(DRXCARDContext* ctx, uint32_t action, uint32_t credentialId, const uint32_t* services,
                             int32_t* rights, int32_t* accessRight) {
  if (ctx == nullptr || accessRight == nullptr) return DRXCARD_BADPARAM;
  LocalCacheScope scope;
  return ActionAccessRight(ctx, action, credentialId, services, rights, accessRight);
}

}  // namespace tl::gsc
