/*
 * Runs the card-type calls through the exported drxcom functions against a registry under a
 * temporary root. The fixture writes a definition file with the HKEY_LOCAL_MACHINE section, and
 * its helpers Add and List wrap the two calls that the cases combine: add types, then compare the
 * names listed back. One case reads the stored values directly from the registry, and another runs
 * without the section to see the failure codes.
 */
#include <string>
#include <vector>

#include "test_fixture.h"
#include "tl/test_support.h"
#include "tlregistry.h"

namespace drxtest {
namespace {

// With kMask the low four bits of the last byte do not count, so this ATR stands for last bytes 50
// to 5F.
const Bytes kStored = {0x3B, 0x02, 0x14, 0x50};
const Bytes kMask = {0xFF, 0xFF, 0xFF, 0xF0};

class CardTypesTest : public DrxcomTest {
 protected:
  // The definition file is written first, so it is in place before the base fixture does its own
  // set-up.
  void SetUp() override {
    root_.WriteFile("reg/tlregdef.reg", "[HKEY_LOCAL_MACHINE]\n");
    DrxcomTest::SetUp();
  }

  DRXCOMRESULT Add(const char* name, const Bytes& atr, const Bytes* mask = nullptr) {
    return drxcomAddCardType(ctx_, name, atr.data(), mask ? mask->data() : nullptr,
                             static_cast<int32_t>(atr.size()));
  }

  // The names listed for an ATR (all names for nullptr), or the code.
  std::vector<std::string> List(const Bytes* atr, DRXCOMRESULT* code = nullptr) {
    // An empty vector can mean a failure as well as an empty list; pass code to tell the two
    // apart.
    char buffer[512];
    uint32_t length = sizeof buffer;
    DRXCOMRESULT rc = drxcomListCards(ctx_, atr ? atr->data() : nullptr, atr ? static_cast<uint32_t>(atr->size()) : 0,
                                      buffer, &length);
    if (code) *code = rc;
    std::vector<std::string> names;
    if (rc != DRXCOM_SUCCESS) return names;
    EXPECT_GE(length, 1u);
    EXPECT_EQ(buffer[length - 1], '\0');
    // Steps from name to name and stops at the final zero. For "Alpha\0Beta\0\0" with length 12,
    // at goes 0, 6, 11, and 11 + 1 < 12 ends the loop.
    for (uint32_t at = 0; at + 1 < length;) {
      names.emplace_back(buffer + at);
      at += static_cast<uint32_t>(names.back().size()) + 1;
    }
    return names;
  }

  tl::testing::TempRoot root_;
};

using Names = std::vector<std::string>;

struct MatchCase {
  Bytes atr;
  bool listed;
};

// 51 and 5F both become 50 under F0, while 60 stays 60. The third byte has mask FF, so 15 in place
// of 14 fails.
TEST_F(CardTypesTest, ListCards_MasksTheGivenAtr) {
  ASSERT_EQ(Add("Masked", kStored, &kMask), DRXCOM_SUCCESS);
  const MatchCase cases[] = {
      {{0x3B, 0x02, 0x14, 0x50}, true},
      {{0x3B, 0x02, 0x14, 0x51}, true},
      {{0x3B, 0x02, 0x14, 0x5F}, true},
      {{0x3B, 0x02, 0x14, 0x60}, false},
      {{0x3B, 0x02, 0x15, 0x50}, false},
  };
  for (const MatchCase& c : cases)
    EXPECT_EQ(List(&c.atr), c.listed ? Names{"Masked"} : Names{}) << std::hex << int(c.atr[3]);
}

// Without a mask each stored byte has to be equal. The trailing FF passes because the comparison
// ends after the four stored bytes.
TEST_F(CardTypesTest, ListCards_ComparesTheStoredLengthOnly) {
  ASSERT_EQ(Add("Plain", kStored), DRXCOM_SUCCESS);
  const MatchCase cases[] = {
      {{0x3B, 0x02, 0x14, 0x50}, true},
      {{0x3B, 0x02, 0x14, 0x50, 0xFF}, true},
      {{0x3B, 0x02, 0x14, 0x51}, false},
      {{0x3B, 0x02, 0x14}, false},  // shorter than the stored ATR: never read past it
  };
  for (const MatchCase& c : cases) EXPECT_EQ(List(&c.atr), c.listed ? Names{"Plain"} : Names{}) << c.atr.size();
}

TEST_F(CardTypesTest, ListCards_EmptyDatabaseSizeQueryAndSmallBuffer) {
  EXPECT_EQ(List(nullptr), Names{});
  char buffer[64];
  uint32_t length = sizeof buffer;
  ASSERT_EQ(drxcomListCards(ctx_, nullptr, 0, buffer, &length), DRXCOM_SUCCESS);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(buffer[0], '\0');

  ASSERT_EQ(Add("Alpha", kStored), DRXCOM_SUCCESS);
  // This ATR differs from kStored in its second byte, so the filtered list further down holds only
  // Alpha.
  ASSERT_EQ(Add("Beta", {0x3B, 0x99}), DRXCOM_SUCCESS);
  length = 0;
  ASSERT_EQ(drxcomListCards(ctx_, nullptr, 0, nullptr, &length), DRXCOM_SUCCESS);
  EXPECT_EQ(length, 12u);  // "Alpha\0Beta\0\0"
  // One byte short of the 12 needed. The listing itself leaves the length alone; drxcomListCards
  // asks again for the size, which is why 12 comes back.
  length = 11;
  EXPECT_EQ(drxcomListCards(ctx_, nullptr, 0, buffer, &length), DRXCOM_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 12u);
  length = 12;
  ASSERT_EQ(drxcomListCards(ctx_, nullptr, 0, buffer, &length), DRXCOM_SUCCESS);
  EXPECT_EQ(std::string(buffer, length), std::string("Alpha\0Beta\0\0", 12));
  EXPECT_EQ(List(&kStored), Names{"Alpha"});
  EXPECT_EQ(drxcomListCards(ctx_, nullptr, 0, buffer, nullptr), DRXCOM_BAD_PARAM);
}

// The near ATR matches only through the mask. Its absence after the second Add shows that the old
// ATRMask value was deleted and not just left unused.
TEST_F(CardTypesTest, AddCardType_ReplacesAtrAndDropsOldMask) {
  ASSERT_EQ(Add("Card", kStored, &kMask), DRXCOM_SUCCESS);
  const Bytes near = {0x3B, 0x02, 0x14, 0x51};
  EXPECT_EQ(List(&near), Names{"Card"});
  ASSERT_EQ(Add("Card", kStored), DRXCOM_SUCCESS);
  EXPECT_EQ(List(&near), Names{});
  EXPECT_EQ(List(&kStored), Names{"Card"});
  EXPECT_EQ(List(nullptr), Names{"Card"});
}

// Reads back with plain registry calls, which pins the key path, the value names and the binary
// type. Changing one of them would leave types that are already stored unfound.
TEST_F(CardTypesTest, AddCardType_StoresBinaryValuesUnderTheDatabaseKey) {
  ASSERT_EQ(Add("Stored", kStored, &kMask), DRXCOM_SUCCESS);
  HKEY key = nullptr;
  ASSERT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "/SOFTWARE/Marrowby/Tolvane/Calais/SmartCards/Stored", 0, KEY_READ,
                           &key),
            ERROR_SUCCESS);
  uint8_t data[64];
  uint32_t size = sizeof data, type = 0;
  ASSERT_EQ(tlRegQueryValueEx(key, "ATR", nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<uint32_t>(REG_BINARY));
  EXPECT_EQ(Bytes(data, data + size), kStored);
  size = sizeof data;
  ASSERT_EQ(tlRegQueryValueEx(key, "ATRMask", nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(Bytes(data, data + size), kMask);
  tlRegCloseKey(key);
}

// Adding sets no 64-byte limit, but ReadType has room for only 64, so the type does not match even
// its own ATR. Listing without an ATR never reads the values, so the name still appears.
TEST_F(CardTypesTest, ListCards_AtrOverSixtyFourBytesListedOnlyWithoutAtr) {
  Bytes longAtr(65, 0x3B);
  ASSERT_EQ(Add("Long", longAtr), DRXCOM_SUCCESS);
  ASSERT_EQ(Add("Short", kStored), DRXCOM_SUCCESS);
  EXPECT_EQ(List(nullptr), (Names{"Long", "Short"}));
  EXPECT_EQ(List(&longAtr), Names{});
}

// Both types share one ATR, so finding only Kept shows that removal goes by name. An unknown name
// is a success, while a null name is refused before the registry is asked.
TEST_F(CardTypesTest, RemoveCardType_ForgetsTheType) {
  ASSERT_EQ(Add("Gone", kStored), DRXCOM_SUCCESS);
  ASSERT_EQ(Add("Kept", kStored), DRXCOM_SUCCESS);
  ASSERT_EQ(drxcomRemoveCardType(ctx_, "Gone"), DRXCOM_SUCCESS);
  EXPECT_EQ(List(&kStored), Names{"Kept"});
  EXPECT_EQ(drxcomRemoveCardType(ctx_, "Never there"), DRXCOM_SUCCESS);
  EXPECT_EQ(drxcomRemoveCardType(ctx_, nullptr), DRXCOM_BAD_PARAM);
}

struct RefusedCase {
  const char* name;
  std::string cardName;
};

// The 65-character name makes a path of 129 characters, one too many. The last check shows that
// the refused names left no key behind and the longest one is still listed.
TEST_F(CardTypesTest, AddCardType_ReportsWhatTheRegistryRefuses) {
  // 18 + 1 + 45 + 64 = 128 characters: the longest key path.
  std::string longest(64, 'n');
  ASSERT_EQ(Add(longest.c_str(), kStored), DRXCOM_SUCCESS);
  const RefusedCase cases[] = {
      {"key path over 128 characters", std::string(65, 'n')},
      {"backslash in the name", "A\\B"},
      {"empty name", ""},
  };
  for (const RefusedCase& c : cases) EXPECT_EQ(Add(c.cardName.c_str(), kStored), DRXCOM_PCSC_ERROR) << c.name;
  EXPECT_EQ(List(nullptr), Names{longest});
}

// Uses plain TEST because the fixture would write the section that has to be absent here. The
// context is therefore opened and released by hand. Listing reports an error too, not an empty
// list, since the root key cannot be opened.
TEST(CardTypesRegistry, AddCardType_FailsWhenTheRegistryCannotCreateTheKey) {
  tl::testing::TempRoot root;  // no HKEY_LOCAL_MACHINE section: nothing can be created
  fake::Scope scope;
  DRXCOMCONTEXT ctx = 0;
  ASSERT_EQ(drxcomEstablishContext(&ctx), DRXCOM_SUCCESS);
  EXPECT_EQ(drxcomAddCardType(ctx, "Card", kStored.data(), nullptr, 4), DRXCOM_PCSC_ERROR);
  uint32_t length = 0;
  EXPECT_EQ(drxcomListCards(ctx, nullptr, 0, nullptr, &length), DRXCOM_PCSC_ERROR);
  drxcomReleaseContext(ctx);
}

// ctx_ + 50 lies inside the table but names an entry not in use, hence an invalid handle; a handle
// beyond the table would give DRXCOM_BAD_PARAM. The final list shows that no refused call stored
// anything.
TEST_F(CardTypesTest, AddCardType_Arguments) {
  EXPECT_EQ(drxcomAddCardType(ctx_, nullptr, kStored.data(), nullptr, 4), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomAddCardType(ctx_, "X", nullptr, nullptr, 4), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomAddCardType(ctx_, "X", kStored.data(), nullptr, -1), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomAddCardType(ctx_, "X", kStored.data(), nullptr, 0), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomAddCardType(ctx_ + 50, "X", kStored.data(), nullptr, 4), DRXCOM_INVALID_HANDLE);
  EXPECT_EQ(List(nullptr), Names{});
}

}  // namespace
}  // namespace drxtest
