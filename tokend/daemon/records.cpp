// The schema, records, key handles and error of the token daemon.
#include <openssl/crypto.h>

#include <cstring>

#include "mrtoken.h"

namespace tl::tokend {

using Security::CssmError;
namespace cssm = Security::cssm;
namespace keyattr = Tokend::keyattr;

// Turns a card's credentials into records with attributes, access rules and key operations, and
// reports failures as framework errors. The schema's factory yields a key handle, which checks the
// request, builds or parses the PKCS #1 v1.5 block and leaves the card operation to the key
// record's computeCrypt. Records share one CardLink, so after a disconnect the next operation
// connects again for all of them. Status words 0x6300 to 0x6303 become an authorisation refusal
// here; the rest go to the base mapping.
Tokend::OSStatus MRError::osStatus() const {
  if (statusWord() >= 0x6300 && statusWord() <= 0x6303) return static_cast<Tokend::OSStatus>(cssm::kOperationAuthDenied);
  return SCardError::osStatus();
}

// Connects on demand, so callers ask again for each card call instead of keeping a handle that a
// disconnect makes stale. On failure the caller's *handle is left untouched.
bool CardLink::Handle(DRXHCnxHandle* handle) {
  if (!connected_) {
    DRXHCnxHandle fresh = DRXH_NO_CONNECTION;
    if (TLTOKEND_connect(reader_.c_str(), &fresh) != 1) return false;
    Adopt(fresh);
  }
  *handle = handle_;
  return true;
}

// The flag keeps a second call from reporting the same handle twice: the token calls this on a
// disconnect and again from its destructor.
void CardLink::Disconnected() {
  if (connected_) TLTOKEND_didDisconnect(handle_);
  handle_ = DRXH_NO_CONNECTION;
  connected_ = false;
}

std::optional<Bytes> MRCertificateRecord::getDataAttribute(Tokend::TokenContext*) {
  if (certificate() == nullptr) return std::nullopt;
  return Bytes(certificate(), certificate() + certificateLength());
}

namespace {

constexpr uint8_t kSignUsage = 0x80;
// Either bit is enough: a usage of 0xA0 gives 0xA0 & 0x30 = 0x20, so that key decrypts, and 0xA0 &
// 0x80 lets it sign as well.
constexpr uint8_t kDecryptUsage = 0x20 | 0x10;

}  // namespace

// These three attributes depend on the key's usage and are therefore set on each record, not by
// the coders of createKeyRelation.
MRKeyRecord::MRKeyRecord(const Tokend::MetaRecord&, std::shared_ptr<CardLink> link, std::string description,
                         const TLTOKENDCredential* credential)
    : MRRecord(std::move(link), std::move(description), credential) {
  const bool sign = (keyUsage() & kSignUsage) != 0, decrypt = (keyUsage() & kDecryptUsage) != 0;
  setAttribute(keyattr::kSign, Tokend::NumberValue(sign ? 1 : 0));
  setAttribute(keyattr::kDecrypt, Tokend::NumberValue(decrypt ? 1 : 0));
  setAttribute(keyattr::kUnwrap, Tokend::NumberValue(decrypt ? 1 : 0));
}

// Built at the first call and kept. The read entry goes in unconditionally, so a list once built
// is not empty, even for a key without rights.
const std::vector<Tokend::AclEntry>& MRKeyRecord::getAcl() {
  if (!acl_.empty()) return acl_;
  namespace acl = Tokend::acl;
  acl_.push_back({acl::kAnySubject, 0, {acl::kDbRead}, "", ""});
  const bool sign = (keyUsage() & kSignUsage) != 0, decrypt = (keyUsage() & kDecryptUsage) != 0;
  std::vector<uint32_t> rights;
  if (sign) rights.push_back(acl::kSign);
  if (decrypt) rights.push_back(acl::kDecrypt);
  // Using the key takes the pre-authorisation of PIN 1, which is what the password entries of
  // MRToken::getAcl grant.
  if (!rights.empty()) acl_.push_back({acl::kPreAuthSubject, acl::kPreAuthPinBase + 1, rights, "", ""});
  return acl_;
}

// The one private key operation behind both signing and decryption; padding is the caller's work.
// Input shorter than the block goes to the card as it is.
Bytes MRKeyRecord::computeCrypt(const Bytes& input) {
  const uint32_t block = keySize() / 8;
  if (input.size() > block) throw CssmError(cssm::kInvalidDataLength);
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  Bytes out(block);
  uint32_t outLength = block;
  // The connection comes first, and its failure skips the card call. The length is tested because
  // a value above block would make the resize below add zero bytes that the card did not send.
  if (!link().Handle(&handle) ||
      TLTOKEND_sign(handle, credentialId(), input.data(), static_cast<uint32_t>(input.size()), out.data(),
                    &outLength) != 1 ||
      outLength > block) {
    // The buffer may already hold decrypted text, so it is wiped before the throw. A missing login
    // ends as the same device error as a lost card.
    OPENSSL_cleanse(out.data(), out.size());
    throw CssmError(cssm::kDeviceError);
  }
  out.resize(outLength);
  return out;
}

namespace {

struct DigestPrefix {
  uint32_t algorithm;
  size_t digestLength;
  Bytes prefix;
};

// DigestInfo prefixes of PKCS #1 v1.5 by digest algorithm.
const DigestPrefix kPrefixes[] = {
    {8, 20, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},  // SHA-1
    {7, 16, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04,
             0x10}},  // MD5
};
constexpr uint32_t kNoDigest = 0;
constexpr uint32_t kPkcs1Padding = 10, kNoPadding = 0;
constexpr size_t kMinimumFill = 8;

}  // namespace

// Picks the prefix, builds the block and has the key record sign it. Requests are refused before
// the card is called; an unpadded input longer than the block is caught by computeCrypt.
Bytes MRKeyHandle::generateSignature(const Tokend::Context& context, uint32_t digest, const Bytes& input) {
  if (context.type != Tokend::Context::kSignature) throw CssmError(cssm::kInvalidContext);
  if (context.algorithm != Tokend::Context::kRsa) throw CssmError(cssm::kInvalidAlgorithm);
  const Bytes* prefix = nullptr;
  // An empty prefix lets input without a digest share the length arithmetic and assembly below.
  static const Bytes kNone;
  if (digest == kNoDigest) {
    prefix = &kNone;
  } else {
    for (const DigestPrefix& p : kPrefixes) {
      if (p.algorithm != digest) continue;
      if (input.size() != p.digestLength) throw CssmError(cssm::kInvalidDataLength);
      prefix = &p.prefix;
    }
    if (prefix == nullptr) throw CssmError(cssm::kInvalidDigestAlgorithm);
  }
  const size_t block = key_->keySize() / 8;
  auto it = context.attributes.find(Tokend::Context::kPaddingAttribute);
  // A context without the attribute means PKCS #1 padding; sending the data unpadded takes an
  // explicit 0.
  const uint32_t padding = it == context.attributes.end() ? kPkcs1Padding : it->second;
  Bytes data;
  data.reserve(block);
  if (padding == kPkcs1Padding) {
    // 00 01, at least eight FF, 00, prefix and input: exactly one block.
    if (prefix->size() + input.size() + 3 + kMinimumFill > block) throw CssmError(cssm::kInvalidDataLength);
    data.assign({0x00, 0x01});
    // For a 1024-bit key and SHA-1 this is 128 - 15 - 20 - 3 = 90 bytes of FF. The test above
    // keeps the unsigned subtraction from wrapping: without a digest, 117 bytes of input leave 8,
    // and 118 are refused.
    data.insert(data.end(), block - prefix->size() - input.size() - 3, 0xFF);
    data.push_back(0x00);
  } else if (padding != kNoPadding) {
    throw CssmError(cssm::kInvalidAttrPadding);
  }
  data.insert(data.end(), prefix->begin(), prefix->end());
  data.insert(data.end(), input.begin(), input.end());
  return key_->computeCrypt(data);
}

Bytes MRKeyHandle::decrypt(const Tokend::Context& context, const Bytes& cipher) {
  if (context.type != Tokend::Context::kAsymmetric) throw CssmError(cssm::kInvalidContext);
  if (context.algorithm != Tokend::Context::kRsa) throw CssmError(cssm::kInvalidAlgorithm);
  const size_t block = key_->keySize() / 8;
  if (cipher.size() != block) throw CssmError(cssm::kInputLengthError);
  Bytes answer = key_->computeCrypt(cipher);
  size_t separator = 2;
  while (separator < answer.size() && answer[separator] != 0) ++separator;
  // The size tests come first so that the indexing stays in range even for an empty answer. A
  // separator at index 10 means 10 - 2 = 8 bytes of fill and passes; at index 9 it is refused.
  const bool found = answer.size() == block && block >= 11 && answer[0] == 0x00 && answer[1] == 0x02 &&
                     separator < answer.size() && separator - 2 >= kMinimumFill;
  Bytes clear;
  if (found) clear.assign(answer.begin() + static_cast<ptrdiff_t>(separator) + 1, answer.end());
  // Wiped before the throw, so the decrypted block does not stay in freed memory on either path.
  OPENSSL_cleanse(answer.data(), answer.size());
  if (!found) throw CssmError(cssm::kInvalidData);
  return clear;
}

std::unique_ptr<Tokend::KeyHandle> MRKeyHandleFactory::createKeyHandle(Tokend::TokenContext* context,
                                                                       const Tokend::MetaRecord&,
                                                                       std::shared_ptr<Tokend::Record> record) {
  // A record of another type, or none, throws before the context is looked at; a missing context
  // gives a null handle instead.
  auto key = std::dynamic_pointer_cast<MRKeyRecord>(record);
  if (!key) throw std::bad_cast();
  if (context == nullptr) return nullptr;
  return std::make_unique<MRKeyHandle>(context, std::move(key));
}

void MRDataAttributeCoder::decode(Tokend::TokenContext* context, const Tokend::MetaRecord&, uint32_t attribute,
                                  Tokend::Record& record) {
  auto& mine = dynamic_cast<MRRecord&>(record);
  // No value leaves the attribute unset rather than set to empty bytes.
  if (std::optional<Bytes> data = mine.getDataAttribute(context)) record.setAttribute(attribute, std::move(*data));
}

void MRSchema::create() {
  Schema::create();
  // Coders are registered by address, so this member has to live as long as the relations that use
  // it.
  createStandardRelation(Tokend::kCertificateRecord).metaRecord().attributeCoder(Tokend::kDataAttribute, &dataCoder_);
  createKeyRelation(Tokend::kPrivateKeyRecord);
  createStandardRelation(Tokend::kGenericRecord).metaRecord().attributeCoder(Tokend::kDataAttribute, &dataCoder_);
}

Tokend::Relation& MRSchema::createKeyRelation(uint32_t recordType) {
  Tokend::Relation& relation = createStandardRelation(recordType);
  Tokend::MetaRecord& meta = relation.metaRecord();
  meta.setKeyHandleFactory(&factory_);
  // kSign, kDecrypt and kUnwrap are absent because the record's constructor sets them. Both size
  // attributes share one coder and so agree.
  const std::pair<uint32_t, Tokend::AttributeCoder*> coders[] = {
      {keyattr::kPrintName, &descriptionCoder()},
      {keyattr::kKeyType, &rsaCoder_},
      {keyattr::kKeySizeInBits, &keySize_},
      {keyattr::kEffectiveKeySize, &keySize_},
      {keyattr::kPrivate, &trueCoder()},
      {keyattr::kSensitive, &trueCoder()},
      {keyattr::kAlwaysSensitive, &trueCoder()},
      {keyattr::kNeverExtractable, &trueCoder()},
      {keyattr::kModifiable, &falseCoder()},
      {keyattr::kExtractable, &falseCoder()},
      {keyattr::kEncrypt, &falseCoder()},
      {keyattr::kDerive, &falseCoder()},
      {keyattr::kVerify, &falseCoder()},
      {keyattr::kSignRecover, &falseCoder()},
      {keyattr::kVerifyRecover, &falseCoder()},
      {keyattr::kWrap, &falseCoder()},
  };
  for (const auto& [attribute, coder] : coders) meta.attributeCoder(attribute, coder);
  return relation;
}

}  // namespace tl::tokend
