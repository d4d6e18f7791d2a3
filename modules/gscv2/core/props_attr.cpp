// Read and write of one attribute of a credential, dispatched on the
// attribute id to the container buffers, the key operations, the PIN
// helpers and the PKI attributes built from the certificate.
#include <cstring>

#include "gscv2access.h"
#include "gscv2props.h"

namespace tl::gsc {
namespace {

constexpr uint8_t kTagCertificateValue = 0x70;
constexpr uint8_t kTagContainerNameValue = 0x72;
constexpr uint8_t kTagKeyUsage = 0xDC;
constexpr int32_t kTypeDefaultContainer = 32;

std::string RegistryName(uint32_t id, const char* literal) {
  std::string name = TableString(id);
  // The literal is the fallback when the string table has no text for the id.
  return name.empty() ? literal : name;
}

int32_t CopyOut(const std::vector<uint8_t>& value, uint8_t* out, uint32_t* length) {
  const uint32_t size = static_cast<uint32_t>(value.size());
  // Sets the protocol for variable-length values: length goes in as the capacity and comes back as
  // the real size, also on a size query with a null out.
  if (out != nullptr && *length < size) {
    *length = size;
    return DRXCARD_BUFFERTOOSMALL;
  }
  if (out != nullptr && size > 0) std::memcpy(out, value.data(), size);
  *length = size;
  return 0;
}

int32_t OneByte(uint32_t value, uint8_t* out, uint32_t* length) {
  // Saved first, because the next step replaces the caller's capacity with the size 1, which is
  // reported even when the buffer is too small.
  const uint32_t room = *length;
  *length = 1;
  if (out == nullptr) return 0;
  if (room == 0) return DRXCARD_BUFFERTOOSMALL;
  out[0] = static_cast<uint8_t>(value);
  return 0;
}

// An item absent from the container reads as an empty value.
int32_t EmptyWhenAbsent(int32_t rc, uint32_t* length) {
  if (rc == DRXCARD_UNKNOWNCREDID) {
    *length = 0;
    return 0;
  }
  return rc;
}

// The default container of a CAC or PIV card (static type 32, attribute 200).
int32_t ReadDefaultContainer(DRXCARDContext* ctx, uint32_t credentialId, uint8_t* out, uint32_t* length) {
  const std::string valueName = RegistryName(4, "DefaultContainer");
  std::vector<uint8_t> kept;
  // A value kept for this card wins over a new computation.
  if (ReadPerCardBinary(ctx, valueName.c_str(), &kept) == 0) return CopyOut(kept, out, length);
  if (int32_t rc = ComputeDefaultContainer(ctx, credentialId, 200, out, length); rc != 0) return rc;
  // A size query has no bytes to keep, so nothing is stored and the following read computes the
  // value again.
  if (out == nullptr || *length == 0) return 0;
  if (int32_t rc = WritePerCardBinary(ctx, valueName.c_str(), out, *length); rc != 0) return rc;
  uint32_t pki = 0;
  const int32_t rc = FindPKICredentialFromContainerInfo(ctx, out, *length, &pki);
  // A container without a matching PKI credential is acceptable and is recorded as 0; other errors
  // end the call, although the container value is already stored by then.
  if (rc != 0 && rc != DRXCARD_UNKNOWNCREDID) return rc;
  return WritePerCardDword(ctx, RegistryName(5, "DefaultPKICredential").c_str(), rc == 0 ? pki : 0);
}

int32_t ReadAcaByte(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, int32_t attribute, uint8_t* out,
                    uint32_t* length) {
  uint32_t value = 0;
  AcaPropertyOutputs outs;
  // Points just the requested output at value, so one call reads a single property. The default
  // branch serves 219, the one other attribute DataTypeRead passes here.
  switch (attribute) {
    case 211: outs.pinAttr211 = &value; break;
    case 212: outs.pinAttr212 = &value; break;
    case 213: outs.pinAttr213 = &value; break;
    case 214: outs.pinAttr214 = &value; break;
    case 215: outs.pinAttr215 = &value; break;
    case 216: outs.pinAttr216 = &value; break;
    case 217: outs.changePinFlag = &value; break;
    default: outs.pinAttr219 = &value; break;
  }
  if (int32_t rc = GetACAProperties(ctx, aca, acaLength, outs, false); rc != 0) return rc;
  // Masked before the zero tests, so 0x100 also counts as zero. An unset maximum PIN length (213)
  // then reads as 8 and an unset minimum (214) as 4.
  value &= 0xFF;
  if (attribute == 213 && value == 0) value = 8;
  if (attribute == 214 && value == 0) value = 4;
  return OneByte(value, out, length);
}

int32_t ReadSkiByte(DRXCARDContext* ctx, const CARD_URL& url, int32_t attribute, uint8_t* out, uint32_t* length) {
  uint32_t value = 0;
  CardURLPropertyOutputs outs;
  if (attribute == 155) outs.skiFlag1 = &value;
  if (attribute == 156) outs.skiFlag2 = &value;
  if (attribute == 159) outs.skiKeyType = &value;
  if (int32_t rc = GetProperties(ctx, url, outs); rc != 0) return rc;
  return OneByte(value, out, length);
}

// The access-control applet as a card URL (its AID's RID and application
// id; the object is the application id).
bool AcaUrl(const uint8_t* aca, uint32_t acaLength, CARD_URL* url) {
  // The 7 bytes are the 5-byte RID and the 2-byte application id; another length cannot be split
  // this way.
  if (acaLength != 7) return false;
  *url = CARD_URL{};
  url->present = 1;
  std::memcpy(url->rid, aca, 5);
  std::memcpy(url->appId, aca + 5, 2);
  std::memcpy(url->objectId, aca + 5, 2);
  return true;
}

}  // namespace

int32_t DataTypeRead(DRXCARDContext* ctx, uint32_t credentialId, int32_t attribute, uint8_t* out, uint32_t* length) {
  LocalCacheScope local;
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  // The top byte of a credential id is the family and the next one the type: 0x02200001 has family
  // 2 and type 32.
  const int32_t family = static_cast<int32_t>(credentialId >> 24);
  const int32_t type = static_cast<int32_t>((credentialId >> 16) & 0xFF);
  // Takes the attribute by address and may replace it, so it has to run before any test of the
  // attribute.
  if (int32_t rc = CheckParameter(family, type, &attribute); rc != 0) return rc;
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  uint8_t aca[16];
  uint32_t acaLength = sizeof aca;
  if (int32_t rc = GetACAAppletAid(ctx, aca, &acaLength); rc != 0) return rc;
  const bool cac = IsCacDataModel(ContextCcc(ctx).Header().dataModel);

  // Handled before the URL lookup because this value is computed and kept per card, not read from
  // a container. Its other attributes read as empty.
  if (cac && family == DRXCARD_FAMILY_STATIC && type == kTypeDefaultContainer) {
    if (attribute == 200) return ReadDefaultContainer(ctx, credentialId, out, length);
    *length = 0;
    return 0;
  }
  CARD_URL url{};
  uint8_t tag = 0;
  // A credential without a container on the card reads as an empty value, not as an error. PIN
  // credentials have no container URL; their attributes come from the access-control applet.
  if (family != DRXCARD_FAMILY_PIN && GetCardURLFromCredential(ctx, credentialId, attribute, &url, &tag) != 0) {
    *length = 0;
    return 0;
  }

  switch (attribute) {
    case 100: {
      // The stored item comes first; the attribute is built by ReadPKIAttribute just when the
      // container does not have it.
      const int32_t rc = ReadStaticBuffer(ctx, url, tag, out, length, false);
      return rc == DRXCARD_UNKNOWNCREDID ? ReadPKIAttribute(ctx, attribute, url, out, length) : rc;
    }
    case 102:
    case 200: return EmptyWhenAbsent(ReadStaticValue(ctx, url, tag, out, length, false), length);
    case 103:
    case 114: {
      // Tries three sources in turn: the item on the card, for a container name on a CAC the copy
      // kept in the registry, and last the value built by ReadPKIAttribute.
      int32_t rc = ReadStaticValue(ctx, url, tag, out, length, false);
      if (rc != DRXCARD_UNKNOWNCREDID) return rc;
      const bool named = cac && tag == kTagContainerNameValue;
      if (named) {
        std::vector<uint8_t> kept;
        if (ReadPKIContainerInRegistry(ctx, credentialId, &kept) == 0) return CopyOut(kept, out, length);
      }
      rc = ReadPKIAttribute(ctx, attribute, url, out, length);
      // Keeps a built name for the next read, but not after a size query, which has no bytes, nor
      // when it is shorter than 3 bytes. A failed write does not spoil the read.
      if (rc == 0 && named && out != nullptr && *length >= 3)
        (void)WritePKIContainerInRegistry(ctx, credentialId, out, *length);
      return rc;
    }
    case 104: {
      const int32_t rc = ReadStaticValue(ctx, url, tag, out, length, false);
      return rc == DRXCARD_UNKNOWNCREDID ? ReadPKIAttribute(ctx, attribute, url, out, length) : rc;
    }
    case 105:
    case 152:
    case 153:
    case 154:
    case 157:
    case 158: return EmptyWhenAbsent(ReadStaticBuffer(ctx, url, tag, out, length, false), length);
    case 106:
    case 107:
    case 108:
    case 109:
    case 110:
    case 113:
    case 151:
    // Key material: DataTypeUpdate accepts these attributes, but they cannot be read back.
    case 218: return DRXCARD_ACCESSDENIED;
    case 150:
      // The applet has to be selected before its counter is read.
      if (int32_t rc = SelectCardURL(ctx, url); rc != 0) return rc;
      return ReadCounter(ctx, url, out, length);
    case 155:
    case 156:
    case 159: return ReadSkiByte(ctx, url, attribute, out, length);
    case 160:
    case 161: return DRXCARD_NOTSUPPORTED;
    case 210: *length = 0; return 0;
    case 211:
    case 212:
    case 213:
    case 214:
    case 215:
    case 216:
    case 217:
    case 219: return ReadAcaByte(ctx, aca, acaLength, attribute, out, length);
    default: return DRXCARD_UNKNOWNATT;
  }
}

int32_t DataTypeUpdate(DRXCARDContext* ctx, uint32_t credentialId, int32_t attribute, int32_t extra,
                       const uint8_t* data, uint32_t length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  const int32_t family = static_cast<int32_t>(credentialId >> 24);
  const int32_t type = static_cast<int32_t>((credentialId >> 16) & 0xFF);
  if (int32_t rc = CheckParameter(family, type, &attribute); rc != 0) return rc;
  // -1 means that no extra value was given. The test comes after CheckParameter, which may have
  // changed the attribute.
  if (extra != -1 && attribute != 102 && attribute != 103) return DRXCARD_BADPARAM;
  if (length > 0 && data == nullptr) return DRXCARD_BADPARAM;
  // Values that go to the card in one command must fit it: refused before
  // any command is sent.
  switch (attribute) {
    case 106:
    case 107:
    case 108:
    case 109:
    case 110:
    case 151:
      if (length > kMaxComponent) return DRXCARD_BADPARAM;
      break;
    case 150:
      if (length > 4) return DRXCARD_BADPARAM;
      break;
    case 218:
      if (length != 16) return DRXCARD_BADPARAM;
      break;
    default: break;
  }

  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  const bool cac = IsCacDataModel(ContextCcc(ctx).Header().dataModel);
  // On a CAC this container is computed when read, so there is nothing to write to.
  if (cac && family == DRXCARD_FAMILY_STATIC && type == kTypeDefaultContainer) return DRXCARD_ACCESSDENIED;
  uint8_t aca[16];
  uint32_t acaLength = sizeof aca;
  if (int32_t rc = GetACAAppletAid(ctx, aca, &acaLength); rc != 0) return rc;
  CARD_URL url{};
  uint8_t tag = 0;
  if (family != DRXCARD_FAMILY_PIN) {
    // Unlike in DataTypeRead, a missing container is an error here, since the value would have no
    // destination.
    if (int32_t rc = GetCardURLFromCredential(ctx, credentialId, attribute, &url, &tag); rc != 0) return rc;
  }

  switch (attribute) {
    case 100:
    // A CAC reports success and writes nothing; the same goes for 103, 104 and 114 below.
    case 105: return cac ? 0 : UpdateStaticBuffer(ctx, url, tag, data, length, 0, false);
    case 102: {
      if (int32_t rc = UpdateStaticValue(ctx, url, kTagCertificateValue, data, length, false); rc != 0) return rc;
      if (!cac) {
        if (extra == -1) return 0;
        // The extra value of a certificate is its key usage, stored as a single byte under its own
        // tag, so just the low 8 bits count.
        const uint8_t usage = static_cast<uint8_t>(extra);
        return UpdateStaticValue(ctx, url, kTagKeyUsage, &usage, 1, false);
      }
      const uint8_t derived[] = {0x72, 0x68, 0x64, 0x67, 0x69};
      // Values derived from the old certificate, among them the container name, and the cached
      // default container no longer fit the new one, so they are dropped and built again when next
      // read.
      DropDecodedValues(ctx, url, derived, sizeof derived);
      (void)CacheWriteItem(ctx, kCardData, CACHE_ID_DEFAULT_CONTAINER, nullptr, 0);
      return 0;
    }
    case 103:
    case 104:
    case 114: return cac ? 0 : UpdateStaticValue(ctx, url, tag, data, length, false);
    case 106:
    case 107:
    case 108:
    case 109:
    case 110: {
      // The caller's bytes come least significant first.
      WipedBytes reversed(length);
      // The card takes the most significant byte first, so 01 02 03 is sent as 03 02 01. The copy
      // is a WipedBytes because it holds key material.
      for (uint32_t i = 0; i < length; ++i) reversed[i] = data[length - 1 - i];
      // Attributes 106 to 110 map to components 0xA4 to 0xA8, for example 108 to 0xA6. The key is
      // marked as used after 0xA6, and a failure of that mark is ignored.
      const uint8_t component = static_cast<uint8_t>(0xA4 + (attribute - 106));
      if (int32_t rc = UpdateRsaComponent(ctx, url, reversed.data(), length, component, false); rc != 0) return rc;
      if (component == 0xA6) (void)SetCardURLKeyUsed(ctx, url, 1);
      return 0;
    }
    case 113: return UpdateRSABlob(ctx, url, static_cast<uint32_t>(type), data, static_cast<int32_t>(length), false);
    case 150: {
      uint8_t block[8];
      // The value is padded with 0xFF to 8 bytes: 05 00 becomes 05 00 FF FF FF FF FF FF. The copy
      // fits because the length was limited to 4 above.
      std::memset(block, 0xFF, sizeof block);
      if (length > 0) std::memcpy(block, data, length);
      return UpdateKey(ctx, 0x83, 2, url, block, sizeof block, false);
    }
    case 151: return UpdateKey(ctx, 0x83, 1, url, data, length, false);
    case 152:
    case 153:
    case 154:
    case 157:
    case 158: return UpdateStaticBuffer(ctx, url, tag, data, length, 0, false);
    case 155:
    case 156:
    case 159:
    case 211:
    // These attributes can be read through DataTypeRead but not changed.
    case 215: return DRXCARD_ACCESSDENIED;
    case 160:
    case 161:
    case 212:
    case 213:
    case 214:
    case 216:
    case 219: return DRXCARD_NOTSUPPORTED;
    case 200: {
      if (int32_t rc = UpdateStaticValue(ctx, url, tag, data, length, false); rc != 0) return rc;
      // For the default container the PKI credential it names is stored beside it under
      // kTagDefaultCert, and the steps below keep the two in line.
      if (type != kTypeDefaultContainer) return 0;
      if (data != nullptr && length > 0) {
        uint32_t pki = 0;
        const int32_t rc = FindPKICredentialFromContainerInfo(ctx, data, length, &pki);
        if (rc == 0) {
          // The id is stored least significant byte first: 0x02000001 becomes 01 00 00 02.
          const uint8_t bytes[4] = {static_cast<uint8_t>(pki), static_cast<uint8_t>(pki >> 8),
                                    static_cast<uint8_t>(pki >> 16), static_cast<uint8_t>(pki >> 24)};
          return UpdateStaticValue(ctx, url, kTagDefaultCert, bytes, sizeof bytes, false);
        }
        if (rc != DRXCARD_UNKNOWNCREDID) return rc;
      }
      (void)UpdateStaticValue(ctx, url, kTagDefaultCert, nullptr, 0, true);
      return 0;
    }
    // An empty value is accepted, in line with DataTypeRead, which reports this attribute as
    // empty.
    case 210: return data == nullptr || length == 0 ? 0 : DRXCARD_ACCESSDENIED;
    case 217: return UpdateChangePinFlag(ctx, aca, acaLength, data, length);
    case 218: {
      CARD_URL acaUrl{};
      // The unlock key belongs to the access-control applet, not to the credential's own
      // container, so the URL is built from the applet's AID. The length of 16 was checked before
      // the card was addressed.
      if (!AcaUrl(aca, acaLength, &acaUrl)) return DRXCARD_BADAID;
      return PutUnlockKey(ctx, acaUrl, data, length);
    }
    default: return DRXCARD_UNKNOWNATT;
  }
}

}  // namespace tl::gsc
