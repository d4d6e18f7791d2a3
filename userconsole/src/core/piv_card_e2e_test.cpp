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
#include "certificate_store.h"
#include "piv_biometric.h"
#include "piv_chuid.h"
#include "piv_module_certs.h"
#include "printed_information.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/piv_card.h"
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

// The card as tlsimvpcd's piv-realistic model serves it holds no CHUID: the
// module answers every CHUID tag as unknown, and the load says there is none.
TEST_F(PivCardE2e, ChuidLoad_ACardWithoutChuidHasNone) {
  Start();
  TLPIVCardholderUniqueIdentifier chuid(session_);
  bool silent = true;
  EXPECT_EQ(chuid.Load(silent), DRXH_UNKNOWN_ID);
}

// The signed cardholder objects, made now with a valid CHUID signer, and the
// PIV authentication key's certificate, which the module takes as the
// default one (subject alternative name, smart-card logon).
TEST_F(PivCardE2e, PersonalInformation_SignedObjectsAndTheDefaultCertificate) {
  auto piv = std::static_pointer_cast<tl::sim::PivCard>(card_.owner);
  tl::sim::PivCardholder holder;
  holder.signer = tl::sim::MakeChuidSigner(tl::sim::SignerValidity::kValid);
  tl::sim::AddCardholderObjects(*piv->piv, holder);
  const auto key = tl::piv::testing::NewRsaKey(2048);
  piv->piv->SetKey(0x9A, key.get());
  tl::piv::testing::CertificateSpec logon;
  logon.alternateName = logon.smartCardLogon = true;
  piv->piv->SetObject(tl::sim::kPivTagPivAuthCert,
                      tl::sim::PivCertificateObject(tl::piv::testing::MakeCertificate(key.get(), logon), 0));
  Start();
  const QString pin = QString::fromStdString(card_.pin);
  bool silent = true;  // no prompt: each load's clean-up ends the login

  TLPIVCardholderUniqueIdentifier chuid(session_);
  ASSERT_EQ(chuid.Load(silent), DRXH_OK);
  EXPECT_EQ(chuid.GetSignatureStatus(), kSignatureValid);
  EXPECT_EQ(chuid.GetCode(TLPIVCardholderUniqueIdentifier::kAgencyCode), "0032");
  EXPECT_EQ(chuid.GetDefaultValue(TLPIVCardholderUniqueIdentifier::kOrganizationIdentifier), "STATE, Department of");

  ASSERT_EQ(session_.Login(pin), DRXH_OK);
  TLPIVCardholderFacialImage face(session_);
  int length = 0;
  ASSERT_TRUE(face.IsFacialImagePresent(silent, length));
  EXPECT_GT(length, 0);
  ASSERT_EQ(session_.Login(pin), DRXH_OK);
  ASSERT_EQ(face.Load(silent), DRXH_OK);
  EXPECT_EQ(face.GetSignatureStatus(), kSignatureValid);
  EXPECT_EQ(face.GetImageDataType(), 1u);
  EXPECT_GT(face.GetImage().GetLen(), 1000u);

  ASSERT_EQ(session_.Login(pin), DRXH_OK);
  TLPIVCardholderFingerPrints fingers(session_);
  ASSERT_EQ(fingers.Load(silent), DRXH_OK);
  EXPECT_TRUE(fingers.IsPresent());
  EXPECT_EQ(fingers.GetSignatureStatus(), kSignatureValid);

  // The e-mail is the subject's: the certificate's subject has none.
  TLCardCertificateStore store(session_);
  EXPECT_EQ(store.GetDefaultCertUserName().toStdString(), logon.cn);
  EXPECT_EQ(store.GetDefaultCertificateSubjectCommonName().toStdString(), logon.cn);
  EXPECT_EQ(store.GetDefaultCertificateEmailAddress(), QString());
}

}  // namespace
