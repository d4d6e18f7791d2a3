// A signing application of the card-service layer, shared by the end-to-end
// tests, the demonstration, the benchmarks and the signer program: the built
// libdrxhat loaded at run time (once the install root is in place, so that
// its initialiser reads that registry), credentials listed, a PKI key and its
// certificate found, raw RSA signatures of SHA-256 DigestInfo blocks made
// through DRXHRSARawPrivateSign and checked with OpenSSL against the
// certificate; and the pieces of the install root such an application runs
// in: the registry for the simulated GSC-IS v2 or PIV card bound by ATR, the
// PIN-cache policy, a PIN prompt program and the trace log.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drxhat.h"
#include "tl/sim/sim_card.h"

namespace tl::drxh::client {

using Bytes = std::vector<uint8_t>;

// Numbering of the API.
inline constexpr int32_t kFamilyPki = 2;
inline constexpr int32_t kAttributeCertificate = 102;
inline constexpr int32_t kCardPin = 1;

// The layer's exports a signing application calls.
class Layer {
 public:
  // Loads the library (it then stays loaded for the life of the process,
  // as in an application) and resolves every export below; false with
  // error() when one is missing.
  bool Load(const std::string& path);
  const std::string& error() const { return error_; }

  decltype(&DRXHConnectEx) ConnectEx = nullptr;
  decltype(&DRXHDisconnect) Disconnect = nullptr;
  decltype(&DRXHCacheEnd) CacheEnd = nullptr;
  decltype(&DRXHGetCardProperties) GetCardProperties = nullptr;
  decltype(&DRXHGetCardStatus) GetCardStatus = nullptr;
  decltype(&DRXHListCredentials) ListCredentials = nullptr;
  decltype(&DRXHCredentialAttrRead) CredentialAttrRead = nullptr;
  decltype(&DRXHAuthenticate) Authenticate = nullptr;
  decltype(&DRXHPinVerifiedCheck) PinVerifiedCheck = nullptr;
  decltype(&DRXHLogout) Logout = nullptr;
  decltype(&DRXHRSARawPrivateSign) RSARawPrivateSign = nullptr;
  decltype(&DRXHRSAPrivateSign) RSAPrivateSign = nullptr;
  decltype(&DRXHRSAPrivateDecrypt) RSAPrivateDecrypt = nullptr;

 private:
  std::string error_;
};

// The rig's vpcd reader as PC/SC names it.
std::string RigReader();

// DRXHConnectEx in shared mode, tried again while the reader reports no card
// yet (a card the bridge just inserted), up to 30 s.
int32_t ConnectWhenPresent(const Layer& layer, const std::string& reader, DRXHCnxHandle* handle);

struct Credential {
  uint32_t id = 0;
  int32_t family = 0;
  int32_t type = 0;
};
// Every credential of the family (-1: any), with its family and type.
int32_t ListCredentials(const Layer& layer, DRXHCnxHandle handle, int32_t family, std::vector<Credential>* out);
// One attribute: its length first, then its bytes.
int32_t ReadAttribute(const Layer& layer, DRXHCnxHandle handle, uint32_t id, int32_t attribute, Bytes* out);

struct SigningKey {
  uint32_t id = 0;
  Bytes certificate;  // DER
  size_t modulusBytes = 0;
};
// The first PKI credential whose certificate carries an RSA key;
// DRXH_NO_CERTIFICATE when there is none.
int32_t FindSigningKey(const Layer& layer, DRXHCnxHandle handle, SigningKey* key);

// The EMSA-PKCS1-v1_5 block of the message's SHA-256 DigestInfo, as long as
// the modulus (empty when it cannot fit).
Bytes Pkcs1Sha256Block(std::string_view message, size_t modulusBytes);
// A signature of the message by the card (DRXHRSARawPrivateSign); the
// harness's VerifiesUnder (cached_harness.h) checks it.
int32_t Sign(const Layer& layer, DRXHCnxHandle handle, const SigningKey& key, std::string_view message,
             Bytes* signature);

// ---- simulated cards and the install root ------------------------------------------
enum class CardKind { kGsc, kPiv };

// A simulated card to serve through the rig's vpcd reader, with what an
// installation needs for it.
struct SimulatedCard {
  CardKind kind = CardKind::kGsc;
  std::string name;
  std::shared_ptr<tl::sim::SimCard> sim;
  std::shared_ptr<void> owner;  // keys and applets of the card
  // Registry text (from its REGEDIT4 line): the card-discovery configuration
  // and the card table binding the card's module by the card's ATR, with the
  // reader group of the rig.
  std::string registry;
  std::string pin;  // the card's test PIN
  std::string moduleFile;
  std::string modulePath;  // the built module
};
// The realistic GSC-IS v2 card (libtljvscv2), or the PIV card with an RSA
// 2048 PIV authentication key and its certificate and the cardholder objects
// of tl/sim/piv_objects.h (libtljscpiv).
SimulatedCard MakeSimulatedCard(CardKind kind);
// The registry text of MakeSimulatedCard(kind) with further values in the
// card's card-table entry, as REG lines ("\"CardModel\"=\"...\"\n"), such as
// the manufacturer and model that card-property readers show.
std::string SimulatedCardRegistry(CardKind kind, const std::string& cardExtra);
// Links the card's module and the certificate shim under <root>/lib.
bool InstallModules(const std::string& root, const SimulatedCard& card);
// The PIN-cache policy to append: every usage cached for 5 minutes, or
// nothing cached.
std::string PinCachePolicy(bool caching);
// Writes <root>/reg/tlregdef.reg from the texts.
bool WriteRegistry(const std::string& root, const std::string& text);

// ---- the signer program ---------------------------------------------------------
// Result line of the signer (tl_drxh_signer): "signed=<n> failed=<n>
// connect_us=<t> first_us=<t> each_us=<t> code=<first failure>".
struct SignerReport {
  int signedCount = 0;
  int failed = 0;
  double connectUs = 0, firstUs = 0, eachUs = 0;
  int32_t code = 0;
};
std::string FormatReport(const SignerReport& report);
bool ParseReport(const std::string& line, SignerReport* report);

}  // namespace tl::drxh::client
