// Questions about a certificate context: names, extensions, key usages.
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "cert_info.h"
#include "tlcsp.h"

namespace {

// Answers questions about a certificate by two routes. The name and extended-usage queries decode
// pbCertEncoded afresh on each call and drop the X509 before returning. The extension and
// key-usage queries read what CertCreateCertificateContext stored: the OpenSSL stack behind
// rgExtension and the word that follows the CERT_INFO. A CERT_INFO built by hand therefore does
// not work with them. Texts and extension values handed out are heap copies, so they stay valid
// after the context is freed.
constexpr size_t kNameBuffer = 1024;
// Bytes allocated per usage text. The longest text in the table has 22 characters, and the copy
// stops at 49, so the zeroed last byte always ends the string.
constexpr size_t kUsageText = 50;

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 advances the pointer it is given, hence the local p; the context's own pointer must
// stay at the start of its block. Null means either no input or bytes that do not parse.
X509Ptr Decode(PCCERT_CONTEXT context) {
  if (context == nullptr || context->pbCertEncoded == nullptr) return nullptr;
  const unsigned char* p = context->pbCertEncoded;
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(context->cbCertEncoded)));
}

// Extended key usages and the text each is reported as; every purpose not
// listed is reported as an empty text.
struct UsageText {
  int nid;
  const char* text;
};
constexpr UsageText kUsageTexts[] = {
    {NID_server_auth, "1.3.6.1.5.5.7.3.1"},
    {NID_client_auth, "1.3.6.1.5.5.7.3.2"},
    {NID_code_sign, "1.3.6.1.5.5.7.3.3"},
    {NID_email_protect, "1.3.6.1.5.5.7.3.4"},
    {NID_time_stamp, "1.3.6.1.4.1.311.10.3.2"},
    {NID_ms_smartcard_login, "1.3.6.1.4.1.311.20.2.2"},
    {NID_ns_sgc, "2.5.29.37"},
    {NID_ms_sgc, "2.5.29.37"},
    {NID_OCSP_sign, "2.5.29.37"},
    {NID_dvcs, "2.5.29.37"},
};

// Searches by OpenSSL's numeric id. The result points at static text, so a caller that hands it
// out for freeing must copy it first.
const char* TextOfUsage(const ASN1_OBJECT* usage) {
  int nid = OBJ_obj2nid(usage);
  for (const UsageText& entry : kUsageTexts)
    if (entry.nid == nid) return entry.text;
  return "";
}

// Takes the full count even for a half-filled array: calloc left the unfilled slots null, and free
// ignores null.
void FreeTexts(char** texts, uint32_t count) {
  if (texts == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) std::free(texts[i]);
  std::free(texts);
}

}  // namespace

extern "C" {

int32_t CertGetNameStringA(PCCERT_CONTEXT context, uint32_t type, uint32_t flags,
                           const void* oid, char* out, uint32_t outChars) {
  if (context == nullptr || type == 0 || oid == nullptr) return -1;
  X509Ptr cert = Decode(context);
  if (cert == nullptr) return -1;
  // An exact comparison, not a bit test: flags 1 picks the issuer, while 0, 2 or 3 pick the
  // subject.
  const X509_NAME* name = flags == CERT_NAME_ISSUER_FLAG ? X509_get_issuer_name(cert.get())
                                                         : X509_get_subject_name(cert.get());
  const char* text = static_cast<const char*>(oid);
  int nid;
  if (std::strcmp(text, szOID_COMMON_NAME) == 0)
    nid = NID_commonName;
  else if (std::strcmp(text, szOID_ORGANIZATION_NAME) == 0)
    nid = NID_organizationName;
  else
    return -1;

  char buffer[kNameBuffer];
  // Returns the length without the terminator, or a negative value when the name lacks the
  // attribute. At most 1023 characters are copied, so a longer value is cut and the length
  // describes the cut text.
  int length = X509_NAME_get_text_by_NID(name, nid, buffer, sizeof buffer);
  if (length < 0) return -1;
  // "Card Holder" has 11 characters, so needed is 12: a 12-character buffer gets the text, while
  // one of 11 gets an empty string and -1.
  const int32_t needed = length + 1;
  if (out != nullptr) {
    if (outChars < static_cast<uint32_t>(needed)) {
      if (outChars > 0) out[0] = '\0';
      return -1;
    }
    std::memcpy(out, buffer, static_cast<size_t>(needed));
  }
  return needed;
}

CERT_EXTENSION* CertFindExtension(const char* oid, uint32_t count, CERT_EXTENSION* extensions) {
  if (oid == nullptr || extensions == nullptr || count == 0) return nullptr;
  int nid;
  const char* constantOid;
  if (std::strcmp(oid, szOID_SUBJECT_ALT_NAME2) == 0) {
    nid = NID_subject_alt_name;
    constantOid = szOID_SUBJECT_ALT_NAME2;
  } else if (std::strcmp(oid, szOID_KEY_USAGE) == 0) {
    nid = NID_key_usage;
    constantOid = szOID_KEY_USAGE;
  } else {
    return nullptr;
  }
  // Undoes the cast made in FillInfo. The search takes its length from the stack itself; count is
  // tested just for zero.
  const STACK_OF(X509_EXTENSION)* list = tl::csp::ExtensionList(extensions);
  // Starting at -1 searches from the first entry, so the earliest match is the one copied.
  int index = X509v3_get_ext_by_NID(list, nid, -1);
  if (index < 0) return nullptr;
  const ASN1_OCTET_STRING* value =
      X509_EXTENSION_get_data(sk_X509_EXTENSION_value(list, index));
  if (value == nullptr || value->length < 0) return nullptr;

  auto* found = static_cast<CERT_EXTENSION*>(std::calloc(1, sizeof(CERT_EXTENSION)));
  if (found == nullptr) return nullptr;
  // Points at the library's literal instead of the caller's oid, so the record does not depend on
  // how long that string lives.
  found->pszObjId = constantOid;
  // An empty value still yields a record, with pbData null and cbData 0 from calloc.
  if (value->length > 0) {
    found->Value.pbData = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(value->length)));
    if (found->Value.pbData == nullptr) {
      std::free(found);
      return nullptr;
    }
    std::memcpy(found->Value.pbData, value->data, static_cast<size_t>(value->length));
    found->Value.cbData = static_cast<uint32_t>(value->length);
  }
  return found;
}

int CertGetEnhancedKeyUsage(PCCERT_CONTEXT context, uint32_t, CERT_ENHKEY_USAGE* usage,
                            uint32_t* size) {
  X509Ptr cert = Decode(context);
  if (cert == nullptr) return 0;
  // Null covers an absent extension, one that does not parse and one that occurs twice; all are
  // counted as zero usages.
  auto* usages = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
  const int found = usages == nullptr ? 0 : sk_ASN1_OBJECT_num(usages);
  const uint32_t count = found > 0 ? static_cast<uint32_t>(found) : 0;

  bool ok = true;
  if (usage != nullptr) {
    usage->cUsageIdentifier = count;
    // Cleared before allocating, so the caller finds a null array whenever the count is zero or
    // memory runs out.
    usage->rgpszUsageIdentifier = nullptr;
    if (count > 0) {
      auto** texts = static_cast<char**>(std::calloc(count, sizeof(char*)));
      ok = texts != nullptr;
      for (uint32_t i = 0; ok && i < count; ++i) {
        texts[i] = static_cast<char*>(std::calloc(1, kUsageText));
        ok = texts[i] != nullptr;
        if (ok)
          std::strncpy(texts[i], TextOfUsage(sk_ASN1_OBJECT_value(usages, static_cast<int>(i))),
                       kUsageText - 1);
      }
      if (ok) {
        usage->rgpszUsageIdentifier = texts;
      } else {
        FreeTexts(texts, count);
        usage->cUsageIdentifier = 0;
      }
    }
  }
  // Runs before the return value is decided, so the decoded list is released on success and
  // failure alike; a null list is accepted.
  sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
  if (!ok || count == 0) return 0;
  // The size covers the pointer array and not the texts: three usages with 8-byte pointers give
  // 24.
  if (size != nullptr) *size = count * static_cast<uint32_t>(sizeof(char*));
  return 1;
}

int CertGetIntendedKeyUsage(uint32_t, const CERT_INFO* info, uint8_t* out, uint32_t outBytes) {
  if (info == nullptr || out == nullptr || outBytes == 0) return 1;
  const auto* record = reinterpret_cast<const tl::csp::CertInfoRecord*>(info);
  // Keeps bits 7 to 1 of byte 0. Bit 0 (encipher only) and the whole of byte 1 are dropped, so a
  // stored 0x80A1 is reported as 0xA0. One byte is written however large outBytes is.
  out[0] = static_cast<uint8_t>(record->keyUsage & 0xFEu);
  return 1;
}

}  // extern "C"
