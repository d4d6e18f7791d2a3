/*
 * Keeps a list of certificate entries in memory and, in the derived class, mirrors it to a card
 * through the DRXH credential calls. A certificate with a key is one credential of the PKI family,
 * a certificate alone is a static credential, and one further static credential holds the name of
 * the default key container. Loading reads that default name first, so that each entry can be
 * marked as it is built. Saving creates a credential where an entry has none, writes its
 * attributes and sets the default mark last. An entry's credentialId links it to the card and
 * decides whether a save creates or updates.
 */
#include "certificate_store.h"

#include <openssl/crypto.h>

#include <memory>
#include <new>
#include <vector>

#include "attribute_blob.h"
#include "card_management.h"
#include "drxhat.h"
#include "tlkeyblob.h"

namespace {

constexpr int32_t kFamilyStatic = 1;
constexpr int32_t kFamilyPki = 2;
constexpr int32_t kTypeAny = -1;
constexpr int32_t kTypeStandaloneCertificate = 30;
constexpr int32_t kTypeDefaultContainer = 32;
constexpr int32_t kTypePrivateKeyAttributes = 60;

constexpr int32_t kAttrStaticValue = 200;
constexpr int32_t kAttrPrivateKeyBlob = 100;
constexpr int32_t kAttrCertificate = 102;
constexpr int32_t kAttrCertificateBlob = 103;
constexpr int32_t kAttrPublicKeyBlob = 105;
constexpr int32_t kAttrKeyMaterial = 113;
constexpr int32_t kAttrContainerName = 114;

constexpr uint32_t kPrefixLength = 2;

// {service, access right} pairs of the credentials the store creates.
constexpr int32_t kPkiPairs[] = {201, 206, 202, 206, 203, 206, 204, 200, 205, 200, 209, 206};
constexpr int32_t sSrvcSTATICList[] = {301, -1, 302, -1, 304, -1, 303, -1};
constexpr int32_t kDefaultContainerPairs[] = {301, 200, 304, 201, 302, -1, 303, 201};

// PKI credential type by key size; the key blob conversion takes the size.
struct KeyType {
  int bits;
  int32_t type;
};
// Only these four sizes can be saved with a key. The size is that of the RSA modulus and is 0 for
// other keys, which therefore match no row.
constexpr KeyType kKeyTypes[] = {{512, 18}, {768, 19}, {1024, 20}, {2048, 21}};

// The array length comes from the argument, so the pair count cannot drift from the list: the 12
// numbers of kPkiPairs pass as 6 pairs. The call gets a local copy, which leaves the constants
// untouched.
template <size_t N>
int32_t Create(DRXHCnxHandle handle, int32_t family, int32_t type, const int32_t (&pairs)[N], uint32_t* id) {
  int32_t copy[N];
  for (size_t i = 0; i < N; ++i) copy[i] = pairs[i];
  return DRXHInitCredential(handle, family, type, id, copy, N / 2);
}

// An attribute by size query and read; 0 with an empty value when its size
// is 0.
int32_t ReadAttribute(DRXHCnxHandle handle, uint32_t id, int32_t attribute, TLByteArray* value) {
  // Emptied first, so that after a failure the caller does not find an older value here.
  value->Empty();
  uint32_t length = 0;
  if (int32_t rc = DRXHCredentialAttrRead(handle, id, attribute, nullptr, &length); rc != DRXH_OK) return rc;
  if (length == 0) return DRXH_OK;
  std::vector<uint8_t> block;
  // The size comes from the card, so a failed allocation is turned into a return code instead of
  // an exception.
  try {
    block.resize(length);
  } catch (const std::bad_alloc&) {
    return DRXH_NO_MEMORY;
  }
  uint32_t got = length;
  if (int32_t rc = DRXHCredentialAttrRead(handle, id, attribute, block.data(), &got); rc != DRXH_OK) return rc;
  // The second call may report another length than the first. The smaller of the two is used,
  // which keeps the copy within the block.
  value->SetValue(block.data(), std::min(got, length));
  return DRXH_OK;
}

// The credentials of a family and type: count, then identifiers.
int32_t List(DRXHCnxHandle handle, int32_t family, int32_t type, std::vector<uint32_t>* ids) {
  // Cleared at the start, so a vector can be used again for a second listing, as
  // LoadFromPhysicalStore does.
  ids->clear();
  uint32_t count = 0;
  if (int32_t rc = DRXHListCredentials(handle, family, type, nullptr, nullptr, nullptr, &count); rc != DRXH_OK)
    return rc;
  if (count == 0) return DRXH_OK;
  try {
    ids->resize(count);
  } catch (const std::bad_alloc&) {
    return DRXH_NO_MEMORY;
  }
  if (int32_t rc = DRXHListCredentials(handle, family, type, ids->data(), nullptr, nullptr, &count); rc != DRXH_OK)
    return rc;
  // The count may differ between the two calls: if 3 were announced and 2 delivered, the list
  // shrinks to 2. It does not grow past the room that was allocated.
  ids->resize(std::min<size_t>(count, ids->size()));
  return DRXH_OK;
}

// The one static type-32 credential: 0 with found set when the card holds
// exactly one.
int32_t FindDefaultContainer(DRXHCnxHandle handle, uint32_t* id, bool* found) {
  // On input the count is the room at id, a single identifier.
  uint32_t count = 1;
  *found = false;
  // An absent mark gives DRXH_OK with found false, so callers can tell it from a failed listing by
  // looking at both results.
  const int32_t rc = DRXHListCredentials(handle, kFamilyStatic, kTypeDefaultContainer, id, nullptr, nullptr, &count);
  *found = rc == DRXH_OK && count == 1;
  return rc;
}

// A container name is the default one when, past its prefix, it equals the
// default name.
bool IsDefaultName(const TLByteArray& containerName, const TLByteArray& defaultName) {
  // The length test keeps the subtraction below from wrapping. An empty default name matches
  // nothing; otherwise a container name made of the prefix alone, 2 - 2 = 0 bytes, would count as
  // the default.
  if (defaultName.isEmpty() || containerName.GetLen() < kPrefixLength) return false;
  return defaultName.isEqual(containerName.GetValue() + kPrefixLength, containerName.GetLen() - kPrefixLength);
}

// The default certificate, found without loading the store; null on any
// failure.
std::unique_ptr<TLCertificate> DefaultCertificate(TLCardManagement& session) {
  // Works from the mark to the certificate: reads the default name, then only the container name
  // of each PKI credential until one matches, and reads the certificate of that one alone. The
  // result has no credentialId set, so it serves for reading and not for saving.
  if (!session.isConnected()) return nullptr;
  const DRXHCnxHandle handle = session.handle();
  TLByteArray defaultName;
  uint32_t id = 0;
  bool found = false;
  if (FindDefaultContainer(handle, &id, &found) != DRXH_OK || !found) return nullptr;
  if (ReadAttribute(handle, id, kAttrStaticValue, &defaultName) != DRXH_OK || defaultName.isEmpty()) return nullptr;
  std::vector<uint32_t> ids;
  if (List(handle, kFamilyPki, kTypeAny, &ids) != DRXH_OK) return nullptr;
  for (uint32_t credential : ids) {
    TLByteArray containerName;
    const int32_t rc = ReadAttribute(handle, credential, kAttrContainerName, &containerName);
    // A cancelled request or lack of memory ends the search, while another error only passes over
    // this credential.
    if (rc == DRXH_CANCELLED || rc == DRXH_NO_MEMORY) return nullptr;
    if (rc != DRXH_OK || !IsDefaultName(containerName, defaultName)) continue;
    TLByteArray certificate;
    // The name has matched, so there is no point in trying other credentials when this certificate
    // cannot be read.
    if (ReadAttribute(handle, credential, kAttrCertificate, &certificate) != DRXH_OK) return nullptr;
    return std::make_unique<TLCertificate>(true, true, false, &certificate, nullptr, &containerName);
  }
  return nullptr;
}

// The key blob of the entry's private-key parts (e in the seventh slot),
// wiped when it goes.
class KeyMaterial {
 public:
  // The buffer holds the private key in the clear, so it is overwritten before the vector gives
  // the memory back.
  ~KeyMaterial() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  // Converts in two passes, the first with a null buffer to learn the size and the second to fill
  // it. The vector is empty before its one resize in the save path, so growing it leaves no
  // unwiped copy of key bytes behind.
  int32_t Build(const TLPrivateKeyBlob& key, uint32_t bits) {
    // Each part points into the entry's own arrays without copying them, so the key must stay
    // alive and unchanged until both calls are done.
    auto part = [](const TLByteArray& a) { return TLKEYBLOB_PART{const_cast<uint8_t*>(a.GetValue()), a.GetLen()}; };
    const TLKEYBLOB_PARTS parts{part(key.prime1),    part(key.prime2),  part(key.coefficient),
                                part(key.exponent1), part(key.exponent2), part(key.modulus),
                                part(key.publicExponent)};
    uint32_t size = 0;
    if (PrivateKeyToBlob(bits, &parts, nullptr, &size) != TLKEYBLOB_OK) return DRXH_ERROR;
    if (size == 0) return DRXH_UNKNOWN_ERROR;
    try {
      bytes_.resize(size);
    } catch (const std::bad_alloc&) {
      return DRXH_NO_MEMORY;
    }
    if (PrivateKeyToBlob(bits, &parts, bytes_.data(), &size) != TLKEYBLOB_OK) return DRXH_ERROR;
    return DRXH_OK;
  }
  const uint8_t* data() const { return bytes_.data(); }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

// ---- TLCertificateStore -------------------------------------------------

TLCertificateStore::TLCertificateStore() = default;

// Copies the entries themselves. Each store deletes what its list points to, so sharing the
// pointers would delete every entry twice.
TLCertificateStore::TLCertificateStore(const TLCertificateStore& other) {
  for (const TLCertificate* entry : other.entries_) entries_.append(new TLCertificate(*entry));
}

TLCertificateStore::~TLCertificateStore() { Reset(); }

TLCertificate* TLCertificateStore::GetCertificateAt(int position) const {
  return position >= 0 && position < Count() ? entries_.at(position) : nullptr;
}

// Entries behind the deleted one move down by one, so positions a caller noted earlier no longer
// fit. Pointers to the deleted entry are dead as well.
int TLCertificateStore::DeleteCertificate(int position) {
  if (position < 0 || position >= Count()) return DRXH_BAD_PARAM;
  delete entries_.takeAt(position);
  return DRXH_OK;
}

// Every flag is rewritten in one pass, which leaves at most one default. A position outside the
// list clears all of them and still reports DRXH_BAD_PARAM.
int TLCertificateStore::SetDefaultCertificate(int position) {
  for (int i = 0; i < Count(); ++i) entries_[i]->defaultFlag = i == position;
  return position >= 0 && position < Count() ? DRXH_OK : DRXH_BAD_PARAM;
}

int TLCertificateStore::UnSetDefaultCertificate() {
  for (TLCertificate* entry : entries_) entry->defaultFlag = false;
  return DRXH_OK;
}

int TLCertificateStore::CountFromType(bool withKey) const {
  int n = 0;
  for (const TLCertificate* entry : entries_) n += entry->keyFlag == withKey ? 1 : 0;
  return n;
}

// Not found is reported as Count() and not as -1, here and in the two searches below.
// GetCertificateAt answers that position with null.
int TLCertificateStore::GetFirstCertificatePositionFromType(bool withKey) const {
  for (int i = 0; i < Count(); ++i)
    if (entries_[i]->keyFlag == withKey) return i;
  return Count();
}

// Compares the full name with its 2-byte prefix, unlike the default name on the card, which is
// kept without it.
int TLCertificateStore::GetCertificateWithContainerNamePosition(const TLByteArray& containerName) const {
  for (int i = 0; i < Count(); ++i)
    if (entries_[i]->containerName.isEqual(containerName)) return i;
  return Count();
}

int TLCertificateStore::GetDefaultCertificatePosition() const {
  for (int i = 0; i < Count(); ++i)
    if (entries_[i]->defaultFlag) return i;
  return Count();
}

TLCertificate* TLCertificateStore::GetNextCertificateFromType(int& counter) const {
  for (TLCertificate* entry : entries_) {
    ++counter;
    if (!entry->keyFlag) return entry;
  }
  return entries_.isEmpty() ? nullptr : entries_.last();
}

// qDeleteAll frees the entries but leaves the pointers in the list, so the clear has to follow.
int TLCertificateStore::Reset() {
  qDeleteAll(entries_);
  entries_.clear();
  return DRXH_OK;
}

// Stores a copy, so the caller keeps its own entry and later changes to it do not reach the store.
int TLCertificateStore::AddCertificate(const TLCertificate& entry) {
  TLCertificate* copy = new (std::nothrow) TLCertificate(entry);
  if (copy == nullptr) return DRXH_ERROR;
  entries_.append(copy);
  return DRXH_OK;
}

// ---- TLCardCertificateStore ---------------------------------------------

TLCardCertificateStore::TLCardCertificateStore(TLCardManagement& session) : session_(session) {}

TLCardCertificateStore::~TLCardCertificateStore() = default;

// Asks for the count only, without loading anything. A failed call gives the same answer as a card
// with no such credential.
bool TLCardCertificateStore::IsCertificatePresent() {
  uint32_t count = 0;
  return DRXHListCredentials(session_.handle(), kFamilyPki, kTypeAny, nullptr, nullptr, nullptr, &count) ==
             DRXH_OK &&
         count > 0;
}

bool TLCardCertificateStore::IsCACertificatePresent() {
  uint32_t count = 0;
  return DRXHListCredentials(session_.handle(), kFamilyStatic, kTypeStandaloneCertificate, nullptr, nullptr,
                             nullptr, &count) == DRXH_OK &&
         count > 0;
}

// Reads from the card on each call and leaves the loaded entries alone. The e-mail address stands
// in when the subject has no common name.
QString TLCardCertificateStore::GetDefaultCertUserName() {
  const std::unique_ptr<TLCertificate> entry = DefaultCertificate(session_);
  if (!entry) return {};
  const QString name = entry->certificate.subjectCommonName;
  return name.isEmpty() ? entry->certificate.subjectEmail : name;
}

QString TLCardCertificateStore::GetDefaultCertificateEmailAddress() {
  const std::unique_ptr<TLCertificate> entry = DefaultCertificate(session_);
  return entry ? entry->certificate.subjectEmail : QString();
}

QString TLCardCertificateStore::GetDefaultCertificateSubjectCommonName() {
  const std::unique_ptr<TLCertificate> entry = DefaultCertificate(session_);
  return entry ? entry->certificate.subjectCommonName : QString();
}

// Handles four cases by whether the mark exists and the name is empty: neither mark nor name does
// nothing, a name without a mark creates it, an empty name deletes an existing mark, and otherwise
// the value is overwritten. The name is expected without its 2-byte prefix.
int TLCardCertificateStore::SetDefaultContainerName(const uint8_t* name, uint32_t length) {
  const DRXHCnxHandle handle = session_.handle();
  uint32_t id = 0;
  bool found = false;
  if (int32_t rc = FindDefaultContainer(handle, &id, &found); rc != DRXH_OK) return rc;
  bool created = false;
  if (!found) {
    if (length == 0) return DRXH_OK;
    if (int32_t rc = Create(handle, kFamilyStatic, kTypeDefaultContainer, kDefaultContainerPairs, &id); rc != 0)
      return rc;
    // Remembered for the failed write below, where a new credential and an older one are treated
    // differently.
    created = true;
  } else if (length == 0) {
    return DRXHDeleteCredential(handle, id);
  }
  const int32_t rc = DRXHCredentialAttrUpdate(handle, id, kAttrStaticValue, 0, name, length);
  // A mark that existed before stays: only a credential made here goes.
  if (rc != DRXH_OK && rc != DRXH_CANCELLED && created) (void)DRXHDeleteCredential(handle, id);
  return rc;
}

// A missing mark counts as success, so the call can be repeated.
int TLCardCertificateStore::DeleteDefaultContainerName() {
  const DRXHCnxHandle handle = session_.handle();
  uint32_t id = 0;
  bool found = false;
  if (int32_t rc = FindDefaultContainer(handle, &id, &found); rc != DRXH_OK) return rc;
  return found ? DRXHDeleteCredential(handle, id) : DRXH_OK;
}

// Returns 0 when nothing matches and also when the search breaks off, so the caller cannot tell
// the two apart.
uint32_t TLCardCertificateStore::FindPrivateKey(const TLByteArray& identifier) {
  const DRXHCnxHandle handle = session_.handle();
  std::vector<uint32_t> ids;
  if (List(handle, kFamilyStatic, kTypePrivateKeyAttributes, &ids) != DRXH_OK) return 0;
  for (uint32_t id : ids) {
    TLByteArray blob;
    const int32_t rc = ReadAttribute(handle, id, kAttrStaticValue, &blob);
    if (rc == DRXH_CANCELLED || rc == DRXH_NO_MEMORY) return 0;
    if (rc != DRXH_OK || blob.isEmpty()) continue;
    // Only the blob is passed, so the identifier compared is the one recorded there and is not
    // derived from a certificate.
    if (TLPrivateKeyAttributes(nullptr, &blob, nullptr).identifier.isEqual(identifier)) return id;
  }
  return 0;
}

// Replaces the list with what the card holds, PKI credentials first and standalone certificates
// after them. The old entries go at once, and when a later step returns early, those added up to
// then stay in the list.
int TLCardCertificateStore::LoadFromPhysicalStore() {
  Reset();
  const DRXHCnxHandle handle = session_.handle();

  TLByteArray defaultName;
  uint32_t defaultId = 0;
  bool found = false;
  if (FindDefaultContainer(handle, &defaultId, &found) == DRXH_OK && found) {
    uint32_t length = 0;
    // An absent, empty or unreadable size only means that no entry becomes the default. Once a
    // size is known, a failing read ends the load.
    if (DRXHCredentialAttrRead(handle, defaultId, kAttrStaticValue, nullptr, &length) == DRXH_OK && length > 0) {
      if (int32_t rc = ReadAttribute(handle, defaultId, kAttrStaticValue, &defaultName); rc != DRXH_OK) return rc;
    }
  }

  std::vector<uint32_t> ids;
  if (int32_t rc = List(handle, kFamilyPki, kTypeAny, &ids); rc != DRXH_OK) return rc;
  for (uint32_t id : ids) {
    TLByteArray certificate, certificateBlob, publicKeyBlob, containerName;
    int32_t state = 0;
    // Each read runs only while the ones before it succeeded, so rc ends up as the first failure.
    // An attribute of size 0 is no failure and simply stays empty.
    int32_t rc = ReadAttribute(handle, id, kAttrCertificate, &certificate);
    if (rc == DRXH_OK) rc = ReadAttribute(handle, id, kAttrCertificateBlob, &certificateBlob);
    if (rc == DRXH_OK) rc = ReadAttribute(handle, id, kAttrPublicKeyBlob, &publicKeyBlob);
    if (rc == DRXH_OK) rc = ReadAttribute(handle, id, kAttrContainerName, &containerName);
    if (rc == DRXH_OK) rc = DRXHGetCredentialProperties(handle, id, nullptr, nullptr, nullptr, nullptr, &state);
    // These two codes stop the whole load, while any other failure skips just this credential.
    if (rc == DRXH_CANCELLED || rc == DRXH_NO_MEMORY) return rc;
    if (rc != DRXH_OK) continue;
    auto* entry = new TLCertificate(true, IsDefaultName(containerName, defaultName), state != 0, &certificate,
                                    nullptr, &containerName, nullptr, &publicKeyBlob, &certificateBlob);
    // With the identifier set, a later save or delete addresses this credential instead of
    // creating a new one.
    entry->credentialId = id;
    entries_.append(entry);
  }

  // The result is that of the last static credential: 0 when it was added
  // or there is none, else the code that made it skipped.
  if (int32_t rc = List(handle, kFamilyStatic, kTypeStandaloneCertificate, &ids); rc != DRXH_OK) return rc;
  int32_t result = DRXH_OK;
  for (uint32_t id : ids) {
    TLByteArray blob;
    int32_t state = 0;
    int32_t rc = ReadAttribute(handle, id, kAttrStaticValue, &blob);
    if (rc == DRXH_OK) rc = DRXHGetCredentialProperties(handle, id, nullptr, nullptr, nullptr, nullptr, &state);
    if (rc == DRXH_CANCELLED || rc == DRXH_NO_MEMORY) return rc;
    result = rc;
    if (rc != DRXH_OK) continue;
    // The blob goes in as the certificate blob because saving stores a standalone certificate as
    // one blob, with its label and value records together.
    auto* entry = new TLCertificate(false, false, state != 0, nullptr, nullptr, nullptr, nullptr, nullptr, &blob);
    entry->credentialId = id;
    entries_.append(entry);
  }
  return result;
}

// Writes one entry and may change it: a newly created credential leaves its identifier in the
// entry, and a failed write that removes the credential sets it back to 0xFFFFFFFF, so that the
// next save creates again.
int TLCardCertificateStore::SaveOneCertificateInPhysicalStore(TLCertificate* entry) {
  if (entry == nullptr) return DRXH_BAD_PARAM;
  const DRXHCnxHandle handle = session_.handle();
  // Fixed before credentialId can change, because the cleanup below must know whether this call
  // made the credential.
  const bool created = entry->credentialId == 0xFFFFFFFF;

  if (!entry->keyFlag) {
    if (created) {
      uint32_t id = 0;
      if (int32_t rc = Create(handle, kFamilyStatic, kTypeStandaloneCertificate, sSrvcSTATICList, &id); rc != 0)
        return rc;
      entry->credentialId = id;
    }
    // Label and certificate share one attribute here, as a static credential has a single value.
    TLByteArray blob;
    AppendAttribute(blob, kAttrLabel, entry->certificateAttributes.label);
    AppendAttribute(blob, kAttrValue, entry->certificateAttributes.value);
    const int32_t rc =
        DRXHCredentialAttrUpdate(handle, entry->credentialId, kAttrStaticValue, -1, blob.GetValue(), blob.GetLen());
    // A credential that was on the card before keeps its data.
    if (rc != DRXH_OK && rc != DRXH_CANCELLED && created) {
      (void)DRXHDeleteCredential(handle, entry->credentialId);
      entry->credentialId = 0xFFFFFFFF;
    }
    return rc;
  }

  // Refusals before anything is created: a key size without a credential
  // type of its own would be split at another width, and a default mark
  // needs the name past the prefix.
  const KeyType* keyType = nullptr;
  // A keySize of 1024 selects type 20, while 0 or 4096 finds no row and is refused below.
  for (const KeyType& k : kKeyTypes)
    if (k.bits == entry->certificate.keySize) keyType = &k;
  if (keyType == nullptr) return DRXH_BAD_PARAM;
  if (entry->defaultFlag && entry->containerName.GetLen() < kPrefixLength) return DRXH_BAD_PARAM;

  if (created) {
    uint32_t id = 0;
    if (int32_t rc = Create(handle, kFamilyPki, keyType->type, kPkiPairs, &id); rc != 0) return rc;
    entry->credentialId = id;
  }
  const TLCertificateAttributes& c = entry->certificateAttributes;
  // This blob leaves out the value record, since the certificate itself is written to an attribute
  // of its own.
  TLByteArray certificateBlob;
  AppendAttribute(certificateBlob, kAttrSerialNumber, c.serialNumber);
  AppendAttribute(certificateBlob, kAttrIssuer, c.issuer);
  AppendAttribute(certificateBlob, kAttrSubject, c.subject);
  AppendAttribute(certificateBlob, kAttrLabel, c.label);
  AppendAttribute(certificateBlob, kAttrIdentifier, c.identifier);
  const TLPrivateKeyAttributes& k = entry->privateKeyAttributes;
  TLByteArray privateKeyBlob;
  AppendAttribute(privateKeyBlob, kAttrIdentifier, k.identifier);
  AppendAttribute(privateKeyBlob, kAttrLabel, k.label);
  AppendAttribute(privateKeyBlob, kAttrSubject, k.subject);
  AppendAttribute(privateKeyBlob, kAttrModulus, k.modulus);

  KeyMaterial material;
  if (int32_t rc = material.Build(entry->privateKey, static_cast<uint32_t>(keyType->bits)); rc != DRXH_OK) return rc;

  struct Write {
    int32_t attribute;
    const uint8_t* data;
    uint32_t length;
  };
  // The table only borrows pointers, so the entry, both blobs and material have to outlive the
  // loop. Material is declared outside it for that reason and wiped on return.
  const Write writes[] = {
      {kAttrContainerName, entry->containerName.GetValue(), entry->containerName.GetLen()},
      {kAttrCertificate, entry->certificate.certificate.GetValue(), entry->certificate.certificate.GetLen()},
      {kAttrCertificateBlob, certificateBlob.GetValue(), certificateBlob.GetLen()},
      {kAttrPrivateKeyBlob, privateKeyBlob.GetValue(), privateKeyBlob.GetLen()},
      {kAttrKeyMaterial, material.data(), material.size()},
  };
  // Written in table order and stopped at the first failure, so the later attributes are then not
  // sent.
  for (const Write& w : writes) {
    const int32_t rc = DRXHCredentialAttrUpdate(handle, entry->credentialId, w.attribute, -1, w.data, w.length);
    if (rc == DRXH_OK) continue;
    // Only a credential this call created goes: one that was on the card
    // before keeps its key and certificate.
    if (rc != DRXH_CANCELLED && created) {
      (void)DRXHDeleteCredential(handle, entry->credentialId);
      entry->credentialId = 0xFFFFFFFF;
    }
    return rc;
  }
  // The mark is written after all attributes, so it does not name a container whose data failed to
  // arrive. If the mark itself fails, its code is returned and the saved credential stays.
  if (!entry->defaultFlag) return DRXH_OK;
  // The name length was checked before anything was created, so the subtraction cannot wrap: a
  // name of 12 bytes passes on its last 10.
  return SetDefaultContainerName(entry->containerName.GetValue() + kPrefixLength,
                                 entry->containerName.GetLen() - kPrefixLength);
}

// Stops at the first entry that fails. Those before it stay written, and no rollback is attempted.
int TLCardCertificateStore::SaveToPhysicalStore() {
  for (TLCertificate* entry : entries_)
    if (int rc = SaveOneCertificateInPhysicalStore(entry); rc != DRXH_OK) return rc;
  return DRXH_OK;
}

// Saves a copy because the save sets credentialId and the argument is const. The copy joins the
// list only after the card accepted it, so the listed entry already carries its identifier.
int TLCardCertificateStore::AddCertificateInPhysicalStore(const TLCertificate& entry) {
  std::unique_ptr<TLCertificate> copy(new (std::nothrow) TLCertificate(entry));
  if (!copy) return DRXH_NO_MEMORY;
  if (int rc = SaveOneCertificateInPhysicalStore(copy.get()); rc != DRXH_OK) return rc;
  return AddCertificate(*copy);
}

// Deletes on the card before touching the list, so an entry stays listed when its credential could
// not be removed. The separate private-key attributes go first, since finding them needs the
// identifier held by this entry.
int TLCardCertificateStore::DeleteCertificateInPhysicalStore(int position) {
  TLCertificate* entry = GetCertificateAt(position);
  if (entry == nullptr) return DRXH_BAD_PARAM;
  const DRXHCnxHandle handle = session_.handle();
  // Read now because DeleteCertificate frees the entry before the flag is needed.
  const bool wasDefault = entry->defaultFlag;
  if (entry->certificateAttributes.privateKeyFlag) {
    // No matching key is not an error, and the deletion goes on with the certificate's credential.
    if (const uint32_t key = FindPrivateKey(entry->certificateAttributes.identifier); key != 0) {
      if (int32_t rc = DRXHDeleteCredential(handle, key); rc != DRXH_OK) return rc;
    }
  }
  if (int32_t rc = DRXHDeleteCredential(handle, entry->credentialId); rc != DRXH_OK) return rc;
  const int rc = DeleteCertificate(position);
  // For the default entry the result is that of removing the mark; the entry is gone from card and
  // list by then, even if this last step fails.
  return wasDefault ? DeleteDefaultContainerName() : rc;
}

// Deletes at position 0 each time because the rest moves down. Returning on a failure also keeps
// the loop from trying the same entry for ever.
int TLCardCertificateStore::RemoveFromPhysicalStore() {
  while (Count() > 0)
    if (int rc = DeleteCertificateInPhysicalStore(0); rc != DRXH_OK) return rc;
  return DRXH_OK;
}

// The card is changed first, and the flags in memory follow only if that worked. An entry without
// a container name, such as a loaded standalone certificate, cannot become the default.
int TLCardCertificateStore::SetDefaultCertificateInPhysicalStore(int position) {
  const TLCertificate* entry = GetCertificateAt(position);
  if (entry == nullptr || entry->containerName.GetLen() < kPrefixLength) return DRXH_BAD_PARAM;
  if (int rc = SetDefaultContainerName(entry->containerName.GetValue() + kPrefixLength,
                                       entry->containerName.GetLen() - kPrefixLength);
      rc != DRXH_OK)
    return rc;
  return SetDefaultCertificate(position);
}

// Same order as for setting: if the mark cannot be deleted, the flags in memory still agree with
// the card.
int TLCardCertificateStore::UnSetDefaultCertificateInPhysicalStore() {
  if (int rc = DeleteDefaultContainerName(); rc != DRXH_OK) return rc;
  return UnSetDefaultCertificate();
}
