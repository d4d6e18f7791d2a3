// PIV objects seen as GSC-IS containers: card URLs of credentials, services
// and keys, container properties, whole objects and single tags read and
// written through the card-data cache.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <new>
#include <vector>

#include "gather.h"
#include "tlfmt.h"

namespace tl::piv {
namespace {

using tl::gsc::CACHE_ID_APPLET_DATA;
using tl::gsc::CacheKind;

// Right codes as GetProperties hands them out. Within the read path, kRightAlways against any
// other code decides which cache an object goes to.
constexpr int32_t kRightAlways = 200;
constexpr int32_t kRightExternalAuth = 202;
constexpr int32_t kRightPinEveryUse = 205;
constexpr int32_t kRightPin = 206;

// What each service of the data model is on a PIV card.
constexpr ServiceProperties kServices[] = {
    // id  read              update              key use            max    tag       key
    {1, kRightAlways, kRightExternalAuth, -1, 298, 0x5FC107, -1},                    // GC-CCC
    {16, kRightAlways, kRightExternalAuth, kRightPin, 1904, 0x5FC105, 0x9A},         // PIV authentication
    {17, kRightAlways, kRightExternalAuth, kRightPinEveryUse, 1904, 0x5FC10A, 0x9C}, // digital signature
    {18, kRightAlways, kRightExternalAuth, kRightPin, 1904, 0x5FC10B, 0x9D},         // key management
    {19, kRightAlways, kRightExternalAuth, kRightAlways, 1904, 0x5FC101, 0x9E},      // card authentication
    {20, kRightAlways, kRightExternalAuth, -1, 3397, 0x5FC102, -1},                  // CHUID
    {21, kRightPin, kRightExternalAuth, -1, 4006, 0x5FC103, -1},                     // fingerprints
    {22, kRightPin, kRightExternalAuth, -1, 120, 0x5FC109, -1},                      // printed information
    {23, kRightPin, kRightExternalAuth, -1, 12710, 0x5FC108, -1},                    // facial image
    {24, kRightAlways, kRightExternalAuth, -1, 1008, 0x5FC106, -1},                  // security object
};

// Tags inside a certificate container. The value of 0x71 is a flag byte, nonzero when the
// certificate under 0x70 is compressed; the length of 0x68 gives the key size when there is no
// usable certificate.
constexpr uint8_t kTagCertificate = 0x70;
constexpr uint8_t kTagCertInfo = 0x71;
constexpr uint8_t kTagModulus = 0x68;

// A heap buffer of kGatherSize bytes, zeroed, wiped when the scope ends.
class ObjectBuffer {
 public:
  // The allocation does not throw, so callers must test ok() before they use data().
  ObjectBuffer() : bytes_(new (std::nothrow) uint8_t[kGatherSize]()) {}
  ~ObjectBuffer() {
    if (bytes_ != nullptr) tl::gsc::WipeSecret(bytes_.get(), kGatherSize);
  }
  ObjectBuffer(const ObjectBuffer&) = delete;
  ObjectBuffer& operator=(const ObjectBuffer&) = delete;
  bool ok() const { return bytes_ != nullptr; }
  uint8_t* data() { return bytes_.get(); }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
};

// Objects that anyone may read stay with the card data. The others go with the login data, so that
// they disappear from the cache when the login data is dropped.
CacheKind KindOfRight(int32_t readRight) {
  return readRight == kRightAlways ? tl::gsc::kCardData : tl::gsc::kLoginData;
}

// Matches the two object ID bytes against the service list of the data model named in the card's
// capability container. Null means that the model is unknown or does not list the object.
const tl::gsc::ServiceInfo* ServiceOf(const DRXCARDContext* ctx, const CARD_URL& url) {
  const tl::gsc::DataModelInfo* model = tl::gsc::DataModelOf(tl::gsc::ContextCcc(ctx).Header().dataModel);
  if (model == nullptr) return nullptr;
  for (const auto& s : model->services) {
    if (std::memcmp(s.objectId, url.objectId, 2) == 0) return &s;
  }
  return nullptr;
}

// Modulus bytes of the RSA key in the container's certificate; 0 when none.
uint32_t CertificateModulusLength(DRXCARDContext* ctx, const CARD_URL& url) {
  uint8_t flag = 0;
  uint32_t flagLength = 1;
  // A missing flag, a read error or a value longer than one byte all mean an uncompressed
  // certificate.
  const bool compressed = tl::piv::ReadStaticValue(ctx, &url, kTagCertInfo, &flag, &flagLength) == 0 && flagLength == 1 &&
                          flag != 0;
  ObjectBuffer raw, der;
  if (!raw.ok() || !der.ok()) return 0;
  uint32_t rawLength = kGatherSize;
  if (tl::piv::ReadStaticValue(ctx, &url, kTagCertificate, raw.data(), &rawLength) != 0 || rawLength == 0) return 0;
  const uint8_t* cert = raw.data();
  uint32_t certLength = rawLength;
  if (compressed) {
    // Goes in as the room of der and is used afterwards as the length of the unpacked certificate.
    certLength = kGatherSize;
    if (tluncompress(der.data(), &certLength, raw.data(), rawLength) != 0) return 0;
    cert = der.data();
  }
  // d2i_X509 moves the pointer it is given, so it gets a copy.
  const uint8_t* p = cert;
  X509* x = d2i_X509(nullptr, &p, certLength);
  if (x == nullptr) return 0;
  uint32_t bytes = 0;
  // The key belongs to the certificate: it is not freed here, and its size must be read before
  // X509_free. Bits are rounded up to bytes, so 2048 bits give (2048 + 7) / 8 = 256.
  if (EVP_PKEY* key = X509_get0_pubkey(x); key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
    bytes = static_cast<uint32_t>(EVP_PKEY_get_bits(key) + 7) / 8;
  X509_free(x);
  return bytes;
}

// Works from the modulus length in bytes: 256 gives kAlgRsa2048, 384 gives 0x05. Anything else
// falls back to kAlgRsa1024, including a container with no certificate and no modulus.
uint8_t AlgorithmOf(DRXCARDContext* ctx, const CARD_URL& url) {
  uint32_t modulus = CertificateModulusLength(ctx, url);
  if (modulus == 0) {
    // A null buffer asks for the length alone.
    uint32_t length = 0;
    if (tl::piv::ReadStaticValue(ctx, &url, kTagModulus, nullptr, &length) == 0) modulus = length;
  }
  if (modulus == 256) return kAlgRsa2048;
  if (modulus == 384) return 0x05;
  return kAlgRsa1024;
}

}  // namespace

const ServiceProperties* ServicePropertiesOf(int32_t serviceId) {
  for (const auto& s : kServices) {
    if (s.serviceId == serviceId) return &s;
  }
  return nullptr;
}

// Passes the URL's RID as a prefix, so any PIV AID that starts with it will do.
int32_t SelectCardURL(DRXCARDContext* ctx, const CARD_URL& url) {
  return GetPIVAidAndSelectIt(ctx, url.rid, sizeof url.rid, false);
}

// The top byte of the credential ID is its family and the low 16 bits are the object ID:
// 0x01000500 is family 1, object 05 00. Families 0 and 1 are looked up, the rest are refused. An
// attribute of -1 means that no tag is wanted, and tag may then be null.
int32_t GetCardURLFromCredential(DRXCARDContext* ctx, uint32_t credentialId, int32_t attribute, CARD_URL* out,
                                 uint8_t* tag) {
  if (ctx == nullptr || out == nullptr || (attribute != -1 && tag == nullptr)) return DRXCARD_BADPARAM;
  const uint32_t family = credentialId >> 24;
  if (family == 2) {
    // Family 2 also clears the tag, so the caller is not left with an old one.
    if (tag != nullptr) *tag = 0;
    return DRXCARD_UNKNOWNCREDID;
  }
  if (family > 1) return DRXCARD_UNKNOWNCREDID;
  const uint8_t oid[2] = {static_cast<uint8_t>(credentialId >> 8), static_cast<uint8_t>(credentialId)};
  if (int32_t rc = tl::gsc::GetCardURLFromOID(ctx, oid, out); rc != 0) return rc;
  if (attribute != -1) *tag = tl::gsc::GetV2TagFromV1Attribute(attribute);
  return 0;
}

// Walks the card's URLs and asks GetProperties for the key reference of each until one matches. No
// algorithm is requested, which spares reading a certificate per container.
int32_t GetCardURLFromKeyIdentifier(DRXCARDContext* ctx, uint8_t keyRef, int32_t attribute, CARD_URL* out,
                                    uint8_t* tag) {
  if (ctx == nullptr || out == nullptr || (attribute != -1 && tag == nullptr)) return DRXCARD_BADPARAM;
  uint32_t position = 0;
  CARD_URL url{};
  while (tl::gsc::GetNextCardURL(ctx, -1, &position, &url) == 0) {
    // Reset on each pass because GetProperties leaves it alone for a service without a key, and
    // the previous key would otherwise seem to match.
    uint8_t found = 0;
    if (int32_t rc = tl::piv::GetProperties(ctx, url, nullptr, nullptr, nullptr, nullptr, nullptr, &found, nullptr); rc != 0)
      return rc;
    // Zero stands for no key, so a keyRef of 0 finds nothing.
    if (found != 0 && found == keyRef) {
      *out = url;
      if (attribute != -1) *tag = tl::gsc::GetV2TagFromV1Attribute(attribute);
      return 0;
    }
  }
  return DRXCARD_BADAID;
}

// Null outputs are skipped. An object outside the data model gives DRXCARD_NOTSUPPORTED, while a
// listed service with no row in kServices gives DRXCARD_BADAID.
int32_t GetProperties(DRXCARDContext* ctx, const CARD_URL& url, int32_t* readRight, int32_t* updateRight,
                      int32_t* keyUseRight, uint32_t* maxSize, uint32_t* objectTag, uint8_t* keyRef,
                      uint8_t* algorithm) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  const tl::gsc::ServiceInfo* service = ServiceOf(ctx, url);
  if (service == nullptr) return DRXCARD_NOTSUPPORTED;
  const ServiceProperties* p = ServicePropertiesOf(service->serviceId);
  if (p == nullptr) return DRXCARD_BADAID;
  if (readRight != nullptr) *readRight = p->readRight;
  if (updateRight != nullptr) *updateRight = p->updateRight;
  if (maxSize != nullptr) *maxSize = p->maxSize;
  if (objectTag != nullptr) *objectTag = p->objectTag;
  // For a service without a key these two outputs stay untouched, so callers must preset them.
  if (p->keyRef != -1) {
    if (keyUseRight != nullptr) *keyUseRight = p->keyUseRight;
    if (keyRef != nullptr) *keyRef = static_cast<uint8_t>(p->keyRef);
  }
  // The costly part, since it reads the container. That read comes back to GetProperties with a
  // null algorithm, which ends the recursion; ObjectOf must keep passing null.
  if (algorithm != nullptr) *algorithm = AlgorithmOf(ctx, url);
  return 0;
}

namespace {

// The object's read right and tag, the cached value (when there is one) in buf.
int32_t ObjectOf(DRXCARDContext* ctx, const CARD_URL& url, CacheKind* kind, uint32_t* tag) {
  int32_t readRight = 0;
  if (int32_t rc = tl::piv::GetProperties(ctx, url, &readRight, nullptr, nullptr, nullptr, tag, nullptr, nullptr); rc != 0)
    return rc;
  *kind = KindOfRight(readRight);
  return 0;
}

bool CachedValue(DRXCARDContext* ctx, const CARD_URL& url, CacheKind kind, uint8_t* buf, uint32_t* length) {
  *length = kGatherSize;
  // buf must have room for kGatherSize bytes, as the length just set promises.
  return tl::gsc::GetCacheCardURLData(ctx, url, true, CACHE_ID_APPLET_DATA, kSubObjectValue, kind, buf, length) == 0;
}

// An object the card does not hold is remembered for the card (card data),
// so that every later read is answered without a command, until a write.
constexpr uint8_t kAbsentObject = '1';

// The mark counts when it is exactly one byte of the right value, so the empty value MarkAbsent
// writes to clear it reads as not absent.
bool MarkedAbsent(DRXCARDContext* ctx, const CARD_URL& url) {
  uint8_t mark = 0;
  uint32_t n = sizeof mark;
  return tl::gsc::GetCacheCardURLData(ctx, url, true, CACHE_ID_APPLET_DATA, kSubAbsent, tl::gsc::kCardData, &mark,
                                      &n) == 0 &&
         n == sizeof mark && mark == kAbsentObject;
}

void MarkAbsent(DRXCARDContext* ctx, const CARD_URL& url, bool absent) {
  (void)tl::gsc::SetCacheCardURLData(ctx, url, true, CACHE_ID_APPLET_DATA, kSubAbsent, tl::gsc::kCardData,
                                     absent ? &kAbsentObject : nullptr, absent ? 1 : 0);
}

}  // namespace

namespace {

// A whole object (read through the card-data cache and kept there), or with
// partial the start of one (nothing kept).
int32_t ReadObject(DRXCARDContext* ctx, const CARD_URL* url, uint8_t* out, uint32_t* length, bool partial,
                   uint32_t* fromCache) {
  if (ctx == nullptr || url == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  CacheKind kind;
  uint32_t tag = 0;
  if (int32_t rc = ObjectOf(ctx, *url, &kind, &tag); rc != 0) return rc;
  ObjectBuffer buf;
  if (!buf.ok()) return DRXCARD_NOMEMORY;
  uint32_t n = 0;
  // The value is looked for before the absence mark. fromCache is set to 1 on a hit and otherwise
  // left alone, so the caller presets it to 0.
  if (CachedValue(ctx, *url, kind, buf.data(), &n)) {
    if (fromCache != nullptr) *fromCache = 1;
  } else if (MarkedAbsent(ctx, *url)) {
    return DRXCARD_UNKNOWNCREDID;
  } else if (partial) {
    // The start of an object is not cached, since a later read would take it for the whole value.
    n = kGatherSize;
    if (int32_t rc = PIVGetPartialData(ctx, tag, buf.data(), &n); rc != 0) {
      if (rc == DRXCARD_UNKNOWNCREDID) MarkAbsent(ctx, *url, true);
      return rc;
    }
  } else {
    n = kGatherSize;
    if (int32_t rc = PIVGetData(ctx, tag, buf.data(), &n); rc != 0) {
      // Only this code says that the object is not there. Other errors, such as a read before the
      // PIN is verified, must not leave a mark that would block the later read.
      if (rc == DRXCARD_UNKNOWNCREDID) MarkAbsent(ctx, *url, true);
      return rc;
    }
    // A new key that no longer fits the cache directory fails the read.
    if (int32_t rc = tl::gsc::SetCacheCardURLData(ctx, *url, true, CACHE_ID_APPLET_DATA, kSubObjectValue, kind,
                                                   buf.data(), n);
        rc != 0)
      return rc;
  }
  // Runs after the value is cached, so a caller whose buffer was too small can ask again without
  // another command to the card.
  return tl::gsc::AnswerBytes(buf.data(), n, out, length);
}

}  // namespace

// Does not select the PIV application; the caller does that first with SelectCardURL.
int32_t ReadStaticBuffer(DRXCARDContext* ctx, const CARD_URL* url, uint8_t* out, uint32_t* length) {
  return ReadObject(ctx, url, out, length, false, nullptr);
}

// The start of the object if it comes from the card, but the whole value if it is cached.
int32_t ReadPartialStaticBuffer(DRXCARDContext* ctx, const CARD_URL* url, uint8_t* out, uint32_t* length,
                                uint32_t* fromCache) {
  return ReadObject(ctx, url, out, length, true, fromCache);
}

// Selects the application, reads the whole object and cuts out one tag. In 30 03 010203 34 02 AABB
// FE 00, tag 0x34 has its value at offset 7 with length 2.
int32_t ReadStaticValue(DRXCARDContext* ctx, const CARD_URL* url, uint8_t tag, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || url == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  ObjectBuffer buf;
  if (!buf.ok()) return DRXCARD_NOMEMORY;
  if (int32_t rc = tl::piv::SelectCardURL(ctx, *url); rc != 0) return rc;
  uint32_t n = kGatherSize;
  if (int32_t rc = tl::piv::ReadStaticBuffer(ctx, url, buf.data(), &n); rc != 0) return rc;
  uint16_t offset = 0;
  uint16_t valueLength = 0;
  // The parser takes 16-bit lengths, so kGatherSize must not grow past 65535.
  if (int rc = TLFMTBERTLVGetValueInfo(tag, buf.data(), static_cast<uint16_t>(n), &offset, &valueLength); rc != 0)
    return tl::gsc::TLVGetReturnCode(rc);
  return tl::gsc::AnswerBytes(buf.data() + offset, valueLength, out, length);
}

// Writes the card first and the cache second, so a refused write leaves the cached value as it
// was.
int32_t UpdateStaticBuffer(DRXCARDContext* ctx, const CARD_URL* url, const uint8_t* value, uint32_t length,
                           bool sizeCheck) {
  if (ctx == nullptr || url == nullptr || (value == nullptr && length > 0)) return DRXCARD_BADPARAM;
  int32_t readRight = 0;
  uint32_t maxSize = 0;
  uint32_t tag = 0;
  if (int32_t rc = tl::piv::GetProperties(ctx, *url, &readRight, nullptr, nullptr, &maxSize, &tag, nullptr, nullptr); rc != 0)
    return rc;
  // Checked before anything is sent: 1905 bytes for a 1904-byte container never reach the card.
  if (sizeCheck && length > maxSize) return DRXCARD_NOMORESPACE;
  if (int32_t rc = PIVPutData(ctx, tag, value, length); rc != 0) return rc;
  // A mark left behind would hide the new object as soon as its cached value is gone, for instance
  // with the login data.
  MarkAbsent(ctx, *url, false);
  // An error from here concerns the cache; the card has already accepted the value.
  return tl::gsc::SetCacheCardURLData(ctx, *url, true, CACHE_ID_APPLET_DATA, kSubObjectValue, KindOfRight(readRight),
                                      value, length);
}

// Changes one tag by reading the whole object, editing it in memory and writing all of it back.
// Mode 0 adds or replaces the tag and mode 1 removes it.
int32_t UpdateStaticValue(DRXCARDContext* ctx, const CARD_URL* url, uint8_t tag, const uint8_t* value,
                          uint32_t length, int mode) {
  if (ctx == nullptr || url == nullptr || (value == nullptr && length > 0) || length > 0xFFFF)
    return DRXCARD_BADPARAM;
  ObjectBuffer buf;
  if (!buf.ok()) return DRXCARD_NOMEMORY;
  if (int32_t rc = tl::piv::SelectCardURL(ctx, *url); rc != 0) return rc;
  uint32_t n = kGatherSize;
  if (int32_t rc = tl::piv::ReadStaticBuffer(ctx, url, buf.data(), &n); rc != 0) {
    // An object the card does not hold yet is an empty one to add a tag to
    // (the first certificate of a key slot).
    if (rc != DRXCARD_UNKNOWNCREDID || mode != 0) return rc;
    n = 0;
  }
  // Holds the bytes in use before the edit and the new total after it, which is the length written
  // back.
  uint16_t used = static_cast<uint16_t>(n);
  const int rc = TLFMTBERTLVAppendBuffer(tag, value, static_cast<uint16_t>(length), buf.data(), &used,
                                         static_cast<uint16_t>(kGatherSize), nullptr, mode);
  // The tag to be removed is not in the object; nothing is written.
  if (rc == 1) return DRXCARD_UNKNOWNCREDID;
  if (rc != 0) return DRXCARD_UNKNOWN_ERROR;
  // The size limit applies to the whole edited object, not to the one value.
  return tl::piv::UpdateStaticBuffer(ctx, url, buf.data(), used, true);
}

}  // namespace tl::piv
