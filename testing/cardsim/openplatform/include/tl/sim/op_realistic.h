// The Open Platform card of the module's end-to-end test and of tlsimvpcd
// --model op-realistic: the fixture applets with a 1024-bit PKI key (made at
// start, never stored) and its access record, a static credential holding
// "Ann Tester" that everyone may read, and, with a certificate, the PIN
// applet's unlock key and a self-signed certificate of the key as the
// credential's attribute 102 in the certificate applet.
//
//   tl::sim::RealisticOpCard real = tl::sim::MakeRealisticOpCard();   // PIN 271828
//   bridge = VpcdBridge(real.card.sim, address);
//   registry += tl::sim::OpProfileRegistry("SimOP", tl::sim::OpProfileContainers());
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "tl/sim/op_card.h"

namespace tl::sim {

inline constexpr uint32_t kOpRealPkiId = 0x01140000;     // PKI, type 20 (1024 bits), counter 0
inline constexpr uint32_t kOpRealStaticId = 0x020A0100;  // static, type 10, counter 1
extern const Bytes kOpRealPin;                           // "271828"
// The card's ATR (T=1) as its card-table entry names it.
inline constexpr char kOpRealAtr[] = "3B8A01544C53494D2D4F50563191";

struct RealisticOpCredentials {
  std::shared_ptr<EVP_PKEY> key;
  Bytes certificate;  // DER; empty without one
};

// Lays the credentials on the card; the certificate and the unlock key only
// when asked for.
RealisticOpCredentials AddRealisticOpCredentials(OpCard& card, bool withCertificate);

struct RealisticOpCard {
  OpCard card;
  RealisticOpCredentials credentials;
};
// The fixture card with PIN kOpRealPin and every credential above.
RealisticOpCard MakeRealisticOpCard();

}  // namespace tl::sim
