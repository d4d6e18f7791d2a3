/*
 * Makes a simulated PIV card with a fresh key and certificate, and serves it through a reader.
 * Start() works from the bottom up (install root, module, registry, daemon, card insertion) and
 * stops at the first step that fails. The destructor undoes this in reverse, so a partly started
 * rig is cleaned up too.
 */
#include "console_card.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "piv_module_certs.h"
#include "tl/sim/piv_card.h"
#include "tl/sim/piv_objects.h"

namespace tl::console::testing {

namespace client = tl::drxh::client;

client::SimulatedCard MakeConsolePivCard() {
  client::SimulatedCard card = client::MakeSimulatedCard(client::CardKind::kPiv);
  // The cast is unchecked: it holds only while the owner of a kPiv card is a PivCard.
  auto piv = std::static_pointer_cast<tl::sim::PivCard>(card.owner);
  tl::sim::PivCardholder holder;
  holder.signer = tl::sim::MakeChuidSigner(tl::sim::SignerValidity::kValid);
  tl::sim::AddCardholderObjects(*piv->piv, holder);

  // One key goes into both slot 9A and the certificate, so what the card signs with it verifies
  // against the certificate.
  const auto key = tl::piv::testing::NewRsaKey(2048);
  tl::piv::testing::CertificateSpec logon;
  logon.cn = kCardUserName;
  logon.alternateName = logon.smartCardLogon = true;
  piv->piv->SetKey(0x9A, key.get());
  piv->piv->SetObject(tl::sim::kPivTagPivAuthCert,
                      tl::sim::PivCertificateObject(tl::piv::testing::MakeCertificate(key.get(), logon), 0));

  card.registry = client::SimulatedCardRegistry(client::CardKind::kPiv,
                                                std::string("\"ManufacturerID\"=\"") + kCardManufacturer +
                                                    "\"\n\"CardModel\"=\"" + kCardModel + "\"\n");
  return card;
}

ConsoleCardRig::ConsoleCardRig() : ConsoleCardRig(MakeConsolePivCard()) {}

ConsoleCardRig::ConsoleCardRig(client::SimulatedCard card) : card_(std::move(card)) {}

ConsoleCardRig::~ConsoleCardRig() {
  // The card leaves before the daemon stops, and the daemon stops before its root goes; reset() on
  // a null pointer does nothing.
  bridge_.reset();
  daemon_.reset();
  root_.reset();
}

bool ConsoleCardRig::Start(std::string* error, const std::string& daemonLog) {
  auto fail = [error](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  const auto address = tl::e2e::RigAddress();
  if (!address) return fail("no vpcd reader: runs under testing/e2e/pcscd-rig.sh");
  root_ = std::make_unique<tl::testing::TempRoot>();
  if (!client::InstallModules(root_->path(), card_))
    return fail(std::string("linking the card module: ") + std::strerror(errno));
  if (!client::WriteRegistry(root_->path(), card_.registry + client::PinCachePolicy(false)))
    return fail(std::string("writing the registry: ") + std::strerror(errno));
  // Must follow the root and the registry: the daemon is started with the TOLVANE_* roots already
  // pointing there.
  daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>(daemonLog);
  if (!daemon_->ready()) return fail("tlcached did not start");
  bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card_.sim, *address);
  if (!bridge_->Insert()) return fail("inserting the card into the vpcd reader");
  return true;
}

}  // namespace tl::console::testing
