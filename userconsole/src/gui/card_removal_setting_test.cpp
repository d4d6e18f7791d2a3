// The card-removal setting: read as the card-removal monitor reads it, a
// write the monitor then sees, and a failed write that leaves nothing
// pending in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "card_removal_setting.h"
#include "removal_behavior.h"
#include "tl/test_support.h"
#include "tlregistry.h"

namespace {

constexpr const char* kAdminKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Admin";
constexpr const char* kAdminSection = "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Admin]\n";

class CardRemovalSetting : public ::testing::Test {
 protected:
  void Write(const std::string& valueLine) {
    root_.WriteFile("reg/tlregadmin.reg", std::string(kAdminSection) + valueLine + "\n");
    tlRegClearCache(kAdminKey);
  }
  // What a fresh card-removal monitor process reads.
  static int MonitorReads() {
    return tl::testing::RunInChild([] { return static_cast<int>(tl::cardmonitor::RemovalBehavior().Refresh()); });
  }
  tl::testing::TempRoot root_;
};

struct ReadCase {
  const char* name;
  const char* line;
  uint32_t value;
};

class CardRemovalRead : public CardRemovalSetting, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(CardRemovalRead, getCardRemovalBehavior_Table) {
  Write(GetParam().line);
  EXPECT_EQ(getCardRemovalBehavior(), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Cases, CardRemovalRead,
                         ::testing::Values(ReadCase{"Nothing", "\"CardRemovalBehavior\"=dword:00000000", 0},
                                           ReadCase{"LogOff", "\"CardRemovalBehavior\"=dword:00000002", 2},
                                           ReadCase{"Three", "\"CardRemovalBehavior\"=dword:00000003", 3},
                                           ReadCase{"Missing", "", 1},
                                           ReadCase{"Text", "\"CardRemovalBehavior\"=\"2\"", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardRemovalSetting, setCardRemovalBehavior_RoundTripSeenByTheMonitor) {
  Write("\"CardRemovalBehavior\"=dword:00000001");
  EXPECT_TRUE(CardRemovalBehaviorWritable());
  for (uint32_t value : {0u, 2u, 1u}) {
    ASSERT_TRUE(setCardRemovalBehavior(value));
    EXPECT_EQ(getCardRemovalBehavior(), value);
    EXPECT_EQ(MonitorReads(), static_cast<int>(value));
  }
}

TEST_F(CardRemovalSetting, setCardRemovalBehavior_FailedWriteLeavesNothingPending) {
  Write("\"CardRemovalBehavior\"=dword:00000000");
  ASSERT_EQ(getCardRemovalBehavior(), 0u);
  // The file cannot be replaced any more: its name is now a folder.
  ASSERT_EQ(unlink(root_.Path("reg/tlregadmin.reg").c_str()), 0);
  ASSERT_EQ(mkdir(root_.Path("reg/tlregadmin.reg").c_str(), 0755), 0);
  root_.WriteFile("reg/tlregadmin.reg/keep", "x");
  EXPECT_FALSE(setCardRemovalBehavior(2));
  EXPECT_NE(getCardRemovalBehavior(), 2u);  // re-read from the file, not the failed change
}

}  // namespace
