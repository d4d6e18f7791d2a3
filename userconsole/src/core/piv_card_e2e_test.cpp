// The card model end to end: the layer in this process (its objects, set up
// once the test's registry is in place) through real pcscd and vpcd to the
// simulated PIV card with the real libtljscpiv, a real tlcached. Runs under
// testing/e2e's rig.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "cached_harness.h"
#include "card_management.h"
#include "card_properties.h"
#include "drxh_client.h"
#include "layer.h"
#include "piv_card_table.h"
#include "piv_registry.h"
#include "printed_information.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/piv_objects.h"
#include "tl/test_support.h"

namespace {

namespace client = tl::drxh::client;

const char kReaderGroup[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH\\DRXReaders]\n\"GroupName\"=\"Tolvane Readers\"\n\n";

class PivCardE2e : public ::testing::Test {
 protected:
  // cardExtra: further values of the card's card-table entry.
  void Start(const std::string& cardExtra = "") {
    address_ = tl::e2e::RigAddress();
    if (!address_) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
    ASSERT_TRUE(client::InstallModules(root_.path(), card_));
    tl::drxh::testing::LibraryDef library = tl::piv::testing::SimPivLibrary();
    library.cards[0].extra = cardExtra;
    tl::gsc::testing::RegistryFixture registry = tl::piv::testing::PivRegistry();
    registry.extra = tl::drxh::testing::CardTableText({library}) + kReaderGroup;
    ASSERT_TRUE(client::WriteRegistry(root_.path(), registry.Text() + client::PinCachePolicy(false)));
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card_.sim, *address_);
    ASSERT_TRUE(bridge_->Insert());
    ASSERT_EQ(tl::drxh::Setup(), 0);
    setUp_ = true;
    // Until the reader reports the card the bridge inserted.
    int rc = DRXH_CARD_STATE_EMPTY;
    ASSERT_TRUE(tl::testing::PollUntil([&] {
      rc = session_.Connect();
      return rc != DRXH_CARD_STATE_EMPTY && rc != DRXH_CARD_STATE_UNAVAILABLE;
    }));
    ASSERT_EQ(rc, DRXH_OK);
  }
  void TearDown() override {
    (void)session_.Disconnect();
    if (setUp_) tl::drxh::Teardown();
    bridge_.reset();
    daemon_.reset();
  }

  tl::testing::TempRoot root_;
  client::SimulatedCard card_ = client::MakeSimulatedCard(client::CardKind::kPiv);
  std::optional<tl::e2e::VpcdAddress> address_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  bool setUp_ = false;
  TLCardManagement session_{QString::fromStdString(client::RigReader())};
};

TEST_F(PivCardE2e, Snapshot_PivFlagSerialAndPinStatus) {
  Start();
  TLCard& card = session_.card();
  TLCardProperties properties(session_);
  if (properties.IsPIVCard()) card.flags |= kCardFlagPiv;
  if (properties.IsCACCard()) card.flags |= kCardFlagCac;
  EXPECT_EQ(card.flags, kCardFlagPiv);
  ASSERT_EQ(properties.GetSerialNumber(card.serialNumber), DRXH_OK);
  // The CUID of the card manager's CPLC data.
  EXPECT_EQ(card.serialNumber, "40907861012350495631");
  ASSERT_EQ(properties.GetCardATR(card.atr), DRXH_OK);
  EXPECT_EQ(card.atr, tl::piv::testing::kSimPivAtr);
  card.pinStatus = session_.GetPINStatus(&card.pinTries);
  EXPECT_EQ(card.pinStatus, kPinLoginNeeded);
  EXPECT_EQ(card.pinTries, 3);
  const TLPinPolicy policy = session_.getPinPolicy();
  EXPECT_TRUE(policy.digitsOnly);
}

TEST_F(PivCardE2e, GetManufacturerAndModel_FromTheCardTableEntry) {
  Start("\"ManufacturerID\"=\"Quenhold\"\n\"CardModel\"=\"Sim PIV 2\"\n");
  TLCardProperties properties(session_);
  QString manufacturer, model;
  ASSERT_EQ(properties.GetManufacturerAndModel(manufacturer, model), DRXH_OK);
  EXPECT_EQ(manufacturer, "Quenhold");
  EXPECT_EQ(model, "Sim PIV 2");
}

TEST_F(PivCardE2e, PrintedInformation_ProtectedThenReadAfterLogin) {
  Start();
  TLPIVPrintedInformation printed(session_);
  bool silent = true;  // no prompt: the PIN is not at hand
  ASSERT_EQ(printed.Load(silent), DRXH_OK);
  EXPECT_EQ(printed.GetCode(TLPIVPrintedInformation::kName), "<protected>");
  ASSERT_EQ(session_.Login(QString::fromStdString(card_.pin)), DRXH_OK);
  ASSERT_EQ(printed.Load(silent), DRXH_OK);
  const tl::sim::PivCardholder holder;
  EXPECT_EQ(printed.GetCode(TLPIVPrintedInformation::kName).toStdString(), holder.name);
  EXPECT_EQ(printed.GetDefaultValue(TLPIVPrintedInformation::kAffiliation1).toStdString(), holder.affiliation1);
  EXPECT_EQ(printed.GetCode(TLPIVPrintedInformation::kAffiliation2).toStdString(), holder.affiliation2);
  EXPECT_TRUE(printed.GetCode(4).isEmpty());
  int tries = 0;
  EXPECT_EQ(session_.GetPINStatus(&tries), kPinVerified);
}

}  // namespace
