// The About box's system description from a test os-release.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "about_dialog.h"
#include "tl/test_support.h"

namespace {

// The tags in NAME show that markup comes through as plain text. The expected build number is
// taken from uname, so the test does not depend on one kernel.
TEST(AboutDlg, SystemText_FromOsReleaseAndKernel) {
  tl::testing::TempRoot root;
  root.WriteFile("etc/os-release", "NAME=\"Test <b>Linux</b>\"\nVERSION_ID=\"12\"\n");
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  AboutDlg box;
  EXPECT_EQ(box.systemText(), QStringLiteral("-- Mac OS Version --\nPlatform Info = Test <b>Linux</b>\nVersion = 12 "
                                             "(Intel)\nBuild Number = %1")
                                  .arg(QString::fromLatin1(names.release)));
  EXPECT_EQ(box.windowTitle(), "About Tolvane User Console");
}

TEST(AboutDlg, SystemText_MissingOsReleaseLeavesPlacesEmpty) {
  tl::testing::TempRoot root;
  const QString text = AboutDlg::SystemDescriptionText();
  // The fixed parts stay when name and version are empty, hence the two spaces before "(Intel)".
  // The kernel release varies, so only the start is compared.
  EXPECT_TRUE(text.startsWith("-- Mac OS Version --\nPlatform Info = \nVersion =  (Intel)\nBuild Number = "));
}

}  // namespace
