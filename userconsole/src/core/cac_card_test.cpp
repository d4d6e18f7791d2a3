// The CAC demographic data through the card-service layer and the real
// GSC-IS v2 module on the simulated CAC card (fake PC/SC, real tlcached).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "card_management.h"
#include "card_properties.h"
#include "demographic.h"
#include "layer_fixture.h"
#include "tl/sim/gscv2_pin.h"
#include "tl/sim/gscv2_realistic.h"
#include "tl/test_support.h"

namespace {

using tl::testing::BuiltFile;
using tl::drxh::testing::kReader;

// Runs each test against a freshly made simulated card with a session already open on it. A fatal
// failure in SetUp skips the test body but not TearDown, where disconnecting a session that never
// opened does nothing.
class CacCard : public tl::drxh::testing::LayerTest {
 protected:
  void SetUp() override {
    // The links and the card model are in place before Start, and the reader and card are added
    // after it. Connect comes last because it needs all of them.
    ASSERT_EQ(::symlink(BuiltFile(TL_GSCV2_MODULE_PATH), root_.Path("lib/libtljvscv2.so").c_str()), 0);
    ASSERT_EQ(::symlink(BuiltFile(TL_CSP_LIBRARY_PATH), root_.Path("lib/libtlcsp.so").c_str()), 0);
    registry_.models = {{"CAC", tl::sim::kCacDataModel, tl::sim::RealisticGscServices(), true}};
    Start({tl::drxh::testing::SimGsc()});
    tl::fakepcsc::AddReader(kReader);
    tl::fakepcsc::InsertCard(kReader, card_.card.sim);
    ASSERT_EQ(session_.Connect(), DRXH_OK);
  }
  void TearDown() override {
    (void)session_.Disconnect();
    // The session is closed before the base fixture is taken down, since its destructor does not
    // disconnect.
    LayerTest::TearDown();
  }

  // Turns each item into one line, "label = description [value]", so a single vector comparison
  // checks texts, raw values, order and count together. A blood type stored as 1 and shown as A+
  // becomes "Blood Type Code = A+ [1]".
  static std::vector<std::string> Items(const TLDemographicData& applet) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < applet.items().size(); ++i) {
      const TLDemographicInfo* item = applet.items().at(i);
      lines.push_back((item->label + " = " + item->description + " [" + item->value + "]").toStdString());
    }
    return lines;
  }

  tl::sim::RealisticGscCard card_ = tl::sim::MakeCacDemographicCard();
  TLCardManagement session_{QString::fromLatin1(kReader)};
};

// The expected rows in display order. Names and dates show the stored value unchanged, while coded
// fields show a text for it, such as Staff Sergeant for SSG.
const std::vector<std::string> kPerson = {
    "Person First Name = Ann [Ann]",
    "Person Middle Name = Q [Q]",
    "Person Last Name = Tester [Tester]",
    "Date of Birth = 19800101 [19800101]",
    "Blood Type Code = A+ [1]",
    "Identification Card Issue Date = 20240101 [20240101]",
    "Identification Card Expiration Date = 20301231 [20301231]",
    "Branch of Service Code = Army [A]",
    "Rank Code = Staff Sergeant [SSG]",
    "Personnel Category Code = Active Duty [A]",
};

// Without the PIN (silent: no prompt) the benefits read as protected.
TEST_F(CacCard, LoadDemographicDataList_AppletsLabelledItemsAndCodeTexts) {
  TLCardProperties properties(session_);
  EXPECT_TRUE(properties.IsCACCard());
  TLDemographicDataList list(session_);
  bool silent = true;
  ASSERT_EQ(list.LoadDemographicDataList(silent), DRXH_OK);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at(0)->name(), "Cardholder information");
  EXPECT_EQ(list.at(0)->aid().GetLen(), 7u);
  EXPECT_EQ(Items(*list.at(0)), kPerson);
  EXPECT_EQ(list.at(1)->name(), "Benefits");
  // Protected items keep their labels and places but carry an empty value, hence the empty
  // brackets.
  EXPECT_EQ(Items(*list.at(1)), (std::vector<std::string>{
                                    "Exchange Code = <protected> []",
                                    "Commissary Code = <protected> []",
                                    "MWR Code = <protected> []",
                                    "Non-Medical Benefits Association End Date = <protected> []",
                                }));
}

// The login and the list use the same session, so the benefits are read with the PIN already
// verified. The cardholder rows must be the same as without a login.
TEST_F(CacCard, LoadDemographicDataList_AfterLoginTheBenefitsToo) {
  const tl::sim::Bytes& pin = tl::sim::kGscTestPin;
  ASSERT_EQ(session_.Login(QString::fromLatin1(reinterpret_cast<const char*>(pin.data()),
                                               static_cast<qsizetype>(pin.size()))),
            DRXH_OK);
  TLDemographicDataList list(session_);
  bool silent = true;
  ASSERT_EQ(list.LoadDemographicDataList(silent), DRXH_OK);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Items(*list.at(0)), kPerson);
  EXPECT_EQ(Items(*list.at(1)),
            (std::vector<std::string>{
                "Exchange Code = Eligible for and has unlimited exchange privileges [U]",
                "Commissary Code = Eligible for and has commissary privileges [Y]",
                "MWR Code = Eligible for and has morale, welfare, and recreation privileges [Y]",
                "Non-Medical Benefits Association End Date = 20301231 [20301231]",
            }));
}

// A listed agency or pay plan code whose name is not known shows as itself:
// its item is kept.
TEST_F(CacCard, LoadDemographicDataList_ListedCodesWithoutANameKeepTheirRows) {
  // A reference into the card the fixture holds, so the two entries added here belong to that
  // card. They must be added before the list is loaded.
  tl::sim::BufferPair& person = *card_.card.containers[6]->Object(tl::sim::kRealPersonOid);
  person.Add(0x20, tl::sim::Bytes{'D', 'D', '0', '7'});
  person.Add(0x36, tl::sim::Bytes{'A', 'F'});
  TLDemographicDataList list(session_);
  bool silent = true;
  ASSERT_EQ(list.LoadDemographicDataList(silent), DRXH_OK);
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::string> expected = kPerson;
  // Index 7 puts the agency row between the card's expiration date and the branch of service, and
  // the pay plan row goes last, making 12 rows. Both codes appear as description and as value.
  expected.insert(expected.begin() + 7, "US Government Agency/Subagency Code = DD07 [DD07]");
  expected.push_back("Pay Plan Code = AF [AF]");
  EXPECT_EQ(Items(*list.at(0)), expected);
}

}  // namespace
