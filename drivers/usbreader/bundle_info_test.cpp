/*
 * Checks the Info.plist reader on the plists of both builds and on small hand-written texts. The
 * parameterised cases wrap a body in a full document and run it through ParseInfoPlist and
 * ReadersOfPlist in turn, while other tests call the path lookup or the parser directly. The path
 * override is process-wide, so tests that depend on it set or clear it themselves.
 */
#include "bundle_info.h"

#include <gtest/gtest.h>

#include "test/reader_rig.h"

namespace tl::usbreader {
namespace {

// The comment in the prologue holds a "<dict>", so every case built here also checks that tags
// inside comments are skipped.
std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<!-- a comment <dict> -->\n<plist version=\"1.0\">\n<dict>\n" +
         body + "</dict>\n</plist>\n";
}

TEST(BundleInfo, BuiltPlistsNameTheirReaders) {
  for (const DriverBuild* build : {&kBuildV2, &kBuildV3}) {
    // Redirects OwnInfoPlistPath, because this test program isn't inside a bundle.
    SetInfoPlistPath(testing::PlistOf(*build));
    const auto readers = ReadOwnBundle(build->bundle_id);
    ASSERT_TRUE(readers.has_value()) << build->name;
    ASSERT_EQ(readers->ids.size(), 1u);
    EXPECT_EQ(readers->ids[0].vendor, 0x2F5A);
    EXPECT_EQ(readers->ids[0].product, testing::ProductIdOf(*build));
    // The other build's identifier is not this bundle.
    EXPECT_FALSE(ReadOwnBundle(build == &kBuildV2 ? kBuildV3.bundle_id : kBuildV2.bundle_id));
  }
  // Clears the override so that it doesn't carry over into later tests.
  SetInfoPlistPath("");
}

TEST(BundleInfo, OwnPathFollowsTheBundleLayout) {
  SetInfoPlistPath("");
  const auto path = OwnInfoPlistPath();
  ASSERT_TRUE(path.has_value());
  // This test program is not in a bundle; the path is still two folders up.
  EXPECT_EQ(path->substr(path->size() - 11), "/Info.plist");
}

// One body with the number of id pairs it should give. Accepted cases must start with the pair
// 0x2F5A, 0x0102, because the test checks the first pair against these values.
struct PlistCase {
  const char* name;
  std::string body;
  size_t pairs;  // 0: refused
};
// GoogleTest finds this by argument type and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const PlistCase& c, std::ostream* os) { *os << c.name; }

class ReadersOfPlistTest : public ::testing::TestWithParam<PlistCase> {};

TEST_P(ReadersOfPlistTest, ReadsVendorAndProductIds) {
  const auto dict = ParseInfoPlist(Plist(GetParam().body));
  // A refusal by the parser and one by ReadersOfPlist both end as nullopt. "KeyWithoutValue" fails
  // in the parser, which meets "/dict" where a value is due; "TooWide" parses, then fails on its
  // five digits.
  const auto readers = dict ? ReadersOfPlist(*dict) : std::nullopt;
  if (GetParam().pairs == 0) {
    EXPECT_FALSE(readers.has_value());
  } else {
    ASSERT_TRUE(readers.has_value());
    EXPECT_EQ(readers->ids.size(), GetParam().pairs);
    EXPECT_EQ(readers->ids[0].vendor, 0x2F5A);
    EXPECT_EQ(readers->ids[0].product, 0x0102);
  }
}

// The last argument names each test after its case, so names must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    BundleInfo, ReadersOfPlistTest,
    ::testing::Values(
        PlistCase{"Strings",
                  "<key>ifdVendorID</key><string>0x2F5A</string>"
                  "<key>ifdProductID</key><string>0x0102</string>",
                  1},
        PlistCase{"Arrays",
                  "<key>ifdVendorID</key><array><string>0x2F5A</string><string>0x2F5A</string></array>"
                  "<key>ifdProductID</key><array><string>0x0102</string><string>0x0103</string></array>",
                  2},
        PlistCase{"ArraysOfDifferentLength",
                  "<key>ifdVendorID</key><array><string>0x2F5A</string><string>0x2F5A</string></array>"
                  "<key>ifdProductID</key><array><string>0x0102</string></array>",
                  0},
        PlistCase{"ArrayAgainstString",
                  "<key>ifdVendorID</key><array><string>0x2F5A</string></array>"
                  "<key>ifdProductID</key><string>0x0102</string>",
                  0},
        PlistCase{"MissingProduct", "<key>ifdVendorID</key><string>0x2F5A</string>", 0},
        PlistCase{"NotHex",
                  "<key>ifdVendorID</key><string>0x2G5A</string>"
                  "<key>ifdProductID</key><string>0x0102</string>",
                  0},
        PlistCase{"TooWide",
                  "<key>ifdVendorID</key><string>0x12F5A</string>"
                  "<key>ifdProductID</key><string>0x0102</string>",
                  0},
        PlistCase{"KeyWithoutValue", "<key>ifdVendorID</key></dict><dict>", 0},
        PlistCase{"EntitiesAndOtherKeys",
                  "<key>ifdManufacturerString</key><string>M &amp; Co</string>"
                  "<key>ifdVendorID</key><string> 2F5A </string>"
                  "<key>ifdProductID</key><string>0x0102</string>",
                  1}),
    [](const ::testing::TestParamInfo<PlistCase>& info) { return info.param.name; });

// In order: no top-level dict, a string without its closing tag, a value type that isn't
// supported, and an unknown entity. The last text shows that a known entity is decoded.
TEST(BundleInfo, MalformedTextIsRefused) {
  EXPECT_FALSE(ParseInfoPlist(""));
  EXPECT_FALSE(ParseInfoPlist("<plist><dict><key>a</key><string>b"));
  EXPECT_FALSE(ParseInfoPlist("<plist><dict><key>a</key><integer>1</integer></dict></plist>"));
  EXPECT_FALSE(ParseInfoPlist("<plist><dict><key>a</key><string>&bogus;</string></dict></plist>"));
  const auto ok = ParseInfoPlist("<plist><dict><key>a</key><string>x &lt; y</string></dict></plist>");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("a").strings[0], "x < y");
}

}  // namespace
}  // namespace tl::usbreader
