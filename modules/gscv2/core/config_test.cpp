/*
 * Exercises the loading of the registry configuration, the string table and the per-card registry
 * values against a temporary root. The registry tests fill a RegistryFixture and hand it to
 * Loaded, which writes and loads it; the result is then read through Config() while Loaded is in
 * scope. The fixture has to be complete before Loaded is built, since later changes to it are not
 * written. The per-card test does without the fixture and works on a bare root, with a context
 * that carries just a card identifier.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gscv2core.h"
#include "registry_fixture.h"
#include "tl/test_support.h"

namespace tl::gsc {
namespace {

using testing::RegistryFixture;

// Renders the first `length` bytes of each record as upper-case hex, so that one comparison covers
// the content and order of a whole list and a mismatch prints as text.
std::vector<std::string> AidsOf(const std::vector<AidRecord>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) {
    std::string hex;
    char b[3];
    for (uint32_t i = 0; i < r.length; ++i) {
      std::snprintf(b, sizeof b, "%02X", r.aid[i]);
      hex += b;
    }
    out.push_back(hex);
  }
  return out;
}

struct Loaded {
  // The destructor body runs before members are destroyed, so the configuration is freed while the
  // root still exists.
  tl::testing::TempRoot root;
  explicit Loaded(const RegistryFixture& reg) {
    reg.Write(root);
    LoadRegistryInfo();
  }
  ~Loaded() { FreeRegistryInfo(); }
};

TEST(LoadRegistryInfo, ListsInNumberOrderWithGaps) {
  RegistryFixture reg;
  // Number 2 is listed before 0 and number 1 is absent: the loaded list is expected sorted by
  // number, with the gap closed.
  reg.cardManagers = {{2, "A000000003000000"}, {0, "A000000151000000"}};
  // Of these three values the first alone is expected in the list: value 1 is a string, and value
  // 255 stays out although it is binary.
  reg.extra =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Card Discovery\\Card Edge\\ACA]\n"
      "\"Value 0\"=hex:A0000000791000\n\"Value 1\"=\"not binary\"\n\"Value 255\"=hex:A0\n";
  Loaded loaded(reg);
  EXPECT_EQ(AidsOf(Config().cardManagers), (std::vector<std::string>{"A000000151000000", "A000000003000000"}));
  EXPECT_EQ(AidsOf(Config().cccAids), (std::vector<std::string>{"A000000116DB00"}));
  EXPECT_EQ(AidsOf(Config().acaAids), (std::vector<std::string>{"A0000000791000"}));
  EXPECT_TRUE(Config().pivAids.empty());
  EXPECT_FALSE(Config().disablePinObfuscation);
}

TEST(LoadRegistryInfo, WithoutTheDrxhKeyEveryListStaysEmpty) {
  RegistryFixture reg;
  reg.withDrxh = false;
  Loaded loaded(reg);
  EXPECT_TRUE(Config().cardManagers.empty());
  EXPECT_TRUE(Config().cccAids.empty());
  EXPECT_TRUE(Config().acaAids.empty());
  EXPECT_TRUE(Config().dataModels.empty());
}

TEST(LoadRegistryInfo, ServiceListValues) {
  RegistryFixture reg;
  // Five entries go in and three come out. "ABC" has three digits and "ZZ01" is not hex, so both
  // are dropped, while an unknown label keeps its entry with service 0.
  reg.models = {{"PIV", 0x10,
                 {{"0A01", "PKI-Sign"}, {"ABC", "PKI-ID"}, {"ZZ01", "PKI-ID"}, {"0101", "Unknown-Label"},
                  {"0102", "pki-sign"}},
                 true}};
  Loaded loaded(reg);
  ASSERT_EQ(Config().dataModels.size(), 1u);
  const DataModelInfo& m = Config().dataModels[0];
  EXPECT_EQ(m.number, 0x10);
  ASSERT_EQ(m.services.size(), 3u);  // "ABC" and "ZZ01" are not read
  EXPECT_EQ(m.services[0].objectId[0], 0x0A);
  EXPECT_EQ(m.services[0].objectId[1], 0x01);
  EXPECT_EQ(m.services[0].serviceId, 11);
  EXPECT_EQ(m.services[1].serviceId, 0);  // not a label of the table
  EXPECT_EQ(m.services[2].serviceId, 0);  // labels compare with case
  // Compares addresses: the lookup returns the element inside the loaded list, not a copy.
  EXPECT_EQ(DataModelOf(0x10), &m);
  EXPECT_EQ(DataModelOf(0x02), nullptr);
}

TEST(LoadRegistryInfo, MissingServiceListStopsTheLaterModels) {
  RegistryFixture reg;
  // B has no service list, so loading ends there: A is kept, and C is lost although it is
  // complete.
  reg.models = {{"A", 0x01, {{"0100", "PKI-ID"}}, true},
                {"B", 0x02, {}, false},
                {"C", 0x10, {{"0100", "PKI-ID"}}, true}};
  Loaded loaded(reg);
  ASSERT_EQ(Config().dataModels.size(), 1u);
  EXPECT_EQ(Config().dataModels[0].number, 0x01);
}

TEST(LoadString, TableAndBounds) {
  char buffer[64];
  EXPECT_EQ(LoadString(nullptr, 0, buffer, sizeof buffer), 12);
  EXPECT_STREQ(buffer, "Not Reported");
  EXPECT_EQ(LoadString(nullptr, 45, buffer, sizeof buffer), 2);
  EXPECT_STREQ(buffer, "CM");
  EXPECT_EQ(LoadString(nullptr, 35, buffer, sizeof buffer), 8);
  EXPECT_STREQ(buffer, "Value %d");
  // Filled beforehand so that the terminator at index 0 can come only from the call.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(LoadString(nullptr, 47, buffer, sizeof buffer), 0);
  EXPECT_EQ(buffer[0], '\0');
  // Four characters fill the room of 4 and leave no place for a terminator, hence the comparison
  // with an explicit length.
  EXPECT_EQ(LoadString(nullptr, 2, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "Marr");
  EXPECT_EQ(LoadString(nullptr, 2, nullptr, 10), 0);
  EXPECT_EQ(LoadString(nullptr, 2, buffer, 0), 0);
}

TEST(PerCardValues, WriteReadAndRefuseMalformed) {
  tl::testing::TempRoot root;
  DRXCARDContext ctx{};
  const uint8_t cuid[10] = {0x40, 0x90, 0x78, 0x61, 0x01, 0x23, 0x11, 0x22, 0x33, 0x44};
  std::memcpy(ctx.cuid, cuid, 10);
  ctx.cuidLength = 10;
  std::string path;
  ASSERT_EQ(PerCardKeyPath(&ctx, &path), 0);
  EXPECT_EQ(path, "SOFTWARE\\Marrowby\\Tolvane\\Cards\\40907861012311223344");

  AidRecord rec{};
  EXPECT_EQ(ReadCCCContainerFromRegistry(&ctx, &rec), DRXCARD_UNKNOWN_ERROR);  // no key yet
  const uint8_t aid[7] = {0xA0, 0, 0, 1, 0x16, 0xDB, 0};
  std::memcpy(rec.aid, aid, 7);
  rec.length = 7;
  ASSERT_EQ(WriteCCCContainerInRegistry(&ctx, rec), 0);
  AidRecord back{};
  ASSERT_EQ(ReadCCCContainerFromRegistry(&ctx, &back), 0);
  EXPECT_EQ(back.length, 7u);
  EXPECT_EQ(std::memcmp(back.aid, aid, 7), 0);
  EXPECT_NE(root.ReadFile("user/tlregcard.reg").find("40907861012311223344"), std::string::npos);

  // Writing a record of length 0 succeeds, and reading afterwards fails as it did before the first
  // write.
  AidRecord empty{};
  ASSERT_EQ(WriteCCCContainerInRegistry(&ctx, empty), 0);
  EXPECT_EQ(ReadCCCContainerFromRegistry(&ctx, &back), DRXCARD_UNKNOWN_ERROR);

  ctx.cuidLength = 0;
  EXPECT_EQ(PerCardKeyPath(&ctx, &path), DRXCARD_UNKNOWN_ERROR);
}

}  // namespace
}  // namespace tl::gsc
