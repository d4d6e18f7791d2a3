// The token object: what the request loop asks of the card's token. A token
// class derives from ISO7816Token and overrides probe, establish and the PIN
// operations; authenticate, changeAcl and isLocked are the kit's and reach
// the PIN operations as described at each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tokend/errors.h"
#include "tokend/schema.h"

namespace Tokend {

class TokenContext {
 public:
  virtual ~TokenContext() = default;
};

// A credential sample: a CSSM sample type and its bytes (wiped when freed).
struct Sample {
  uint32_t type = 0;  // 79 password, 84 prompted password, 87 ...
  Bytes value;
  ~Sample();
};
inline constexpr uint32_t kPasswordSample = 79, kPromptedPasswordSample = 84, kPasswordKindSample = 87;

// Access credentials: the credential tag ("PIN1") and the samples.
struct AccessCredentials {
  std::string tag;
  std::vector<Sample> samples;
};

// An edit of the token's ACL.
struct AclEdit {
  uint32_t mode = 0;  // 1 add, 2 change, 3 replace
  const AclEntry* newEntry = nullptr;
  const Sample* newSample = nullptr;  // the new entry's password sample
};
inline constexpr uint32_t kAccessUnlock = 0x10000;

class Token : public TokenContext {
 public:
  ~Token() override;

  // The state of the reader the token serves, as the loop saw it.
  const std::string& readerName() const { return readerName_; }
  void setReaderName(std::string name) { readerName_ = std::move(name); }

  // Scores the card (0: declined); uid receives the token UID (512 bytes).
  virtual uint32_t probe(uint32_t flags, char (&uid)[512]) = 0;
  // Sets the token up; name receives the token's name when it has one.
  virtual void establish(const char* cacheDirectory, char (&name)[512]);
  virtual void getOwner(AclOwner& owner) = 0;
  virtual void getAcl(const char* tag, uint32_t& count, const AclEntry*& entries) = 0;
  virtual void changePIN(int32_t pinNumber, const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin,
                         size_t newLength) = 0;
  virtual uint32_t pinStatus(int32_t pinNumber) = 0;
  virtual void verifyPIN(int32_t pinNumber, const uint8_t* pin, size_t length) = 0;
  virtual void unverifyPIN(int32_t pinNumber) = 0;
  // The card went away or was reset; a transaction on it ended.
  virtual void didDisconnect() {}
  virtual void didEnd() {}

  // The PIN number is taken from the tag "PIN<n>". Mode 0x10000 calls
  // unverifyPIN(n) (-1 without such a tag). Otherwise, for n >= 1, exactly
  // one password sample (types 79, 84, 87) is verified: another number of
  // samples is common error 40, another kind 41. Without a tag, or for
  // n < 1, nothing is asked.
  void authenticate(uint32_t mode, const AccessCredentials* credentials);
  // Mode 3 with a "PIN<n>" entry changes the PIN: the old PIN from the
  // caller's one password sample (else 41), the new one from the entry
  // (not a password: 43; no entry: 5; other tag: 35). Mode 1: 54; mode 2:
  // 52; any other: 48.
  void changeAcl(const AccessCredentials& credentials, const AclEdit& edit);
  // Locked unless pinStatus(1) answers 0x9000.
  bool isLocked();

  Schema* schema() const { return schema_.get(); }

 protected:
  std::unique_ptr<Schema> schema_;

 private:
  std::string readerName_;
};

// A token of a card in a PC/SC reader. The kit's token never opens a
// connection of its own: the token class reaches the card its own way.
class ISO7816Token : public Token {};

// "PIN<n>": n, or nullopt for another form.
std::optional<int32_t> PinNumberOfTag(const std::string& tag);

}  // namespace Tokend
