// Which applet holds an attribute of a credential, from the credential's
// access-right record (or, on a CAC card, from the PKI applets' key sizes
// and counters), and whether a key applet fits a credential being created.
#include <cstring>

#include "gscv2credentials.h"
#include "opmodule.h"

namespace tl::op {
namespace {

constexpr uint32_t kFamilySkiCred = 0;
constexpr uint32_t kFamilyPkiCred = 1;
constexpr uint32_t kFamilyStaticCred = 2;
constexpr uint32_t kFamilyPinCred = 3;
// The value -1 has two uses: a wildcard in the static applet rules, and "no right given" in
// accessRight and in the rights arrays.
constexpr int32_t kAny = -1;
constexpr int32_t kRightAsApplet = 208;  // a PKI record's right not fixed yet
constexpr uint32_t kMaxRecord = 128;

bool CertificateAttribute(int32_t attribute) {
  return attribute == 100 || attribute == 102 || attribute == 103 || attribute == 104 || attribute == 105 ||
         attribute == 114;
}

// length starts at 0, so a result that nothing filled in fails the last check of GetAppletAid.
// Before a lookup call it carries the capacity of aid, afterwards the length of the AID found.
struct Found {
  uint8_t aid[kMaxAid];
  uint32_t length = 0;
};

int32_t CertificateAppletOf(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length, Found* out) {
  out->length = sizeof out->aid;
  return GetCertificateAid(ctx, aid, length, out->aid, &out->length);
}

// A CAC card: the PKI applet whose key size gives the credential's type and
// whose counter is the identifier's low byte.
int32_t FindCacPkiApplet(DRXCARDContext* ctx, uint32_t credId, int32_t attribute, Found* out) {
  // Identifier 0x01140004 gives type 0x14, which is 20, and counter 4.
  const int32_t type = static_cast<int32_t>((credId >> 16) & 0xFF);
  // Both cursors live outside the loop, so each continue below goes on to the next applet instead
  // of starting the list again.
  uint32_t listCursor = 0;
  uint32_t profileCursor = 0;
  for (;;) {
    AppletListEntry applet{};
    const int32_t rc = GetNextAppletAid(ctx, &listCursor, &profileCursor, kTypePki, &applet, false);
    // DRXCARD_BADAID is how the walk ends, and here it means that no PKI applet matched. Other
    // errors go back unchanged.
    if (rc == DRXCARD_BADAID) return DRXCARD_UNKNOWN_ERROR;
    if (rc != 0) return rc;
    AppletProperties p;
    // An applet whose properties or counter cannot be read is passed over, so it does not hide a
    // matching one further on.
    if (GetProperties(ctx, applet.aid, applet.aidLength, kFamilyNumberPki, &p, false) != 0) continue;
    uint32_t counter = 0;
    if (ReadPkiCounter(ctx, applet.aid, applet.aidLength, &counter) != 0) continue;
    if (gsc::PkiTypeOfKeySize(p.byte28) != type || counter != (credId & 0xFF)) continue;
    if (CertificateAttribute(attribute)) return CertificateAppletOf(ctx, applet.aid, applet.aidLength, out);
    out->length = applet.aidLength;
    std::memcpy(out->aid, applet.aid, applet.aidLength);
    return 0;
  }
}

bool CardGone(int32_t rc) {
  return rc == DRXCARD_COMMUNICATIONERROR || rc == DRXCARD_RESETCARD || rc == DRXCARD_REMOVEDCARD;
}

int32_t StaticAppletWith(DRXCARDContext* ctx, int32_t first, int32_t third, Found* out) {
  out->length = sizeof out->aid;
  return GetStaticAppletAid(ctx, first, kAny, third, out->aid, &out->length);
}

}  // namespace

// The shifts fix the byte order whatever the host is: 0x03180000 with attribute 210 gives 00 00 18
// 03 D2.
void MakeCredentialTag(uint32_t credId, uint8_t attribute, uint8_t tag[kCredentialTagSize]) {
  tag[0] = static_cast<uint8_t>(credId);
  tag[1] = static_cast<uint8_t>(credId >> 8);
  tag[2] = static_cast<uint8_t>(credId >> 16);
  tag[3] = static_cast<uint8_t>(credId >> 24);
  tag[4] = attribute;
}

// The top byte of credId picks the family and with it the way to search. Each branch leaves its
// result in found, and the outputs are written only after the last check, so a failure leaves them
// untouched. The value of *aidLength on entry is not read: a non-null aid must have room for
// kMaxAid bytes.
int32_t GetAppletAid(DRXCARDContext* ctx, uint32_t credId, int32_t attribute, int32_t accessRight, uint8_t* aid,
                     uint32_t* aidLength) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  const uint32_t family = credId >> 24;
  Found found;
  int32_t rc = 0;
  const bool cac = ctx->profile[GetIndexOfDrxcardContext(ctx, kFieldCac)] == 1;
  if (family == kFamilyPkiCred && cac) {
    rc = FindCacPkiApplet(ctx, credId, attribute, &found);
  } else if (family == kFamilyPinCred) {
    if (attribute == 210) {
      rc = StaticAppletWith(ctx, 206, 206, &found);
    } else {
      found.length = sizeof found.aid;
      rc = GetPinAppletAid(ctx, found.aid, &found.length);
    }
  } else {
    if (family != kFamilySkiCred && family != kFamilyPkiCred && family != kFamilyStaticCred) return DRXCARD_BADPARAM;
    // Static credentials know only attributes 200 and 201. Others are refused before the card is
    // asked for anything.
    if (family == kFamilyStaticCred && attribute != 200 && attribute != 201) return DRXCARD_BADPARAM;
    std::vector<StaticAppletEntry> applets;
    if (int32_t listed = GetStaticAppletList(ctx, kAny, 0, 0, &applets); listed != 0) return listed;
    uint8_t tag[kCredentialTagSize];
    MakeCredentialTag(credId, kAttrAccessRecord, tag);
    uint8_t record[kMaxRecord];
    uint32_t recordLength = 0;
    bool haveRecord = false;
    for (const auto& applet : applets) {
      // The length goes in as the capacity and comes back as the size read, so it is set again for
      // each applet.
      recordLength = sizeof record;
      const int32_t read = ReadStaticValue(ctx, applet.aid, applet.aidLength, tag, sizeof tag, record, &recordLength,
                                           false);
      // The first applet that returns the record wins. Other read errors, apart from a lost card,
      // just move on to the next applet.
      if (read == 0) {
        haveRecord = true;
        break;
      }
      // A card that stops answering is not an applet without the record.
      if (CardGone(read)) return read;
    }
    if (!haveRecord) return DRXCARD_UNKNOWNCREDID;
    // Four bytes are needed for r3, and they keep recordLength - 3 below from wrapping round.
    if (recordLength < 4) return DRXCARD_CORRUPTEDCARD;
    const int32_t r0 = record[0], r1 = record[1], r2 = record[2], r3 = record[3];
    // The key applet's AID follows the three right bytes of a PKI or SKI record.
    const uint8_t* keyAid = record + 3;
    const uint32_t keyAidLength = recordLength - 3;
    // This bounds the copies into found.aid: a 20-byte record would name a 17-byte AID and is
    // refused. A static record is exempt because its fourth byte is a right, not the start of an
    // AID.
    if (family != kFamilyStaticCred && (keyAidLength == 0 || keyAidLength > kMaxAid)) return DRXCARD_BADAID;

    if (family == kFamilyPkiCred) {
      if (attribute == 102 || attribute == 103 || attribute == 114) {
        if (int32_t cert = CertificateAppletOf(ctx, keyAid, keyAidLength, &found); cert != 0) return cert;
        // 208 in the first byte means the right is still open. The caller's right then replaces it
        // in the stored record, after which only the same right, or -1 for no check, is accepted.
        // A record fixed at 206 refuses 200.
        if (r0 == kRightAsApplet && accessRight != kAny) {
          record[0] = static_cast<uint8_t>(accessRight);
          rc = UpdateStaticValue(ctx, found.aid, found.length, tag, sizeof tag, record, recordLength, 0, false);
        } else if (r0 != kRightAsApplet && accessRight != kAny && r0 != (accessRight & 0xFF)) {
          return DRXCARD_BADPARAM;
        }
      } else if (attribute == 100) {
        rc = StaticAppletWith(ctx, r2, r2, &found);
      } else if (attribute == 104 || attribute == 105) {
        rc = CertificateAppletOf(ctx, keyAid, keyAidLength, &found);
      } else {
        found.length = keyAidLength;
        std::memcpy(found.aid, keyAid, keyAidLength);
      }
    } else if (family == kFamilySkiCred) {
      if (attribute == 152 || attribute == 153 || attribute == 158) {
        rc = StaticAppletWith(ctx, r1, r0, &found);
      } else {
        found.length = keyAidLength;
        std::memcpy(found.aid, keyAid, keyAidLength);
      }
    } else {
      // The later byte of each pair is the first rule and the earlier one the third. Record 200,
      // 206, 200, 200 asks for rules 206 and 200 for attribute 200, and for 200 and 200 for
      // attribute 201.
      rc = attribute == 200 ? StaticAppletWith(ctx, r1, r0, &found) : StaticAppletWith(ctx, r3, r2, &found);
    }
  }
  if (rc != 0) return rc;
  if (found.length == 0 || found.length > kMaxAid) return DRXCARD_BADAID;
  if (aid != nullptr) std::memcpy(aid, found.aid, found.length);
  if (aidLength != nullptr) *aidLength = found.length;
  return 0;
}

// DRXCARD_BADPARAM means the request itself is wrong, DRXCARD_NOMOREID that this applet does not
// fit it. rights is both input and output: entries of -1 for some services are replaced by the
// right the credential will get.
int32_t GetAppletAidByARConf(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, int32_t family,
                             int32_t type, const int32_t* services, int32_t* rights, uint32_t count) {
  if (ctx == nullptr || aid == nullptr || services == nullptr || rights == nullptr) return DRXCARD_BADPARAM;
  if (family != static_cast<int32_t>(kFamilySkiCred) && family != static_cast<int32_t>(kFamilyPkiCred))
    return DRXCARD_BADPARAM;
  AppletProperties p;
  if (int32_t rc = GetProperties(ctx, aid, aidLength, static_cast<uint32_t>(family), &p, false); rc != 0) return rc;

  if (family == static_cast<int32_t>(kFamilySkiCred)) {
    if (count < 5) return DRXCARD_BADPARAM;
    // Bit 0 clear fits type 22, bit 0 set fits type 23.
    const int keyTypeBit = p.skiFlags & 0x01;
    if (type == 22) {
      if (keyTypeBit != 0) return DRXCARD_NOMOREID;
    } else if (type == 23) {
      if (keyTypeBit != 1) return DRXCARD_NOMOREID;
    } else {
      return DRXCARD_BADPARAM;
    }
    // The SKI check must answer exactly 1, while the PKI check further down passes on anything but
    // 0.
    if (p.keyInUse != 0 || SKIIsAccessConditionSatisfied(services, rights, p.a1, p.a2, p.a3) != 1)
      return DRXCARD_NOMOREID;
    for (uint32_t i = 0; i < 5; ++i) {
      if (services[i] == 103 && rights[i] == kAny) rights[i] = 200;
      if (services[i] == 104 && rights[i] == kAny) rights[i] = 208;
    }
    return 0;
  }

  if (count < 6) return DRXCARD_BADPARAM;
  // Types 18 to 21 are the PKI ones: 17 is a bad parameter, while 21 on an applet with a 128-byte
  // modulus only means that this applet does not fit.
  const int32_t wanted = type >= 18 && type <= 21 ? type : -1;
  if (wanted < 0) return DRXCARD_BADPARAM;
  if (gsc::PkiTypeOfKeySize(p.byte28) != wanted || p.keyInUse != 0 ||
      PKIIsAccessConditionSatisfied(services, rights, p.a1, p.a2) == 0)
    return DRXCARD_NOMOREID;
  Found cert;
  if (int32_t rc = CertificateAppletOf(ctx, aid, aidLength, &cert); rc != 0) return rc;
  AppletProperties certProps;
  if (int32_t rc = GetProperties(ctx, cert.aid, cert.length, kFamilyNumberStatic, &certProps, false); rc != 0)
    return rc;
  // The certificate's read right is a property of the certificate applet, not of the key applet,
  // hence the second GetProperties.
  const int32_t right = AppletToDRXCARD_AR(certProps.a3);
  for (uint32_t i = 0; i < 6; ++i) {
    if (services[i] == 204) {
      // For service 204 an open right takes the applet's value, and a fixed one must equal it or
      // be 208. With an applet right of 200, 206 is refused. Service 205 is only filled in, not
      // compared.
      if (rights[i] == kAny) {
        rights[i] = right;
      } else if (rights[i] != right && rights[i] != kRightAsApplet) {
        return DRXCARD_NOMOREID;
      }
    } else if (services[i] == 205 && rights[i] == kAny) {
      rights[i] = right;
    }
  }
  return 0;
}

}  // namespace tl::op
