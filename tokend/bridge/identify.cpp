// Identify: connect, score the card and list its certificates with their
// keys.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "bridge.h"
#include "tlcsp.h"
#include "tlregistry.h"
#include "tltokend.h"

namespace tl::tokend {
namespace {

// Decides whether a card is to be claimed and describes its usable certificates to the caller.
// TLTOKEND_identify connects, has Score weigh the PIV and CAC answers against the registry, and
// goes on to ListCredentials only for a score other than 0. ListCredentials asks BuildEntry for
// each id and collects the results in an EntryArray, which owns them until the whole list is
// handed over. Any failure on this path ends in a disconnect, so an open handle goes out only
// together with the answer 1. Lists handed out are released with TLTOKEND_freeCredentialsList.
enum class Kind { kPiv, kCac, kOther };

constexpr uint32_t kDefaultScore = 220;
constexpr int32_t kPkiFamily = 2;
constexpr int32_t kCertificateAttribute = 102;
constexpr int32_t kLabelAttribute = 103;
constexpr uint32_t kCertEncoding = 0x10001;

// DefaultCardEdge read as 4 bytes whatever its type; 1 makes a card that is
// both PIV and CAC a PIV card.
bool PivByDefault() {
  HKEY key = nullptr;
  if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Marrowby\\Tolvane\\Card Discovery\\Card Edge", 0, 0, &key) != 0)
    return false;
  uint32_t value = 0, size = sizeof value, type = 0;
  // The type is fetched but not tested, so the binary value 01,00,00,00 counts like the DWORD 1,
  // while a value of any other size reads as false.
  const bool read = tlRegQueryValueEx(key, "DefaultCardEdge", nullptr, &type, &value, &size) == 0 && size == 4;
  tlRegCloseKey(key);
  return read && value == 1;
}

// The administrator's Tokend*Support value for the kind, when it is a DWORD.
void ApplyOverride(Kind kind, uint32_t* score) {
  HKEY key = nullptr;
  if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marrowby\\Tolvane\\Admin", 0, 0, &key) != 0) return;
  const char* name = kind == Kind::kPiv ? "TokendPIVSupport" : kind == Kind::kCac ? "TokendCACSupport" : "TokendOtherSupport";
  uint32_t value = 0, size = sizeof value, type = 0;
  // Unlike DefaultCardEdge, the type matters here: the text "0" leaves the score alone, while the
  // DWORD 0 makes the card declined.
  if (tlRegQueryValueEx(key, name, nullptr, &type, &value, &size) == 0 && type == REG_DWORD && size == 4)
    *score = value;
  tlRegCloseKey(key);
}

// The card's score; false when a question to the card failed.
bool Score(DRXHCnxHandle handle, uint32_t* score) {
  uint32_t piv = 0, cac = 0;
  if (Drxh().isPivCard(handle, &piv) != 0 || Drxh().isCacCard(handle, &cac) != 0) return false;
  Kind kind = Kind::kOther;
  *score = kDefaultScore;
  // A flag counts as set only when it is exactly 1. A card answering 2 to both questions is
  // therefore kOther and keeps 220.
  if (piv == 1 && cac == 1) {
    kind = PivByDefault() ? Kind::kPiv : Kind::kCac;
    *score = kind == Kind::kPiv ? kDefaultScore : 0;
  } else if (piv == 1) {
    kind = Kind::kPiv;
  } else if (cac == 1) {
    kind = Kind::kCac;
    *score = 0;
  }
  // The override comes last so that it can go either way: it may claim a CAC card that stands at 0
  // or decline a PIV card that stands at 220. For a card that is both, the kind chosen above
  // selects the value's name.
  ApplyOverride(kind, score);
  return true;
}

// Maps the layer's key type to a size in bits. 0 marks a type without a known size, and BuildEntry
// then skips the credential.
uint32_t KeyBits(int32_t type) {
  switch (type) {
    case 18: return 512;
    case 19: return 768;
    case 20: return 1024;
    case 21: return 2048;
    default: return 0;
  }
}

struct CertContext {
  PCCERT_CONTEXT context;
  ~CertContext() { CertFreeCertificateContext(context); }
};

// One credential's entry; null when any step fails (the credential is
// skipped) or the entry cannot be allocated (*outOfMemory).
TLTOKENDCredential* BuildEntry(DRXHCnxHandle handle, uint32_t id, bool* outOfMemory) {
  uint32_t certLength = 0;
  if (Drxh().credentialAttrRead(handle, id, kCertificateAttribute, nullptr, &certLength) != 0 || certLength == 0)
    return nullptr;
  // The block comes from malloc because the entry takes it over and TLTOKEND_freeCredentialsList
  // releases it with free. Until then the smart pointer frees it on each early return and when a
  // later allocation throws.
  std::unique_ptr<uint8_t, decltype(&std::free)> cert(static_cast<uint8_t*>(std::malloc(certLength)), &std::free);
  if (!cert) return nullptr;
  uint32_t got = certLength;
  if (Drxh().credentialAttrRead(handle, id, kCertificateAttribute, cert.get(), &got) != 0 || got == 0 ||
      got > certLength)
    return nullptr;
  // The second read may give fewer bytes than the first one announced, and only those received are
  // parsed and reported.
  certLength = got;

  std::string label;
  uint32_t labelLength = 0;
  if (Drxh().credentialAttrRead(handle, id, kLabelAttribute, nullptr, &labelLength) != 0) return nullptr;
  if (labelLength != 0) {
    std::vector<uint8_t> records(labelLength);
    uint32_t read = labelLength;
    if (Drxh().credentialAttrRead(handle, id, kLabelAttribute, records.data(), &read) != 0) return nullptr;
    // The smaller of the two lengths keeps the walk inside the vector even if the layer reports
    // more than it was given room for.
    label = LabelFromAttribute(records.data(), std::min(read, labelLength));
  }

  CertContext context{CertCreateCertificateContext(kCertEncoding, cert.get(), certLength)};
  if (context.context == nullptr || context.context->pCertInfo == nullptr) return nullptr;
  const CERT_INFO* info = context.context->pCertInfo;
  char serial[128];
  if (!SerialText(info->SerialNumber.pbData, info->SerialNumber.cbData, serial)) return nullptr;
  uint8_t usage = 0;
  if (CertGetIntendedKeyUsage(kCertEncoding, info, &usage, 1) == 0) return nullptr;

  int32_t type = 0;
  if (Drxh().credentialProperties(handle, id, nullptr, &type, nullptr, nullptr, nullptr) != 0) return nullptr;
  const uint32_t bits = KeyBits(type);
  if (bits == 0) return nullptr;

  // Zero-filled memory is what terminates the texts: the label copy below brings no NUL of its own
  // and stops at 127 bytes.
  auto* entry = static_cast<TLTOKENDCredential*>(std::calloc(1, sizeof(TLTOKENDCredential)));
  if (entry == nullptr) {
    *outOfMemory = true;
    return nullptr;
  }
  entry->credentialId = id;
  std::snprintf(entry->name, sizeof entry->name, "Certificate (%X)", id);
  std::memcpy(entry->serial, serial, sizeof entry->serial);
  std::memcpy(entry->label, label.data(), std::min(label.size(), sizeof entry->label - 1));
  entry->keyUsage = usage;
  entry->keySize = bits;
  // Ownership of the certificate moves to the entry here, after the last step that can fail.
  entry->certificate = cert.release();
  entry->certificateLength = certLength;
  return entry;
}

// The entries built so far; freed unless handed to the caller, also when a
// failed allocation unwinds the call.
class EntryArray {
 public:
  // calloc leaves each slot null, so the destructor can walk the full slot count although only
  // some entries were built.
  explicit EntryArray(uint32_t slots)
      : slots_(slots), entries_(static_cast<TLTOKENDCredential**>(std::calloc(slots, sizeof(TLTOKENDCredential*)))) {}
  ~EntryArray() { TLTOKEND_freeCredentialsList(&entries_, slots_); }
  EntryArray(const EntryArray&) = delete;
  EntryArray& operator=(const EntryArray&) = delete;
  bool allocated() const { return entries_ != nullptr; }
  TLTOKENDCredential*& operator[](uint32_t i) { return entries_[i]; }
  // Leaves null behind, which makes the destructor's call to TLTOKEND_freeCredentialsList return
  // at once.
  TLTOKENDCredential** Release() { return std::exchange(entries_, nullptr); }

 private:
  uint32_t slots_;
  TLTOKENDCredential** entries_;
};

// The credential list; false when the card cannot be asked or an allocation
// failed.
bool ListCredentials(DRXHCnxHandle handle, TLTOKENDCredential*** list, uint32_t* count, uint32_t* maxKeySize) {
  uint32_t n = 0;
  if (Drxh().listCredentials(handle, kPkiFamily, -1, nullptr, nullptr, nullptr, &n) != 0) return false;
  // Read as signed, a count of 0 or from 0x80000000 up means an empty list. That is still a
  // success, with the caller's list, count and key size left at their presets.
  if (static_cast<int32_t>(n) <= 0) return true;
  std::vector<uint32_t> ids(n);
  EntryArray entries(n);
  if (!entries.allocated()) return false;
  uint32_t listed = n;
  if (Drxh().listCredentials(handle, kPkiFamily, -1, ids.data(), nullptr, nullptr, &listed) != 0) return false;
  uint32_t built = 0, largest = 0;
  // The second call may report another number than the first. The smaller one bounds the loop, so
  // neither ids nor the slots are overrun.
  for (uint32_t i = 0; i < std::min(listed, n); ++i) {
    bool outOfMemory = false;
    TLTOKENDCredential* entry = BuildEntry(handle, ids[i], &outOfMemory);
    if (outOfMemory) return false;
    if (entry == nullptr) continue;
    // Built entries are packed to the front. With six ids of which three are skipped, slots 0 to 2
    // are filled, the other three stay null and the count is 3.
    entries[built++] = entry;
    largest = std::max(largest, entry->keySize);
  }
  *list = entries.Release();
  *count = built;
  *maxKeySize = largest;
  return true;
}

}  // namespace
}  // namespace tl::tokend

using namespace tl::tokend;

extern "C" TLTOKEND_API int TLTOKEND_identify(const char* readerName, DRXHCnxHandle* handle, uint32_t* score,
                                              TLTOKENDCredential*** list, uint32_t* count, uint32_t* maxKeySize) {
  if (readerName == nullptr || handle == nullptr) return 0;
  *handle = DRXH_NO_CONNECTION;
  if (score == nullptr) return 0;
  *score = 0;
  if (list == nullptr) return 0;
  *list = nullptr;
  if (count == nullptr) return 0;
  *count = 0;
  if (maxKeySize == nullptr) return 0;
  *maxKeySize = 0;
  if (Drxh().connect(handle, readerName, static_cast<uint32_t>(std::strlen(readerName)), 0) != 0) {
    *handle = DRXH_NO_CONNECTION;
    return 0;
  }
  uint32_t cardScore = 0;
  // The boundary wraps only the scoring and listing, so that a failed allocation comes back here
  // as 0 and still reaches the disconnect below.
  const int claimed = AtCBoundary(0, [&] {
    return Score(*handle, &cardScore) && cardScore != 0 && ListCredentials(*handle, list, count, maxKeySize) ? 1 : 0;
  });
  if (claimed == 1) {
    *score = cardScore;
    return 1;
  }
  Drxh().disconnect(*handle);
  *handle = DRXH_NO_CONNECTION;
  return 0;
}

extern "C" TLTOKEND_API int TLTOKEND_freeCredentialsList(TLTOKENDCredential*** list, uint32_t count) {
  // A list already freed, or one that was empty from the start, is null and counts as done, so
  // freeing twice through the same pointer does nothing.
  if (list == nullptr || *list == nullptr) return 1;
  for (uint32_t i = 0; i < count; ++i) {
    TLTOKENDCredential* entry = (*list)[i];
    if (entry == nullptr) continue;
    std::free(entry->certificate);
    std::free(entry);
    (*list)[i] = nullptr;
  }
  std::free(*list);
  *list = nullptr;
  return 1;
}
