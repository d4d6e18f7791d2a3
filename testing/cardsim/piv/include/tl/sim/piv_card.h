// The simulated PIV card: card manager and the PIV application (SP 800-73):
// SELECT with the application property template, GET DATA / PUT DATA of
// data objects (chained writes), VERIFY, CHANGE REFERENCE DATA, RESET RETRY
// COUNTER, GENERAL AUTHENTICATE (9B card-management key challenge and
// response, raw RSA with the keys 9A, 9C, 9D, 9E) and GENERATE ASYMMETRIC
// KEY PAIR.
//
//   tl::sim::PivOptions options;
//   auto card = tl::sim::MakePivCard(options);
//   card.piv->SetObject(0x5FC105, tl::sim::PivCertificateObject(der, 0));
//   card.piv->SetKey(0x9A, key);       // EVP_PKEY with an RSA private key
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "tl/sim/applet.h"
#include "tl/sim/models.h"
#include "tl/sim/pin.h"
#include "tl/sim/sim_card.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tl::sim {

// A0 00 00 03 08 00 00 10 00 01 00; SELECT reaches it by any prefix of at
// least 5 bytes.
extern const Bytes kPivAid;
// Object tags of SP 800-73.
constexpr uint32_t kPivTagCcc = 0x5FC107;
constexpr uint32_t kPivTagChuid = 0x5FC102;
constexpr uint32_t kPivTagPivAuthCert = 0x5FC105;
constexpr uint32_t kPivTagSignCert = 0x5FC10A;
constexpr uint32_t kPivTagKeyMgmtCert = 0x5FC10B;
constexpr uint32_t kPivTagCardAuthCert = 0x5FC101;
constexpr uint32_t kPivTagFingerprints = 0x5FC103;
constexpr uint32_t kPivTagPrintedInfo = 0x5FC109;
constexpr uint32_t kPivTagFacialImage = 0x5FC108;
constexpr uint32_t kPivTagSecurityObject = 0x5FC106;
// The key-presence object (5C 03 FF FF 7F): entry 45 with the key bits.
constexpr uint32_t kPivTagKeyPresence = 0xFFFF7F;

struct PivOptions {
  CardOptions card{Model::kPiv, false, 0x50495631};
  Bytes pin{'2', '7', '1', '8', '2', '8'};
  Bytes puk{'3', '1', '4', '1', '5', '9', '2', '6'};
  int maxTries = 3;
  // The card-management key (9B), three-key Triple-DES.
  Bytes adminKey = Bytes{1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  // SELECT announces its answer with a bare 61 13 first.
  bool select61 = false;
  // GENERATE answers the key template's content without the 7F 49 wrapper.
  bool bareTemplate = false;
};

class PivApplet : public Applet {
 public:
  explicit PivApplet(const PivOptions& options);
  ~PivApplet() override;

  std::string Name() const override { return "piv"; }
  Answer Select(const Apdu& select, Session& session) override;
  Answer Process(const Apdu& apdu, Session& session) override;
  void Deselect() override { DropSecurityState(); }
  void Reset() override { DropSecurityState(); }

  // Objects by tag (value of tag 53); absent objects answer 6A 82.
  void SetObject(uint32_t tag, Bytes value);
  void RemoveObject(uint32_t tag);
  std::optional<Bytes> Object(uint32_t tag) const;
  // An RSA private key (1024 or 2048 bits) for 9A, 9C, 9D or 9E; the applet
  // takes a reference.
  void SetKey(uint8_t keyRef, EVP_PKEY* key);
  PinCounter& Pin() { return pin_; }
  bool PinVerified() const { return verified_; }
  bool AdminAuthenticated() const { return admin_; }
  void SetBareTemplate(bool on) { bareTemplate_ = on; }

 private:
  Answer GetData(const Apdu& apdu);
  Answer PutData(const Bytes& data);
  Answer PinCommand(const Apdu& apdu, const Bytes& data);
  Answer GeneralAuthenticate(const Apdu& apdu, const Bytes& data);
  Answer Generate(const Apdu& apdu);
  void DropSecurityState();

  PivOptions options_;
  PinCounter pin_;
  PinCounter puk_;
  bool verified_ = false;
  bool signAllowed_ = false;  // 9C: one operation per VERIFY
  bool admin_ = false;
  bool bareTemplate_ = false;
  Bytes challenge_;
  Bytes chain_;               // data of chained commands (CLA 10)
  uint8_t chainIns_ = 0;
  std::map<uint32_t, Bytes> objects_;
  std::map<uint8_t, std::shared_ptr<EVP_PKEY>> keys_;
};

struct PivCard {
  std::shared_ptr<SimCard> sim;
  std::shared_ptr<PivApplet> piv;
};

// A card manager card (PIV ATR) with the PIV application.
PivCard MakePivCard(const PivOptions& options = {});

// A certificate object: 70 L certificate || 71 01 flag || FE 00 (flag 01:
// the certificate bytes are a gzip member).
Bytes PivCertificateObject(const Bytes& certificate, uint8_t flag);

}  // namespace tl::sim
