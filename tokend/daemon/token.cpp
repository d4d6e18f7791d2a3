// MRToken: probe, establish and the PIN operations of the card's token.
#include <cstdio>
#include <cstring>

#include "mrtoken.h"

namespace tl::tokend {

using Security::CssmError;
namespace cssm = Security::cssm;

namespace {

// Takes one card from recognition to PIN use. probe claims the card, takes over its connection and
// credential list and forms the token UID; establish then builds the schema and fills it from that
// list, so without a probe there are no records. The PIN methods that need the card get their
// handle from CardHandle, which reconnects when necessary. They share cachedStatus_, where zero
// means that the card must be asked and other values are status words.
constexpr uint32_t kDone = 0x9000;
constexpr uint32_t kWrongPin = 0x6300;
constexpr uint32_t kBlocked = 0x6983;
constexpr uint32_t kUnknown = 0x6F00;
constexpr uint32_t kUnreadableIdScore = 100;
constexpr uint32_t kCardDataLength = 47;

}  // namespace

// The link starts without a reader name; probe and establish set it before they use the card.
MRToken::MRToken() : link_(std::make_shared<CardLink>("")) { TLTOKEND_initialize(); }

MRToken::~MRToken() {
  schema_.reset();  // the records point into the credential list
  TLTOKEND_freeCredentialsList(&list_, count_);
  link_->Disconnected();
}

uint32_t MRToken::probe(uint32_t, char (&uid)[512]) {
  // Cleared first, so a card that is refused or unreadable does not keep the UID of an earlier
  // probe.
  std::memset(tokenUid_, 0, sizeof tokenUid_);
  link_->setReader(readerName());
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  if (TLTOKEND_identify(readerName().c_str(), &handle, &score_, &list_, &count_, &maxKeySize_) != 1) return 0;
  // Adopted before the identity is read, so the link owns the connection even if the reading
  // fails.
  link_->Adopt(handle);
  uint8_t data[kCardDataLength] = {};
  // A start value other than kDone makes a call that reports nothing count as unreadable.
  uint32_t status = 0xFFFF;
  TLTOKEND_getData(handle, data, sizeof data, &status);
  if (status != kDone) return kUnreadableIdScore;
  std::snprintf(tokenUid_, sizeof tokenUid_, "MR-%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X", data[0], data[1],
                data[2], data[3], data[16], data[17], data[12], data[13], data[14], data[15]);
  // uid is a reference to an array, so sizeof gives 512 and the whole buffer is copied, not just
  // the string.
  std::memcpy(uid, tokenUid_, sizeof uid);
  return score_;
}

void MRToken::establish(const char* cacheDirectory, char (&name)[512]) {
  if (tokenUid_[0] != '\0') std::memcpy(name, tokenUid_, sizeof name);
  Token::establish(cacheDirectory, name);
  link_->setReader(readerName());
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  // Without a connection the token has no schema and serves nothing.
  if (!link_->Handle(&handle)) throw CssmError(cssm::kTokenBase + cssm::kFunctionFailed);
  auto schema = std::make_unique<MRSchema>(maxKeySize_);
  schema->create();
  // Assigned after create has succeeded, so an exception there leaves no half-built schema in the
  // token. Populate reads schema_ and has to follow.
  schema_ = std::move(schema);
  Populate();
}

// Records keep pointers into list_, which must therefore stay allocated as long as the schema
// exists. Empty places in the list are skipped, so a record's place may differ from its index
// there.
void MRToken::Populate() {
  Tokend::Relation& certificates = *schema_->findRelation(Tokend::kCertificateRecord);
  Tokend::Relation& keys = *schema_->findRelation(Tokend::kPrivateKeyRecord);
  for (uint32_t i = 0; i < count_; ++i) {
    const TLTOKENDCredential* entry = list_[i];
    if (entry == nullptr) continue;
    auto certificate = std::make_shared<MRCertificateRecord>(link_, entry->name, entry);
    certificates.insertRecord(certificate);
    char description[300];
    if (entry->label[0] != '\0')
      std::snprintf(description, sizeof description, "%s (%s)", entry->label, entry->serial);
    else
      std::snprintf(description, sizeof description, "Private Key (%s)", entry->serial);
    auto key = std::make_shared<MRKeyRecord>(keys.metaRecord(), link_, description, entry);
    // Links the key to the certificate record just inserted for the same entry.
    key->setAdornment(Tokend::Schema::kCertificateAdornmentKey,
                      std::make_shared<Tokend::SecCertificateAdornment>(certificate));
    keys.insertRecord(key);
  }
}

void MRToken::getOwner(Tokend::AclOwner& owner) {
  owner = {Tokend::acl::kPreAuthSubject, Tokend::acl::kPreAuthPinBase + 0};
}

// The requested tag is ignored. The list is built once and not changed afterwards, so the pointer
// given out stays valid while the token lives.
void MRToken::getAcl(const char*, uint32_t& count, const Tokend::AclEntry*& entries) {
  namespace acl = Tokend::acl;
  if (acl_.empty()) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "PIN%ld", 1L);
    acl_.push_back({acl::kAnySubject, 0, {acl::kDbRead}, "", ""});
    acl_.push_back({acl::kPasswordSubject, 0, {acl::kPreAuthPinBase + 1}, tag, ""});
    acl_.push_back({acl::kPromptedPasswordSubject, 0, {acl::kPreAuthPinBase + 1}, tag, ""});
  }
  count = static_cast<uint32_t>(acl_.size());
  entries = acl_.data();
}

DRXHCnxHandle MRToken::CardHandle() {
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  if (!link_->Handle(&handle)) throw MRError(static_cast<uint16_t>(kUnknown));
  return handle;
}

void MRToken::verifyPIN(int32_t pinNumber, const uint8_t* pin, size_t length) {
  // If the call reports no status, the attempt counts as a wrong PIN and not as a success.
  uint32_t status = kWrongPin;
  // An empty sample gives the layer no PIN: it prompts.
  TLTOKEND_verifyPIN(CardHandle(), readerName().c_str(), pinNumber, length != 0 ? pin : nullptr,
                     static_cast<uint32_t>(length), &status);
  // Stored before the throw, so a failed attempt also replaces an earlier success in the cache.
  cachedStatus_ = status;
  if ((status & 0xFFFF) != kDone) throw MRError(static_cast<uint16_t>(status));
}

void MRToken::unverifyPIN(int32_t pinNumber) {
  if (pinNumber != -1) throw CssmError(cssm::kSampleValueNotSupported);
  if (TLTOKEND_unverifyPIN(CardHandle(), -1) != 1) throw CssmError(cssm::kFunctionFailed);
  cachedStatus_ = 0;
}

// The PIN number is not looked at. A failure of any kind is recorded as 0x6300, without the card's
// own reason.
void MRToken::changePIN(int32_t, const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin, size_t newLength) {
  if (TLTOKEND_changePIN(CardHandle(), oldPin, static_cast<uint32_t>(oldLength), newPin,
                         static_cast<uint32_t>(newLength)) == 1) {
    cachedStatus_ = kDone;
    return;
  }
  cachedStatus_ = kWrongPin;
  throw MRError(static_cast<uint16_t>(kWrongPin));
}

uint32_t MRToken::pinStatus(int32_t pinNumber) {
  if (pinNumber != 1) throw CssmError(cssm::kSampleValueNotSupported);
  if (cachedStatus_ != 0) return cachedStatus_;
  // If the call sets no status, this value passes none of the tests below and the method throws.
  uint32_t status = kUnknown;
  TLTOKEND_pinStatus(CardHandle(), 1, &status);
  cachedStatus_ = status;
  // A wrong or blocked PIN is a valid answer and is returned, not thrown: 0x6303 & 0xFF00 is
  // 0x6300 and passes.
  if ((status & 0xFF00) == 0x6300 || status == kBlocked || (status & 0xFFFF) == kDone) return status;
  throw MRError(static_cast<uint16_t>(status));
}

void MRToken::didDisconnect() {
  link_->Disconnected();
  // The login belonged to the lost connection, so its status must not be used for the next one.
  cachedStatus_ = 0;
}

void MRToken::didEnd() { cachedStatus_ = 0; }

}  // namespace tl::tokend
