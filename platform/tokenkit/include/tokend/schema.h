// The token's keychain database: a schema of relations (one per record
// type), each a meta-record describing its attributes and holding its
// records; attribute coders fill a record's attribute values on request;
// key handles do the private-key operations of key records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tokend/errors.h"

namespace Tokend {

using Bytes = std::vector<uint8_t>;

// Record types of the standard relations.
inline constexpr uint32_t kGenericRecord = 14;
inline constexpr uint32_t kPrivateKeyRecord = 16;
inline constexpr uint32_t kCertificateRecord = 0x80001000;

// Attribute numbers of the private-key relation.
namespace keyattr {
inline constexpr uint32_t kPrintName = 1, kPrivate = 4, kModifiable = 5, kKeyType = 9, kKeySizeInBits = 10,
                          kEffectiveKeySize = 11, kSensitive = 14, kAlwaysSensitive = 15, kExtractable = 16,
                          kNeverExtractable = 17, kEncrypt = 18, kDecrypt = 19, kDerive = 20, kSign = 21,
                          kVerify = 22, kSignRecover = 23, kVerifyRecover = 24, kWrap = 25, kUnwrap = 26;
}  // namespace keyattr
// The data attribute of every relation (the record's bytes).
inline constexpr uint32_t kDataAttribute = 0xFFFF;

// An attribute value: bytes; numbers little-endian u32, flags one u32.
Bytes NumberValue(uint32_t value);
Bytes TextValue(const std::string& text);

class Record;
class MetaRecord;
class TokenContext;
class KeyHandle;

// Fills one attribute of a record.
class AttributeCoder {
 public:
  virtual ~AttributeCoder() = default;
  virtual void decode(TokenContext* context, const MetaRecord& meta, uint32_t attribute, Record& record) = 0;
};

// The same value for every record.
class ConstAttributeCoder : public AttributeCoder {
 public:
  explicit ConstAttributeCoder(uint32_t value) : value_(NumberValue(value)) {}
  void decode(TokenContext*, const MetaRecord&, uint32_t attribute, Record& record) override;

 private:
  Bytes value_;
};

// The record's description.
class DescriptionAttributeCoder : public AttributeCoder {
 public:
  void decode(TokenContext*, const MetaRecord&, uint32_t attribute, Record& record) override;
};

// Something attached to a record under a key (the certificate of a key).
class Adornment {
 public:
  virtual ~Adornment() = default;
};

// Links a key record to its certificate record.
class SecCertificateAdornment : public Adornment {
 public:
  explicit SecCertificateAdornment(std::shared_ptr<Record> certificate) : certificate_(std::move(certificate)) {}
  const std::shared_ptr<Record>& certificate() const { return certificate_; }

 private:
  std::shared_ptr<Record> certificate_;
};

// An ACL entry: a subject (type and value), its authorisations and tag.
struct AclEntry {
  uint32_t subjectType = 0;
  uint32_t subjectValue = 0;
  std::vector<uint32_t> authorizations;
  std::string tag;
  std::string prompt;
};
struct AclOwner {
  uint32_t subjectType = 0;
  uint32_t subjectValue = 0;
};
namespace acl {
inline constexpr uint32_t kAnySubject = 1;
inline constexpr uint32_t kPasswordSubject = 79;
inline constexpr uint32_t kPromptedPasswordSubject = 84;
inline constexpr uint32_t kPreAuthSubject = 0x10009;
inline constexpr uint32_t kPreAuthPinBase = 0x1010000;
inline constexpr uint32_t kDbRead = 21;
inline constexpr uint32_t kDecrypt = 24;
inline constexpr uint32_t kSign = 115;
}  // namespace acl

// One record: attribute values (coded on first request), adornments and the
// operations a token's record class overrides.
class Record {
 public:
  virtual ~Record() = default;
  virtual const char* description() const { return ""; }
  // The record's data (a certificate's DER); refused by default.
  virtual std::optional<Bytes> getDataAttribute(TokenContext* context);
  virtual const std::vector<AclEntry>& getAcl();

  // Attribute values set on the record or coded through its meta-record.
  void setAttribute(uint32_t attribute, Bytes value) { attributes_[attribute] = std::move(value); }
  const Bytes* attribute(uint32_t attribute) const;
  const Bytes* attributeFor(TokenContext* context, const MetaRecord& meta, uint32_t attribute);

  void setAdornment(uint32_t key, std::shared_ptr<Adornment> adornment) { adornments_[key] = std::move(adornment); }
  Adornment* adornment(uint32_t key) const;

 private:
  std::map<uint32_t, Bytes> attributes_;
  std::map<uint32_t, std::shared_ptr<Adornment>> adornments_;
  std::vector<AclEntry> noAcl_;
};

// The operation context of a key operation.
struct Context {
  uint32_t type = 0;       // 2 signature, 8 asymmetric
  uint32_t algorithm = 0;  // 42 RSA
  std::map<uint32_t, uint32_t> attributes;
  static constexpr uint32_t kSignature = 2, kAsymmetric = 8, kRsa = 42, kPaddingAttribute = 0x10000006;
};

// A key in use: what an application asks of a private key.
class KeyHandle {
 public:
  virtual ~KeyHandle() = default;
  virtual uint32_t getKeySize() { throw Security::CssmError(cssm::kFunctionNotImplemented); }
  virtual uint32_t getOutputSize(const Context&, uint32_t, bool) {
    throw Security::CssmError(cssm::kFunctionNotImplemented);
  }
  virtual Bytes generateSignature(const Context&, uint32_t /*digest*/, const Bytes&) {
    throw Security::CssmError(cssm::kFunctionNotImplemented);
  }
  virtual Bytes decrypt(const Context&, const Bytes&) { throw Security::CssmError(cssm::kFunctionNotImplemented); }
};

class KeyHandleFactory {
 public:
  virtual ~KeyHandleFactory() = default;
  virtual std::unique_ptr<KeyHandle> createKeyHandle(TokenContext* context, const MetaRecord& meta,
                                                     std::shared_ptr<Record> record) = 0;
};

// A relation's description: its attribute coders and key-handle factory.
class MetaRecord {
 public:
  explicit MetaRecord(uint32_t recordType) : recordType_(recordType) {}
  uint32_t recordType() const { return recordType_; }
  void attributeCoder(uint32_t attribute, AttributeCoder* coder) { coders_[attribute] = coder; }
  AttributeCoder* coder(uint32_t attribute) const;
  void setKeyHandleFactory(KeyHandleFactory* factory) { factory_ = factory; }
  KeyHandleFactory* keyHandleFactory() const { return factory_; }

 private:
  uint32_t recordType_;
  std::map<uint32_t, AttributeCoder*> coders_;  // owned by the schema
  KeyHandleFactory* factory_ = nullptr;         // owned by the schema
};

class Relation {
 public:
  explicit Relation(uint32_t recordType) : meta_(recordType) {}
  MetaRecord& metaRecord() { return meta_; }
  // The record's handle (its place in the relation, from 1).
  uint32_t insertRecord(std::shared_ptr<Record> record);
  const std::vector<std::shared_ptr<Record>>& records() const { return records_; }

 private:
  MetaRecord meta_;
  std::vector<std::shared_ptr<Record>> records_;
};

class Schema {
 public:
  Schema();
  virtual ~Schema() = default;
  virtual void create() {}
  // The relation of a record type, made on first request.
  Relation& createStandardRelation(uint32_t recordType);
  Relation* findRelation(uint32_t recordType);
  const std::map<uint32_t, std::unique_ptr<Relation>>& relations() const { return relations_; }

  ConstAttributeCoder& trueCoder() { return trueCoder_; }
  ConstAttributeCoder& falseCoder() { return falseCoder_; }
  DescriptionAttributeCoder& descriptionCoder() { return descriptionCoder_; }
  static constexpr uint32_t kCertificateAdornmentKey = 1;

 private:
  ConstAttributeCoder trueCoder_{1};
  ConstAttributeCoder falseCoder_{0};
  DescriptionAttributeCoder descriptionCoder_;
  std::map<uint32_t, std::unique_ptr<Relation>> relations_;
};

// The records a query selects: one relation, or the key relations together
// for the multi-relation types 10 and 18.
class Cursor {
 public:
  Cursor(Schema& schema, uint32_t recordType);
  // The next record and its relation's meta-record; null at the end.
  std::shared_ptr<Record> next(MetaRecord** meta);

 private:
  std::vector<Relation*> relations_;
  size_t relation_ = 0, index_ = 0;
};

}  // namespace Tokend
