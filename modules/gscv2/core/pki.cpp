// PKI attributes built from a container's certificate through libtlcsp
// (opened by name at each use), the label rules, the search of a PKI
// credential by container name and the card's default container.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gscv2access.h"
#include "gscv2props.h"
#include "tl/libload.h"
#include "tlcryptotools.h"
#include "tlcsp.h"

namespace tl::gsc {
namespace {

// Answers questions about a card's PKI containers by trying cached values first, then items on the
// card, and last the certificate itself. ReadPKIAttribute is the centre: on a cache miss
// BuildFromCard gathers override records, certificate facts and a label, and BuildPkiAttribute
// lays them out as bytes. ContainerNameOf falls back on ReadPKIAttribute when neither the card
// item nor the registry gives a name, and both the credential search and the default container
// rest on it. Variable-length results follow one convention, in which a null buffer asks for the
// size only.
constexpr const char* kCspLibrary = "libtlcsp";
constexpr uint32_t kCspEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr uint8_t kTagOverrides = 0x67;
constexpr uint8_t kTagContainerName = 0x72;
constexpr uint8_t kTagLabelTable = 0x91;
constexpr uint32_t kMaxGcContainers = kMaxStaticContainers;
constexpr uint32_t kNameAttrType = 3;
constexpr const char* kSmartCardLogon = "1.3.6.1.4.1.311.20.2.2";

using CreateFn = PCCERT_CONTEXT (*)(uint32_t, const uint8_t*, uint32_t);
using FreeFn = int (*)(PCCERT_CONTEXT);
using NameFn = int32_t (*)(PCCERT_CONTEXT, uint32_t, uint32_t, const void*, char*, uint32_t);
using FindFn = CERT_EXTENSION* (*)(const char*, uint32_t, CERT_EXTENSION*);
using IntendedFn = int (*)(uint32_t, const CERT_INFO*, uint8_t*, uint32_t);
using EkuFn = int (*)(PCCERT_CONTEXT, uint32_t, CERT_ENHKEY_USAGE*, uint32_t*);

// Keeps the library handle beside the pointers taken from it, so whoever holds the Shim holds both
// for as long as the pointers are in use.
struct Shim {
  Library lib;
  CreateFn create = nullptr;
  FreeFn release = nullptr;
  NameFn name = nullptr;
};

// A certificate context freed when the scope ends.
class CertContext {
 public:
  CertContext(FreeFn release, PCCERT_CONTEXT cert) : release_(release), cert_(cert) {}
  ~CertContext() {
    if (cert_ != nullptr) (void)release_(cert_);
  }
  // Copying is barred because two owners would free the same context twice.
  CertContext(const CertContext&) = delete;
  CertContext& operator=(const CertContext&) = delete;
  PCCERT_CONTEXT get() const { return cert_; }

 private:
  FreeFn release_;
  PCCERT_CONTEXT cert_;
};

// Serves both the size query and the copy. With a null out it only stores the size and returns 0;
// otherwise *length is the capacity on entry. A 42-byte value offered 16 bytes gives
// DRXCARD_BUFFERTOOSMALL with *length = 42 and nothing copied, so the caller can allocate and call
// again.
int32_t CopyOut(const std::vector<uint8_t>& value, uint8_t* out, uint32_t* length) {
  const uint32_t size = static_cast<uint32_t>(value.size());
  if (out != nullptr && *length < size) {
    *length = size;
    return DRXCARD_BUFFERTOOSMALL;
  }
  // An empty vector's data() may be null, so memcpy is skipped for size 0.
  if (out != nullptr && size > 0) std::memcpy(out, value.data(), size);
  *length = size;
  return 0;
}

// One item of a card URL's buffers, any length: UNKNOWNCREDID when absent.
int32_t ReadItem(DRXCARDContext* ctx, const CARD_URL& url, uint8_t tag, std::vector<uint8_t>* out) {
  // The first read passes no buffer and only learns the size; the second fetches the bytes.
  uint32_t n = 0;
  if (int32_t rc = ReadStaticValue(ctx, url, tag, nullptr, &n, false); rc != 0) return rc;
  out->assign(n, 0);
  // A present but empty item succeeds with an empty vector, so callers can tell it from an absent
  // one only by the return code.
  if (n == 0) return 0;
  if (int32_t rc = ReadStaticValue(ctx, url, tag, out->data(), &n, false); rc != 0) return rc;
  // The second read may report fewer bytes than the first, and the surplus zeros must not remain
  // as data.
  out->resize(n);
  return 0;
}

// A subject name attribute (common name, organisation), null when unknown.
std::unique_ptr<std::string> SubjectName(const Shim& shim, PCCERT_CONTEXT cert, const char* oid) {
  const int32_t n = shim.name(cert, kNameAttrType, 0, oid, nullptr, 0);
  // The count includes the terminating zero, so 1 means an empty or missing attribute.
  if (n <= 1) return nullptr;
  std::string text(static_cast<size_t>(n), '\0');
  if (shim.name(cert, kNameAttrType, 0, oid, text.data(), static_cast<uint32_t>(n)) != n) return nullptr;
  // Drops the terminator: a five-letter name is reported as 6 and kept as 5 characters.
  text.resize(static_cast<size_t>(n) - 1);
  return std::make_unique<std::string>(std::move(text));
}

// The library with the five functions the attribute build needs.
bool OpenShim(Shim* shim) {
  shim->lib = Library::Open(kCspLibrary);
  if (!shim->lib) return false;
  shim->create = shim->lib.Function<CreateFn>("CertCreateCertificateContext");
  shim->release = shim->lib.Function<FreeFn>("CertFreeCertificateContext");
  shim->name = shim->lib.Function<NameFn>("CertGetNameStringA");
  // The last two functions are looked up but not stored. ReadCertificateFacts fetches
  // CertGetIntendedKeyUsage again and calls it without a null test, relying on this check.
  return shim->create != nullptr && shim->release != nullptr && shim->name != nullptr &&
         shim->lib.Function<FindFn>("CertFindExtension") != nullptr &&
         shim->lib.Function<IntendedFn>("CertGetIntendedKeyUsage") != nullptr;
}

std::string DefaultPkiCredentialName() {
  std::string name = TableString(5);
  return name.empty() ? "DefaultPKICredential" : name;
}

// Compares the four identifying fields one by one, so anything else in the struct, padding
// included, plays no part.
bool SameUrl(const CARD_URL& a, const CARD_URL& b) {
  return std::memcmp(a.rid, b.rid, 5) == 0 && a.appType == b.appType && std::memcmp(a.objectId, b.objectId, 2) == 0 &&
         std::memcmp(a.appId, b.appId, 2) == 0;
}

// Collects the candidate label parts, passing null for each one not found, and leaves the choice
// between them to ComposePkiLabel.
int32_t ComputeLabel(DRXCARDContext* ctx, const std::string* cn, const std::string* org, const CARD_URL& url,
                     std::string* label) {
  const bool piv = IsPivDataModel(ContextCcc(ctx).Header().dataModel);
  std::unique_ptr<std::string> gc;
  if (piv) {
    std::string text;
    const int32_t rc = GetPKILabelFromGC(ctx, url, &text);
    // Only a damaged table stops the label; other failures just mean that this source has nothing
    // to offer.
    if (rc == DRXCARD_CORRUPTEDCARD) return rc;
    if (rc == 0) gc = std::make_unique<std::string>(std::move(text));
  }
  std::unique_ptr<std::string> service;
  char serviceText[64];
  if (GetPKILabelFromOID(ctx, url, serviceText, sizeof serviceText) == 0)
    service = std::make_unique<std::string>(serviceText);
  std::unique_ptr<std::string> index;
  int32_t indexRc = 0;
  // The index costs a walk over the containers, so it is worked out only when neither better
  // source gave a text.
  if (piv && gc == nullptr && service == nullptr) {
    std::string text;
    indexRc = GetPKIIndexFromOID(ctx, url, &text);
    if (indexRc == 0) index = std::make_unique<std::string>(std::move(text));
  }
  const int32_t rc = ComposePkiLabel(piv, gc.get(), service.get(), index.get(), cn, org, label);
  // With no source at all ComposePkiLabel can only say "not supported"; the error that kept the
  // index from being found says more.
  if (rc == DRXCARD_NOTSUPPORTED && indexRc != 0) return indexRc;
  return rc;
}

// Builds attribute a of the card URL from its items (steps 3 to 7).
int32_t BuildFromCard(DRXCARDContext* ctx, int32_t attribute, const CARD_URL& url, std::vector<uint8_t>* value) {
  std::vector<PkiRecord> overrides;
  {
    uint32_t n = 0;
    // A failed size query counts as having no overrides and the build goes on. Once the item has
    // shown a length, though, failing to read or parse it ends the build.
    if (ReadStaticValue(ctx, url, kTagOverrides, nullptr, &n, false) == 0 && n > 0) {
      std::vector<uint8_t> item;
      if (int32_t rc = ReadItem(ctx, url, kTagOverrides, &item); rc != 0) return rc;
      std::vector<PkiRecord> records;
      if (int32_t rc = ParsePkiRecords(item.data(), static_cast<uint32_t>(item.size()), &records); rc != 0) return rc;
      for (PkiRecord& r : records) {
        // Only these three types may replace certificate values. Records of other types are
        // dropped, so a modulus or serial in the item has no effect.
        if (r.type == kRecSubject || r.type == kRecId || r.type == kRecLabel) overrides.push_back(std::move(r));
      }
    }
  }
  std::vector<uint8_t> der;
  int32_t rc = ReadItem(ctx, url, kTagCertificate, &der);
  // A certificate item of length 0 counts as no certificate.
  if (rc == DRXCARD_UNKNOWNCREDID || (rc == 0 && der.empty())) {
    // ReadPKIAttribute passes the vector in at full cache size, so it must be emptied or those
    // zeros would become the value.
    value->clear();
    // This is the bare two-byte prefix that PkiContainerName also starts with. Callers that skip
    // two bytes are left with an empty name.
    if (attribute == kAttrPkiContainerName) *value = {0x01, 0x01};
    return 0;
  }
  if (rc != 0) return rc;
  CertificateFacts facts;
  if (rc = ReadCertificateFacts(der.data(), static_cast<uint32_t>(der.size()), &facts); rc != 0) return rc;
  facts.source.overrides = std::move(overrides);
  if (rc = ComputeLabel(ctx, facts.cn.get(), facts.org.get(), url, &facts.source.label); rc != 0) return rc;
  return BuildPkiAttribute(attribute, facts.source, value);
}

// The container name of a PKI card URL: item 0x72, the registry value named
// by its credential identifier, else the built attribute 114.
int32_t ContainerNameOf(DRXCARDContext* ctx, const CARD_URL& url, uint32_t credentialId, std::vector<uint8_t>* name,
                        bool computeId) {
  int32_t rc = ReadItem(ctx, url, kTagContainerName, name);
  // Any result but absence is final: a read error is passed on, and an empty item counts as the
  // answer.
  if (rc != DRXCARD_UNKNOWNCREDID) return rc;
  if (computeId) {
    // With computeId set, the caller's credentialId is ignored. The identifier is needed only for
    // the registry lookup, so it is not worked out until the card item has proved absent.
    if (rc = PkiCredentialIdOf(ctx, url, &credentialId); rc != 0) return rc;
  }
  if (ReadPKIContainerInRegistry(ctx, credentialId, name) == 0 && !name->empty()) return 0;
  uint32_t n = 0;
  // The size query already builds the value and offers it to the cache, so the second call need
  // not build it again if the cache took it.
  if (rc = ReadPKIAttribute(ctx, kAttrPkiContainerName, url, nullptr, &n); rc != 0) return rc;
  name->assign(n, 0);
  if (rc = ReadPKIAttribute(ctx, kAttrPkiContainerName, url, name->data(), &n); rc != 0) return rc;
  name->resize(n);
  return 0;
}

}  // namespace

// Opens the library only to test that all the functions are there; nothing is kept after the
// return.
bool CertificateShimComplete() {
  Shim shim;
  return OpenShim(&shim);
}

// Decodes the DER into a certificate context and copies out what the attributes need. On failure
// *out may be partly filled, so it is meaningful only after a return of 0.
int32_t ReadCertificateFacts(const uint8_t* der, uint32_t length, CertificateFacts* out) {
  if (der == nullptr || out == nullptr) return DRXCARD_BADPARAM;
  Shim shim;
  if (!OpenShim(&shim)) return DRXCARD_UNKNOWN_ERROR;
  // Declared after shim, so it is destroyed first and the context is freed while the library
  // handle is still held.
  CertContext cert(shim.release, shim.create(kCspEncoding, der, length));
  if (cert.get() == nullptr || cert.get()->pCertInfo == nullptr) return DRXCARD_UNKNOWN_ERROR;
  // info points into the context, which is freed on return, so whatever is kept must be copied
  // out.
  const CERT_INFO& info = *cert.get()->pCertInfo;
  const CRYPT_BIT_BLOB& key = info.SubjectPublicKeyInfo.PublicKey;
  PkiSource& source = out->source;
  source.modulus.assign(kMaxRsaKeyBytes, 0);
  uint32_t modulusLength = kMaxRsaKeyBytes;
  int32_t rc = ParseASN1PublicKey(key.pbData, key.cbData, source.modulus.data(), &modulusLength, &source.exponent);
  // A larger modulus makes the parser report the length it needs; the buffer is resized to that
  // and the parse repeated once.
  if (rc == DRXCARD_BUFFERTOOSMALL) {
    source.modulus.assign(modulusLength, 0);
    rc = ParseASN1PublicKey(key.pbData, key.cbData, source.modulus.data(), &modulusLength, &source.exponent);
  }
  if (rc != 0) return rc;
  // Trimmed before hashing and storing, so that unused buffer bytes never reach a record.
  source.modulus.resize(modulusLength);
  // The key identifier is the SHA-1 of the modulus bytes alone, not of the whole public key
  // structure. PkiContainerName spells out the same 20 bytes, so a change here would also change
  // every computed container name.
  if (tliToolSHA1(source.modulus.data(), static_cast<int>(modulusLength), source.keyId) != 0)
    return DRXCARD_UNKNOWN_ERROR;
  // The shim hands the serial most significant byte first, as the
  // certificate's DER holds it.
  if (info.SerialNumber.cbData > 0)
    source.serial.assign(info.SerialNumber.pbData, info.SerialNumber.pbData + info.SerialNumber.cbData);
  if (info.Issuer.cbData > 0) source.issuer.assign(info.Issuer.pbData, info.Issuer.pbData + info.Issuer.cbData);
  if (info.Subject.cbData > 0) source.subject.assign(info.Subject.pbData, info.Subject.pbData + info.Subject.cbData);
  // Null, rather than an empty string, marks a missing name, and ComposePkiLabel branches on that.
  out->cn = SubjectName(shim, cert.get(), szOID_COMMON_NAME);
  out->org = SubjectName(shim, cert.get(), szOID_ORGANIZATION_NAME);
  // The answer is always 1: the byte alone tells the usage.
  (void)shim.lib.Function<IntendedFn>("CertGetIntendedKeyUsage")(kCspEncoding, &info, &out->keyUsage, 1);
  return 0;
}

// Returns one attribute of a container from the cache, or builds and caches it. Out and *length
// follow CopyOut.
int32_t ReadPKIAttribute(DRXCARDContext* ctx, int32_t attribute, const CARD_URL& url, uint8_t* out,
                         uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  // Just these five attributes can be built; others are refused before the library or the card is
  // touched.
  if (attribute != kAttrPkiId && attribute != kAttrPkiRecords && attribute != kAttrPkiModulus &&
      attribute != kAttrPkiExponent && attribute != kAttrPkiContainerName)
    return DRXCARD_UNKNOWN_ERROR;
  Shim shim;
  // A missing library fails the call even when the value is already cached. The handle serves only
  // as a check here, since ReadCertificateFacts opens its own.
  if (!OpenShim(&shim)) return DRXCARD_UNKNOWN_ERROR;

  // Gives each attribute its own cache slot for the same URL: attribute 114 becomes 0x7200.
  const uint32_t subId = static_cast<uint32_t>(attribute) * 0x100;
  std::vector<uint8_t> value(kMaxCertificate);
  uint32_t cached = kMaxCertificate;
  // A cached length of 0 counts as a miss, so an attribute that came out empty, as happens without
  // a certificate, is built again on the next call.
  if (GetCacheCardURLData(ctx, url, true, CACHE_ID_CARDURL_DATA, subId, kCardData, value.data(), &cached) == 0 &&
      cached > 0 && cached <= kMaxCertificate) {
    value.resize(cached);
    return CopyOut(value, out, length);
  }
  if (int32_t rc = BuildFromCard(ctx, attribute, url, &value); rc != 0) return rc;
  (void)SetCacheCardURLData(ctx, url, true, CACHE_ID_CARDURL_DATA, subId, kCardData, value.data(),
                            static_cast<uint32_t>(value.size()));
  // The value was offered to the cache before this size check, so a caller told that its buffer is
  // too small can usually retry without a rebuild. A failed cache write does not affect the
  // result.
  return CopyOut(value, out, length);
}

// Looks through the label tables of the generic containers for the object identifier of url; the
// first match wins.
int32_t GetPKILabelFromGC(DRXCARDContext* ctx, const CARD_URL& url, std::string* label) {
  if (ctx == nullptr || label == nullptr) return DRXCARD_BADPARAM;
  CARD_URL list[kMaxGcContainers];
  uint32_t count = kMaxGcContainers;
  // A failed listing is reported as "not supported", which lets ComputeLabel go on to its other
  // sources.
  if (GetStaticCardURLList(ctx, kServiceGcUser, -1, -1, 200, 200, list, &count) != 0) return DRXCARD_NOTSUPPORTED;
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<uint8_t> table;
    // A container without a readable table is passed over, as the label may be in a later one.
    if (ReadItem(ctx, list[i], kTagLabelTable, &table) != 0) continue;
    const int32_t rc = FindLabelInTable(table.data(), static_cast<uint32_t>(table.size()), url.objectId, label);
    // No match in this table moves on to the next; a corrupt table ends the search, because its
    // remaining entries cannot be located.
    if (rc == 0 || rc == DRXCARD_CORRUPTEDCARD) return rc;
  }
  return DRXCARD_NOTSUPPORTED;
}

// Numbers a container by its place among those whose object identifier the data model does not
// list. With containers A, B and C, of which only B is listed, A gets "1" and C gets "2".
int32_t GetPKIIndexFromOID(DRXCARDContext* ctx, const CARD_URL& url, std::string* index) {
  if (ctx == nullptr || index == nullptr) return DRXCARD_BADPARAM;
  const DataModelInfo* model = DataModelOf(ContextCcc(ctx).Header().dataModel);
  if (model == nullptr) return DRXCARD_NOTSUPPORTED;
  int count = 0;
  uint32_t position = 0;
  CARD_URL u{};
  while (GetNextCardURL(ctx, kAppTypePkiContainer, &position, &u) == 0) {
    bool listed = false;
    for (const ServiceInfo& s : model->services) {
      if (std::memcmp(s.objectId, u.objectId, 2) == 0) listed = true;
    }
    if (!listed) ++count;
    // Tested after the count, so the container counts itself and numbering starts at 1. If url
    // never turns up, the result is the total of unlisted containers.
    if (SameUrl(u, url)) break;
  }
  *index = std::to_string(count);
  return 0;
}

// Packs the identifier as 0x01, key type and the two object identifier bytes, from the top down.
// Type 0x12 with object identifier 01 02 gives 0x01120102.
int32_t PkiCredentialIdOf(DRXCARDContext* ctx, const CARD_URL& url, uint32_t* credentialId) {
  uint32_t keySize = 0;
  CardURLPropertyOutputs outs;
  outs.keySize = &keySize;
  if (GetProperties(ctx, url, outs) != 0) return DRXCARD_UNKNOWNCREDID;
  const int32_t type = PkiTypeOfKeySize(keySize);
  // Type 0 means a key size with no PKI type, for which no identifier can be formed.
  if (type == 0) return DRXCARD_UNKNOWNCREDID;
  *credentialId = 0x01000000u | static_cast<uint32_t>(type) << 16 | static_cast<uint32_t>(url.objectId[0]) << 8 |
                  url.objectId[1];
  return 0;
}

// Finds the container whose name equals the given one, which must come without the two-byte
// prefix. *credentialId is overwritten for each candidate, so it is meaningful only when 0 is
// returned.
int32_t FindPKICredentialFromContainerInfo(DRXCARDContext* ctx, const uint8_t* name, uint32_t length,
                                           uint32_t* credentialId) {
  if (ctx == nullptr || credentialId == nullptr || (name == nullptr && length > 0)) return DRXCARD_BADPARAM;
  int32_t type = -1;
  uint32_t position = 0;
  CARD_URL url{};
  while (GetNextCardURL(ctx, kAppTypePkiContainer, &position, &url) == 0) {
    uint32_t keySize = 0;
    CardURLPropertyOutputs outs;
    outs.keySize = &keySize;
    if (GetProperties(ctx, url, outs) == 0) {
      type = PkiTypeOfKeySize(keySize);
      if (type == 0) return DRXCARD_BADPARAM;
    }
    const uint32_t id = 0x01000000u | (static_cast<uint32_t>(type) & 0xFF) << 16 |
                        static_cast<uint32_t>(url.objectId[0]) << 8 | url.objectId[1];
    *credentialId = id;
    std::vector<uint8_t> stored;
    // The identifier just formed is passed along, so ContainerNameOf need not query the properties
    // again. A container whose name cannot be had is skipped.
    if (ContainerNameOf(ctx, url, id, &stored, false) != 0) continue;
    // Stored names carry two leading bytes that the caller's name lacks: a 40-byte name matches a
    // stored 42. A length of 0 matches a container holding the prefix alone.
    if (stored.size() == static_cast<size_t>(length) + 2 &&
        (length == 0 || std::memcmp(stored.data() + 2, name, length) == 0))
      return 0;
  }
  return DRXCARD_UNKNOWNCREDID;
}

// Tells whether oid is among the certificate's enhanced key usages. *flag is set to 1 on a match
// and otherwise left as it was, so the caller must set it to 0 first.
int32_t IsThatCertificateTemplate(const uint8_t* der, uint32_t derLength, const char* oid, uint32_t* flag) {
  if (flag == nullptr || oid == nullptr) return DRXCARD_BADPARAM;
  Library csp = Library::Open(kCspLibrary);
  if (!csp) return DRXCARD_UNKNOWN_ERROR;
  auto create = csp.Function<CreateFn>("CertCreateCertificateContext");
  auto release = csp.Function<FreeFn>("CertFreeCertificateContext");
  auto eku = csp.Function<EkuFn>("CertGetEnhancedKeyUsage");
  if (create == nullptr || release == nullptr || eku == nullptr) return DRXCARD_UNKNOWN_ERROR;
  CertContext cert(release, create(kCspEncoding, der, derLength));
  // A certificate that cannot be decoded is a plain "no", not an error; so is one without usages
  // below.
  if (cert.get() == nullptr) return 0;
  uint32_t size = 0;
  if (eku(cert.get(), 2, nullptr, &size) == 0 || size == 0) return 0;
  CERT_ENHKEY_USAGE usage{};
  if (eku(cert.get(), 2, &usage, &size) == 0) return 0;
  for (uint32_t i = 0; i < usage.cUsageIdentifier; ++i) {
    if (usage.rgpszUsageIdentifier[i] != nullptr && std::strcmp(usage.rgpszUsageIdentifier[i], oid) == 0) *flag = 1;
    // Each string is freed separately, so the loop must run to its end even after a match; an
    // early break would leak the rest.
    std::free(usage.rgpszUsageIdentifier[i]);
  }
  std::free(usage.rgpszUsageIdentifier);
  return 0;
}

// Picks the first PKI container whose certificate passes both the alternate subject test and the
// smart card logon usage test, and returns its name without the prefix. The unnamed parameters
// have no effect.
int32_t ComputeDefaultContainer(DRXCARDContext* ctx, uint32_t, int32_t, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  {
    std::vector<uint8_t> cached(DRXCARD_ID_FIELD_SIZE);
    uint32_t n = DRXCARD_ID_FIELD_SIZE;
    if (CacheReadItem(ctx, kCardData, CACHE_ID_DEFAULT_CONTAINER, cached.data(), &n) == 0 && n > 0 &&
        n <= cached.size()) {
      cached.resize(n);
      return CopyOut(cached, out, length);
    }
  }
  uint32_t position = 0;
  CARD_URL url{};
  bool found = false;
  while (!found && GetNextCardURL(ctx, kAppTypePkiContainer, &position, &url) == 0) {
    uint32_t n = 0;
    const int32_t rc = ReadStaticValue(ctx, url, kTagCertificate, nullptr, &n, false);
    // Denied access ends the whole search rather than skipping the container, so a later container
    // is not chosen merely because this one could not be read.
    if (rc == DRXCARD_ACCESSDENIED) return rc;
    if (rc != 0) continue;
    std::vector<uint8_t> der;
    if (ReadItem(ctx, url, kTagCertificate, &der) != 0) continue;
    uint32_t san = 0;
    if (IsThatCertificateAlternateSubject(der.data(), static_cast<uint32_t>(der.size()), &san) != 0 || san == 0)
      continue;
    uint32_t logon = 0;
    if (IsThatCertificateTemplate(der.data(), static_cast<uint32_t>(der.size()), kSmartCardLogon, &logon) != 0)
      continue;
    // found is tested before GetNextCardURL in the loop condition, so url stays on the matching
    // container.
    found = logon == 1;
  }
  // Having no default is a success with length 0. It is not cached, so the next call searches
  // again.
  if (!found) {
    *length = 0;
    return 0;
  }
  std::vector<uint8_t> name;
  if (int32_t rc = ContainerNameOf(ctx, url, 0, &name, true); rc != 0) return rc;
  // Strips the two-byte prefix, turning 42 bytes into 40. A name of two bytes or fewer becomes
  // empty instead of running past its end.
  std::vector<uint8_t> stored(name.size() > 2 ? name.begin() + 2 : name.end(), name.end());
  (void)CacheWriteItem(ctx, kCardData, CACHE_ID_DEFAULT_CONTAINER, stored.data(), static_cast<uint32_t>(stored.size()));
  return CopyOut(stored, out, length);
}

// Finds the default credential in one of three ways: from a per-card value on CAC and PIV models,
// from an identifier stored on the card, or by resolving a stored container name and writing the
// identifier back.
int32_t GetDefaultCertCredential(DRXCARDContext* ctx, uint32_t* credentialId) {
  LocalCacheScope local;
  if (ctx == nullptr || credentialId == nullptr) return DRXCARD_BADPARAM;
  // Must come first, because the data model that picks the branch below is read from the CCC.
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  uint8_t aca[16];
  uint32_t acaLength = sizeof aca;
  if (int32_t rc = GetACAAppletAid(ctx, aca, &acaLength); rc != 0) return rc;
  uint32_t listLength = 0;
  if (int32_t rc = GetFamilyCredentialList(ctx, DRXCARD_FAMILY_STATIC, nullptr, &listLength); rc != 0) return rc;

  if (IsCacDataModel(ContextCcc(ctx).Header().dataModel)) {
    uint32_t value = 0;
    // A stored 0 means that no default has been chosen.
    if (ReadPerCardDword(ctx, DefaultPkiCredentialName().c_str(), &value) != 0 || value == 0) return DRXCARD_UNKNOWNCREDID;
    *credentialId = value;
    return 0;
  }

  CARD_URL list[kMaxGcContainers];
  uint32_t count = kMaxGcContainers;
  if (int32_t rc = GetStaticCardURLList(ctx, kServiceGcUser, -1, -1, 200, 208, list, &count); rc != 0) return rc;
  // Both point into list, which outlives them. Tag 0x90 is preferred and stops the scan; until
  // then a later container with 0x85 replaces an earlier one.
  const CARD_URL* with85 = nullptr;
  const CARD_URL* with90 = nullptr;
  for (uint32_t i = 0; i < count && with90 == nullptr; ++i) {
    std::vector<uint8_t> tags(kMaxCertificate);
    uint32_t n = kMaxCertificate;
    int32_t rc = ReadBufferOnCard(ctx, list[i], 1, tags.data(), &n, 0, false);
    if (rc == DRXCARD_BUFFERTOOSMALL) {
      tags.assign(n, 0);
      rc = ReadBufferOnCard(ctx, list[i], 1, tags.data(), &n, 0, false);
    }
    if (rc != 0) return rc;
    tags.resize(n);
    int32_t right = 0;
    if (rc = GetCardURLAPDUAccessRight(ctx, aca, acaLength, list[i], kCommandUpdateValues, &right); rc != 0) return rc;
    if (rc = GetCardURLAPDUAccessRight(ctx, aca, acaLength, list[i], kCommandReadValues, &right); rc != 0) return rc;
    std::vector<uint8_t> listed;
    if (rc = WalkTagBuffer(tags.data(), n, &listed); rc != 0) return rc;
    for (uint8_t t : listed) {
      if (t == 0x85) with85 = &list[i];
      if (t == 0x90) with90 = &list[i];
    }
  }
  if (with90 != nullptr) {
    // Read least significant byte first: 05 01 12 01 gives 0x01120105. Starting from zeros means a
    // shorter item leaves the upper bytes 0.
    uint8_t bytes[4] = {};
    uint32_t n = sizeof bytes;
    if (int32_t rc = ReadStaticValue(ctx, *with90, kTagDefaultCert, bytes, &n, false); rc != 0) return rc;
    *credentialId = static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16) | static_cast<uint32_t>(bytes[3]) << 24;
    // Bring the default container's items into the cache.
    uint32_t ignored = 0;
    (void)ReadStaticValue(ctx, *with90, 0x85, nullptr, &ignored, false);
    // The top byte holds the family, and only a PKI credential has a container name to preload.
    // Failures here are ignored, since the answer is already known.
    if ((*credentialId >> 24) == DRXCARD_FAMILY_PKI) {
      CARD_URL pki{};
      uint8_t tag = 0;
      if (GetCardURLFromCredential(ctx, *credentialId, kAttrPkiContainerName, &pki, &tag) == 0)
        (void)ReadStaticValue(ctx, pki, tag, nullptr, &ignored, false);
    }
    return 0;
  }
  if (with85 == nullptr) return DRXCARD_UNKNOWNCREDID;
  std::vector<uint8_t> name;
  // Without a stored identifier, the container name under 0x85 is the only lead, so an empty or
  // unreadable one means no default.
  if (ReadItem(ctx, *with85, 0x85, &name) != 0 || name.empty()) return DRXCARD_UNKNOWNCREDID;
  uint32_t id = 0;
  if (int32_t rc = FindPKICredentialFromContainerInfo(ctx, name.data(), static_cast<uint32_t>(name.size()), &id);
      rc != 0)
    return rc;
  // Least significant byte first, matching how the identifier is decoded above.
  const uint8_t bytes[4] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16),
                            static_cast<uint8_t>(id >> 24)};
  const int32_t rc = UpdateStaticValue(ctx, *with85, kTagDefaultCert, bytes, sizeof bytes, false);
  // Lacking write access does not spoil the answer: the identifier is still returned, and the flag
  // marks the write as pending.
  if (rc == DRXCARD_ACCESSDENIED) {
    // Written after the next successful login.
    ctx->profile[GetIndexOfDrxcardContext(ctx, kDefaultCertPending)] = 1;
    *credentialId = id;
    return 0;
  }
  // On any other write error the caller's value stays untouched.
  if (rc == 0) *credentialId = id;
  return rc;
}

// Reports 0 when nothing usable is cached, so a missing setting means "not disabled" and is no
// error.
int32_t GetDisableDefaultCertificate(DRXCARDContext* ctx, uint32_t* flag) {
  if (ctx == nullptr || flag == nullptr) return DRXCARD_BADPARAM;
  uint8_t bytes[4];
  uint32_t n = sizeof bytes;
  // The length must be exactly 4, or a partly filled buffer would be copied into the flag.
  if (CacheReadItem(ctx, kCardData, CACHE_ID_DISABLE_DEFAULT_CERT, bytes, &n) == 0 && n == sizeof bytes) {
    std::memcpy(flag, bytes, sizeof bytes);
  } else {
    *flag = 0;
  }
  return 0;
}

// Stores the flag's bytes as they lie in memory, which is how the getter copies them back. The
// result of the cache write is dropped, so a return of 0 does not prove that the flag was kept.
int32_t SetDisableDefaultCertificate(DRXCARDContext* ctx, uint32_t flag) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  (void)CacheWriteItem(ctx, kCardData, CACHE_ID_DISABLE_DEFAULT_CERT, reinterpret_cast<const uint8_t*>(&flag),
                       sizeof flag);
  return 0;
}

}  // namespace tl::gsc
