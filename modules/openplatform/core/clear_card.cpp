// Card clearing: access checks first (nothing is erased when one fails),
// then every key erased, the public and the PIN-protected static applets
// wiped, the PIN reset where allowed and the card's caches emptied.
#include <algorithm>
#include <new>
#include <vector>

#include "gscv2credentials.h"
#include "opmodule.h"

namespace tl::op {
namespace {

constexpr uint8_t kSkiKeyTag = 0x83;
constexpr uint8_t kSkiKeyP1 = 1;
constexpr uint32_t kPkiKeyInUseByte = 46, kSkiKeyInUseByte = 35;
constexpr uint32_t kStaticRecordRoom = 4, kKeyRecordRoom = 19;
constexpr int32_t kRightPin = 206, kRightAlways = 200;
constexpr uint32_t kBufferPrefix = 2;

struct Aid {
  uint8_t bytes[kMaxAid] = {};
  uint32_t length = sizeof bytes;
};

// The first real failure of the erasing steps is the answer; the steps go on.
struct FirstFailure {
  int32_t rc = 0;
  void Note(int32_t r) {
    if (rc == 0) rc = r;
  }
};

struct DropCachesAtEnd {
  DRXCARDContext* ctx;
  ~DropCachesAtEnd() { DropCardItems(ctx); }
};

int32_t PinVerifiedNow(DRXCARDContext* ctx, const Aid& pin) {
  if (int32_t rc = SelectApplet(ctx, pin.bytes, pin.length, false, false); rc != 0) return rc;
  return IsPinVerified(ctx, nullptr);
}

// A credential's access-right record read from the public static applet.
int32_t PublicRecord(DRXCARDContext* ctx, uint32_t credId, uint8_t* record, uint32_t room, uint32_t needed) {
  Aid pub;
  if (int32_t rc = GetStaticAppletAid(ctx, 16, -1, 0, pub.bytes, &pub.length); rc != 0) return rc;
  uint8_t tag[kCredentialTagSize];
  MakeCredentialTag(credId, kAttrAccessRecord, tag);
  uint32_t length = room;
  if (int32_t rc = ReadStaticValue(ctx, pub.bytes, pub.length, tag, sizeof tag, record, &length, false); rc != 0)
    return rc;
  return length < needed ? DRXCARD_CORRUPTEDCARD : 0;
}

int32_t CheckStaticCredentials(DRXCARDContext* ctx, const Aid& pin) {
  std::vector<uint32_t> ids;
  if (int32_t rc = GetFamilyCredentialIds(ctx, DRXCARD_FAMILY_STATIC, &ids); rc != 0) return rc;
  for (uint32_t id : ids) {
    // The default container of a CAC card stands for the card and has no record.
    if (id == kDefaultContainerCredentialId && IsCacCard(ctx)) continue;
    uint8_t record[kStaticRecordRoom];
    if (int32_t rc = PublicRecord(ctx, id, record, sizeof record, sizeof record); rc != 0) return rc;
    if (std::find(record, record + sizeof record, kRightPin) != record + sizeof record) return PinVerifiedNow(ctx, pin);
  }
  return 0;
}

// PKI (3 right bytes) or SKI (2) credentials: a right other than 200 asks
// for the PIN.
int32_t CheckKeyCredentials(DRXCARDContext* ctx, const Aid& pin, int32_t family, uint32_t rights) {
  std::vector<uint32_t> ids;
  if (int32_t rc = GetFamilyCredentialIds(ctx, family, &ids); rc != 0) return rc;
  for (uint32_t id : ids) {
    uint8_t record[kKeyRecordRoom];
    if (int32_t rc = PublicRecord(ctx, id, record, sizeof record, rights); rc != 0) return rc;
    if (std::any_of(record, record + rights, [](uint8_t r) { return r != kRightAlways; }))
      return PinVerifiedNow(ctx, pin);
  }
  return 0;
}

// A CAC card: the PKI applets' fourth rules.
int32_t CheckCacPkiApplets(DRXCARDContext* ctx, const Aid& pin) {
  uint32_t listCursor = 0, profileCursor = 0;
  for (;;) {
    AppletListEntry e{};
    const int32_t rc = GetNextAppletAid(ctx, &listCursor, &profileCursor, kTypePki, &e, false);
    if (rc == DRXCARD_BADAID) return 0;
    if (rc != 0) return rc;
    AppletProperties props;
    if (GetProperties(ctx, e.aid, e.aidLength, kFamilyNumberPki, &props, false) != 0 || props.a4 == 0) continue;
    if (props.a4 != 6) return DRXCARD_ACCESSDENIED;
    if (int32_t verified = PinVerifiedNow(ctx, pin); verified != 0) return verified;
  }
}

// The credential type of a PKI applet's key size; -1 for another size.
int32_t PkiTypeOfModulus(uint32_t bytes) {
  const int32_t type = gsc::PkiTypeOfKeySize(bytes);
  return type == 0 ? -1 : type;
}

// Erases the key of every applet of the family that holds one; an applet
// without a key is left alone (its refusal would not be a failure).
int32_t EraseKeys(DRXCARDContext* ctx, bool pki, FirstFailure* failure) {
  uint32_t listCursor = 0, profileCursor = 0;
  for (;;) {
    AppletListEntry e{};
    const int32_t rc = GetNextAppletAid(ctx, &listCursor, &profileCursor, pki ? kTypePki : kTypeSki, &e, false);
    if (rc == DRXCARD_BADAID) return 0;
    if (rc != 0) return rc;
    AppletProperties props;
    if (pki && GetProperties(ctx, e.aid, e.aidLength, kFamilyNumberPki, &props, false) != 0) continue;
    uint8_t used = 0;
    if (int32_t read = ReadKeyInUseByte(ctx, e.aid, e.aidLength, pki ? kPkiKeyInUseByte : kSkiKeyInUseByte, &used);
        read != 0) {
      failure->Note(read);
      continue;
    }
    if (used == 0) continue;
    failure->Note(pki ? UpdateRSABlob(ctx, e.aid, e.aidLength, PkiTypeOfModulus(props.byte28), nullptr, 0, false)
                      : UpdateKey(ctx, kFamilyNumberSki, kSkiKeyTag, kSkiKeyP1, e.aid, e.aidLength, nullptr, 0, false));
  }
}

// Both buffers of a static applet filled with zeros, then emptied; each
// write only after the one before succeeded.
int32_t WipeStaticApplet(DRXCARDContext* ctx, int32_t first, int32_t third, FirstFailure* failure) {
  Aid a;
  const int32_t found = GetStaticAppletAid(ctx, first, -1, third, a.bytes, &a.length);
  if (found == DRXCARD_UNKNOWNATT) return 0;
  if (found != 0) return found;
  AppletProperties props;
  if (int32_t rc = GetProperties(ctx, a.bytes, a.length, kFamilyNumberStatic, &props, false); rc != 0) return rc;
  const uint32_t tagFill = props.maxTagSize > kBufferPrefix ? props.maxTagSize - kBufferPrefix : 0;
  const uint32_t valueFill = props.maxValueSize > kBufferPrefix ? props.maxValueSize - kBufferPrefix : 0;
  std::vector<uint8_t> zeros;
  try {
    zeros.assign(std::max(tagFill, valueFill), 0);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
  int32_t rc = UpdateBufferOnCard(ctx, a.bytes, a.length, kTagBuffer, zeros.data(), tagFill, 0, false);
  if (rc == 0) rc = UpdateBufferOnCard(ctx, a.bytes, a.length, kValueBuffer, zeros.data(), valueFill, 0, false);
  if (rc == 0) rc = UpdateBufferOnCard(ctx, a.bytes, a.length, kTagBuffer, nullptr, 0, 0, false);
  if (rc == 0) rc = UpdateBufferOnCard(ctx, a.bytes, a.length, kValueBuffer, nullptr, 0, 0, false);
  failure->Note(rc);
  return 0;
}

int32_t ResetThePin(DRXCARDContext* ctx) {
  Aid pin;
  if (int32_t rc = GetPinAppletAid(ctx, pin.bytes, &pin.length); rc != 0) return rc;
  if (int32_t rc = SelectApplet(ctx, pin.bytes, pin.length, false, false); rc != 0) return rc;
  AppletProperties props;
  if (int32_t rc = GetProperties(ctx, pin.bytes, pin.length, kFamilyNumberPin, &props, false); rc != 0) return rc;
  if (int32_t rc = ResetPin(ctx, props.versionBytes); rc != 0) return rc;
  return WritePinPropertiesInRegistry(ctx, nullptr, 0);
}

int32_t Clear(DRXCARDContext* ctx) {
  (void)ReadAppletListInCache(ctx);
  Aid pin;
  if (int32_t rc = GetPinAppletAid(ctx, pin.bytes, &pin.length); rc != 0) return rc;
  if (int32_t rc = SelectApplet(ctx, pin.bytes, pin.length, false, false); rc != 0) return rc;
  const int32_t resetAllowed = CheckResetPinAR(ctx, pin.bytes, pin.length);

  if (int32_t rc = CheckStaticCredentials(ctx, pin); rc != 0) return rc;
  if (IsCacCard(ctx)) {
    if (int32_t rc = CheckCacPkiApplets(ctx, pin); rc != 0) return rc;
  } else if (int32_t rc = CheckKeyCredentials(ctx, pin, DRXCARD_FAMILY_PKI, 3); rc != 0) {
    return rc;
  }
  if (int32_t rc = CheckKeyCredentials(ctx, pin, DRXCARD_FAMILY_SKI, 2); rc != 0) return rc;

  FirstFailure failure;
  if (int32_t rc = EraseKeys(ctx, true, &failure); rc != 0) return rc;
  if (int32_t rc = EraseKeys(ctx, false, &failure); rc != 0) return rc;
  if (int32_t rc = WipeStaticApplet(ctx, 16, 0, &failure); rc != 0) return rc;
  if (int32_t rc = WipeStaticApplet(ctx, 6, 6, &failure); rc != 0) return rc;
  if (resetAllowed == 0) {
    failure.Note(ResetThePin(ctx));
  } else {
    (void)WritePinPropertiesInRegistry(ctx, nullptr, 0);
  }
  return failure.rc;
}

}  // namespace

int32_t DRXCARDClearCard(PDRXCARDContext ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  DropCachesAtEnd drop{ctx};
  try {
    return Clear(ctx);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

}  // namespace tl::op
