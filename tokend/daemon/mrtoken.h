// The token daemon's token class and its schema, records, key handles and
// error, on the token kit; every card operation goes through libtltokend.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tltokend.h"
#include "tokend/main.h"
#include "tokend/schema.h"
#include "tokend/token.h"

namespace tl::tokend {

using Tokend::Bytes;

// A card's status word as an error: 0x6300 to 0x6303 deny the operation
// (common error 32); every other word takes the kit's map.
class MRError : public Tokend::SCardError {
 public:
  explicit MRError(uint16_t statusWord) : SCardError(statusWord) {}
  const char* what() const noexcept override { return "CAC error"; }
  Tokend::OSStatus osStatus() const override;
};

// The bridge connection the token and its records share. After the card
// was disconnected the next use connects again (TLTOKEND_connect).
class CardLink {
 public:
  explicit CardLink(std::string reader) : reader_(std::move(reader)) {}
  void Adopt(DRXHCnxHandle handle) {
    handle_ = handle;
    connected_ = true;
  }
  bool connected() const { return connected_; }
  // The connection; connects when there is none (false when that fails).
  bool Handle(DRXHCnxHandle* handle);
  // Closes the connection after the card went away or was reset.
  void Disconnected();
  void setReader(std::string reader) { reader_ = std::move(reader); }
  const std::string& reader() const { return reader_; }

 private:
  std::string reader_;
  DRXHCnxHandle handle_ = DRXH_NO_CONNECTION;
  bool connected_ = false;
};

class MRRecord : public Tokend::Record {
 public:
  MRRecord(std::shared_ptr<CardLink> link, std::string description, const TLTOKENDCredential* credential)
      : link_(std::move(link)), description_(std::move(description)), credential_(credential) {}
  const char* description() const override { return description_.c_str(); }
  uint32_t keySize() const { return credential_->keySize; }
  uint8_t keyUsage() const { return credential_->keyUsage; }
  const char* serialNumber() const { return credential_->serial; }
  const char* label() const { return credential_->label; }
  uint32_t certificateLength() const { return credential_->certificateLength; }
  const uint8_t* certificate() const { return credential_->certificate; }
  uint32_t credentialId() const { return credential_->credentialId; }
  CardLink& link() const { return *link_; }

 private:
  std::shared_ptr<CardLink> link_;
  std::string description_;
  const TLTOKENDCredential* credential_;  // the token's list outlives the schema
};

class MRCertificateRecord : public MRRecord {
 public:
  using MRRecord::MRRecord;
  std::optional<Bytes> getDataAttribute(Tokend::TokenContext*) override;
};

class MRKeyRecord : public MRRecord {
 public:
  MRKeyRecord(const Tokend::MetaRecord& meta, std::shared_ptr<CardLink> link, std::string description,
              const TLTOKENDCredential* credential);
  const std::vector<Tokend::AclEntry>& getAcl() override;
  // The card's raw RSA operation on at most one block; the answer.
  Bytes computeCrypt(const Bytes& input);

 private:
  std::vector<Tokend::AclEntry> acl_;
};

class MRKeyHandle : public Tokend::KeyHandle {
 public:
  MRKeyHandle(Tokend::TokenContext* token, std::shared_ptr<MRKeyRecord> key) : token_(token), key_(std::move(key)) {}
  Bytes generateSignature(const Tokend::Context& context, uint32_t digest, const Bytes& input) override;
  Bytes decrypt(const Tokend::Context& context, const Bytes& cipher) override;

 private:
  Tokend::TokenContext* token_;
  std::shared_ptr<MRKeyRecord> key_;
};

class MRKeyHandleFactory : public Tokend::KeyHandleFactory {
 public:
  std::unique_ptr<Tokend::KeyHandle> createKeyHandle(Tokend::TokenContext* context, const Tokend::MetaRecord& meta,
                                                     std::shared_ptr<Tokend::Record> record) override;
};

class MRDataAttributeCoder : public Tokend::AttributeCoder {
 public:
  void decode(Tokend::TokenContext* context, const Tokend::MetaRecord& meta, uint32_t attribute,
              Tokend::Record& record) override;
};

class MRSchema : public Tokend::Schema {
 public:
  explicit MRSchema(uint32_t maxKeySize) : keySize_(maxKeySize) {}
  void create() override;
  Tokend::Relation& createKeyRelation(uint32_t recordType);

 private:
  MRDataAttributeCoder dataCoder_;
  Tokend::ConstAttributeCoder rsaCoder_{42};
  Tokend::ConstAttributeCoder keySize_;
  MRKeyHandleFactory factory_;
};

class MRToken : public Tokend::ISO7816Token {
 public:
  MRToken();
  ~MRToken() override;
  uint32_t probe(uint32_t flags, char (&uid)[512]) override;
  void establish(const char* cacheDirectory, char (&name)[512]) override;
  void getOwner(Tokend::AclOwner& owner) override;
  void getAcl(const char* tag, uint32_t& count, const Tokend::AclEntry*& entries) override;
  void changePIN(int32_t pinNumber, const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin,
                 size_t newLength) override;
  uint32_t pinStatus(int32_t pinNumber) override;
  void verifyPIN(int32_t pinNumber, const uint8_t* pin, size_t length) override;
  void unverifyPIN(int32_t pinNumber) override;
  void didDisconnect() override;
  void didEnd() override;

  const char* tokenUid() const { return tokenUid_; }
  uint32_t cachedStatus() const { return cachedStatus_; }
  bool connected() const { return link_->connected(); }

 private:
  void Populate();
  DRXHCnxHandle CardHandle();

  uint32_t cachedStatus_ = 0;
  std::vector<Tokend::AclEntry> acl_;
  std::shared_ptr<CardLink> link_;
  char tokenUid_[512] = {};
  uint32_t score_ = 0;
  TLTOKENDCredential** list_ = nullptr;
  uint32_t count_ = 0;
  uint32_t maxKeySize_ = 0;
};

}  // namespace tl::tokend
