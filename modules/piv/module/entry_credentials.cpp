// Credential entry points of the PIV module: enumeration, services and
// rights, attribute read and write (certificates stored with the CertInfo
// flag), the default container, and the access right of an action.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "entry.h"
#include "gscv2access.h"
#include "gscv2props.h"

using namespace tl::piv;
using tl::piv::entry::Prologue;

namespace {

using Bytes = std::vector<uint8_t>;

// The type byte of the credential that stands for the default container. Its value can live in the
// registry, so it gets its own path wherever no card URL is found.
constexpr int32_t kDefaultContainerType = 32;
constexpr int32_t kAttrDefaultContainer = 200;
// The shortest certificate that is compressed at all.
constexpr uint32_t kCompressFrom = 11;

// Entry i of each table pairs with entry i of the rights built in DRXCARDGetCredentialProperties.
// A service added here needs a right there, and no table may outgrow the 12 slots of that
// function's array.
constexpr int32_t kPkiServices[] = {201, 202, 203, 204, 205, 209};
constexpr int32_t kSkiServices[] = {100, 101, 102, 103, 104};
constexpr int32_t kStaticServices[] = {301, 302, 303, 304};
constexpr int32_t kPinServices[] = {401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412};

// The top byte of an id is the family and the next one the type: 0x02200001 gives family 2 and
// type 0x20, which is 32.
int32_t FamilyOf(uint32_t id) { return static_cast<int32_t>(id >> 24); }
int32_t TypeOf(uint32_t id) { return static_cast<int32_t>((id >> 16) & 0xFF); }

int32_t AnswerValue(const Bytes& value, uint8_t* out, uint32_t* length) {
  return tl::gsc::AnswerBytes(value.data(), static_cast<uint32_t>(value.size()), out, length);
}

// DefaultPKICredential follows a new DefaultContainer: the credential it
// names, else 0.
int32_t RememberDefaultCredential(DRXCARDContext* ctx, const uint8_t* name, uint32_t length) {
  uint32_t id = 0;
  if (name != nullptr && length > 0) {
    const int32_t rc = tl::piv::FindPKICredentialFromContainerInfo(ctx, name, length, &id);
    // A name that matches no credential is no failure: the remembered id becomes 0, which
    // DRXCARDGetDefaultCertCredential reads as none. Other errors return before the registry is
    // changed.
    if (rc == DRXCARD_UNKNOWNCREDID || rc == DRXCARD_BADAID) {
      id = 0;
    } else if (rc != 0) {
      return rc;
    }
  }
  return WriteDefaultPKICredentialInRegistry(ctx, id);
}

// The certificate write: CertInfo (tag 0x71) first, then the certificate,
// gzip-compressed when that is no longer than the certificate.
int32_t WriteCertificate(DRXCARDContext* ctx, const CARD_URL& url, uint8_t tag, const uint8_t* data,
                         uint32_t length) {
  if (data == nullptr && length > 0) return DRXCARD_BADPARAM;
  tl::gsc::WipedBytes packed;
  try {
    // The room is five times the input plus 1000, so 1500 bytes get 8500. The length is widened to
    // size_t before the multiplication, so that a 64-bit build does not wrap at 32 bits.
    packed = tl::gsc::WipedBytes(static_cast<size_t>(length) * 5 + 1000);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
  // For input below the limit this value alone decides the outcome: with 10 bytes, 11 <= 10 is
  // false, so the certificate is stored plain and the compressor is not called.
  uint32_t packedLength = kCompressFrom;
  if (length >= kCompressFrom) {
    packedLength = static_cast<uint32_t>(packed.size());
    if (tlcompress(packed.data(), &packedLength, data, length, kCompressGzip) != 0) return DRXCARD_COMPRESSIONERROR;
  }
  // Equal lengths count as compressed. The flag and the choice of buffer below both follow from
  // this one value, so they agree.
  const bool compressed = packedLength <= length;
  const uint8_t flag = compressed ? 1 : 0;
  // If the flag cannot be written, the function stops here and the certificate tag has not been
  // touched.
  if (int32_t rc = tl::piv::UpdateStaticValue(ctx, &url, kTagCertInfo, &flag, 1, 0); rc != 0) return rc;
  const int32_t rc = compressed ? tl::piv::UpdateStaticValue(ctx, &url, tag, packed.data(), packedLength, 0)
                                : tl::piv::UpdateStaticValue(ctx, &url, tag, data, length, 0);
  if (rc != 0) return rc;
  // What was derived from the old certificate goes.
  for (uint32_t sub : {0x7200u, 0x6800u, 0x6400u, 0x6700u, 0x6900u})
    (void)tl::gsc::SetCacheCardURLData(ctx, url, true, tl::gsc::CACHE_ID_CARDURL_DATA, sub, tl::gsc::kCardData,
                                       nullptr, 0);
  (void)tl::gsc::CacheWriteItem(ctx, tl::gsc::kCardData, tl::gsc::CACHE_ID_DEFAULT_CONTAINER, nullptr, 0);
  // The results of the cache updates are dropped, because the card already holds the new
  // certificate by then.
  return 0;
}

// Attribute 102: the certificate, decompressed when CertInfo says so. No
// certificate on the card, or none that could be read, is an error: 0 bytes
// would pass for an empty certificate.
int32_t ReadCertificate(DRXCARDContext* ctx, const CARD_URL& url, uint8_t tag, uint8_t* out, uint32_t* length) {
  uint8_t flag = 0;
  // Room for exactly one byte, so a longer CertInfo shows up as DRXCARD_BUFFERTOOSMALL and is
  // treated as no certificate.
  uint32_t flagLength = 1;
  int32_t rc = tl::piv::ReadStaticValue(ctx, &url, kTagCertInfo, &flag, &flagLength);
  // An object or a CertInfo the card does not hold, or a CertInfo other
  // than one byte.
  if (rc == DRXCARD_UNKNOWNCREDID || rc == DRXCARD_BUFFERTOOSMALL || (rc == 0 && flagLength != 1))
    rc = DRXCARD_NOCERTIFICATE;
  if (rc != 0) {
    *length = 0;
    return rc;
  }
  Bytes raw;
  try {
    raw.assign(kGatherSize, 0);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
  uint32_t rawLength = kGatherSize;
  rc = tl::piv::ReadStaticValue(ctx, &url, tag, raw.data(), &rawLength);
  // An empty value is turned into the same error as a missing tag, so that a return of 0 does not
  // come from an empty card value.
  if (rc == DRXCARD_UNKNOWNCREDID || (rc == 0 && rawLength == 0)) rc = DRXCARD_NOCERTIFICATE;
  if (rc != 0) {
    *length = 0;
    return rc;
  }
  raw.resize(rawLength);
  // Any flag other than 0 means compressed; WriteCertificate stores 1.
  if (flag == 0) {
    rc = AnswerValue(raw, out, length);
  } else {
    Bytes der;
    try {
      der.assign(kGatherSize, 0);
    } catch (const std::bad_alloc&) {
      return DRXCARD_NOMEMORY;
    }
    uint32_t n = kGatherSize;
    // The decompressed certificate has to fit in kGatherSize bytes, since there is no second try
    // with a larger buffer.
    if (tluncompress(der.data(), &n, raw.data(), rawLength) != 0) {
      tl::gsc::WipeSecret(raw.data(), raw.size());
      return DRXCARD_COMPRESSIONERROR;
    }
    der.resize(n);
    // The caller's room is checked against the decompressed size, not the size on the card.
    rc = AnswerValue(der, out, length);
    tl::gsc::WipeSecret(der.data(), der.size());
  }
  // Both ways meet here, so the raw bytes are wiped whatever the answer was.
  tl::gsc::WipeSecret(raw.data(), raw.size());
  return rc;
}

// Attribute 200 of the default-container credential: the remembered
// DefaultContainer, else the computed one (then remembered).
int32_t ReadDefaultContainer(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  // The registry read may overwrite the length, so the caller's room is kept and put back before
  // the value is computed.
  const uint32_t room = *length;
  int32_t rc = ReadDefaultContainerInRegistry(ctx, out, length);
  // A short buffer also means that a name is remembered. Going on would compute and store another
  // in its place.
  if (rc == 0 || rc == DRXCARD_BUFFERTOOSMALL) return rc;
  *length = room;
  if (rc = tl::piv::ComputeDefaultContainer(ctx, out, length); rc != 0) return rc;
  // A size query has no name to store, so nothing is remembered until the caller comes back with a
  // buffer.
  if (out == nullptr || *length == 0) return 0;
  // A failed registry write fails the whole read, although the name is already in out.
  if (rc = WriteDefaultContainerInRegistry(ctx, out, *length); rc != 0) return rc;
  return RememberDefaultCredential(ctx, out, *length);
}

// Attributes 100, 103, 104, 105 and 114: the object's own tag, else derived
// from the certificate (114: first the remembered container name).
int32_t ReadPkiValue(DRXCARDContext* ctx, uint32_t id, int32_t attribute, const CARD_URL& url, uint8_t tag,
                     uint8_t* out, uint32_t* length) {
  const uint32_t room = *length;
  int32_t rc = tl::piv::ReadStaticValue(ctx, &url, tag, out, length);
  // A refused read or a short buffer ends the search: the tag itself gave the answer, and a
  // derived value must not hide it. Other errors move on to the next source.
  if (rc == 0 || rc == DRXCARD_ACCESSDENIED || rc == DRXCARD_BUFFERTOOSMALL) return rc;
  if (attribute == tl::gsc::kAttrPkiContainerName) {
    *length = room;
    // Just the container name has this middle step. The length is reset before it and again after
    // it, because each failed source may have changed it.
    rc = tl::piv::ReadPKIContainerInRegistry(ctx, id, out, length);
    if (rc == 0 || rc == DRXCARD_BUFFERTOOSMALL) return rc;
  }
  *length = room;
  if (rc = tl::piv::ReadPKIAttribute(ctx, attribute, url, out, length); rc != 0) return rc;
  // The derived name is stored for the next read when it was really delivered and has at least 3
  // bytes. A failed store is ignored, since the caller already has its value.
  if (attribute == tl::gsc::kAttrPkiContainerName && out != nullptr && *length >= 3)
    (void)tl::piv::WritePKIContainerInRegistry(ctx, id, out, *length);
  return 0;
}

int32_t FixedByte(uint8_t value, uint8_t* out, uint32_t* length) { return tl::gsc::AnswerBytes(&value, 1, out, length); }

// Resolves the id to a card URL and tag where the family has them, then picks the source by
// attribute number. A case that needs a URL but has none breaks out of the switch and answers with
// length 0 and success.
int32_t ReadAttribute(DRXCARDContext* ctx, uint32_t id, int32_t attribute, uint8_t* out, uint32_t* length) {
  const int32_t family = FamilyOf(id);
  const int32_t type = TypeOf(id);
  CARD_URL url{};
  uint8_t tag = 0;
  bool hasUrl = false;
  // Other families, PIN among them, go on without a URL and can get only the answers that need
  // none.
  if (family == DRXCARD_FAMILY_PKI || family == DRXCARD_FAMILY_STATIC) {
    const int32_t rc = tl::piv::GetCardURLFromCredential(ctx, id, attribute, &url, &tag);
    if (rc != 0) {
      // An ordinary credential that the card does not map reads as empty, with success. For the
      // default container the error is passed on, except for attribute 200, which has the registry
      // to fall back on.
      if (type != kDefaultContainerType) {
        *length = 0;
        return 0;
      }
      if (attribute != kAttrDefaultContainer) {
        *length = 0;
        return rc;
      }
      return ReadDefaultContainer(ctx, out, length);
    }
    hasUrl = true;
  }
  switch (attribute) {
    case 100:
    case 103:
    case 104:
    case 105:
    case 114:
      if (!hasUrl) break;
      return ReadPkiValue(ctx, id, attribute, url, tag, out, length);
    case 102:
      if (!hasUrl) break;
      return ReadCertificate(ctx, url, tag, out, length);
    case 106: case 107: case 108: case 109: case 110: case 113: case 151: case 218:
      return DRXCARD_ACCESSDENIED;
    case 150: case 155: case 156: case 159: case 160: case 161: case 211: case 215: case 216: case 219:
      return DRXCARD_NOTSUPPORTED;
    case 152:
    case 158: return FixedByte(1, out, length);
    // Eight characters, without the terminating zero.
    case 153: return tl::gsc::AnswerBytes(reinterpret_cast<const uint8_t*>("PASSWORD"), 8, out, length);
    case 154: return FixedByte(7, out, length);
    case 157:
    case 213: return FixedByte(8, out, length);
    case 200:
    case 201: {
      if (!hasUrl) break;
      const int32_t rc = tl::piv::ReadStaticValue(ctx, &url, tag, out, length);
      // An absent tag is reported as an empty value here, while attribute 102 turns it into an
      // error.
      if (rc == DRXCARD_UNKNOWNCREDID) {
        *length = 0;
        return 0;
      }
      return rc;
    }
    case 210: break;
    // These two answers come from the module's PIN configuration, cut to one byte.
    case 212: return FixedByte(static_cast<uint8_t>(PinConfig().weakPinFlag), out, length);
    case 214: return FixedByte(static_cast<uint8_t>(PinConfig().minPinLength), out, length);
    case 217: return FixedByte(0, out, length);
    default: return DRXCARD_UNKNOWNATT;
  }
  *length = 0;
  return 0;
}

int32_t UpdateAttribute(DRXCARDContext* ctx, uint32_t id, int32_t attribute, const uint8_t* data, uint32_t length) {
  const int32_t family = FamilyOf(id);
  const int32_t type = TypeOf(id);
  CARD_URL url{};
  uint8_t tag = 0;
  // Every family but PIN must resolve to a card URL here. ReadAttribute is milder and answers an
  // unresolved credential with an empty value.
  if (family != DRXCARD_FAMILY_PIN) {
    const int32_t rc = tl::piv::GetCardURLFromCredential(ctx, id, attribute, &url, &tag);
    if (rc != 0) {
      if (type != kDefaultContainerType || attribute != kAttrDefaultContainer) return rc;
      // Null data is passed on with length 0, which clears the remembered name; the remembered
      // credential then becomes 0 as well.
      if (int32_t w = WriteDefaultContainerInRegistry(ctx, data, data != nullptr ? length : 0); w != 0) return w;
      return RememberDefaultCredential(ctx, data, length);
    }
  }
  switch (attribute) {
    case 100: case 103: case 104: case 105: case 114: case 217:
    case 152: case 153: case 154: case 157: case 158:
      // These attributes are accepted without being written, so a caller that stores a whole set
      // of attributes does not fail on them.
      return 0;
    case 102:
      // The PIN family skipped the lookup above, so url and tag are still empty and cannot take a
      // certificate.
      if (family == DRXCARD_FAMILY_PIN) return DRXCARD_NOTSUPPORTED;
      return WriteCertificate(ctx, url, tag, data, length);
    case 106: case 107: case 108: case 109: case 110: case 113: case 150: case 151: case 160: case 161:
    case 200: case 201: case 212: case 213: case 214: case 216: case 218: case 219:
      return DRXCARD_NOTSUPPORTED;
    case 155: case 156: case 159: case 211: case 215:
      return DRXCARD_ACCESSDENIED;
    case 210:
      // Writing nothing succeeds and changes nothing; any real value is refused.
      return data == nullptr || length == 0 ? 0 : DRXCARD_ACCESSDENIED;
    default:
      return DRXCARD_UNKNOWNATT;
  }
}

// The right that decides an action, from its card URL (rights -1 when none).
struct Rights {
  // -1 means that no right was found. DRXCARDGetActionAccessRight turns it into 200 for some
  // actions and passes it on for others.
  int32_t read = -1, update = -1, key = -1;
};

// Finds the object the action concerns and reads its rights. A current container takes precedence
// over the id; without one, actions 3, 8, 9 and 10 read the id as a credential and action 11 reads
// it as an algorithm and key pair. The remaining actions leave the rights at -1.
int32_t RightsOfAction(DRXCARDContext* ctx, uint32_t action, uint32_t id, Rights* r, bool* answered) {
  *answered = false;
  CARD_URL url{};
  bool hasUrl = false;
  if (ctx->currentContainerLength != 0) {
    if (int32_t rc = tl::piv::entry::CurrentCardURL(ctx, &url); rc != 0) return rc;
    hasUrl = true;
  } else if (action == 0 || action >= 12) {
    *answered = true;
    // answered tells the caller to return success at once, with its accessRight variable
    // untouched.
    return 0;
  } else if (action == 3 || action == 8 || action == 9 || action == 10) {
    const int32_t family = FamilyOf(id);
    if (family == DRXCARD_FAMILY_PKI || family == DRXCARD_FAMILY_STATIC) {
      const int32_t rc = tl::piv::GetCardURLFromCredential(ctx, id, -1, &url, nullptr);
      if (rc == 0) {
        hasUrl = true;
      } else if (TypeOf(id) == kDefaultContainerType) {
        // The default container may have no object on the card, so reading and updating it are
        // open. The key right stays -1.
        r->read = r->update = 200;
      } else {
        return rc;
      }
    }
  } else if (action == 11) {
    // For action 11 the second-lowest byte is the algorithm and the lowest the key identifier:
    // 0x0512 means algorithm 0x05 and key 0x12. An algorithm outside the three tested below leaves
    // the rights at -1.
    const uint8_t algorithm = static_cast<uint8_t>(id >> 8);
    if (algorithm == 5 || algorithm == kAlgRsa1024 || algorithm == kAlgRsa2048) {
      if (int32_t rc = tl::piv::GetCardURLFromKeyIdentifier(ctx, static_cast<uint8_t>(id), -1, &url, nullptr); rc != 0)
        return rc;
      hasUrl = true;
    }
  }
  if (!hasUrl) return 0;
  if (int32_t rc = tl::piv::GetProperties(ctx, url, &r->read, &r->update, &r->key, nullptr, nullptr, nullptr, nullptr); rc != 0)
    return rc;
  // This check has to follow GetProperties, which would otherwise overwrite the 200. A return of 0
  // from the cache test means the data is there.
  if ((action == 4 || action == 9) && r->read != 200 &&
      tl::gsc::IsCacheCardURLDataPresent(ctx, url, true, tl::gsc::CACHE_ID_APPLET_DATA, kSubObjectValue,
                                         tl::gsc::kLoginData) == 0)
    r->read = 200;  // data already fetched in this login needs no PIN
  return 0;
}

}  // namespace

extern "C" {

int32_t DRXCARDEnumCredentials(PDRXCARDContext ctx, int32_t family, int32_t type, uint32_t* ids, int32_t* types,
                               int32_t* families, uint32_t* count) {
  // Declared first, so the scope lasts until the credential tables have been answered.
  tl::gsc::LocalCacheScope local;
  if (ctx == nullptr || count == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = tl::gsc::CheckParameter(family, type, nullptr); rc != 0) return rc;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  // Family -1 asks for all, which here means PKI, static and PIN; SKI has to be asked for by name.
  const std::vector<int32_t> wanted = family == -1 ? std::vector<int32_t>{DRXCARD_FAMILY_PKI, DRXCARD_FAMILY_STATIC,
                                                                          DRXCARD_FAMILY_PIN}
                                                   : std::vector<int32_t>{family};
  std::vector<uint32_t> all;
  for (int32_t f : wanted) {
    uint32_t length = 0;
    // The first call asks for the length alone, the second one fills the list. An empty family
    // skips the second call.
    if (int32_t rc = tl::piv::GetFamilyCredentialList(ctx, f, nullptr, &length); rc != 0) return rc;
    Bytes list;
    try {
      list.assign(length, 0);
    } catch (const std::bad_alloc&) {
      return DRXCARD_NOMEMORY;
    }
    if (length > 0) {
      if (int32_t rc = tl::piv::GetFamilyCredentialList(ctx, f, list.data(), &length); rc != 0) return rc;
    }
    // The second call may change length, so the smaller of it and the buffer's size is used and
    // the filter cannot read past the list.
    const std::vector<uint32_t> kept =
        tl::gsc::GetCredentialListByType(list.data(), std::min<uint32_t>(length, static_cast<uint32_t>(list.size())), type);
    all.insert(all.end(), kept.begin(), kept.end());
  }
  return tl::gsc::AnswerCredentialTabs(all, ids, types, families, count);
}

int32_t DRXCARDGetCredentialProperties(PDRXCARDContext ctx, uint32_t id, int32_t* family, int32_t* type,
                                       int32_t* services, int32_t* rights, uint32_t* count, uint32_t* flag) {
  // The caller must be able to learn how many values were written, so asking for either array
  // requires count.
  if (ctx == nullptr || ((services != nullptr || rights != nullptr) && count == nullptr)) return DRXCARD_BADPARAM;
  const int32_t f = FamilyOf(id);
  const int32_t t = TypeOf(id);
  const int32_t* table = nullptr;
  uint32_t n = 0;
  switch (f) {
    case DRXCARD_FAMILY_PKI: table = kPkiServices; n = std::size(kPkiServices); break;
    case DRXCARD_FAMILY_SKI: table = kSkiServices; n = std::size(kSkiServices); break;
    case DRXCARD_FAMILY_STATIC: table = kStaticServices; n = std::size(kStaticServices); break;
    case DRXCARD_FAMILY_PIN: table = kPinServices; n = std::size(kPinServices); break;
    default: return DRXCARD_UNKNOWNCREDID;
  }
  // These outputs come from the id alone and are set before Prologue, so they hold even when the
  // card cannot be reached. count is not read as a capacity: the arrays must have room for the
  // family's table, up to 12 entries.
  if (count != nullptr) *count = n;
  if (family != nullptr) *family = f;
  if (type != nullptr) *type = t;
  if (flag != nullptr) *flag = 0;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  // Twelve is the length of the longest table, the PIN one.
  int32_t r[12] = {};
  switch (f) {
    case DRXCARD_FAMILY_PKI: {
      CARD_URL url{};
      if (int32_t rc = tl::piv::GetCardURLFromCredential(ctx, id, -1, &url, nullptr); rc != 0) return rc;
      Rights x;
      if (int32_t rc = tl::piv::GetProperties(ctx, url, &x.read, &x.update, &x.key, nullptr, nullptr, nullptr, nullptr);
          rc != 0)
        return rc;
      // In the order of kPkiServices: 201 and 202 take the key right, 203 is fixed at 202, 204 and
      // 205 take the read right, and 209 is 200 when the key right is 200, else 206.
      const int32_t pki[6] = {x.key, x.key, 202, x.read, x.read, x.key == 200 ? 200 : 206};
      std::memcpy(r, pki, sizeof pki);
      // The flag is 1 when the update right is 200 or 206, and 0 for any other, including -1.
      if (flag != nullptr) *flag = x.update == 200 || x.update == 206 ? 1 : 0;
      break;
    }
    case DRXCARD_FAMILY_SKI: {
      const int32_t ski[5] = {206, 201, 201, 201, 201};
      std::memcpy(r, ski, sizeof ski);
      break;
    }
    case DRXCARD_FAMILY_STATIC: {
      const int32_t own[4] = {200, 200, 201, 201};
      const int32_t other[4] = {201, 201, 201, 201};
      // Both rows have the same length, so sizeof own fits either. The default container differs
      // in its first two services, which are 200.
      std::memcpy(r, t == kDefaultContainerType ? own : other, sizeof own);
      break;
    }
    default: {
      const int32_t pin[12] = {201, 201, 201, 201, 201, 200, 201, 200, 200, 201, 201, 201};
      std::memcpy(r, pin, sizeof pin);
    }
  }
  if (services != nullptr) std::memcpy(services, table, n * sizeof(int32_t));
  if (rights != nullptr) std::memcpy(rights, r, n * sizeof(int32_t));
  return 0;
}

int32_t DRXCARDDataTypeUpdate(PDRXCARDContext ctx, uint32_t id, int32_t attribute, uint8_t extra,
                              const uint8_t* data, uint32_t length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  // The extra byte 0xFF stands for no index (-1).
  const int32_t index = extra == 0xFF ? -1 : extra;
  // The attribute goes in by address, so the tests and the update below use the value this call
  // leaves in it.
  if (int32_t rc = tl::gsc::CheckParameter(FamilyOf(id), TypeOf(id), &attribute); rc != 0) return rc;
  // An index makes sense for attributes 102 and 103 alone.
  if (index != -1 && attribute != 102 && attribute != 103) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  // With the CAC data model the default container is read-only. The test follows Prologue because
  // it needs the context's CCC.
  if (TypeOf(id) == kDefaultContainerType &&
      tl::gsc::ContextCcc(ctx).Header().dataModel == tl::gsc::kDataModelCac)
    return DRXCARD_ACCESSDENIED;
  return UpdateAttribute(ctx, id, attribute, data, length);
}

int32_t DRXCARDDataTypeRead(PDRXCARDContext ctx, uint32_t id, int32_t attribute, uint8_t* out, uint32_t* length) {
  tl::gsc::LocalCacheScope local;
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = tl::gsc::CheckParameter(FamilyOf(id), TypeOf(id), &attribute); rc != 0) return rc;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  return ReadAttribute(ctx, id, attribute, out, length);
}

int32_t DRXCARDInitCredential(PDRXCARDContext ctx, int32_t family, int32_t type, int32_t*, int32_t*, uint32_t*,
                              uint32_t* id) {
  // -1, which enumeration takes as a wildcard for the family, is refused here for both family and
  // type.
  if (ctx == nullptr || id == nullptr || family == -1 || type == -1) return DRXCARD_BADPARAM;
  if (int32_t rc = tl::gsc::CheckParameter(family, type, nullptr); rc != 0) return rc;
  return DRXCARD_NOMOREID;  // PIV objects are fixed
}

int32_t DRXCARDCredentialDelete(PDRXCARDContext ctx, uint32_t id) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  // Only the default container can be deleted, since its value lives in the registry and not in a
  // card object.
  if (FamilyOf(id) == DRXCARD_FAMILY_PIN || TypeOf(id) != kDefaultContainerType) return DRXCARD_NOTSUPPORTED;
  tl::gsc::EnsureHandles(ctx);
  const int32_t rc = WriteDefaultContainerInRegistry(ctx, nullptr, 0);
  // Clearing the credential id is a best effort: the result reports the container name alone, and
  // the id is left as it was if the name could not be cleared.
  if (rc == 0) (void)WriteDefaultPKICredentialInRegistry(ctx, 0);
  return rc;
}

int32_t DRXCARDGetDefaultCertCredential(PDRXCARDContext ctx, uint32_t* id) {
  tl::gsc::LocalCacheScope local;
  if (ctx == nullptr || id == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  uint32_t length = 0;
  // The length is not used afterwards; what counts is that an error while listing the static
  // family is returned before the registry is asked.
  if (int32_t rc = tl::piv::GetFamilyCredentialList(ctx, DRXCARD_FAMILY_STATIC, nullptr, &length); rc != 0) return rc;
  uint32_t value = 0;
  // A failed read and a stored 0 give the same answer. 0 is what RememberDefaultCredential writes
  // when a name matches no credential.
  if (ReadDefaultPKICredentialInRegistry(ctx, &value) != 0 || value == 0) return DRXCARD_UNKNOWNCREDID;
  *id = value;
  return 0;
}

int32_t DRXCARDGetActionAccessRight(PDRXCARDContext ctx, uint32_t action, uint32_t id, const uint32_t*, int32_t*,
                                    void*, int32_t* accessRight, void*, void*) {
  if (ctx == nullptr || accessRight == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  Rights r;
  bool answered = false;
  if (int32_t rc = RightsOfAction(ctx, action, id, &r, &answered); rc != 0) return rc;
  if (answered) return 0;
  // Where no right was found, the action is open. Action 4 without a current container, for
  // example, leaves read at -1 and so reports 200.
  auto orAlways = [](int32_t right) { return right == -1 ? 200 : right; };
  switch (action) {
    case 0: break;
    case 1:
    case 3:
    case 10: *accessRight = orAlways(r.update); break;
    case 2: *accessRight = 201; break;
    case 4: *accessRight = orAlways(r.read); break;
    case 5: *accessRight = 200; break;
    case 6: *accessRight = 202; break;
    case 7: *accessRight = 206; break;
    // Actions 8 and 9 hand out the right as found, so the caller can receive -1 here, unlike with
    // actions 4 and 11.
    case 8: *accessRight = r.key; break;
    case 9: *accessRight = r.read; break;
    case 11: *accessRight = orAlways(r.key); break;
    default: break;
  }
  return 0;
}

}
