/*
 * Decodes a DER X.509 certificate through OpenSSL and leaves Qt strings, numbers and flags for the
 * console to show. The constructor chooses the bytes, parses them, insists on a public key and
 * then fills the fields with the help of the name, hexadecimal and date helpers. Each early return
 * leaves the remaining fields at their initial values. Walking the extension listing works on text
 * alone and needs no OpenSSL object, while getEmail serves callers that hold a single extension.
 */
#include "certificate_blob.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QDateTime>

#include <memory>
#include <vector>

#include "attribute_blob.h"
#include "drxhat.h"

namespace {

// Deleters for std::unique_ptr, so that the constructor's early returns release the OpenSSL
// objects too.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

// The length is taken from the ASN.1 string, as its data need not end in a null byte. The index
// must be one the name holds; both callers test it for a negative value first.
QString EntryText(const X509_NAME* name, int index) {
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  if (data == nullptr) return {};
  return QString::fromLatin1(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
}

QString FirstEntry(const X509_NAME* name, int nid) {
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  return index < 0 ? QString() : EntryText(name, index);
}

// Each search resumes after the index it is given, and -1 starts at the front. With common names
// at entries 0 and 1 the loop leaves last at 1.
QString LastEntry(const X509_NAME* name, int nid) {
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i))
    last = i;
  return last < 0 ? QString() : EntryText(name, last);
}

// Reads count characters without a bounds check, so the caller tests the length first.
bool Digits(const char* text, int count) {
  for (int i = 0; i < count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

int Two(const char* text) { return (text[0] - '0') * 10 + (text[1] - '0'); }

}  // namespace

// The space is written after an odd index when another byte follows: for three bytes one comes
// after index 1 and none after index 2, which gives "0001 02".
QString GroupedHex(const uint8_t* bytes, uint32_t length) {
  QString text;
  for (uint32_t i = 0; i < length; ++i) {
    text += QString::asprintf("%02X", bytes[i]);
    if (i % 2 == 1 && i + 1 < length) text += QLatin1Char(' ');
  }
  return text;
}

void GetCertDate(const ASN1_TIME* time, QString& shortText, QString& longText, long& seconds) {
  if (time == nullptr) return;
  const int type = ASN1_STRING_type(time);
  if (type == V_ASN1_GENERALIZEDTIME) {
    shortText = QStringLiteral("Bad time value");
    return;
  }
  if (type != V_ASN1_UTCTIME) return;
  const int length = ASN1_STRING_length(time);
  const char* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
  // The ten digits are year, month, day, hour and minute, two each. The length test must come
  // first because Digits and Two read unchecked. A day such as 31 February passes here and gives
  // an invalid date further down.
  if (length < 10 || !Digits(text, 10) || Two(text + 2) < 1 || Two(text + 2) > 12) {
    shortText = QStringLiteral("Bad time value");
    return;
  }
  const int yy = Two(text);
  const int year = yy < 50 ? 2000 + yy : 1900 + yy;
  // Seconds are optional: "0801021530Z" has 11 characters, so they count as 0, while
  // "491231235959Z" has 13 and yields 59.
  const int second = length >= 12 && Digits(text + 10, 2) ? Two(text + 10) : 0;
  const QDate date(year, Two(text + 2), Two(text + 4));
  const QTime clock(Two(text + 6), Two(text + 8), second);
  // Without the final Z the digits are taken as local time, so the seconds since 1970 then depend
  // on the machine's time zone.
  const bool utc = text[length - 1] == 'Z';
  const QDateTime when = utc ? QDateTime(date, clock, Qt::UTC) : QDateTime(date, clock);
  // "GMT" is quoted: unquoted, its M would print the month.
  longText = when.toString(utc ? QStringLiteral("dddd, MMMM dd, yy, hh:mm:ss AP 'GMT'")
                               : QStringLiteral("dddd, MMMM dd, yy, hh:mm:ss AP"));
  seconds = when.isValid() ? static_cast<long>(when.toSecsSinceEpoch()) : 0;
  shortText = when.toString(QStringLiteral("MM dd yy"));
}

// Decodes and prints through the method table OpenSSL holds for the extension's type. True does
// not promise an address: when the printed values include no "email" entry, email keeps what the
// caller put there.
bool getEmail(X509_EXTENSION* extension, QString& email) {
  const X509V3_EXT_METHOD* method = X509V3_EXT_get(extension);
  if (method == nullptr) return false;
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
  // Decoding moves p forward, so it works on this local pointer.
  const unsigned char* p = ASN1_STRING_get0_data(data);
  const long length = ASN1_STRING_length(data);
  void* decoded = method->it != nullptr ? ASN1_item_d2i(nullptr, &p, length, ASN1_ITEM_ptr(method->it))
                  : method->d2i != nullptr ? method->d2i(nullptr, &p, length)
                                           : nullptr;
  if (decoded == nullptr) return false;
  bool ok = false;
  if (method->i2s != nullptr) {
    char* text = method->i2s(const_cast<X509V3_EXT_METHOD*>(method), decoded);
    if (text != nullptr) {
      email = QString::fromLatin1(text);
      ok = true;
    }
    OPENSSL_free(text);
  } else if (method->i2v != nullptr) {
    STACK_OF(CONF_VALUE)* values = method->i2v(const_cast<X509V3_EXT_METHOD*>(method), decoded, nullptr);
    for (int i = 0; i < sk_CONF_VALUE_num(values); ++i) {
      const CONF_VALUE* v = sk_CONF_VALUE_value(values, i);
      if (v->name != nullptr && qstrcmp(v->name, "email") == 0) email = QString::fromLatin1(v->value);
    }
    sk_CONF_VALUE_pop_free(values, X509V3_conf_free);
    ok = true;
  } else {
    ok = method->i2r != nullptr;
  }
  // The value must be freed by the counterpart of what decoded it: the item template, or the
  // method's own ext_free.
  if (method->it != nullptr)
    ASN1_item_free(static_cast<ASN1_VALUE*>(decoded), ASN1_ITEM_ptr(method->it));
  else
    method->ext_free(decoded);
  return ok;
}

TLCertificateBlob::TLCertificateBlob(const TLByteArray* certBytes, const TLByteArray* attributeBlob) {
  if (certBytes != nullptr)
    certificate = TLByteArray(const_cast<TLByteArray*>(certBytes), false);
  else if (attributeBlob != nullptr)
    certificate = LastAttribute(attributeBlob, kAttrValue);
  if (certificate.isEmpty()) return;

  // d2i_X509 advances p past the bytes it read; the kept certificate is not affected.
  const unsigned char* p = certificate.GetValue();
  std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(certificate.GetLen())));
  if (!x) return;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(X509_get_pubkey(x.get()));
  // The key is fetched before any field is set, so a certificate without a usable one shows no
  // names or dates either.
  if (!key) return;

  BIGNUM* n = nullptr;
  // The call allocates n, which is why it gets an owner at once. For a key that is not RSA,
  // keySize stays 0 and modulus empty, but the fields below are still filled.
  if (EVP_PKEY_is_a(key.get(), "RSA") && EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
    std::unique_ptr<BIGNUM, BnFree> owned(n);
    std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, bytes.data());
    // Whole bytes times eight: a modulus of 128 bytes gives 1024. The card store picks the
    // credential type by this number.
    keySize = static_cast<int>(bytes.size()) * 8;
    modulus = GroupedHex(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

  // A borrowed pointer into the certificate, like the times and names below, so it is not freed
  // and must not outlive x.
  const ASN1_INTEGER* serialNumber = X509_get0_serialNumber(x.get());
  serial = GroupedHex(ASN1_STRING_get0_data(serialNumber), static_cast<uint32_t>(ASN1_STRING_length(serialNumber)));

  GetCertDate(X509_get0_notBefore(x.get()), notBeforeShort, notBeforeLong, notBeforeSeconds);
  GetCertDate(X509_get0_notAfter(x.get()), notAfterShort, notAfterLong, notAfterSeconds);

  unsigned char digest[64] = {};
  unsigned int digestLength = 0;
  if (X509_digest(x.get(), EVP_md5(), digest, &digestLength) == 1)
    thumbprint = GroupedHex(digest, digestLength);
  else
    thumbprint = QStringLiteral("out of memory");

  signatureAlgorithm = QString::fromLatin1(OBJ_nid2ln(X509_get_signature_nid(x.get())));
  // X.509 numbers versions from zero, so a version 3 certificate gives 2.
  version = static_cast<int>(X509_get_version(x.get()));

  const X509_NAME* subject = X509_get_subject_name(x.get());
  const X509_NAME* issuer = X509_get_issuer_name(x.get());
  subjectCommonName = LastEntry(subject, NID_commonName);
  subjectCountry = FirstEntry(subject, NID_countryName);
  subjectOrganization = FirstEntry(subject, NID_organizationName);
  subjectOrganizationalUnit = FirstEntry(subject, NID_organizationalUnitName);
  subjectEmail = FirstEntry(subject, NID_pkcs9_emailAddress);
  issuerCommonName = FirstEntry(issuer, NID_commonName);
  issuerCountry = FirstEntry(issuer, NID_countryName);
  issuerOrganization = FirstEntry(issuer, NID_organizationName);
  issuerOrganizationalUnit = FirstEntry(issuer, NID_organizationalUnitName);
  issuerEmail = FirstEntry(issuer, NID_pkcs9_emailAddress);

  keyEncipherment = digitalSignature = false;
  if (auto* usage = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x.get(), NID_key_usage, nullptr, nullptr))) {
    if (ASN1_STRING_length(usage) > 0) {
      // Key usage bits count from the top of the first byte: bit 0 is 0x80 and bit 2 is 0x20, so a
      // byte of 0xA0 sets both flags. An empty bit string has no first byte, hence the length
      // test.
      const uint8_t first = ASN1_STRING_get0_data(usage)[0];
      digitalSignature = (first & 0x80) != 0;
      keyEncipherment = (first & 0x20) != 0;
    }
    ASN1_BIT_STRING_free(usage);
  }
  // Reached only once the certificate has decoded, so an empty purposes tells a caller that it did
  // not.
  if (purposes.isEmpty()) {
    purposes = QStringLiteral("<All>");
    allPurposes = true;
  }
}

TLCertificateBlob::~TLCertificateBlob() = default;

// Position 0 comes back both with the last entry and when no entry was found; in the second case
// name and value may be left as they were.
int TLCertificateBlob::GetNextExtension(int& position, QString& name, QString& value) const {
  if (position == 0) return DRXH_UNKNOWN_ERROR;
  const QString rest = extensions.mid(position - 1);
  const int open = rest.indexOf(QLatin1Char('['));
  if (open < 0) {
    position = 0;
    return 0;
  }
  const int close = rest.indexOf(QLatin1String("]\r\n"), open);
  if (close >= 0) name = rest.mid(open + 1, close - open - 1);
  const int end = rest.indexOf(QLatin1String("\r\n\r\n"), close >= 0 ? close : open);
  if (end < 0) {
    position = 0;
    return 0;
  }
  if (close >= 0) value = rest.mid(close + 3, end - close - 3);
  // end counts from the start of rest, which is position - 1 in the listing. An entry of 34
  // characters read at position 1 has its end mark at 30, so the next position is 1 + 30 + 4 = 35.
  position += end + 4;
  if (position >= extensions.length()) position = 0;
  return 0;
}
