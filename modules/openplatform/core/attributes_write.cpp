// The write side of the attribute switch.
#include <cstring>

#include "gscv2props.h"
#include "attributes.h"
#include "tlfmt.h"

namespace tl::op {
namespace {

// Takes one attribute of a credential and writes it to the card applet that holds it.
// DRXCARDDataTypeUpdate splits the credential id, lets gsc::CheckParameter settle the attribute,
// finds the holder (applet id, tag, attribute) and hands it to one writer per family. The writers
// mostly end in a static value or buffer update, a key update or a one-byte property update. What
// the later steps add, such as emptied cache items, the profile byte or the default PKI record,
// follows a successful card write, so a failed write leaves them alone.
constexpr int32_t kTypeDefaultContainer = 32;
constexpr int32_t kNoRight = -1;
constexpr uint8_t kSkiKeyTag = 0x83;
constexpr uint8_t kSkiKeyP1 = 1, kSkiCounterP1 = 2;
constexpr uint32_t kMaxCounterValue = 4, kCounterField = 8;
constexpr uint32_t kUnlockKeyLength = 16;
constexpr uint8_t kDefaultPkiTag[kCredentialTagSize] = {0x00, 0x00, 0x90, 0x00, 0xFE};
// Items emptied after a certificate write on a CAC card: the values derived
// from the certificate and the default container.
constexpr int32_t kDerivedFromCertificate[] = {114, 104, 100, 103, 105};
// Laid out as ValueItemId does it: 0xC8 is attribute 200 in the third byte, with the two lower
// bytes zero.
constexpr uint32_t kDefaultContainerItem = 0xC80000;

using Holder = AttributeHolder;

// Callers that pass their length through here turn an empty value into a removal of the tag; those
// that pass TLFMT_MODE_WRITE themselves do not.
int DeleteOnEmpty(uint32_t length) { return length == 0 ? TLFMT_MODE_REMOVE : TLFMT_MODE_WRITE; }

int32_t ValueWrite(DRXCARDContext* ctx, const Holder& h, const uint8_t* data, uint32_t length, int mode) {
  return UpdateStaticValue(ctx, h.aid, h.aidLength, h.tag, sizeof h.tag, data, length, mode, false);
}

int32_t BufferWrite(DRXCARDContext* ctx, const Holder& h, const uint8_t* data, uint32_t length) {
  return UpdateStaticBuffer(ctx, h.aid, h.aidLength, h.tag, sizeof h.tag, data, length, DeleteOnEmpty(length), false);
}

// Packs attribute, type and the low id byte into one cache key and drops the family byte. For
// credId 0x01020007 and attribute 103 (0x67) the result is 0x670207.
uint32_t ValueItemId(uint32_t credId, int32_t attribute) {
  return (credId & 0xFF) | ((credId >> 16) & 0xFF) << 8 | static_cast<uint32_t>(attribute & 0xFF) << 16;
}

int32_t WriteCertificate(DRXCARDContext* ctx, const Holder& h, bool cac, const uint8_t* data, uint32_t length) {
  // The card comes first: if this write fails, the cached items still match the certificate on the
  // card and must stay.
  if (int32_t rc = ValueWrite(ctx, h, data, length, DeleteOnEmpty(length)); rc != 0) return rc;
  if (!cac) return 0;
  // These items would otherwise go on describing the old certificate. Results are ignored because
  // the card already holds the new one.
  for (int32_t attribute : kDerivedFromCertificate)
    (void)gsc::CacheWriteItem(ctx, kCardData, ValueItemId(h.credId, attribute), nullptr, 0);
  (void)gsc::CacheWriteItem(ctx, kCardData, kDefaultContainerItem, nullptr, 0);
  return 0;
}

int32_t WritePki(DRXCARDContext* ctx, const Holder& h, bool cac, const uint8_t* data, uint32_t length) {
  switch (h.attribute) {
    // On a CAC card these attributes report success without writing anything, so callers can send
    // the same set of attributes to either kind of card.
    case 100: case 105:
      return cac ? 0 : BufferWrite(ctx, h, data, length);
    case 102:
      return WriteCertificate(ctx, h, cac, data, length);
    case 103: case 104: case 114:
      return cac ? 0 : ValueWrite(ctx, h, data, length, DeleteOnEmpty(length));
    case 106: case 107: case 108: case 109: case 110: {
      if (int32_t rc = UpdateRsaComponent(ctx, h.aid, h.aidLength, data, length, false); rc != 0) return rc;
      // Attribute 108 also marks the key as in use, after its component has been stored; the other
      // four components stop at the update.
      return h.attribute == 108 ? SetPkiKeyInUse(ctx, h.aid, h.aidLength, 1) : 0;
    }
    case 113:
      return UpdateRSABlob(ctx, h.aid, h.aidLength, static_cast<int32_t>((h.credId >> 16) & 0xFF), data, length,
                           false);
    default:
      return DRXCARD_UNKNOWNATT;
  }
}

// Lets the property writers read data[0] without a further check, since null and any other length
// are turned away here.
int32_t ExactlyOneByte(const uint8_t* data, uint32_t length) {
  return data != nullptr && length == 1 ? 0 : DRXCARD_BADPARAM;
}

int32_t WriteSki(DRXCARDContext* ctx, const Holder& h, const uint8_t* data, uint32_t length) {
  switch (h.attribute) {
    case 150: {
      // An empty counter is allowed, even with a null pointer; five bytes or more are refused.
      if (length > kMaxCounterValue || (length > 0 && data == nullptr)) return DRXCARD_BADPARAM;
      uint8_t field[kCounterField];
      // The field goes out at its full 8 bytes, value first and 0xFF after it. Input 01 02 becomes
      // 01 02 FF FF FF FF FF FF, and empty input becomes eight 0xFF bytes.
      std::memset(field, 0xFF, sizeof field);
      if (length > 0) std::memcpy(field, data, length);
      return UpdateKey(ctx, kFamilyNumberSki, kSkiKeyTag, kSkiCounterP1, h.aid, h.aidLength, field, sizeof field,
                       false);
    }
    case 151:
      // Same key tag as the counter in attribute 150; only P1 tells the two apart, and here the
      // data goes out unpadded.
      return UpdateKey(ctx, kFamilyNumberSki, kSkiKeyTag, kSkiKeyP1, h.aid, h.aidLength, data, length, false);
    case 152: case 153: case 158:
      return BufferWrite(ctx, h, data, length);
    case 154: case 155: case 156: case 157: case 159:
      if (int32_t rc = ExactlyOneByte(data, length); rc != 0) return rc;
      // The applet is selected before the property update, and a failed selection ends the write.
      if (int32_t rc = SelectApplet(ctx, h.aid, h.aidLength, false, false); rc != 0) return rc;
      return UpdateSKIProperty(ctx, h.aid, h.aidLength, h.attribute, data[0]);
    case 160: case 161:
      return DRXCARD_NOTSUPPORTED;
    default:
      return DRXCARD_UNKNOWNATT;
  }
}

// Attribute 210: only emptied, and only when a record is stored.
int32_t ClearUnlockCheck(DRXCARDContext* ctx, const Holder& h, uint32_t length) {
  if (length != 0) return DRXCARD_ACCESSDENIED;
  uint32_t stored = 0;
  // A null output buffer asks for the stored length alone.
  const int32_t rc = ReadStaticValue(ctx, h.aid, h.aidLength, h.tag, sizeof h.tag, nullptr, &stored, false);
  // No record means there is nothing to clear, which counts as success, as does a stored length of
  // zero.
  if (rc == DRXCARD_UNKNOWNCREDID) return 0;
  if (rc != 0) return rc;
  if (stored == 0) return 0;
  // Uses write mode with no data, not the removal that DeleteOnEmpty would choose for length 0.
  return ValueWrite(ctx, h, nullptr, 0, TLFMT_MODE_WRITE);
}

int32_t WritePin(DRXCARDContext* ctx, const Holder& h, const uint8_t* data, uint32_t length) {
  switch (h.attribute) {
    case 210:
      return ClearUnlockCheck(ctx, h, length);
    case 211: case 215:
      return DRXCARD_ACCESSDENIED;
    case 212: case 213: case 214: case 216: case 219: {
      if (int32_t rc = ExactlyOneByte(data, length); rc != 0) return rc;
      if (int32_t rc = SelectApplet(ctx, h.aid, h.aidLength, false, false); rc != 0) return rc;
      if (int32_t rc = UpdatePinProperty(ctx, h.aid, h.aidLength, h.attribute, data[0]); rc != 0) return rc;
      // Keeps the profile in the context in step with the card, and only once the card has
      // accepted the byte.
      if (h.attribute == 219) ctx->profile[GetIndexOfDrxcardContext(ctx, kFieldUnlockChallenge)] = data[0];
      return 0;
    }
    case 217:
      return UpdateChangePinFlag(ctx, h.aid, h.aidLength, data, length);
    case 218:
      if (data == nullptr || length != kUnlockKeyLength) return DRXCARD_BADPARAM;
      return PutUnlockKey(ctx, h.aid, h.aidLength, data, length);
    default:
      return DRXCARD_UNKNOWNATT;
  }
}

// The identifier of the PKI credential of the new default container, kept
// as a 4-byte value under the fixed tag beside it; deleted when the value is
// empty or names no PKI credential.
int32_t KeepDefaultPkiCredential(DRXCARDContext* ctx, const Holder& h, const uint8_t* data, uint32_t length) {
  uint32_t pki = 0;
  // Starting from "unknown" sends an empty value straight to the removal below without a search.
  int32_t found = DRXCARD_UNKNOWNCREDID;
  if (length > 0) {
    found = FindPKICredentialFromContainerInfo(ctx, data, length, &pki);
    // Unknown credential and bad applet id both mean that the container names no PKI credential.
    // Other errors end the call before the record is touched.
    if (found != 0 && found != DRXCARD_UNKNOWNCREDID && found != DRXCARD_BADAID) return found;
  }
  // The container value is already written by now, so the result of this removal is not passed on.
  if (found != 0) {
    (void)UpdateStaticValue(ctx, h.aid, h.aidLength, kDefaultPkiTag, sizeof kDefaultPkiTag, nullptr, 0,
                            TLFMT_MODE_REMOVE, false);
    return 0;
  }
  // Least significant byte first: 0x01020007 is stored as 07 00 02 01.
  const uint8_t value[4] = {static_cast<uint8_t>(pki), static_cast<uint8_t>(pki >> 8), static_cast<uint8_t>(pki >> 16),
                            static_cast<uint8_t>(pki >> 24)};
  return UpdateStaticValue(ctx, h.aid, h.aidLength, kDefaultPkiTag, sizeof kDefaultPkiTag, value, sizeof value,
                           TLFMT_MODE_WRITE, false);
}

int32_t WriteStatic(DRXCARDContext* ctx, const Holder& h, const uint8_t* data, uint32_t length) {
  if (h.attribute != 200 && h.attribute != 201) return DRXCARD_UNKNOWNATT;
  // Write mode even for length 0, so an empty value does not ask for the tag to be removed.
  if (int32_t rc = ValueWrite(ctx, h, data, length, TLFMT_MODE_WRITE); rc != 0) return rc;
  if (ctx->currentContainerLength == 0) {
    if (int32_t rc = UpdateStaticAR(ctx, h.aid, h.aidLength, h.credId, h.attribute); rc != 0) return rc;
  }
  // Runs last because the record must follow a container value that is really on the card. An
  // error here is returned although that value has already been written.
  if (static_cast<int32_t>((h.credId >> 16) & 0xFF) == kTypeDefaultContainer && h.attribute == 200)
    return KeepDefaultPkiCredential(ctx, h, data, length);
  return 0;
}

}  // namespace

int32_t DRXCARDDataTypeUpdate(PDRXCARDContext ctx, uint32_t credentialId, int32_t attribute, int32_t accessRight,
                              const uint8_t* data, uint32_t length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (length > 0 && data == nullptr) return DRXCARD_BADPARAM;
  // The top byte is the family and the next one the type: in 0x01200003 they are 1 and 0x20, which
  // is 32, the default container type.
  const auto family = static_cast<int32_t>(credentialId >> 24);
  const auto type = static_cast<int32_t>((credentialId >> 16) & 0xFF);
  // The attribute goes in by address, so the checks and the dispatch below use whatever value this
  // call leaves in it.
  if (int32_t rc = gsc::CheckParameter(family, type, &attribute); rc != 0) return rc;
  // An explicit access right is accepted for attributes 102 and 103 only; others must pass -1.
  if (accessRight != kNoRight && attribute != 102 && attribute != 103) return DRXCARD_BADPARAM;
  (void)ReadAppletListInCache(ctx);
  const bool cac = IsCacCard(ctx);
  // Refused before the holder lookup, so on a CAC card WriteStatic never sees the default
  // container.
  if (cac && family == DRXCARD_FAMILY_STATIC && type == kTypeDefaultContainer) return DRXCARD_ACCESSDENIED;
  Holder h;
  if (int32_t rc = FindAttributeHolder(ctx, credentialId, attribute, accessRight, &h); rc != 0) return rc;
  if (attribute < 100 || attribute > 219) return DRXCARD_UNKNOWNATT;
  switch (family) {
    case DRXCARD_FAMILY_PKI: return WritePki(ctx, h, cac, data, length);
    case DRXCARD_FAMILY_SKI: return WriteSki(ctx, h, data, length);
    case DRXCARD_FAMILY_STATIC: return WriteStatic(ctx, h, data, length);
    // Families other than the three above are treated as PIN, where attributes outside 210 to 219
    // come back as unknown.
    default: return WritePin(ctx, h, data, length);
  }
}

}  // namespace tl::op
