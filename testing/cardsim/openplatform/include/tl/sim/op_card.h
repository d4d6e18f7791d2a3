// The simulated Open Platform card: the maker's earlier applets, one per
// credential family (PIN, PKI with its certificate applet, SKI, static data,
// single-sign-on data), on a Visa Open Platform card manager.
//
//   auto card = tl::sim::MakeOpCard();                 // fixture applets
//   card.pin->Properties()[19] = 12;                    // any answer byte
//   card.data->Buffers().tags = ...;                    // stored buffers
//   tl::sim::OpProfileRegistry("SimOP", tl::sim::OpProfileContainers());
//
// Every applet answers GET PROPERTIES (80 56 00 00 00) with its answer bytes
// (at least 49) || 90 00 and refuses what its access rules forbid with 69 82.
// Rule nibbles: 0 always, 2 external authentication, 4 never, 5 PIN at every
// use, 6 PIN; any other value is never satisfied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "tl/sim/applet.h"
#include "tl/sim/gscv2_card.h"
#include "tl/sim/models.h"
#include "tl/sim/pin.h"
#include "tl/sim/sim_card.h"

namespace tl::sim {

// Fixture AIDs (the project's own choice).
extern const Bytes kOpPinAid;   // A0 00 00 01 67 10 01
extern const Bytes kOpPkiAid;   // A0 00 00 01 67 20 01
extern const Bytes kOpCertAid;  // A0 00 00 01 67 30 01 (static, certificate of the PKI applet)
extern const Bytes kOpSkiAid;   // A0 00 00 01 67 40 01
extern const Bytes kOpDataAid;  // A0 00 00 01 67 30 02 (static, public data)
extern const Bytes kOpSsoAid;   // A0 00 00 01 67 30 03 (static, single-sign-on data, PIN to read)

// Secrets of the fixture card.
extern const Bytes kOpInitialPin;  // "00000000": the initial PIN, one digit repeated
extern const Bytes kOpUnlockKey;   // 16 bytes, two-key Triple-DES
extern const Bytes kOpSkiKey;      // 16 bytes

// Applet versions of the answers (bytes 1 to 4).
extern const Bytes kOpVersionCurrent;  // 01 00 00 16

enum : uint8_t { kOpTypeSki = 0, kOpTypePki = 1, kOpTypeStatic = 2, kOpTypePin = 3 };

// Security state shared by the applets of one card: the PIN applet sets it,
// the others check their rules against it. Dropped on reset.
struct OpSecurity {
  bool pinVerified = false;
  bool pinForOneUse = false;  // consumed by the first rule-5 command
  bool externalAuth = false;
};

// One applet of the family. The answer bytes are public: tests change any
// byte (malformed answers, other versions, other rules).
class OpApplet : public Applet {
 public:
  OpApplet(std::string name, Bytes properties, std::shared_ptr<OpSecurity> security);
  std::string Name() const override { return name_; }
  Answer Process(const Apdu& apdu, Session& session) final;

  Bytes& Properties() { return props_; }
  const Bytes& Properties() const { return props_; }
  // True when the rule nibble is met now (a rule-5 use consumes the PIN).
  bool Allowed(uint8_t rule);

 protected:
  // Commands other than GET PROPERTIES; nullopt answers 6D 00.
  virtual std::optional<Answer> Command(const Apdu& apdu, Session& session) = 0;
  uint8_t High(size_t byte) const { return props_.size() > byte ? props_[byte] >> 4 : 0x0F; }
  uint8_t Low(size_t byte) const { return props_.size() > byte ? props_[byte] & 0x0F : 0x0F; }

  std::shared_ptr<OpSecurity> security_;

 private:
  std::string name_;
  Bytes props_;
};

// A static applet: a tag buffer and a value buffer (READ BUFFER / UPDATE
// BUFFER, offsets from the 2-byte length). Rules: a1 (byte 5 high) update,
// a2 (byte 5 low) read tags, a3 (byte 6 high) read values.
class OpStaticApplet : public OpApplet {
 public:
  using OpApplet::OpApplet;
  BufferPair& Buffers() { return pair_; }
  // Appends one entry: a 5-byte tag, its length (1 byte, or FF || LE16) and
  // the stored value (the caller includes the compressed-data flag).
  void AddEntry(const Bytes& tag5, const Bytes& value);

 protected:
  std::optional<Answer> Command(const Apdu& apdu, Session& session) override;

 private:
  BufferPair pair_;
};

// The PIN applet: VERIFY, state, CHANGE, RESET PIN, GET CHALLENGE, unblock,
// unlock key, properties updates. Wrong PINs answer 63 0n, the try that
// empties the counter 69 83; the state query answers 69 81 while the initial
// PIN is still set.
class OpPinApplet : public OpApplet {
 public:
  OpPinApplet(Bytes properties, std::shared_ptr<OpSecurity> security, const Bytes& pin, int maxTries = 3);
  void Reset() override;
  PinCounter& Counter() { return counter_; }
  // PIN block length: byte 19 from version 01 00 00 0E on, else 8.
  size_t FieldLength() const;
  bool initialPin = false;
  Bytes unlockKey;  // empty: none loaded

 protected:
  std::optional<Answer> Command(const Apdu& apdu, Session& session) override;

 private:
  Bytes Field(const Bytes& pin) const;
  PinCounter counter_;
  Bytes challenge_;
};

// The SKI applet: GET CHALLENGE, EXTERNAL AUTHENTICATE (80 42, DES or
// two-key Triple-DES ECB of the challenge), DES GET CODE, PUT CLEAR KEY,
// UPDATE PROPERTIES.
class OpSkiApplet : public OpApplet {
 public:
  using OpApplet::OpApplet;
  void Reset() override { challenge_.clear(); }
  Bytes key;  // empty: none loaded

 protected:
  std::optional<Answer> Command(const Apdu& apdu, Session& session) override;

 private:
  Bytes challenge_;
};

// The PKI applet: the private-key operation 80 42 in blocks of at most 255
// bytes (P1 80 more, 00 last) answering x^d mod n (69 83 without a key);
// GENERATE (80 46, rule a1) making a key of the byte-28 size and answering
// its modulus most significant byte first; five PUT CLEAR KEY commands
// (80 D8 00 00, rule a4: key byte, A3, n, component, 00) loading p, q, dp,
// dq and qInv, a component of length 0 erasing the key; GET CERTIFICATE
// (80 36 00 00 Le: blocks with 63 xx announcing xx more bytes, the last with
// 90 00; 69 81 without a certificate).
class OpPkiApplet : public OpApplet {
 public:
  using OpApplet::OpApplet;
  ~OpPkiApplet() override;
  // Takes a reference to the key; sets byte 28 (modulus bytes, 256 as 1)
  // and byte 46 (key in use).
  void SetKey(EVP_PKEY* key);
  // True when a key is generated, set or loaded in components.
  bool HasKey() const { return key_ != nullptr || components_.size() == 5; }
  Bytes certificate;  // stored form: flag byte || payload; empty = none

 protected:
  std::optional<Answer> Command(const Apdu& apdu, Session& session) override;

 private:
  size_t ModulusBytes() const;
  Bytes Compute(const Bytes& block) const;
  void Erase();

  EVP_PKEY* key_ = nullptr;
  std::vector<Bytes> components_;  // p, q, dp, dq, qInv as loaded
  Bytes block_;
  size_t certificateOffset_ = 0;
};

// GET PROPERTIES answers of the fixture applets (49 bytes each).
Bytes OpPinProperties(const Bytes& version = kOpVersionCurrent);
Bytes OpPkiProperties(const Bytes& certAid, const Bytes& version = kOpVersionCurrent);
Bytes OpStaticProperties(uint8_t rules5, uint8_t rules6, uint16_t maxTags, uint16_t maxValues,
                         const Bytes& version = kOpVersionCurrent);
Bytes OpSkiProperties(const Bytes& version = kOpVersionCurrent);
// Writes a 1..16-byte label at bytes 9..25.
void SetOpLabel(Bytes& properties, const std::string& label);

struct OpOptions {
  CardOptions card{Model::kOp, false, 0x55667788};
  Bytes pin = kOpInitialPin;
  bool initialPin = false;
};

struct OpCard {
  std::shared_ptr<SimCard> sim;
  std::shared_ptr<OpSecurity> security;
  std::shared_ptr<OpPinApplet> pin;
  std::shared_ptr<OpPkiApplet> pki;
  std::shared_ptr<OpStaticApplet> cert;
  std::shared_ptr<OpSkiApplet> ski;
  std::shared_ptr<OpStaticApplet> data;
  std::shared_ptr<OpStaticApplet> sso;
};

// A card with the card manager and the six fixture applets: PIN, PKI (no
// key yet), its certificate applet (public read), SKI (no key yet), public
// data and single-sign-on data (PIN to read).
OpCard MakeOpCard(const OpOptions& options = {});

// One container of a card-discovery profile.
struct OpProfileContainer {
  std::string name;
  Bytes aid;
  uint32_t family;    // 0 SKI, 1 PKI, 2 static, 3 PIN, 5 CAC-counted, 6 card manager
  uint32_t initCred;
  uint32_t presence;  // 0 required, 1 optional, 2 on demand
};
// The fixture card's containers: CM, PIN, PKI1, CERT1, SKI1, DATA1 (all
// required) and SSO1 (optional).
std::vector<OpProfileContainer> OpProfileContainers();
// The .reg text of one profile under
// HKEY_LOCAL_MACHINE\SOFTWARE\Marrowby\Tolvane\Card Discovery\Profiles.
std::string OpProfileRegistry(const std::string& profile, const std::vector<OpProfileContainer>& containers,
                              std::optional<uint32_t> cacProfile = std::nullopt);
// Cache item 0x800000 as the card-edge identifier seeds it: the card manager
// entry (InitCred 0, Family 6, present 1) and the PIN applet entry (Family 3).
Bytes OpSeedAppletList(const Bytes& cardManagerAid, const Bytes& pinAid);

}  // namespace tl::sim
