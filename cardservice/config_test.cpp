/*
 * Checks the string table, the table sizes taken at start-up, and the registry values kept per
 * card and for the layer. The registry tests first call Start, some with registry text that the
 * layer's functions then read; the LoadString test needs no start, as its texts are constants.
 * Failures are checked as closely as results: outputs must keep their earlier content or report
 * the size needed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "layer_fixture.h"

namespace tl::drxh {
namespace {

TEST(LoadString, TextsLengthsAndIdsWithoutText) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(LoadString(2, buffer, sizeof buffer), 1u);
  EXPECT_STREQ(buffer, "1");
  // 55 is the table's entry without a text and 96 the first id past its end; both must still clear
  // the buffer, which the x filling would otherwise show.
  for (uint32_t id : {55u, 96u}) {
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(LoadString(id, buffer, sizeof buffer), 0u) << id;
    EXPECT_EQ(buffer[0], '\0');
  }
  // Cut to stay terminated.
  EXPECT_EQ(LoadString(kIdCardTableKey, buffer, 4), 3u);
  EXPECT_STREQ(buffer, "SOF");
  EXPECT_EQ(LoadString(2, nullptr, 8), 0u);
  EXPECT_EQ(String(kIdChooserName), "Dll_Name_Chooser");
  EXPECT_EQ(String(kIdDefaultNamePrefix), "Marrowby Tolvane (JavaCard #");
}

struct SizeCase {
  const char* name;
  std::string values;  // lines under the settings key
  size_t instances, connections, modules;
};

class TableSizes : public testing::LayerTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(TableSizes, Setup_ReadsTheTableSizes) {
  Start({}, GetParam().values);
  EXPECT_EQ(L().instances.size(), GetParam().instances);
  EXPECT_EQ(L().cnx.size(), GetParam().connections);
  EXPECT_EQ(L().modules.size(), GetParam().modules);
  EXPECT_EQ(L().choosers.size(), GetParam().modules);
  EXPECT_NE(L().monitorMutex, nullptr);
  for (const MonitorContext& m : L().monitors) EXPECT_EQ(m.context, -1);
}

// A text of 300 is refused by its type, so the default 255 stands, while a DWORD of 0 is accepted
// and gives empty module and chooser tables. ffffffff is cut to kTableCap.
INSTANTIATE_TEST_SUITE_P(
    Values, TableSizes,
    ::testing::Values(SizeCase{"Defaults", "", 255, 255, 20},
                      SizeCase{"Given", "\"MaxInstanceTableLength\"=dword:00000003\n\"MaxCnxTableLength\"=dword:00000004\n"
                                        "\"MaxLibTableLength\"=dword:00000002\n",
                               3, 4, 2},
                      SizeCase{"TextIsRefused", "\"MaxCnxTableLength\"=\"300\"\n", 255, 255, 20},
                      SizeCase{"ZeroKeptAsItIs", "\"MaxLibTableLength\"=dword:00000000\n", 255, 255, 0},
                      SizeCase{"HugeIsCapped", "\"MaxCnxTableLength\"=dword:ffffffff\n", 255, kTableCap, 20}),
    [](const auto& info) { return std::string(info.param.name); });

class Discovered : public testing::LayerTest {};

// The two card texts differ in the last digit alone, so a value removed for a must still be found
// for b.
TEST_F(Discovered, ValuesLivePerCardKey) {
  Start({});
  const char* const a = "40907861012311223344";
  const char* const b = "40907861012311223345";
  uint32_t value = 0, length = 0;
  // Nothing has been written for a yet, so there is no value to size.
  EXPECT_EQ(ReadDiscoveredStringValue(a, 94, nullptr, &length), DRXH_ERROR);
  ASSERT_EQ(WriteDiscoveredStringValue(a, 94, "Acme", 5), 0);
  ASSERT_EQ(ReadDiscoveredStringValue(a, 94, nullptr, &length), 0);
  EXPECT_EQ(length, 5u);
  char small[3];
  length = sizeof small;
  EXPECT_EQ(ReadDiscoveredStringValue(a, 94, small, &length), DRXH_ERROR);
  EXPECT_EQ(length, 5u);
  ASSERT_EQ(WriteDiscoveredDWordValue(a, 86, 1), 0);
  ASSERT_EQ(WriteDiscoveredDWordValue(b, 86, 0), 0);
  ASSERT_EQ(DeleteDiscoveredValue(a, 86), 0);
  EXPECT_EQ(ReadDiscoveredDWordValue(a, 86, &value), DRXH_ERROR);
  ASSERT_EQ(ReadDiscoveredDWordValue(b, 86, &value), 0);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(ReadDiscoveredDWordValue(b, 86, nullptr), DRXH_ERROR);
  EXPECT_EQ(CardHex(reinterpret_cast<const uint8_t*>("\x40\x90\xAB"), 3), "4090AB");
}

TEST_F(Discovered, ReaderGroupAndSettings) {
  Start({}, "\"EnableSelectedAppletCaching\"=dword:00000000\n",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH\\DRXReaders]\n\"GroupName\"=\"Tolvane Readers\"\n\n");
  uint32_t size = 0;
  ASSERT_EQ(getOrvelleReaderGroup(nullptr, &size), 0);
  // Fifteen characters and the terminator; the next call passes this size back as the capacity of
  // group.
  EXPECT_EQ(size, 16u);
  char group[16];
  ASSERT_EQ(getOrvelleReaderGroup(group, &size), 0);
  EXPECT_STREQ(group, "Tolvane Readers");
  char small[4];
  size = sizeof small;
  EXPECT_EQ(getOrvelleReaderGroup(small, &size), DRXH_INSUFFICIENT_BUFFER);
  EXPECT_EQ(getOrvelleReaderGroup(group, nullptr), DRXH_BAD_PARAM);
  // The 7 differs from the stored 0, so the check below cannot pass unless the value was really
  // read.
  uint32_t caching = 7;
  ASSERT_EQ(ReadRegistryDWordValue(kIdSelectedAppletCaching, &caching), 0);
  EXPECT_EQ(caching, 0u);
  uint32_t untouched = 7;
  EXPECT_EQ(ReadRegistryDWordValue(kIdMaxCnx, &untouched), DRXH_ERROR);
  EXPECT_EQ(untouched, 7u);
}

}  // namespace
}  // namespace tl::drxh
