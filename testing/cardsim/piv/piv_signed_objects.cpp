// The signed cardholder objects: CHUID, facial image and fingerprints.
#include "tl/sim/piv_objects.h"

#include <openjpeg.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <utility>
#include <vector>
#include <ctime>

namespace tl::sim {
namespace {

// In seconds, the unit X509_gmtime_adj expects for its offsets.
constexpr long kDay = 24L * 3600;

// Writes the low bytes of value, most significant first, and drops any bits above them:
// AppendBe(out, 0x1B, 2) appends 00 1B. The caller must pick a width that holds the value.
void AppendBe(Bytes* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// libopenjp2 writes the code stream through these into a byte vector.
OPJ_SIZE_T WriteToBytes(void* buffer, OPJ_SIZE_T size, void* user) {
  auto* sink = static_cast<std::pair<Bytes, size_t>*>(user);
  const auto* p = static_cast<const uint8_t*>(buffer);
  // The pair holds the buffer and the write position. After a seek back the position lies inside
  // the buffer, so bytes are overwritten in place and the buffer grows only when a write runs past
  // its end.
  if (sink->second + size > sink->first.size()) sink->first.resize(sink->second + size);
  std::memcpy(sink->first.data() + sink->second, p, size);
  sink->second += size;
  return size;
}
// Moves relative to the current position. A step back past the start is refused with -1; a step
// beyond the end pads the buffer with zeros, so the position does not exceed its size.
OPJ_OFF_T SkipInBytes(OPJ_OFF_T count, void* user) {
  auto* sink = static_cast<std::pair<Bytes, size_t>*>(user);
  if (count < 0 && static_cast<size_t>(-count) > sink->second) return -1;
  sink->second = static_cast<size_t>(static_cast<OPJ_OFF_T>(sink->second) + count);
  if (sink->second > sink->first.size()) sink->first.resize(sink->second);
  return count;
}
// The absolute counterpart of SkipInBytes. The encoder needs it to go back and fill in lengths it
// learns only after writing the data.
OPJ_BOOL SeekInBytes(OPJ_OFF_T position, void* user) {
  auto* sink = static_cast<std::pair<Bytes, size_t>*>(user);
  if (position < 0) return OPJ_FALSE;
  sink->second = static_cast<size_t>(position);
  if (sink->second > sink->first.size()) sink->first.resize(sink->second);
  return OPJ_TRUE;
}

}  // namespace

const Bytes kFascnVector = {0xD0, 0x43, 0x94, 0x58, 0x21, 0x0C, 0x2C, 0x19, 0xA0, 0x84, 0x6D, 0x83, 0x68,
                            0x5A, 0x10, 0x82, 0x10, 0x8C, 0xE7, 0x39, 0x84, 0x10, 0x8C, 0xA3, 0xFC};

// Generates a new RSA key on each call and signs the certificate with that same key, so the
// certificate is self-signed. The raw pointer x stays owned by signer.certificate.
std::shared_ptr<const PivSigner> MakeChuidSigner(SignerValidity validity) {
  auto made = std::make_shared<PivSigner>();
  PivSigner& signer = *made;
  signer.key.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
  X509* x = X509_new();
  signer.certificate.reset(x, X509_free);
  // The field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0x3E01);
  // Offsets from the current time. The default window opens a day ago, so the certificate is valid
  // at once; the expired one closes a day ago, and the not yet valid one opens a day from now.
  long from = -kDay;
  long to = 365 * kDay;
  if (validity == SignerValidity::kExpired) from = -365 * kDay, to = -kDay;
  if (validity == SignerValidity::kNotYetValid) from = kDay, to = 365 * kDay;
  X509_gmtime_adj(X509_getm_notBefore(x), from);
  X509_gmtime_adj(X509_getm_notAfter(x), to);
  X509_set_pubkey(x, signer.key.get());
  // Points into the certificate, so the entries added below change it directly and the name is not
  // freed here.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tolvane Test Content Signer"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tolvane Test"), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  // Must come last: the signature covers the fields set above, and a later change to them would
  // break it.
  X509_sign(x, signer.key.get(), EVP_sha256());
  return made;
}

// Returns the PKCS #7 structure as DER, or empty bytes if signing or encoding fails. The data
// itself is not inside, so a verifier must supply exactly the same bytes.
Bytes SignDetached(const PivSigner& signer, const Bytes& data, bool withCertificate) {
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  // PKCS7_BINARY keeps OpenSSL from translating line endings as for MIME text, which would alter
  // the digest of binary data.
  int flags = PKCS7_DETACHED | PKCS7_BINARY;
  if (!withCertificate) flags |= PKCS7_NOCERTS;
  PKCS7* p7 = PKCS7_sign(signer.certificate.get(), signer.key.get(), nullptr, in, flags);
  BIO_free(in);
  Bytes out;
  if (p7 == nullptr) return out;
  // A null pointer makes i2d_PKCS7 allocate the buffer itself, which is why it is released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(p7, &der);
  if (length > 0) out.assign(der, der + length);
  OPENSSL_free(der);
  PKCS7_free(p7);
  return out;
}

namespace {

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

void Append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

// An item as a reader re-encodes the CHUID to check its signature.
void AppendReencoded(Bytes* out, uint8_t tag, const Bytes& value) {
  out->push_back(tag);
  // Lengths from 128 up take the two-byte form, even where one byte would do: 200 becomes 82 00
  // C8.
  if (value.size() < 0x80) {
    out->push_back(static_cast<uint8_t>(value.size()));
  } else {
    out->push_back(0x82);
    AppendBe(out, value.size(), 2);
  }
  Append(out, value);
}

// The CHUID's items before its signature, in card order.
std::vector<std::pair<uint8_t, Bytes>> ChuidItems(const PivChuid& chuid) {
  // Tags 30, 34 and 35 are present even when their values are empty; 32 and 33 are left out. The
  // signed content and the card object both use this list, so they agree on items and order.
  std::vector<std::pair<uint8_t, Bytes>> items{{0x30, chuid.fascn}};
  if (!chuid.organization.empty()) items.emplace_back(0x32, Text(chuid.organization));
  if (!chuid.duns.empty()) items.emplace_back(0x33, Text(chuid.duns));
  items.emplace_back(0x34, chuid.guid);
  items.emplace_back(0x35, Text(chuid.expiry));
  return items;
}

}  // namespace

Bytes PivChuidSignedContent(const PivChuid& chuid) {
  Bytes out;
  for (const auto& [tag, value] : ChuidItems(chuid)) AppendReencoded(&out, tag, value);
  // The closing FE item is signed with zero length. The signature item 3E is absent, as a
  // signature cannot cover itself.
  AppendReencoded(&out, 0xFE, {});
  return out;
}

Bytes PivChuidObject(const PivChuid& chuid, const PivSigner* signer) {
  PivObjectBuilder object;
  for (const auto& [tag, value] : ChuidItems(chuid)) object.Add(tag, value);
  // The certificate travels inside the signature here, unlike in PivBiometricObject. A null signer
  // gives a CHUID with no 3E item.
  if (signer != nullptr) object.Add(0x3E, SignDetached(*signer, PivChuidSignedContent(chuid), true));
  return object.Build();
}

// The header is 88 bytes long whatever the arguments: the fields add up to 84 and four zeros fill
// the rest. The same arguments give the same bytes, which PivBiometricObject relies on when it
// builds the header again.
Bytes CbeffHeader(uint32_t bdbLength, uint16_t sbLength, uint16_t formatType) {
  Bytes h;
  h.push_back(0x03);  // patron header version
  h.push_back(0x0D);  // signed, not encrypted
  AppendBe(&h, bdbLength, 4);
  AppendBe(&h, sbLength, 2);
  AppendBe(&h, 0x001B, 2);  // format owner
  AppendBe(&h, formatType, 2);
  const uint8_t created[8] = {0x07, 0xEA, 0x0C, 0x11, 0x0A, 0x00, 0x00, 'Z'};
  h.insert(h.end(), created, created + 8);
  const uint8_t validity[16] = {0x07, 0xEA, 0x0C, 0x11, 0x00, 0x00, 0x00, 'Z',
                                0x08, 0x00, 0x0C, 0x11, 0x00, 0x00, 0x00, 'Z'};
  h.insert(h.end(), validity, validity + 16);
  AppendBe(&h, formatType == 0x0501 ? 0x02 : 0x08, 3);  // biometric type: face, finger
  h.push_back(0x04);                                     // processed
  h.push_back(0xFE);                                     // quality not set
  Bytes creator = Text("Tolvane Test");
  // Pads the 12 characters with six zeros to the fixed field width.
  creator.resize(18, 0);
  Append(&h, creator);
  Append(&h, kFascnVector);
  h.resize(88, 0);  // reserved
  return h;
}

Bytes Jpeg2000Image(uint32_t width, uint32_t height, float ratio) {
  opj_image_cmptparm_t component{};
  component.dx = component.dy = 1;
  component.w = width;
  component.h = height;
  component.prec = 8;
  component.sgnd = 0;
  opj_image_t* image = opj_image_create(1, &component, OPJ_CLRSPC_GRAY);
  if (image == nullptr) return {};
  // opj_image_create does not derive the image area from the component sizes, so it is set by
  // hand.
  image->x1 = width;
  image->y1 = height;
  // A soft portrait-like pattern: an ellipse on a gradient.
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const double dx = (double(x) - width / 2.0) / (width * 0.3);
      const double dy = (double(y) - height * 0.45) / (height * 0.3);
      const bool face = dx * dx + dy * dy < 1.0;
      // Both branches stay within 8 bits: inside the ellipse dy lies between -1 and 1, giving 161
      // to 239, and the background runs from 60 to 139.
      image->comps[0].data[y * width + x] = face ? 200 - static_cast<int>(40 * dy) : 60 + static_cast<int>(y * 80 / height);
    }
  }
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.tcp_numlayers = 1;
  // A compression ratio, not a size: at 80, the 480000 bytes of a 600 by 800 image shrink to about
  // 6000.
  parameters.tcp_rates[0] = ratio;
  parameters.cp_disto_alloc = 1;
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_JP2);
  std::pair<Bytes, size_t> sink;
  bool ok = codec != nullptr && opj_setup_encoder(codec, &parameters, image);
  opj_stream_t* stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE);
  if (ok && stream != nullptr) {
    // The null free function leaves the sink owned by this function.
    opj_stream_set_user_data(stream, &sink, nullptr);
    opj_stream_set_write_function(stream, WriteToBytes);
    opj_stream_set_skip_function(stream, SkipInBytes);
    opj_stream_set_seek_function(stream, SeekInBytes);
    // The calls must run in this order, and the first failure stops the chain. Whatever was
    // written by then is discarded below.
    ok = opj_start_compress(codec, image, stream) && opj_encode(codec, stream) && opj_end_compress(codec, stream);
  }
  if (stream != nullptr) opj_stream_destroy(stream);
  if (codec != nullptr) opj_destroy_codec(codec);
  opj_image_destroy(image);
  if (!ok) return {};
  return sink.first;
}

Bytes FacialRecord(const Bytes& image, uint16_t featurePoints, uint8_t imageDataType) {
  // 20 bytes of facial information, 12 of image information, 8 per feature point, then the image.
  // With no points and a 6000-byte image the block is 6032 bytes and the record 6046.
  const uint32_t block = 32 + 8u * featurePoints + static_cast<uint32_t>(image.size());
  // The explicit length keeps the embedded zero bytes. The literal is split because \0 followed by
  // digits would be read as a longer octal escape.
  Bytes r = Text(std::string("FAC\0" "010\0", 8));
  AppendBe(&r, 14 + block, 4);  // record length
  AppendBe(&r, 1, 2);           // one facial image
  AppendBe(&r, block, 4);
  AppendBe(&r, featurePoints, 2);
  const uint8_t facial[14] = {1, 0x01, 0x02, 0x00, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  r.insert(r.end(), facial, facial + 14);  // gender, eyes, hair, mask, expression, pose
  for (uint16_t i = 0; i < featurePoints; ++i) {
    const uint8_t point[8] = {0x01, static_cast<uint8_t>(0x11 + i), 0x01, 0x2C, 0x01, 0x90, 0, 0};
    r.insert(r.end(), point, point + 8);
  }
  r.push_back(0x01);           // face image type: full frontal
  r.push_back(imageDataType);  // 1: JPEG 2000
  // The size is fixed, so the caller must pass an image of 600 by 800, as PivFacialImage does.
  AppendBe(&r, 600, 2);
  AppendBe(&r, 800, 2);
  const uint8_t rest[6] = {0x01, 0x02, 0x00, 0x00, 0x00, 0x00};  // colour space, source, device, quality
  r.insert(r.end(), rest, rest + 6);
  Append(&r, image);
  return r;
}

Bytes FingerprintRecord() {
  Bytes r = Text(std::string("FMR\0" " 20\0", 8));
  const uint16_t minutiae = 40;
  AppendBe(&r, 8 + 4 + 20 + 6u * minutiae + 2, 4);
  const uint8_t header[20] = {0, 0, 0x01, 0xF4, 0x01, 0xF4, 0, 0xC5, 0, 0xC5, 1, 0, 0x07, 0x00, 0x3C, 0, 0, 0, 0, 0};
  r.insert(r.end(), header, header + 20);
  r.push_back(static_cast<uint8_t>(minutiae));
  for (uint16_t i = 0; i < minutiae; ++i) {
    // Bit 14 is set beside the coordinate. The coordinate runs from 30 to 381, so it does not
    // touch the top bits.
    AppendBe(&r, 0x4000u | (30u + 9u * i), 2);
    AppendBe(&r, 40u + 7u * i, 2);
    // At most 39 * 6 = 234, which still fits a byte.
    r.push_back(static_cast<uint8_t>(i * 6));
    r.push_back(60);
  }
  AppendBe(&r, 0, 2);
  return r;
}

Bytes PivBiometricObject(const Bytes& bdb, uint16_t formatType, const PivSigner* signer) {
  // The SB's length goes into the header it signs: sign once to learn it.
  Bytes sb;
  if (signer != nullptr) {
    // This pass leaves out the data: a detached signature carries only a digest, so its length
    // does not depend on what is signed.
    const size_t sbLength =
        SignDetached(*signer, CbeffHeader(static_cast<uint32_t>(bdb.size()), 0, formatType), false).size();
    Bytes covered = CbeffHeader(static_cast<uint32_t>(bdb.size()), static_cast<uint16_t>(sbLength), formatType);
    Append(&covered, bdb);
    sb = SignDetached(*signer, covered, false);
    if (sb.size() != sbLength) return {};  // RSA signatures keep their length
  }
  // Must match the signed header byte for byte, or the signature fails to verify. Without a signer
  // the length is zero and no signature follows.
  Bytes value = CbeffHeader(static_cast<uint32_t>(bdb.size()), static_cast<uint16_t>(sb.size()), formatType);
  Append(&value, bdb);
  Append(&value, sb);
  return PivObjectBuilder().Add(0xBC, value).Build();
}

Bytes PivFacialImage(const PivSigner& signer) {
  return PivBiometricObject(FacialRecord(Jpeg2000Image(600, 800, 80.0f), 0, 1), 0x0501, &signer);
}

Bytes PivFingerprints(const PivSigner& signer) { return PivBiometricObject(FingerprintRecord(), 0x0201, &signer); }

}  // namespace tl::sim
