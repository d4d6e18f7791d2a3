/*
 * Exercises the binding of card modules and choosers by name, and the choice of card type and edge
 * from a card's ATR. A test describes its libraries, hands them to Start, and then calls the
 * loaders, which search and fill the layer's shared module and chooser tables. Slots are taken in
 * order and kept, so what an earlier load in a test bound decides which index a later one gets.
 * The chooser cases script the fake chooser's answer before GetCardType runs and then check which
 * of its outputs changed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "layer_fixture.h"
#include "tl/test_support.h"

namespace tl::drxh {
namespace {

using testing::LayerTest;
using testing::LibraryDef;
using testing::WithoutSuffix;

class Binding : public LayerTest {
 protected:
  static LibraryDef Lib(const std::string& key, int cardType, std::vector<std::pair<int, std::string>> modules,
                        std::string chooser = "") {
    return {key, cardType, std::move(modules), std::move(chooser), {}};
  }
  // Counts the occupied slots: a record is in use exactly when its library pointer is set, the
  // same sign the loader goes by when it looks for a free slot.
  int BoundRecords() const {
    int n = 0;
    for (const DRXCARDFunc& f : L().modules) n += f.library != nullptr;
    return n;
  }
};

TEST_F(Binding, LoadDRXCARDLibrary_OnePairBindsOnce) {
  Start({Lib("Fake", 7, {{0, WithoutSuffix(tl::testing::BuiltFile(TL_FAKE_MODULE_PATH))}})});
  int32_t first = -1, second = -1;
  // The first call opens the module and fills a slot; the second finds the pair (7, 0) in the
  // table and returns before anything is opened.
  ASSERT_EQ(LoadDRXCARDLibrary(7, 0, &first), 0);
  ASSERT_EQ(LoadDRXCARDLibrary(7, 0, &second), 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(BoundRecords(), 1);
  const DRXCARDFunc& f = L().modules[static_cast<size_t>(first)];
  EXPECT_EQ(f.cardType, 7u);
  EXPECT_EQ(f.moduleIndex, 0u);
  EXPECT_NE(f.entries.DRXCARDGetDataModel, nullptr);
  EXPECT_NE(f.entries.DRXCARDGetLoginResponse, nullptr);
}

// Entry points up to position 47 are mandatory. They are resolved into a local record first, so a
// refused module leaves no slot half filled.
TEST_F(Binding, LoadDRXCARDLibrary_MandatoryEntryMissingIsRefusedOptionalOneBinds) {
  Start({Lib("No47", 1, {{0, WithoutSuffix(tl::testing::BuiltFile(TL_FAKE_MODULE_NO47_PATH))}}),
         Lib("No48", 2, {{0, WithoutSuffix(tl::testing::BuiltFile(TL_FAKE_MODULE_NO48_PATH))}})});
  // Starts at a value the loader never sets here, so the -1 below shows that a failed load resets
  // the index.
  int32_t index = 5;
  EXPECT_EQ(LoadDRXCARDLibrary(1, 0, &index), DRXH_LOAD_LIB_FAILED);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(BoundRecords(), 0);
  ASSERT_EQ(LoadDRXCARDLibrary(2, 0, &index), 0);
  // A missing optional entry point stays null in the bound record, so callers must test it before
  // the call, as Invoke does.
  EXPECT_EQ(L().modules[static_cast<size_t>(index)].entries.DRXCARDStaticUnlock, nullptr);
  EXPECT_NE(L().modules[static_cast<size_t>(index)].entries.DRXCARDChangeUnlockCode, nullptr);
}

// Each pair takes one slot for good, so types 1 to 20 fill slots 0 to 19 and type 21 finds none
// free.
TEST_F(Binding, LoadDRXCARDLibrary_TwentyFirstPairIsRefusedBoundPairsStillAnswer) {
  std::vector<LibraryDef> libs;
  for (int type = 1; type <= 21; ++type)
    libs.push_back(Lib("L" + std::to_string(type), type,
                       {{0, WithoutSuffix(tl::testing::BuiltFile(TL_FAKE_MODULE_PATH))}}));
  Start(libs);
  int32_t index = -1;
  for (uint32_t type = 1; type <= 20; ++type) ASSERT_EQ(LoadDRXCARDLibrary(type, 0, &index), 0) << type;
  EXPECT_EQ(LoadDRXCARDLibrary(21, 0, &index), DRXH_LOAD_LIB_FAILED);
  // The search for a bound pair comes before the search for a free slot, so a full table still
  // answers type 20 with index 19.
  EXPECT_EQ(LoadDRXCARDLibrary(20, 0, &index), 0);
  EXPECT_EQ(index, 19);
}

TEST_F(Binding, LoadDRXCARDLibrary_NamesResolveByThePathRule) {
  ASSERT_EQ(::mkdir(root_.Path("lib/sub").c_str(), 0755), 0);
  ASSERT_EQ(
      ::symlink(tl::testing::BuiltFile(TL_FAKE_MODULE_PATH), root_.Path("lib/libtlfakealias.so").c_str()), 0);
  // The file does exist under lib/sub, so the refusal of the name with "/" comes from the path
  // rule and not from a missing file.
  ASSERT_EQ(
      ::symlink(tl::testing::BuiltFile(TL_FAKE_MODULE_PATH), root_.Path("lib/sub/libtlfakealias.so").c_str()),
      0);
  Start({Lib("Bare", 1, {{0, "libtlfakealias"}}), Lib("Slash", 2, {{0, "sub/libtlfakealias"}}),
         Lib("Absent", 3, {{0, "libtlnosuchmodule"}}), Lib("Edge", 4, {{0, "libtlfakealias"}})});
  int32_t index = -1;
  // A bare name: <install root>/lib/<name>.so.
  EXPECT_EQ(LoadDRXCARDLibrary(1, 0, &index), 0);
  // A name with "/" only as <name>.so, never under the install root.
  EXPECT_EQ(LoadDRXCARDLibrary(2, 0, &index), DRXH_LOAD_LIB_FAILED);
  EXPECT_EQ(LoadDRXCARDLibrary(3, 0, &index), DRXH_LOAD_LIB_FAILED);
  // An edge beyond the library's names, or a Card_Type no library has.
  EXPECT_EQ(LoadDRXCARDLibrary(4, 1, &index), DRXH_LOAD_LIB_FAILED);
  EXPECT_EQ(LoadDRXCARDLibrary(99, 0, &index), DRXH_LOAD_LIB_FAILED);
}

// The module name "m" is never opened here: the chooser loader reads only the chooser name, and an
// empty one is refused before any library is opened.
TEST_F(Binding, LoadDRXCARDChooserLibrary_OnlyALibraryWithAChooserBindsOne) {
  Start({Lib("With", 1, {{0, "m"}}, WithoutSuffix(tl::testing::BuiltFile(TL_FAKE_CHOOSER_PATH))),
         Lib("Without", 2, {{0, "m"}}),
         Lib("NotAChooser", 3, {{0, "m"}}, WithoutSuffix(tl::testing::BuiltFile(TL_FAKE_MODULE_NO48_PATH)))});
  int32_t first = -1, again = -1;
  ASSERT_EQ(LoadDRXCARDChooserLibrary(1, &first), 0);
  ASSERT_EQ(LoadDRXCARDChooserLibrary(1, &again), 0);
  EXPECT_EQ(first, again);
  EXPECT_EQ(LoadDRXCARDChooserLibrary(2, &again), DRXH_LOAD_LIB_FAILED);
  EXPECT_EQ(again, -1);
  // A module without DRXCARDCardEdgeIdentifier is no chooser.
  EXPECT_EQ(LoadDRXCARDChooserLibrary(3, &again), DRXH_LOAD_LIB_FAILED);
}

struct ChooserCase {
  const char* name;
  int32_t answer;
  int32_t expect;
  // Compared only when expect is 0.
  uint32_t edge;
};

class ChooserAnswer : public Binding, public ::testing::WithParamInterface<ChooserCase> {};

TEST_P(ChooserAnswer, GetCardType_ChooserAnswerDecidesTheEdge) {
  Start({FakeLibrary(7, WithoutSuffix(tl::testing::BuiltFile(TL_FAKE_CHOOSER_PATH)))});
  auto& chooser = Chooser();
  chooser.Reset();
  // The fake offers edge 2 in every case, so an edge of 0 after another failure shows that
  // GetCardType replaced it.
  chooser.edge = 2;
  chooser.answers = {GetParam().answer};
  const tl::sim::Bytes atr = tl::sim::FromHex(testing::kSimGscAtr);
  DRXCARDContext context;
  InitDRXCARDContext(0, 0, &context);
  // Start values that differ from the expected results, so that each output written can be told
  // from one left alone.
  uint32_t cardType = 5, edge = 9, flag = 1;
  CardStruct card;
  EXPECT_EQ(GetCardType(atr.data(), static_cast<uint32_t>(atr.size()), &context, &cardType, &edge, &card, &flag),
            GetParam().expect);
  // The card type is set even when the chooser's answer makes the call fail.
  EXPECT_EQ(cardType, 7u);
  if (GetParam().expect == 0) {
    EXPECT_EQ(edge, GetParam().edge);
    EXPECT_EQ(flag, 0u);  // the chooser consumed the fresh-card flag
  } else {
    EXPECT_EQ(flag, 1u);
  }
  // One call per identification: a failing answer is not retried.
  ASSERT_EQ(chooser.flags.size(), 1u);
  EXPECT_EQ(chooser.flags[0], std::make_pair(1u, 0u));
}

INSTANTIATE_TEST_SUITE_P(Answers, ChooserAnswer,
                         ::testing::Values(ChooserCase{"Edge2", 0, 0, 2}, ChooserCase{"Code3", 3, DRXH_INVALID_HANDLE, 0},
                                           ChooserCase{"NoSerial", DRXCARD_NOSN, DRXH_INVALID_HANDLE, 0},
                                           ChooserCase{"InvalidContext", DRXCARD_INVALIDCONTEXT, DRXH_INVALID_HANDLE, 0},
                                           ChooserCase{"OtherFailureGivesEdge0", DRXCARD_COMMUNICATIONERROR, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Binding, GetCardType_WithoutChooserEdgeZeroAndTheFlagKept) {
  Start({FakeLibrary()});
  const tl::sim::Bytes atr = tl::sim::FromHex(testing::kSimGscAtr);
  DRXCARDContext context;
  InitDRXCARDContext(0, 0, &context);
  // Edge 9 must be overwritten with 0, while the flag must stay 1 because no chooser ran to
  // consume it.
  uint32_t cardType = 0, edge = 9, flag = 1;
  CardStruct card;
  ASSERT_EQ(GetCardType(atr.data(), static_cast<uint32_t>(atr.size()), &context, &cardType, &edge, &card, &flag), 0);
  EXPECT_EQ(edge, 0u);
  EXPECT_EQ(flag, 1u);
  EXPECT_STREQ(card.cardName, "Tolvane Fake Card");
  // An ATR that matches no configured library gives the unknown-card code, not a default type.
  const tl::sim::Bytes other = tl::sim::FromHex("3B8A01544C53494D2D50495631");
  EXPECT_EQ(GetCardType(other.data(), static_cast<uint32_t>(other.size()), &context, &cardType, &edge, &card, &flag),
            DRXH_UNKNOWN_CARD);
}

}  // namespace
}  // namespace tl::drxh
