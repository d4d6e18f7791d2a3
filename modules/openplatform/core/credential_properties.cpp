// The services of a credential, the access right each needs and its state
// word: from the key applet's rules and the credential's access-right
// record, fixed for the PIN and the default container of a CAC card.
#include <cstring>
#include <iterator>

#include "opmodule.h"

namespace tl::op {
namespace {

// Services and rights are parallel arrays: rights[i] is the access right for services[i]. The
// order here therefore fixes which slot KeyCredential has to fill, for example rights[2] for
// service 203.
constexpr int32_t kPkiServices[] = {201, 202, 203, 204, 205, 209};
constexpr int32_t kSkiServices[] = {100, 101, 102, 103, 104};
constexpr int32_t kStaticServices[] = {301, 302, 303, 304};
constexpr int32_t kPinServices[] = {401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412};
// One entry per element of kPinServices, in the same order: 401 needs 201 and 404 needs 200. Both
// tables must keep the same length, since the count reported to the caller is taken from the
// services.
constexpr int32_t kPinRights[] = {201, 201, 201, 200, 201, 200, 201, 200, 200, 201, 201, 200};
constexpr int32_t kCacDefaultContainerRights[] = {200, 201, 201, 201};
constexpr int32_t kTypeDefaultContainer = 32;
// Room offered for a record. The callers use its first two, three or four bytes and check the
// returned length before they do.
constexpr uint32_t kRecordRoom = 19;

// The credential's access-right record: the first found in the static
// applets readable without conditions, in list order.
int32_t FindRecord(DRXCARDContext* ctx, uint32_t credId, uint8_t record[kRecordRoom], uint32_t* recordLength) {
  std::vector<StaticAppletEntry> applets;
  if (int32_t rc = GetStaticAppletList(ctx, -1, 0, 0, &applets); rc != 0) return rc;
  uint8_t tag[kCredentialTagSize];
  MakeCredentialTag(credId, kAttrAccessRecord, tag);
  for (const auto& a : applets) {
    *recordLength = kRecordRoom;
    // A failed read of whatever kind moves on to the next applet. The length is both room and
    // result, so it is set back to the full room before each try.
    if (ReadStaticValue(ctx, a.aid, a.aidLength, tag, sizeof tag, record, recordLength, false) == 0) return 0;
  }
  return DRXCARD_UNKNOWNCREDID;
}

// StaticCredential applies this to the second and fourth record bytes, and a single value outside
// this set makes the state word 0.
bool UpdateRightKnown(int32_t right) { return right == 200 || right == 201 || right == 206 || right == 208; }

// A null output means the caller does not want that array. Otherwise it must have room for n
// values, as nothing here can check it.
void Put(int32_t* out, const int32_t* values, uint32_t n) {
  if (out != nullptr) std::memcpy(out, values, n * sizeof *values);
}

// State and services are written before the rights are worked out, so a failure further down can
// return an error with those two already filled.
int32_t KeyCredential(DRXCARDContext* ctx, uint32_t credId, bool pki, int32_t* services, int32_t* rights,
                      uint32_t* state) {
  uint8_t aid[kMaxAid];
  uint32_t aidLength = sizeof aid;
  if (int32_t rc = GetAppletAid(ctx, credId, -1, -1, aid, &aidLength); rc != 0) return rc;
  AppletProperties props;
  if (int32_t rc = GetProperties(ctx, aid, aidLength, pki ? kFamilyNumberPki : kFamilyNumberSki, &props, false);
      rc != 0)
    return rc;
  // The state is 1 when a4 is 0 or 6, and 0 for other values.
  if (state != nullptr) *state = props.a4 == 0 || props.a4 == 6 ? 1 : 0;
  if (pki) {
    Put(services, kPkiServices, std::size(kPkiServices));
  } else {
    Put(services, kSkiServices, std::size(kSkiServices));
  }
  // Without a request for rights, neither the certificate applet nor the access-right record has
  // to be read.
  if (rights == nullptr) return 0;
  if (pki) {
    rights[0] = AppletToDRXCARD_AR(props.a2);
    rights[1] = AppletToDRXCARD_AR(props.a2);
    rights[2] = AppletToDRXCARD_AR(props.a1);
    // On a CAC card the last three rights come from the applet that holds the certificate plus one
    // fixed value, so no access-right record is looked for.
    if (IsCacCard(ctx)) {
      uint8_t cert[kMaxAid];
      uint32_t certLength = sizeof cert;
      if (int32_t rc = GetCertificateAid(ctx, aid, aidLength, cert, &certLength); rc != 0) return rc;
      AppletProperties certProps;
      if (int32_t rc = GetProperties(ctx, cert, certLength, kFamilyNumberStatic, &certProps, false); rc != 0)
        return rc;
      rights[3] = AppletToDRXCARD_AR(certProps.a3);
      rights[4] = AppletToDRXCARD_AR(certProps.a3);
      rights[5] = 206;
      return 0;
    }
  } else {
    rights[0] = AppletToDRXCARD_AR(props.a1);
    rights[1] = 204;
    rights[2] = AppletToDRXCARD_AR(props.a3);
  }
  uint8_t record[kRecordRoom];
  uint32_t recordLength = 0;
  if (int32_t rc = FindRecord(ctx, credId, record, &recordLength); rc != 0) return rc;
  // The first three slots are filled from the applet's rules and the record supplies the rest: 3 +
  // 3 = 6 for PKI and 3 + 2 = 5 for SKI, matching the sizes of the service tables.
  const uint32_t fromRecord = pki ? 3 : 2;
  if (recordLength < fromRecord) return DRXCARD_CORRUPTEDCARD;
  for (uint32_t i = 0; i < fromRecord; ++i) rights[3 + i] = record[i];
  return 0;
}

int32_t StaticCredential(DRXCARDContext* ctx, uint32_t credId, int32_t type, int32_t* services, int32_t* rights,
                         uint32_t* state) {
  // The default container of a CAC card has fixed rights. The state is not touched and keeps the 0
  // set by the caller.
  if (type == kTypeDefaultContainer && IsCacCard(ctx)) {
    Put(services, kStaticServices, std::size(kStaticServices));
    Put(rights, kCacDefaultContainerRights, std::size(kCacDefaultContainerRights));
    return 0;
  }
  uint8_t record[kRecordRoom];
  uint32_t recordLength = 0;
  if (int32_t rc = FindRecord(ctx, credId, record, &recordLength); rc != 0) return rc;
  // All four rights come from the record, one byte each, so a shorter record cannot be used. The
  // check comes before any output is written.
  if (recordLength < std::size(kStaticServices)) return DRXCARD_CORRUPTEDCARD;
  // A record of 200, 206, 200, 208 gives state 1, while 204 in the second or fourth place gives 0.
  if (state != nullptr) *state = UpdateRightKnown(record[1]) && UpdateRightKnown(record[3]) ? 1 : 0;
  Put(services, kStaticServices, std::size(kStaticServices));
  if (rights != nullptr) {
    for (uint32_t i = 0; i < std::size(kStaticServices); ++i) rights[i] = record[i];
  }
  return 0;
}

}  // namespace

int32_t DRXCARDGetCredentialProperties(PDRXCARDContext ctx, uint32_t credentialId, int32_t* family, int32_t* type,
                                       int32_t* services, int32_t* rights, uint32_t* count, uint32_t* state) {
  // The count is output only and says how many entries a family has. It does not tell the function
  // how much room there is, so services and rights must each hold the whole family, up to 12
  // entries for the PIN.
  if (ctx == nullptr || ((services != nullptr || rights != nullptr) && count == nullptr)) return DRXCARD_BADPARAM;
  // The identifier carries the family in its top byte and the type in the next: 0x02200001 is
  // family 2, type 32. Both are reported even for a family that is then refused.
  const auto f = static_cast<int32_t>(credentialId >> 24);
  const auto t = static_cast<int32_t>((credentialId >> 16) & 0xFF);
  if (family != nullptr) *family = f;
  if (type != nullptr) *type = t;
  uint32_t n = 0;
  switch (f) {
    case DRXCARD_FAMILY_PKI: n = std::size(kPkiServices); break;
    case DRXCARD_FAMILY_SKI: n = std::size(kSkiServices); break;
    case DRXCARD_FAMILY_STATIC: n = std::size(kStaticServices); break;
    case DRXCARD_FAMILY_PIN: n = std::size(kPinServices); break;
    default: break;
  }
  if (count != nullptr) *count = n;
  // Set before the branches because several of them, such as the one for the PIN, never write the
  // state.
  if (state != nullptr) *state = 0;
  switch (f) {
    case DRXCARD_FAMILY_PIN:
      Put(services, kPinServices, std::size(kPinServices));
      Put(rights, kPinRights, std::size(kPinRights));
      return 0;
    case DRXCARD_FAMILY_PKI:
    case DRXCARD_FAMILY_SKI:
      (void)ReadAppletListInCache(ctx);
      return KeyCredential(ctx, credentialId, f == DRXCARD_FAMILY_PKI, services, rights, state);
    case DRXCARD_FAMILY_STATIC:
      (void)ReadAppletListInCache(ctx);
      return StaticCredential(ctx, credentialId, t, services, rights, state);
    default:
      return DRXCARD_UNKNOWNCREDID;
  }
}

}  // namespace tl::op
