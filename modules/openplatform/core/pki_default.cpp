// The card's default container and default certificate credential, and the
// search of a PKI credential by its container name.
#include <cstring>
#include <new>

#include "gscv2props.h"
#include "opmodule.h"

namespace tl::op {
namespace {

// Links container names to credential ids in both directions. ComputeDefaultContainer walks the
// PKI applets, prefers one with a logon certificate and answers its container name without the
// two-byte prefix. FindPKICredentialFromContainerInfo goes the other way, comparing a bare name
// with the stored ones. DRXCARDGetDefaultCertCredential takes a per-card value for CAC cards; for
// others it reads an id saved on the card, or searches by the default container's name and tries
// to save the id found.
constexpr const char* kSmartCardLogon = "1.3.6.1.4.1.311.20.2.2";
constexpr const char* kDefaultPkiCredentialValue = "DefaultPKICredential";
constexpr uint8_t kDefaultPkiTag[kCredentialTagSize] = {0x00, 0x00, 0x90, 0x00, 0xFE};
constexpr uint8_t kAttrCertificate = 102, kAttrContainerName = 114;
constexpr uint32_t kNamePrefix = 2;  // 01 01 before the name

// AID with its length. The length holds the buffer's capacity going into GetAppletAid and the real
// size afterwards, so AppletOf resets it before each lookup.
struct Applet {
  uint8_t aid[kMaxAid] = {};
  uint32_t length = 0;
};

int32_t AppletOf(DRXCARDContext* ctx, uint32_t id, int32_t attribute, Applet* out) {
  out->length = sizeof out->aid;
  return GetAppletAid(ctx, id, attribute, -1, out->aid, &out->length);
}

// A whole value of any length (length first).
int32_t ReadWholeValue(DRXCARDContext* ctx, const Applet& a, uint32_t id, uint8_t attribute, std::vector<uint8_t>* out) {
  uint8_t tag[kCredentialTagSize];
  MakeCredentialTag(id, attribute, tag);
  uint32_t n = 0;
  if (int32_t rc = ReadStaticValue(ctx, a.aid, a.length, tag, sizeof tag, nullptr, &n, false); rc != 0) return rc;
  out->assign(n, 0);
  // An empty value is a success and needs no second read.
  if (n == 0) return 0;
  if (int32_t rc = ReadStaticValue(ctx, a.aid, a.length, tag, sizeof tag, out->data(), &n, false); rc != 0) return rc;
  // Trims the vector to the length given by the read that filled it, which callers then trust as
  // the value's size.
  out->resize(n);
  return 0;
}

// Attribute 200 (0xC8) of credential 0x00010003 gives 0xC80103. ReadPKIAttribute builds its keys
// alike, so the same credential and attribute reach the same cached item from either place.
uint32_t ItemIdOf(uint32_t credId, int32_t attribute) {
  return static_cast<uint32_t>(attribute & 0xFF) << 16 | ((credId >> 16) & 0xFF) << 8 | (credId & 0xFF);
}

// Needs an alternative subject name as well as the logon template. A failed check counts as "no"
// rather than as an error, so the walk simply moves on to the next applet.
bool IsLogonCertificate(const std::vector<uint8_t>& der) {
  uint32_t alt = 0, logon = 0;
  const uint32_t n = static_cast<uint32_t>(der.size());
  return gsc::IsThatCertificateAlternateSubject(der.data(), n, &alt) == 0 && alt != 0 &&
         gsc::IsThatCertificateTemplate(der.data(), n, kSmartCardLogon, &logon) == 0 && logon != 0;
}

}  // namespace

// Uses the first applet whose certificate passes IsLogonCertificate, or else the last one for
// which a credential id and a certificate applet were found. With three usable applets and no
// logon certificate the third is taken; if the second has one, the walk stops there.
int32_t ComputeDefaultContainer(DRXCARDContext* ctx, uint32_t credId, int32_t attribute, uint8_t* out,
                                uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  const uint32_t itemId = ItemIdOf(credId, attribute);
  try {
    std::vector<uint8_t> value(kMaxDecodedValue);
    uint32_t cached = kMaxDecodedValue;
    if (gsc::CacheReadItem(ctx, kCardData, itemId, value.data(), &cached) == 0 && cached > 0 && cached <= value.size())
      return gsc::AnswerBytes(value.data(), cached, out, length);

    bool formed = false, chosen = false;
    uint32_t takenId = 0;
    Applet takenCertApplet;
    uint32_t listCursor = 0, profileCursor = 0;
    while (!chosen) {
      AppletListEntry e{};
      const int32_t rc = GetNextAppletAid(ctx, &listCursor, &profileCursor, kTypePki, &e, false);
      // DRXCARD_BADAID marks the end of the applet walk; other errors are passed to the caller.
      if (rc == DRXCARD_BADAID) break;
      if (rc != 0) return rc;
      AppletProperties props;
      if (GetProperties(ctx, e.aid, e.aidLength, kFamilyNumberPki, &props, false) != 0) continue;
      const int32_t type = gsc::PkiTypeOfKeySize(props.byte28);
      uint32_t counter = 0;
      // An applet whose properties or counter cannot be read is skipped, while an unknown key
      // size, tested after the counter, ends the whole search.
      if (ReadPkiCounter(ctx, e.aid, e.aidLength, &counter) != 0) continue;
      if (type == 0) return DRXCARD_UNKNOWNCREDID;
      uint32_t id = 0;
      (void)gsc::ComputeCredentialId(1, type, 0, static_cast<uint8_t>(counter), &id);
      Applet cert;
      if (int32_t found = AppletOf(ctx, id, kAttrCertificate, &cert); found != 0) return found;
      // The candidate is recorded before its certificate is read, so an applet with an unreadable
      // certificate can still supply the name when no later one replaces it.
      formed = true;
      takenId = id;
      takenCertApplet = cert;
      std::vector<uint8_t> der;
      if (ReadWholeValue(ctx, cert, id, kAttrCertificate, &der) != 0) continue;
      chosen = IsLogonCertificate(der);
    }
    // No candidate at all is a success with length zero, and nothing is cached.
    if (!formed) {
      *length = 0;
      return 0;
    }
    std::vector<uint8_t> name;
    // A registry name too short to hold its two-byte prefix is not used.
    if (gsc::ReadPKIContainerInRegistry(ctx, takenId, &name) != 0 || name.size() < kNamePrefix) {
      // Without a usable registry name, the name is derived from the certificate: one call for the
      // length, one for the bytes. The size is checked again because the prefix is cut off below.
      uint32_t n = 0;
      if (int32_t rc = ReadPKIAttribute(ctx, takenId, kAttrContainerName, takenCertApplet.aid, takenCertApplet.length,
                                        nullptr, &n);
          rc != 0)
        return rc;
      name.assign(n, 0);
      if (int32_t rc = ReadPKIAttribute(ctx, takenId, kAttrContainerName, takenCertApplet.aid, takenCertApplet.length,
                                        name.data(), &n);
          rc != 0)
        return rc;
      name.resize(n);
      if (name.size() < kNamePrefix) return DRXCARD_CORRUPTEDCARD;
    }
    // A stored name of 01 01 41 42 is cached and answered as 41 42. The size checks above keep
    // begin() + kNamePrefix inside the vector.
    value.assign(name.begin() + kNamePrefix, name.end());
    (void)gsc::CacheWriteItem(ctx, kCardData, itemId, value.data(), static_cast<uint32_t>(value.size()));
    return gsc::AnswerBytes(value.data(), static_cast<uint32_t>(value.size()), out, length);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

// The name is passed without its prefix. Credentials of family 1 are tried in list order and the
// first match wins; *credId is written on a match and left alone otherwise.
int32_t FindPKICredentialFromContainerInfo(DRXCARDContext* ctx, const uint8_t* name, uint32_t length,
                                           uint32_t* credId) {
  if (ctx == nullptr || (length > 0 && name == nullptr) || credId == nullptr) return DRXCARD_BADPARAM;
  try {
    uint32_t listLength = 0;
    if (int32_t rc = GetFamilyCredentialList(ctx, 1, nullptr, &listLength); rc != 0) return rc;
    std::vector<uint8_t> list(listLength);
    if (listLength > 0) {
      if (int32_t rc = GetFamilyCredentialList(ctx, 1, list.data(), &listLength); rc != 0) return rc;
    }
    // Each entry takes four bytes, and a shorter remainder is ignored: a list of 10 bytes gives
    // the entries at 0 and 4.
    for (uint32_t i = 0; i + 4 <= listLength; i += 4) {
      const uint32_t id = gsc::GetCredentialId(list.data(), i / 4);
      Applet holder;
      std::vector<uint8_t> value;
      // A credential without a readable container name is passed over, so one bad entry does not
      // stop the search.
      if (AppletOf(ctx, id, kAttrContainerName, &holder) != 0 ||
          ReadWholeValue(ctx, holder, id, kAttrContainerName, &value) != 0)
        continue;
      // The prefix counts in the size but its bytes are not compared. A name of length 0 matches a
      // stored value of exactly two bytes, and memcmp is then skipped because name may be null.
      if (value.size() == length + kNamePrefix && (length == 0 || std::memcmp(value.data() + kNamePrefix, name, length) == 0)) {
        *credId = id;
        return 0;
      }
    }
    return DRXCARD_UNKNOWNCREDID;
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

int32_t DRXCARDGetDefaultCertCredential(PDRXCARDContext ctx, uint32_t* credentialId) {
  if (ctx == nullptr || credentialId == nullptr) return DRXCARD_BADPARAM;
  (void)ReadAppletListInCache(ctx);
  uint32_t listLength = 0;
  // The length itself is not used later; the call matters for its error, which ends the method
  // before any lookup.
  if (int32_t rc = GetFamilyCredentialList(ctx, 2, nullptr, &listLength); rc != 0) return rc;
  if (IsCacCard(ctx)) {
    uint32_t value = 0;
    // Zero is treated as no entry, so a CAC card without a value gets DRXCARD_UNKNOWNCREDID and
    // never reaches the name search below.
    if (gsc::ReadPerCardDword(ctx, kDefaultPkiCredentialValue, &value) == 0 && value != 0) {
      *credentialId = value;
      return 0;
    }
    return DRXCARD_UNKNOWNCREDID;
  }
  Applet holder;
  if (AppletOf(ctx, kDefaultContainerCredentialId, 200, &holder) != 0) return DRXCARD_WRONGCARDEDGE;
  uint8_t stored[4];
  uint32_t storedLength = sizeof stored;
  const int32_t known =
      ReadStaticValue(ctx, holder.aid, holder.length, kDefaultPkiTag, sizeof kDefaultPkiTag, stored, &storedLength, false);
  // The id is stored low byte first: 05 00 02 00 reads as 0x00020005.
  if (known == 0 && storedLength == sizeof stored) {
    *credentialId = stored[0] | stored[1] << 8 | stored[2] << 16 | static_cast<uint32_t>(stored[3]) << 24;
    return 0;
  }
  // The search runs just when the tag is absent. Other read errors end here, and so does a value
  // that was read but is not four bytes long.
  if (known != DRXCARD_UNKNOWNCREDID) return DRXCARD_UNKNOWNCREDID;
  try {
    std::vector<uint8_t> name;
    const int32_t rc = ReadWholeValue(ctx, holder, kDefaultContainerCredentialId, 200, &name);
    if (rc == DRXCARD_NOMEMORY) return rc;
    if (rc != 0 || name.empty()) return DRXCARD_UNKNOWNCREDID;
    uint32_t found = 0;
    if (int32_t search = FindPKICredentialFromContainerInfo(ctx, name.data(), static_cast<uint32_t>(name.size()), &found);
        search != 0)
      return search;
    // Same byte order as the read above. The result of the update is ignored, so the caller gets
    // the id found even if the card refuses to store it.
    const uint8_t value[4] = {static_cast<uint8_t>(found), static_cast<uint8_t>(found >> 8),
                              static_cast<uint8_t>(found >> 16), static_cast<uint8_t>(found >> 24)};
    (void)UpdateStaticValue(ctx, holder.aid, holder.length, kDefaultPkiTag, sizeof kDefaultPkiTag, value, sizeof value,
                            0, false);
    *credentialId = found;
    return 0;
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

}  // namespace tl::op
