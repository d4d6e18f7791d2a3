/*
 * Loads card tables from registry text and checks what the loader keeps, how an ATR is matched
 * against the table and how its cards reach the PC/SC database. A test calls Build, which writes
 * the text below a temporary root and runs InitCardStruct, and then reads the result through
 * CardLibraries, MatchCard or IntroduceCard. The loaded table lives outside the fixture object, so
 * Build has to come before any lookup, and TearDown releases the table before the next test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "card_table_fixture.h"
#include "layer.h"
#include "registry_fixture.h"
#include "tl/fakepcsc.h"
#include "tl/sim/apdu.h"
#include "tl/test_support.h"

namespace tl::drxh {
namespace {

using testing::CardDef;
using testing::LibraryDef;

class CardTable : public ::testing::Test {
 protected:
  // Answers InitCardStruct's own result, so a test can expect 0 or DRXH_ERROR. The registry has to
  // be written first, because the loader reads it during that call.
  int32_t Build(const std::string& text) {
    gsc::testing::RegistryFixture registry;
    registry.extra = text;
    registry.Write(root_);
    return InitCardStruct();
  }
  int32_t Build(const std::vector<LibraryDef>& libraries) { return Build(testing::CardTableText(libraries)); }
  // gtest also runs this after a failed ASSERT, so a test that ends early still leaves no table
  // behind.
  void TearDown() override { (void)ReleaseCardStruct(); }

  // The card name is derived from the key: "Good" becomes "Card Good". ATR and mask are hex text,
  // two digits a byte.
  static CardDef Card(const std::string& key, const std::string& atr, const std::string& mask,
                      const std::string& extra = "") {
    return {key, "Card " + key, atr, mask, extra};
  }

  tl::testing::TempRoot root_;
};

TEST_F(CardTable, InitCardStruct_KeyWithoutSubkeyGivesAnEmptyTable) {
  // The spelled-out vector type selects the overload; a bare {} would fit the string one as well.
  EXPECT_EQ(Build(std::vector<LibraryDef>{}), 0);
  EXPECT_TRUE(CardLibraries().empty());
}

TEST_F(CardTable, InitCardStruct_MissingKeyIsAnError) {
  EXPECT_EQ(Build(std::string()), DRXH_ERROR);
  EXPECT_TRUE(CardLibraries().empty());
}

TEST_F(CardTable, InitCardStruct_AGapInTheModuleNamesEndsTheList) {
  // Index 2 is missing, so loading stops after "one": the count is 2 and slot 3 stays empty
  // although the registry names a module for it.
  ASSERT_EQ(Build({{"Lib", 3, {{0, "zero"}, {1, "one"}, {3, "three"}}, "", {Card("C", "3B00", "FFFF")}}}), 0);
  ASSERT_EQ(CardLibraries().size(), 1u);
  const CardLibStruct& lib = CardLibraries()[0];
  EXPECT_EQ(lib.moduleCount, 2u);
  EXPECT_STREQ(lib.moduleNames[0], "zero");
  EXPECT_STREQ(lib.moduleNames[1], "one");
  EXPECT_STREQ(lib.moduleNames[3], "");
  EXPECT_STREQ(lib.chooserName, "");
  EXPECT_EQ(lib.cardType, 3u);
}

TEST_F(CardTable, InitCardStruct_LibraryWithoutCardTypeIsLeftOutAndTheNextTakesItsPlace) {
  std::string text = testing::CardTableText({{"First", 1, {{0, "a"}}, "", {}}, {"Third", 3, {{0, "c"}}, "ch", {}}});
  // Written by hand with a module name but no card type. The loaded list closes up, with Third at
  // index 1.
  text += std::string(testing::kCardTableKey) + "\\Second]\n\"Dll_Name\"=\"b\"\n\n";
  ASSERT_EQ(Build(text), 0);
  ASSERT_EQ(CardLibraries().size(), 2u);
  EXPECT_STREQ(CardLibraries()[0].keyName, "First");
  EXPECT_STREQ(CardLibraries()[1].keyName, "Third");
  EXPECT_STREQ(CardLibraries()[1].chooserName, "ch");
}

// Cards kept or left out, and what a kept card holds.
TEST_F(CardTable, ListCards_KeepsOnlyCardsWithNameAndMatchingMaskWithinTheFields) {
  // 66 hex digits are 33 bytes, the longest ATR that is kept; 68 digits are 34 bytes, and that
  // card is dropped.
  const std::string atr33(66, 'A'), atr34(68, 'A');
  ASSERT_EQ(Build({{"Lib",
                    1,
                    {{0, "m"}},
                    "",
                    {Card("ShortMask", "3B0214", "FFFF"), Card("Good", "3B021450", "FFFFFFF0"),
                     {"NoName", "", "3B00", "FFFF", ""}, Card("Atr33", atr33, std::string(66, 'F')),
                     Card("Atr34", atr34, std::string(68, 'F')),
                     Card("Sizes", "3B01", "FFFF",
                          "\"MaxReadSize\"=hex:0102\n\"MaxUpdateSize\"=hex:05\n\"ManufacturerID\"=\"Acme\"\n"),
                     Card("Blocks", "3B02", "FFFF",
                          "\"MaxReadSize\"=hex:F0\n\"MaxUpdateSize\"=hex:C7\n\"CardModel\"=dword:00000001\n")}}}),
            0);
  const auto& cards = CardLibraries()[0].cards;
  std::vector<std::string> keys;
  for (const CardStruct& c : cards) keys.push_back(c.keyName);
  // ShortMask goes because its mask has 2 bytes for a 3-byte ATR, NoName for its empty name. The
  // others keep the order of the table.
  EXPECT_EQ(keys, (std::vector<std::string>{"Good", "Atr33", "Sizes", "Blocks"}));
  EXPECT_EQ(cards[0].atrLength, 4u);
  EXPECT_EQ(cards[0].atrMask[3], 0xF0);
  EXPECT_STREQ(cards[0].cardName, "Card Good");
  // Two bytes of MaxReadSize read as 0, and MaxUpdateSize is then not read.
  EXPECT_EQ(cards[2].maxReadSize, 0);
  EXPECT_EQ(cards[2].maxUpdateSize, 0);
  EXPECT_EQ(cards[2].manufacturerLength, 5u);  // terminator counted
  EXPECT_STREQ(cards[2].manufacturer, "Acme");
  EXPECT_EQ(cards[3].maxReadSize, 0xF0);
  EXPECT_EQ(cards[3].maxUpdateSize, 0xC7);
  EXPECT_EQ(cards[3].modelLength, 0u);  // another type than REG_SZ
}

struct MatchCase {
  const char* name;
  const char* atr;
  const char* expectKey;  // "" for no match
};

// Adds the parameter through WithParamInterface, because CardTable already derives from
// ::testing::Test and TestWithParam would bring in a second Test base.
class CardMatch : public CardTable, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(CardMatch, FirstCardWhoseAtrMatchesUnderItsMask) {
  // 0x3B and 32 bytes of 0x11 make 33 bytes, the full length a card may have.
  const std::string atr33 = "3B" + std::string(64, '1');
  ASSERT_EQ(Build({{"One",
                    1,
                    {{0, "m"}},
                    "",
                    {Card("Mask", "3B021450", "FFFFFFF0"), Card("Dont", "3B00AA", "FF00FF"), Card("Long", atr33,
                                                                                              std::string(66, 'F'))}},
                   {"Two", 2, {{0, "n"}}, "", {Card("Same", "3B021450", "FFFFFFF0"), Card("Exact", "3BAA", "FFFF")}}}),
            0);
  const tl::sim::Bytes atr = tl::sim::FromHex(GetParam().atr);
  const CardLibStruct* lib = nullptr;
  const CardStruct* card = MatchCard(atr.data(), static_cast<uint32_t>(atr.size()), &lib);
  if (std::string(GetParam().expectKey).empty()) {
    EXPECT_EQ(card, nullptr);
    return;
  }
  // ASSERT, not EXPECT, since the next line dereferences the pointer.
  ASSERT_NE(card, nullptr);
  EXPECT_STREQ(card->keyName, GetParam().expectKey);
}

// Under the mask F0 the last byte 5F becomes 50 and matches, while 60 stays 60 and does not.
// 3BAA00 fails on length against Exact and on its last byte against Dont.
INSTANTIATE_TEST_SUITE_P(
    Atrs, CardMatch,
    ::testing::Values(MatchCase{"MaskedLowNibble", "3B02145F", "Mask"},  // the first library wins over "Same"
                      MatchCase{"MaskedMiss", "3B021460", ""},
                      MatchCase{"MaskByteZeroIsIrrelevant", "3B77AA", "Dont"},
                      MatchCase{"OneByteLongerNeverMatches", "3BAA00", ""},
                      MatchCase{"ThirtyThreeBytes", "3B11111111111111111111111111111111111111111111111111111111111111"
                                                    "11",
                                "Long"},
                      MatchCase{"SecondLibrary", "3BAA", "Exact"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardTable, IntroduceCard_RegistersNewTypesAndNamesKnownOnesAsTheDatabaseDoes) {
  tl::fakepcsc::Scope fake;
  ASSERT_EQ(Build({{"Lib", 1, {{0, "m"}}, "", {Card("New", "3B01", "FFFF"), Card("Known", "3B02", "FFFF")}}}), 0);
  DRXCOMCONTEXT context = 0;
  ASSERT_EQ(drxcomEstablishContext(&context), 0u);
  const uint8_t known[] = {0x3B, 0x02}, mask[] = {0xFF, 0xFF};
  // Registers the ATR of the table's "Known" card beforehand under another name.
  ASSERT_EQ(drxcomAddCardType(context, "Older Name", known, mask, 2), 0u);
  char names[64];
  uint32_t length = sizeof names;
  ASSERT_EQ(IntroduceCard(context, names, &length), 0);
  // 8 + 1 + 10 + 1 characters for two terminated names and 1 for the list's end make 21. The
  // explicit length is needed because the string would otherwise stop at the first zero.
  EXPECT_EQ(std::string(names, length), std::string("Card New\0Older Name\0\0", 21));
  // The known type was not added again under the table's name.
  uint32_t size = 0;
  ASSERT_EQ(drxcomListCards(context, known, 2, nullptr, &size), 0u);
  // 10 characters, the name's terminator and the list's end: a second name for this ATR would make
  // it longer.
  EXPECT_EQ(size, std::strlen("Older Name") + 2);
  // Names that do not fit are refused, never written past the buffer.
  char small[12];
  length = sizeof small;
  EXPECT_EQ(IntroduceCard(context, small, &length), DRXH_INSUFFICIENT_BUFFER);
  (void)drxcomReleaseContext(context);
}

}  // namespace
}  // namespace tl::drxh
