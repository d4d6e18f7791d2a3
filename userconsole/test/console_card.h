// The PIV card that the console's end-to-end test and its demonstration
// show, and what serves it: a temporary install root, a real tlcached and
// the rig's vpcd reader (testing/e2e/pcscd-rig.sh).
//
//   tl::console::testing::ConsoleCardRig rig;   // the card, keys made now
//   std::string error;
//   if (!rig.Start(&error)) ...                 // root, daemon, card inserted
//   // then load the layer and start the console
#pragma once

#include <memory>
#include <string>

#include "cached_harness.h"
#include "drxh_client.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/test_support.h"

namespace tl::console::testing {

// What "Smart Card Info" shows for the card: the certificate's common name
// (the user name), the manufacturer and model of its card-table entry, and
// the serial, which the card model takes from the CUID of the card
// manager's CPLC data.
inline constexpr char kCardUserName[] = "Ada Lovelace";
inline constexpr char kCardManufacturer[] = "Quenhold";
inline constexpr char kCardModel[] = "Sim PIV 2";
inline constexpr char kCardSerial[] = "40907861012350495631";

// MakeSimulatedCard(kPiv) with what the console shows: the signed cardholder
// objects (CHUID, JPEG 2000 facial image and fingerprints, signed by a CHUID
// signer valid now), a PIV authentication certificate named kCardUserName
// with a subject alternative name and the smart-card logon usage (the card's
// default certificate), and the manufacturer and model in its card-table
// entry of the registry text.
tl::drxh::client::SimulatedCard MakeConsolePivCard();

// The card served in an install root of its own. While it lives the
// TOLVANE_* roots point into that root, so the layer loaded and the
// programs started after Start() use it.
class ConsoleCardRig {
 public:
  ConsoleCardRig();  // the console's card, MakeConsolePivCard()
  // Another card, served the same way.
  explicit ConsoleCardRig(tl::drxh::client::SimulatedCard card);
  ~ConsoleCardRig();  // card removed, daemon stopped, root removed
  ConsoleCardRig(const ConsoleCardRig&) = delete;
  ConsoleCardRig& operator=(const ConsoleCardRig&) = delete;

  // Links the card's module and the certificate shim, writes the registry
  // (no PIN caching), starts tlcached (its standard error to daemonLog when
  // given) and inserts the card into the rig's reader. False with a reason
  // in *error; outside the rig the reason says so and nothing is started.
  bool Start(std::string* error, const std::string& daemonLog = "");

  const tl::testing::TempRoot& root() const { return *root_; }
  const tl::drxh::client::SimulatedCard& card() const { return card_; }
  tl::e2e::VpcdBridge* bridge() { return bridge_.get(); }
  // The rig's reader that holds the card, as PC/SC names it.
  std::string reader() const { return tl::drxh::client::RigReader(); }

 private:
  std::unique_ptr<tl::testing::TempRoot> root_;
  tl::drxh::client::SimulatedCard card_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
};

}  // namespace tl::console::testing
