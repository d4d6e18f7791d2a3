// Certificates of the PKI applets: the current container's certificate read
// in blocks, and the attributes derived from a certificate kept in a static
// applet (identifier, labels, modulus, exponent, container name).
#include <cstring>
#include <new>

#include "gscv2props.h"
#include "opmodule.h"

namespace tl::op {
namespace {

// Both read paths end by handing their bytes to gsc::AnswerBytes. The container path works on the
// applet named by ctx->currentContainer: DRXCARDGetContainerCertificate selects it, then
// GetContainerCertificate sends its commands, joins the answers and decodes the result as one
// value. The attribute path, ReadPKIAttribute, tries the card-data cache first; on a miss it reads
// the certificate from the static applet, derives the wanted value and caches it for later calls.
constexpr uint8_t kFirstCertificateBlock = 0x64;
constexpr uint8_t kSw1MoreBlocks = 0x63;
constexpr uint32_t kMaxJoined = 32768;
constexpr uint8_t kAttrCertificate = 102;
constexpr uint8_t kAttrContainerName = 114;
constexpr uint8_t kNoCertificateName[2] = {0x01, 0x01};
constexpr uint8_t kKeyEnciphermentUsage = 0x20;

// Packs the cache key: attribute in bits 16 to 23, the third byte of credId in bits 8 to 15, its
// low byte last. Attribute 102 of credential 0x00020005 gives 0x660205; the other two bytes of
// credId take no part. ItemIdOf in pki_default.cpp uses the same layout in the same cache area, so
// the two must stay in step.
uint32_t AttributeItemId(uint32_t credId, int32_t attribute) {
  return static_cast<uint32_t>(attribute & 0xFF) << 16 | ((credId >> 16) & 0xFF) << 8 | (credId & 0xFF);
}

// Label rules: key encipherment first, then a subject alternative name.
std::string LabelOf(uint8_t keyUsage, bool altName) {
  // The usage is a bit mask, so 0xA0 contains 0x20 and yields the encryption label even when an
  // alternative name is present.
  if ((keyUsage & kKeyEnciphermentUsage) != 0) return "Encryption Certificate";
  return altName ? "Signature Certificate" : "ID Certificate";
}

int32_t BuildFromCertificate(int32_t attribute, const std::vector<uint8_t>& der, std::vector<uint8_t>* value) {
  gsc::CertificateFacts facts;
  if (int32_t rc = gsc::ReadCertificateFacts(der.data(), static_cast<uint32_t>(der.size()), &facts); rc != 0)
    return rc;
  uint32_t altName = 0;
  if (gsc::IsThatCertificateAlternateSubject(der.data(), static_cast<uint32_t>(der.size()), &altName) != 0)
    return DRXCARD_UNKNOWN_ERROR;
  // The label depends on both checks above and must be in facts.source before BuildPkiAttribute
  // reads it.
  facts.source.label = LabelOf(facts.keyUsage, altName != 0);
  return gsc::BuildPkiAttribute(attribute, facts.source, value);
}

}  // namespace

// Makes no SelectApplet call of its own, so the container applet has to be selected before this
// runs.
int32_t GetContainerCertificate(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (ctx->currentContainerLength == 0 || ctx->currentContainerLength > kMaxAid) return DRXCARD_BADAID;
  AppletProperties props;
  if (int32_t rc = GetProperties(ctx, ctx->currentContainer, ctx->currentContainerLength, kFamilyNumberContainer,
                                 &props, true);
      rc != 0)
    return rc;
  if (props.type != kTypePki) return DRXCARD_BADAID;
  if (props.keyInUse == 0) return DRXCARD_KEYNOTINITIALIZED;
  try {
    gsc::WipedBytes joined;
    gsc::ApduBuffers b;
    uint8_t expected = kFirstCertificateBlock;
    for (;;) {
      (void)b.Build(kGetCertificate, expected, nullptr, 0);
      if (int32_t rc = Send(ctx, &b); rc != 0) return rc;
      // Must come before the subtraction: the length is unsigned, and an answer without a status
      // word would wrap to a huge block size.
      if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
      const uint32_t n = b.ansLength - 2;
      const bool more = b.Sw1() == kSw1MoreBlocks;
      if (!more && b.Sw() != STR_STATUS_OK) return STATUSGetReturnCode(b.Sw());
      // A card that keeps announcing blocks stops at the stored form's limit.
      if (joined.size() + n > kMaxJoined || (more && n == 0)) return DRXCARD_CORRUPTEDCARD;
      const size_t at = joined.size();
      joined.resize(at + n);
      if (n > 0) std::memcpy(joined.data() + at, b.ans, n);
      if (!more) break;
      // The second status byte is the length byte of the next command: an answer ending in 63 2A
      // makes the next round ask with 0x2A.
      expected = b.ans[b.ansLength - 1];
    }
    gsc::WipedBytes certificate;
    // Decoding waits for the last block because the stored form covers the joined bytes, not each
    // block.
    if (int32_t rc = gsc::DecodeStoredValue(joined.data(), static_cast<uint32_t>(joined.size()), &certificate);
        rc != 0)
      return rc;
    return gsc::AnswerBytes(certificate.data(), static_cast<uint32_t>(certificate.size()), out, length);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

int32_t DRXCARDGetContainerCertificate(PDRXCARDContext ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (ctx->currentContainerLength == 0 || ctx->currentContainerLength > kMaxAid) return DRXCARD_BADAID;
  if (int32_t rc = SelectApplet(ctx, ctx->currentContainer, ctx->currentContainerLength, false, false); rc != 0)
    return rc;
  const int32_t rc = GetContainerCertificate(ctx, out, length);
  if (rc == DRXCARD_NOTINITIALIZED) {
    *length = 0;
    return DRXCARD_NOCERTIFICATE;
  }
  return rc;
}

int32_t ReadPKIAttribute(DRXCARDContext* ctx, uint32_t credId, int32_t attribute, const uint8_t* certAid,
                         uint32_t certAidLength, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || certAid == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (!gsc::CertificateShimComplete()) return DRXCARD_UNKNOWN_ERROR;
  const uint32_t itemId = AttributeItemId(credId, attribute);
  try {
    std::vector<uint8_t> value(kMaxDecodedValue);
    uint32_t cached = kMaxDecodedValue;
    // An empty cached item counts as a miss, so a value of zero length is worked out again on each
    // call.
    if (gsc::CacheReadItem(ctx, kCardData, itemId, value.data(), &cached) == 0 && cached > 0 && cached <= value.size())
      return gsc::AnswerBytes(value.data(), cached, out, length);

    uint8_t tag[kCredentialTagSize];
    MakeCredentialTag(credId, kAttrCertificate, tag);
    uint32_t derLength = 0;
    // The first read passes no buffer and learns the length; the second fills a buffer of that
    // size. Any error stays in rc and is sorted out below.
    int32_t rc = ReadStaticValue(ctx, certAid, certAidLength, tag, sizeof tag, nullptr, &derLength, false);
    std::vector<uint8_t> der(derLength);
    if (rc == 0 && derLength > 0) rc = ReadStaticValue(ctx, certAid, certAidLength, tag, sizeof tag, der.data(),
                                                      &derLength, false);
    int32_t answer = 0;
    if (rc == DRXCARD_UNKNOWNCREDID) {
      // No certificate: a fixed container name, nothing else.
      value.clear();
      if (attribute == kAttrContainerName) value.assign(kNoCertificateName, kNoCertificateName + 2);
      answer = DRXCARD_UNKNOWNCREDID;
    } else if (rc != 0) {
      return rc;
    } else {
      // The second read may report another length than the first, so the buffer is cut to what was
      // last reported before parsing.
      der.resize(derLength);
      if (int32_t built = BuildFromCertificate(attribute, der, &value); built != 0) return built;
    }
    (void)gsc::CacheWriteItem(ctx, kCardData, itemId, value.data(), static_cast<uint32_t>(value.size()));
    // The cache write comes first, so a value that AnswerBytes cannot deliver this time may still
    // be found there by the next call.
    if (int32_t rc2 = gsc::AnswerBytes(value.data(), static_cast<uint32_t>(value.size()), out, length); rc2 != 0)
      return rc2;
    return answer;
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

}  // namespace tl::op
