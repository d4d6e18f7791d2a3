// The system description of the console's About box: os-release values and
// the kernel release, read from the test's own system config folder.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "tl/system_info.h"
#include "tl/test_support.h"

namespace {

// One lookup per case; an empty value is the expected answer when the text has no line for the
// key.
struct OsReleaseCase {
  const char* name;
  const char* text;
  const char* key;
  const char* value;
};

class OsRelease : public ::testing::TestWithParam<OsReleaseCase> {};

TEST_P(OsRelease, OsReleaseValue_Parses) {
  EXPECT_EQ(tl::session::OsReleaseValue(GetParam().text, GetParam().key), GetParam().value);
}

// PrefixNotKey checks that NAME is not found inside PRETTY_NAME. The last argument makes each
// case's name part of its test's name, so names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, OsRelease,
    ::testing::Values(OsReleaseCase{"Quoted", "NAME=\"Debian GNU/Linux\"\n", "NAME", "Debian GNU/Linux"},
                      OsReleaseCase{"Bare", "ID=debian\nVERSION_ID=12\n", "VERSION_ID", "12"},
                      OsReleaseCase{"SingleQuoted", "NAME='Test OS'\n", "NAME", "Test OS"},
                      OsReleaseCase{"Escaped", "NAME=\"A \\\"quoted\\\" name\"\n", "NAME", "A \"quoted\" name"},
                      OsReleaseCase{"PrefixNotKey", "PRETTY_NAME=\"x\"\n", "NAME", ""},
                      OsReleaseCase{"Absent", "ID=debian\n", "VERSION_ID", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SystemDescription, ReadSystemDescription_FromConfigDirAndUname) {
  tl::testing::TempRoot root;
  // PRETTY_NAME comes first on purpose: a lookup that matched the key anywhere in a line would
  // answer Pretty instead of Test Linux.
  root.WriteFile("etc/os-release", "PRETTY_NAME=\"Pretty\"\nNAME=\"Test Linux\"\nVERSION_ID=\"7.1\"\n");
  const auto description = tl::session::ReadSystemDescription();
  EXPECT_EQ(description.name, "Test Linux");
  EXPECT_EQ(description.version, "7.1");
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(description.kernelRelease, names.release);
}

// A missing file costs only the name and version: uname is asked either way, so the kernel release
// is still filled in.
TEST(SystemDescription, ReadSystemDescription_MissingFileLeavesNamesEmpty) {
  tl::testing::TempRoot root;
  const auto description = tl::session::ReadSystemDescription();
  EXPECT_EQ(description.name, "");
  EXPECT_EQ(description.version, "");
  EXPECT_FALSE(description.kernelRelease.empty());
}

}  // namespace
