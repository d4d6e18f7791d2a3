// PKI credentials of a PIV card: the key containers of the synthesised
// capability container listed as credentials, their attributes derived from
// the certificate (through libtlcsp), the default container and the search
// of a credential by its container name.
#include <cstring>
#include <new>
#include <vector>

#include "gscv2props.h"
#include "pivpki.h"

namespace tl::piv {
namespace {

using tl::gsc::kCardData;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kPkiFamilyByte = 0x01;
// Type byte for keys listed before any recognised algorithm has supplied a type.
constexpr uint8_t kUnknownType = 0xFF;
// Object identifier of Microsoft's smart card logon usage, which ComputeDefaultContainer looks for
// in a certificate.
constexpr const char* kSmartCardLogon = "1.3.6.1.4.1.311.20.2.2";
// Both fixed entries have the four-byte form of the PKI entries built below: second identifier
// byte, first identifier byte, type, family.
const Bytes kStaticEntry{0x00, 0xFF, 0x20, 0x02};
const Bytes kPinEntry{0x00, 0x00, 0x18, 0x03};

// These three cache answers are taken as a sign that the handle may no longer work, so the callers
// renew it and try once more. Other failures are not retried.
bool IsStaleHandle(int32_t rc) {
  return rc == tl::gsc::kCacheBadHandle || rc == tl::gsc::kCacheClientError || rc == tl::gsc::kCacheUnknownError;
}

// A card-data item, read again with a renewed handle after a stale-handle
// answer; false on a miss or any failure.
bool ReadCardItem(DRXCARDContext* ctx, uint32_t id, Bytes* out) {
  out->assign(kGatherSize, 0);
  uint32_t n = kGatherSize;
  int32_t rc = tl::gsc::CacheReadItem(ctx, kCardData, id, out->data(), &n);
  if (IsStaleHandle(rc)) {
    tl::gsc::RenewHandle(ctx, kCardData);
    // The failed call may have changed n, so the full room is set again before the retry.
    n = kGatherSize;
    rc = tl::gsc::CacheReadItem(ctx, kCardData, id, out->data(), &n);
  }
  // An empty item counts as a miss, so an empty result is worked out again on the next request.
  // The upper limit keeps resize from growing the buffer past what was read.
  if (rc != 0 || n == 0 || n > kGatherSize) return false;
  out->resize(n);
  return true;
}

// Writing to the cache is best effort: one retry with a renewed handle, and a final failure is
// dropped because the value can be derived again.
void WriteCardItem(DRXCARDContext* ctx, uint32_t id, const Bytes& value) {
  const int32_t rc =
      tl::gsc::CacheWriteItem(ctx, kCardData, id, value.data(), static_cast<uint32_t>(value.size()));
  if (IsStaleHandle(rc)) {
    tl::gsc::RenewHandle(ctx, kCardData);
    (void)tl::gsc::CacheWriteItem(ctx, kCardData, id, value.data(), static_cast<uint32_t>(value.size()));
  }
}

int32_t Answer(const Bytes& value, uint8_t* out, uint32_t* length) {
  return tl::gsc::AnswerBytes(value.data(), static_cast<uint32_t>(value.size()), out, length);
}

// One tag of the container's object, whatever its length.
int32_t ReadTag(DRXCARDContext* ctx, const CARD_URL& url, uint8_t tag, Bytes* out) {
  try {
    // The largest size is reserved up front, which spares a separate size query. After a failed
    // read out still holds these zeros, so callers must go by the return code and not by the
    // content.
    out->assign(kGatherSize, 0);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
  uint32_t n = kGatherSize;
  if (int32_t rc = tl::piv::ReadStaticValue(ctx, &url, tag, out->data(), &n); rc != 0) return rc;
  out->resize(n);
  return 0;
}

// The credential identifier of a key container; DRXCARD_UNKNOWNCREDID when
// its algorithm has no PKI type.
int32_t CredentialIdOf(DRXCARDContext* ctx, const CARD_URL& url, uint32_t* id) {
  uint8_t algorithm = 0;
  if (int32_t rc = tl::piv::GetProperties(ctx, url, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &algorithm);
      rc != 0)
    return rc;
  const int32_t type = PkiTypeOfAlgorithm(algorithm);
  // Without a type there is no identifier to compute. GetFamilyCredentialList treats the same case
  // differently and carries the previous type on.
  if (type == 0) return DRXCARD_UNKNOWNCREDID;
  return tl::gsc::ComputeCredentialId(DRXCARD_FAMILY_PKI, type, url.objectId[0], url.objectId[1], id);
}

// The container name of a key container: tag 0x72, else the remembered name
// of its credential, else attribute 114. A name that cannot be had is an
// empty one, except for a lack of memory.
int32_t ContainerNameOf(DRXCARDContext* ctx, const CARD_URL& url, uint32_t credentialId, Bytes* name) {
  int32_t rc = ReadTag(ctx, url, kTagContainerName, name);
  // Only a missing tag leads on to the next source. Success and every other error end the search
  // here.
  if (rc != DRXCARD_UNKNOWNCREDID) return rc;
  name->assign(kGatherSize, 0);
  uint32_t n = kGatherSize;
  // A remembered name of length zero counts as missing and falls through to the attribute.
  if (tl::piv::ReadPKIContainerInRegistry(ctx, credentialId, name->data(), &n) == 0 && n > 0) {
    name->resize(n);
    return 0;
  }
  // A name too long for the buffer makes the registry read store the needed size in n, so the room
  // has to be restored before the next call.
  n = kGatherSize;
  if (rc = tl::piv::ReadPKIAttribute(ctx, tl::gsc::kAttrPkiContainerName, url, name->data(), &n); rc != 0) return rc;
  name->resize(n);
  return 0;
}

// The label of a key container (at most kMaxLabel bytes).
int32_t ComposeLabel(DRXCARDContext* ctx, const CARD_URL& url, const std::string* cn, const std::string* org,
                     std::string* label) {
  std::string table;
  const bool hasTable = tl::piv::GetPKILabelFromOID(ctx, url, &table) == 0;
  // In the PIV data model a label needs a table text or, failing that, the key's index, and stands
  // alone when the certificate has no common name. In other models the table text is optional.
  if (tl::gsc::IsPivDataModel(tl::gsc::ContextCcc(ctx).Header().dataModel)) {
    if (!hasTable) {
      if (int32_t rc = tl::gsc::GetPKIIndexFromOID(ctx, url, &table); rc != 0) return rc;
    }
    if (cn == nullptr) {
      *label = table;
    } else if (int32_t rc = tl::gsc::ComposePkiLabel(true, nullptr, &table, nullptr, cn, org, label); rc != 0) {
      return rc;
    }
  } else if (int32_t rc = tl::gsc::ComposePkiLabel(false, nullptr, hasTable ? &table : nullptr, nullptr, cn, org,
                                                   label);
             rc != 0) {
    return rc;
  }
  if (label->size() > kMaxLabel) label->resize(kMaxLabel);
  return 0;
}

// Derives an attribute from the container's certificate: read it, extract its facts, add the
// label, then let BuildPkiAttribute pick out the requested part.
int32_t BuildAttribute(DRXCARDContext* ctx, int32_t attribute, const CARD_URL& url, Bytes* value) {
  Bytes der;
  bool present = false;
  if (int32_t rc = ReadContainerCertificate(ctx, url, &der, &present); rc != 0) return rc;
  if (!present) {
    value->clear();
    // Two leading bytes with no name behind them. ComputeDefaultContainer takes this as no name,
    // and FindPKICredentialFromContainerInfo matches it with a search for an empty name.
    if (attribute == tl::gsc::kAttrPkiContainerName) *value = {0x01, 0x01};
    return 0;
  }
  tl::gsc::CertificateFacts facts;
  if (int32_t rc = tl::gsc::ReadCertificateFacts(der.data(), static_cast<uint32_t>(der.size()), &facts); rc != 0)
    return rc;
  // The label goes into the facts' own source record, so it must be composed before
  // BuildPkiAttribute uses that record.
  if (int32_t rc = ComposeLabel(ctx, url, facts.cn.get(), facts.org.get(), &facts.source.label); rc != 0) return rc;
  // The serial stays in the certificate's own (DER) order.
  return tl::gsc::BuildPkiAttribute(attribute, facts.source, value);
}

}  // namespace

// Zero means that the algorithm has no PKI type. Each caller decides for itself what follows from
// that.
int32_t PkiTypeOfAlgorithm(uint8_t algorithm) {
  if (algorithm == kAlgRsa1024) return 20;
  if (algorithm == kAlgRsa2048) return 21;
  return 0;
}

// Answers from the cache when it can, otherwise builds the list of four-byte entries. A family
// other than static, PIN or PKI gives an empty list, not an error.
int32_t GetFamilyCredentialList(DRXCARDContext* ctx, int32_t family, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  const uint32_t item = tl::gsc::FamilyCacheId(family);
  Bytes list;
  if (ReadCardItem(ctx, item, &list)) return Answer(list, out, length);
  list.clear();
  if (family == DRXCARD_FAMILY_STATIC) list = kStaticEntry;
  if (family == DRXCARD_FAMILY_PIN) list = kPinEntry;
  if (family == DRXCARD_FAMILY_PKI) {
    uint8_t type = kUnknownType;
    uint32_t position = 0;
    CARD_URL url{};
    for (;;) {
      const int32_t rc = tl::gsc::GetNextCardURL(ctx, tl::gsc::kAppTypePkiContainer, &position, &url);
      // DRXCARD_BADAID marks the end of the containers here, so it ends the loop normally. Other
      // codes are real failures.
      if (rc == DRXCARD_BADAID) break;
      if (rc != 0) return rc;
      uint8_t algorithm = 0;
      if (int32_t prc = tl::piv::GetProperties(ctx, url, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               &algorithm);
          prc != 0)
        return prc;
      // An algorithm without a type of its own takes the one listed before.
      if (const int32_t t = PkiTypeOfAlgorithm(algorithm); t != 0) type = static_cast<uint8_t>(t);
      // Identifier bytes 01 02 with an RSA 2048 key (type 21, 0x15) give 02 01 15 01, which reads
      // as 0x01150102 with the low byte first.
      list.insert(list.end(), {url.objectId[1], url.objectId[0], type, kPkiFamilyByte});
    }
  }
  // A size query with a null out leaves the cache untouched. With a buffer the list is stored
  // before Answer runs, so whether it fits does not matter to the cache.
  if (out != nullptr) WriteCardItem(ctx, item, list);
  return Answer(list, out, length);
}

// Having no certificate is a normal outcome: the result is 0 with present false. Callers must test
// both before they use der.
int32_t ReadContainerCertificate(DRXCARDContext* ctx, const CARD_URL& url, Bytes* der, bool* present) {
  if (ctx == nullptr || der == nullptr || present == nullptr) return DRXCARD_BADPARAM;
  *present = false;
  uint8_t flag = 0;
  uint32_t flagLength = 1;
  int32_t rc = tl::piv::ReadStaticValue(ctx, &url, kTagCertInfo, &flag, &flagLength);
  // A missing or empty information byte means that there is no certificate, and the certificate
  // tag is then not read at all.
  if (rc == DRXCARD_UNKNOWNCREDID || (rc == 0 && flagLength == 0)) return 0;
  if (rc != 0) return rc;
  Bytes raw;
  rc = ReadTag(ctx, url, kTagCertificate, &raw);
  if (rc == DRXCARD_UNKNOWNCREDID || (rc == 0 && raw.empty())) return 0;
  if (rc != 0) return rc;
  // Zero means that the bytes are the certificate as it stands. Any other value means that they
  // are compressed.
  if (flag == 0) {
    *der = std::move(raw);
  } else {
    try {
      der->assign(kGatherSize, 0);
    } catch (const std::bad_alloc&) {
      return DRXCARD_NOMEMORY;
    }
    // On input n limits the decompressed size to the buffer, on output it is the real length. The
    // buffer is then cut to it, so no trailing zeros reach the certificate parser.
    uint32_t n = kGatherSize;
    if (tluncompress(der->data(), &n, raw.data(), static_cast<uint32_t>(raw.size())) != 0)
      return DRXCARD_COMPRESSIONERROR;
    der->resize(n);
  }
  *present = true;
  return 0;
}

// Serves five certificate attributes, from the cache where possible. ContainerNameOf uses it as
// its last source, so a change to the container name attribute also affects the search by name.
int32_t ReadPKIAttribute(DRXCARDContext* ctx, int32_t attribute, const CARD_URL& url, uint8_t* out,
                         uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (!tl::gsc::CertificateShimComplete()) return DRXCARD_UNKNOWN_ERROR;
  if (attribute != tl::gsc::kAttrPkiId && attribute != tl::gsc::kAttrPkiRecords &&
      attribute != tl::gsc::kAttrPkiModulus && attribute != tl::gsc::kAttrPkiExponent &&
      attribute != tl::gsc::kAttrPkiContainerName)
    return DRXCARD_UNKNOWN_ERROR;
  // Moves the attribute number up one byte to give each attribute its own cache entry: 114 becomes
  // 114 * 256 = 0x7200.
  const uint32_t subId = static_cast<uint32_t>(attribute) * 0x100;
  Bytes value(kGatherSize);
  uint32_t cached = kGatherSize;
  // An empty entry is not accepted as a hit, so attributes of a container without a certificate
  // are built again each time.
  if (tl::gsc::GetCacheCardURLData(ctx, url, true, tl::gsc::CACHE_ID_CARDURL_DATA, subId, kCardData, value.data(),
                                   &cached) == 0 &&
      cached > 0 && cached <= kGatherSize) {
    value.resize(cached);
    return Answer(value, out, length);
  }
  if (int32_t rc = BuildAttribute(ctx, attribute, url, &value); rc != 0) return rc;
  (void)tl::gsc::SetCacheCardURLData(ctx, url, true, tl::gsc::CACHE_ID_CARDURL_DATA, subId, kCardData, value.data(),
                                     static_cast<uint32_t>(value.size()));
  return Answer(value, out, length);
}

int32_t GetPKILabelFromOID(const DRXCARDContext* ctx, const CARD_URL& url, std::string* label) {
  if (ctx == nullptr || label == nullptr) return DRXCARD_BADPARAM;
  const tl::gsc::DataModelInfo* model = tl::gsc::DataModelOf(tl::gsc::ContextCcc(ctx).Header().dataModel);
  if (model == nullptr) return DRXCARD_NOTSUPPORTED;
  for (const tl::gsc::ServiceInfo& s : model->services) {
    // The first two identifier bytes decide the match. The first service that matches also ends
    // the search, even when its number has no label below.
    if (std::memcmp(s.objectId, url.objectId, 2) != 0) continue;
    switch (s.serviceId) {
      case 16: *label = "PIV Authentication Key"; return 0;
      case 17: *label = "Digital Signature Key"; return 0;
      case 18: *label = "Key Management Key"; return 0;
      case 19: *label = "Card Authentication Key"; return 0;
      default: return DRXCARD_NOTSUPPORTED;
    }
  }
  return DRXCARD_NOTSUPPORTED;
}

// Picks the first container whose certificate has an alternate subject and allows smart card
// logon, and returns its name without the two leading bytes. Finding none is a success with length
// 0.
int32_t ComputeDefaultContainer(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  Bytes name;
  // The cached name was stored without its two leading bytes, so it is returned as it is.
  if (ReadCardItem(ctx, tl::gsc::CACHE_ID_DEFAULT_CONTAINER, &name)) return Answer(name, out, length);
  uint32_t position = 0;
  CARD_URL url{};
  bool found = false;
  while (!found) {
    const int32_t rc = tl::gsc::GetNextCardURL(ctx, tl::gsc::kAppTypePkiContainer, &position, &url);
    if (rc == DRXCARD_BADAID) break;
    if (rc != 0) return rc;
    Bytes der;
    bool present = false;
    const int32_t crc = ReadContainerCertificate(ctx, url, &der, &present);
    // These three failures stop the search, since passing over such a container could choose the
    // wrong default. After other failures, or without a certificate, the next one is tried.
    if (crc == DRXCARD_ACCESSDENIED || crc == DRXCARD_COMPRESSIONERROR || crc == DRXCARD_NOMEMORY) return crc;
    if (crc != 0 || !present) continue;
    const uint32_t size = static_cast<uint32_t>(der.size());
    uint32_t san = 0;
    uint32_t logon = 0;
    // When both tests pass, the loop ends with url still on the matching container, which the name
    // lookup below depends on.
    found = tl::gsc::IsThatCertificateAlternateSubject(der.data(), size, &san) == 0 && san != 0 &&
            tl::gsc::IsThatCertificateTemplate(der.data(), size, kSmartCardLogon, &logon) == 0 && logon != 0;
  }
  if (!found) {
    *length = 0;
    return 0;
  }
  uint32_t id = 0;
  int32_t rc = ReadTag(ctx, url, kTagContainerName, &name);
  if (rc == DRXCARD_UNKNOWNCREDID) {
    // The credential identifier is needed for the remembered name, so the properties are read only
    // once the container's own name tag turns out to be missing.
    if (rc = CredentialIdOf(ctx, url, &id); rc != 0) return rc;
    rc = ContainerNameOf(ctx, url, id, &name);
  }
  if (rc != 0) return rc;
  // A name without its two leading bytes is no name.
  if (name.size() <= 2) {
    *length = 0;
    return 0;
  }
  name.erase(name.begin(), name.begin() + 2);
  // Only a name that was found is stored. A card without a default is searched again on each call.
  WriteCardItem(ctx, tl::gsc::CACHE_ID_DEFAULT_CONTAINER, name);
  return Answer(name, out, length);
}

// Walks the containers, works out each one's identifier and compares its name. The identifier is
// written before the comparison, so it counts only when the result is 0.
int32_t FindPKICredentialFromContainerInfo(DRXCARDContext* ctx, const uint8_t* name, uint32_t length,
                                           uint32_t* credentialId) {
  if (ctx == nullptr || credentialId == nullptr || (name == nullptr && length > 0)) return DRXCARD_BADPARAM;
  uint8_t type = 0;
  uint32_t position = 0;
  CARD_URL url{};
  for (;;) {
    int32_t rc = tl::gsc::GetNextCardURL(ctx, tl::gsc::kAppTypePkiContainer, &position, &url);
    if (rc == DRXCARD_BADAID) return DRXCARD_UNKNOWNCREDID;
    if (rc != 0) return rc;
    uint8_t algorithm = 0;
    if (rc = tl::piv::GetProperties(ctx, url, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &algorithm);
        rc != 0)
      return rc;
    // An unrecognised algorithm keeps the type of the container before it, as in
    // GetFamilyCredentialList, so both give such a key the same type.
    if (const int32_t t = PkiTypeOfAlgorithm(algorithm); t != 0) type = static_cast<uint8_t>(t);
    // When the first container already has no type, there is none to carry on and the search ends.
    if (type == 0) return DRXCARD_UNKNOWNCREDID;
    uint32_t id = 0;
    if (rc = tl::gsc::ComputeCredentialId(DRXCARD_FAMILY_PKI, type, url.objectId[0], url.objectId[1], &id); rc != 0)
      return rc;
    *credentialId = id;
    Bytes stored;
    rc = ContainerNameOf(ctx, url, id, &stored);
    if (rc == DRXCARD_NOMEMORY) return rc;
    if (rc != 0 || stored.size() < 2) continue;
    // The stored name has two extra leading bytes, so 5 stored bytes can match a name of 3. The
    // test for length 0 keeps memcmp away from a null name.
    if (stored.size() - 2 == length && (length == 0 || std::memcmp(stored.data() + 2, name, length) == 0)) return 0;
  }
}

}  // namespace tl::piv
