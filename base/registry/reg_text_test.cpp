/*
 * Checks the .reg model from three sides: parsing text into a Profile, editing a Profile through
 * its own methods, and writing it back as text. Parser results go through Dump, which reduces a
 * profile to its used names and texts, so the expected tables need not mention free slots. The
 * edit tests look at slot positions directly, because the position of a value or section decides
 * where it is written. No Profile outlives its test, so the tests share no state and can run in
 * any order.
 */
#include "reg_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tl::registry {
namespace {

using namespace std::string_literals;

using Values = std::vector<std::pair<std::string, std::string>>;

// One row of the parser table. For a row whose status is not kOk the expected sections stay empty,
// since the loop checks only that the profile was left empty.
struct ParseCase {
  const char* label;
  // A std::string rather than a char pointer, because some rows hold a NUL byte; those literals
  // carry the s suffix, without which the text would end at the NUL.
  std::string text;
  Status status;
  // Expected sections and their used values (name, stored text), in order.
  std::vector<std::pair<std::string, Values>> sections;
};

std::vector<std::pair<std::string, Values>> Dump(const Profile& profile) {
  std::vector<std::pair<std::string, Values>> out;
  for (const Section& section : profile.sections) {
    if (section.name.empty()) continue;
    Values values;
    for (const ValueSlot& value : section.values)
      if (!value.name.empty()) values.emplace_back(value.name, value.text.value_or("<none>"));
    out.emplace_back(section.name, values);
  }
  return out;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

TEST(ParseRegText_Cases, TableOfFiles) {
  // The length rows sit on the limits. The name, the "=" and the quotes of "a"="..." take 6
  // characters, so 1023 - 6 = 1017 fill characters give a line of 1023, one below kValueLineLimit.
  // One ";" and 4095 fill characters give exactly kListingLineLimit, so [T] after it is not found.
  const std::vector<ParseCase> cases = {
      {"regedit4 header, empty line, string and dword",
       "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"Name\"=\"card\"\n\"Count\"=dword:0000000a\n",
       Status::kOk,
       {{"HKEY_LOCAL_MACHINE\\A", {{"Name", "card"}, {"Count", "dword:0000000a"}}}}},
      {"comments everywhere",
       "# top\n; top\n[S]\n  # indented\n\"a\"=\"1\"\n;\"b\"=\"2\"\n\n\"c\"=\"3\"\n",
       Status::kOk,
       {{"S", {{"a", "1"}, {"c", "3"}}}}},
      {"CRLF line ends",
       "REGEDIT4\r\n[S]\r\n\"a\"=\"x y\"\r\n\"b\"=hex:01\r\n[T]\r\n",
       Status::kOk,
       {{"S", {{"a", "x y"}, {"b", "hex:01"}}}, {"T", {}}}},
      {"spaces around name and data, default value",
       "[S]\n  \"a\"  =  \"v\"  \n@=\"d\"\nbare=text\n",
       Status::kOk,
       {{"S", {{"a", "v"}, {"@", "d"}, {"bare", "text"}}}}},
      {"backslashes and inner quotes kept",
       "[S]\n\"p\"=\"C:\\\\dir\\\\x\"\n\"q\"=\"say \"hi\"\"\n",
       Status::kOk,
       {{"S", {{"p", "C:\\\\dir\\\\x"}, {"q", "say \"hi\""}}}}},
      {"hex with commas stored unchanged",
       "[S]\n\"b\"=hex:0a,0B,ff\n",
       Status::kOk,
       {{"S", {{"b", "hex:0a,0B,ff"}}}}},
      {"split at the first =",
       "[S]\n\"a\"=\"x=y\"\n",
       Status::kOk,
       {{"S", {{"a", "x=y"}}}}},
      {"same name twice keeps one slot with the last value",
       "[S]\n\"a\"=\"1\"\n\"a\"=\"2\"\n",
       Status::kOk,
       {{"S", {{"a", "2"}}}}},
      {"text before the first header may lack =",
       "REGEDIT4\nno equals here\n[S]\n\"a\"=\"1\"\n",
       Status::kOk,
       {{"S", {{"a", "1"}}}}},
      {"value line without = fails the load",
       "[S]\n\"a\"=\"1\"\n[T]\njust text\n",
       Status::kSectionUnreadable,
       {}},
      {"a 1100-character value line ends its section",
       "[S]\n\"a\"=\"1\"\n\"long\"=\"" + Repeat('x', 1100) + "\"\n\"lost\"=\"2\"\nnoequals\n[T]\n\"t\"=\"3\"\n",
       Status::kOk,
       {{"S", {{"a", "1"}}}, {"T", {{"t", "3"}}}}},
      {"a 1023-character value line is still read",
       "[S]\n\"a\"=\"" + Repeat('y', 1023 - 6) + "\"\n",
       Status::kOk,
       {{"S", {{"a", Repeat('y', 1023 - 6)}}}}},
      {"a 4096-character line ends the listing of sections",
       "[S]\n\"a\"=\"1\"\n;" + Repeat('z', 4095) + "\n[T]\n\"t\"=\"3\"\n",
       Status::kOk,
       {{"S", {{"a", "1"}}}}},
      {"64-character value name is accepted",
       "[S]\n\"" + Repeat('n', 64) + "\"=\"1\"\n",
       Status::kOk,
       {{"S", {{Repeat('n', 64), "1"}}}}},
      {"65-character value name fails the load",
       "[S]\n\"" + Repeat('n', 65) + "\"=\"1\"\n",
       Status::kTooLong,
       {}},
      {"129-character section name fails the load",
       "[" + Repeat('k', 129) + "]\n",
       Status::kTooLong,
       {}},
      {"a bracketed name inside a value does not open that section",
       "[A]\n\"v\"=\"[B]\"\n\"w\"=\"2\"\n[B]\n\"b\"=\"1\"\n",
       Status::kOk,
       {{"A", {{"v", "[B]"}, {"w", "2"}}}, {"B", {{"b", "1"}}}}},
      {"a repeated header is one section with the first header's values",
       "[A]\n\"a\"=\"1\"\n[A]\n\"a\"=\"2\"\n",
       Status::kOk,
       {{"A", {{"a", "1"}}}}},
      {"a value line holding a NUL is skipped, the rest read",
       "[S]\n\"a\"=\"1\"\n\"b\"=\"x\0y\"\n\"c\"=\"3\"\n[T]\n\"t\"=\"4\"\n"s,
       Status::kOk,
       {{"S", {{"a", "1"}, {"c", "3"}}}, {"T", {{"t", "4"}}}}},
      {"a NUL line without = does not fail the load",
       "[S]\n\0\n\"a\"=\"1\"\n"s,
       Status::kOk,
       {{"S", {{"a", "1"}}}}},
      {"a header holding a NUL ends the section before it and opens none",
       "[S]\n\"a\"=\"1\"\n[T\0]\n\"lost\"=\"2\"\n[U]\n\"u\"=\"5\"\n"s,
       Status::kOk,
       {{"S", {{"a", "1"}}}, {"U", {{"u", "5"}}}}},
      {"empty file", "", Status::kOk, {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh profile for each row, so that sections of an earlier row cannot satisfy a later one.
    Profile profile;
    ASSERT_EQ(ParseRegText(c.text, profile), c.status);
    if (c.status != Status::kOk) {
      EXPECT_TRUE(profile.sections.empty());
      continue;
    }
    EXPECT_EQ(Dump(profile), c.sections);
  }
}

// The match is exact and needs the colon: "DWORD:1" fails on case, "dword" has no colon, and in
// "abcdefghij:dword" the colon is the eleventh character, past the ten that are looked at.
TEST(StoredTextType_Cases, TypeFollowsText) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"plain", kTypeString},          {"dword:0000000a", kTypeDword},
      {"hex:0A", kTypeBinary},         {"hex(7):abc", kTypeMultiString},
      {"hex:", kTypeBinary},           {"DWORD:1", kTypeString},
      {"http://x", kTypeString},       {"abcdefghij:dword", kTypeString},
      {"", kTypeString},               {"dword", kTypeString},
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(StoredTextType(text), type) << text;
}

// The value q is read from a quoted "hex:01" but written without quotes: only the text is stored,
// and that text reads as binary. The empty section T still gets its header and blank line.
TEST(FormatRegText_Layout, SectionsValuesAndBlankLine) {
  Profile profile;
  ASSERT_EQ(ParseRegText("[S]\n\"s\"=\"x\"\n@=\"d\"\n\"n\"=dword:0000000a\n\"b\"=hex:0a,0B\n"
                         "\"m\"=hex(7):ab\n\"q\"=\"hex:01\"\n[T]\n",
                         profile),
            Status::kOk);
  EXPECT_EQ(FormatRegText(profile),
            "[S]\n\"s\"=\"x\"\n@=\"d\"\n\"n\"=dword:0000000a\n\"b\"=hex:0a,0B\n"
            "\"m\"=hex(7):ab\n\"q\"=hex:01\n\n[T]\n\n");
}

TEST(FormatRegText_Layout, TypeZeroValueIsWrittenEmpty) {
  Profile profile;
  ASSERT_EQ(profile.AddSection("S"), Status::kOk);
  ASSERT_EQ(profile.SetValue("S", "none", std::nullopt), Status::kOk);
  EXPECT_EQ(FormatRegText(profile), "[S]\n\"none\"=\"\"\n\n");
}

// Parsing leaves exactly two slots. Deleting a frees slot 0 in place, and c takes it. For d no
// slot is free, so the array grows by ten to 12 and d lands in slot 2, which gives the written
// order c, b, d.
TEST(ProfileSetValue_Slots, FreedSlotTakenFirstThenGrowth) {
  Profile profile;
  ASSERT_EQ(ParseRegText("[S]\n\"a\"=\"1\"\n\"b\"=\"2\"\n", profile), Status::kOk);
  ASSERT_EQ(profile.sections[0].values.size(), 2u);
  ASSERT_EQ(profile.DeleteValue("s", "a"), Status::kOk);
  EXPECT_TRUE(profile.sections[0].values[0].name.empty());
  ASSERT_EQ(profile.SetValue("S", "c", "3"), Status::kOk);
  ASSERT_EQ(profile.SetValue("S", "d", "4"), Status::kOk);
  EXPECT_EQ(profile.sections[0].values.size(), 12u);
  EXPECT_EQ(FormatRegText(profile), "[S]\n\"c\"=\"3\"\n\"b\"=\"2\"\n\"d\"=\"4\"\n\n");
}

// The search for the name has to cover the whole array before a free slot is used. Otherwise b
// would be stored a second time in slot 0, ahead of its old value.
TEST(ProfileSetValue_Slots, ExistingNameReplacedNotMovedToFreeSlot) {
  Profile profile;
  ASSERT_EQ(ParseRegText("[S]\n\"a\"=\"1\"\n\"b\"=\"2\"\n", profile), Status::kOk);
  ASSERT_EQ(profile.DeleteValue("S", "a"), Status::kOk);
  ASSERT_EQ(profile.SetValue("S", "b", "new"), Status::kOk);
  EXPECT_TRUE(profile.sections[0].values[0].name.empty());
  EXPECT_EQ(profile.sections[0].values[1].text, "new");
}

TEST(ProfileSetValue_Limits, NamesAndSections) {
  Profile profile;
  EXPECT_EQ(profile.AddSection(Repeat('k', 129)), Status::kTooLong);
  ASSERT_EQ(profile.AddSection(Repeat('k', 128)), Status::kOk);
  // The first section added to an empty profile brings ten section slots with ten value slots
  // each; the other nine stay free with empty names.
  EXPECT_EQ(profile.sections.size(), 10u);
  EXPECT_EQ(profile.sections[0].values.size(), 10u);
  EXPECT_EQ(profile.SetValue(Repeat('K', 128), Repeat('n', 65), "x"), Status::kTooLong);
  EXPECT_EQ(profile.SetValue("missing", "n", "x"), Status::kNoSection);
  EXPECT_EQ(profile.DeleteValue(Repeat('k', 128), "n"), Status::kNoValue);
  EXPECT_EQ(profile.DeleteValue("missing", "n"), Status::kNoSection);
}

// R\A\B is two components below R, so it is not among R's direct subkeys, and R\Ax is no subkey of
// R\A because no backslash follows the A. Deleted sections leave free slots behind, which is why
// R\Ax is still at index 3 at the end.
TEST(ProfileDeleteSection_Subkeys, RefusedWhileADirectSubkeyExists) {
  Profile profile;
  ASSERT_EQ(ParseRegText("[R]\n[R\\A]\n[R\\A\\B]\n[R\\Ax]\n", profile), Status::kOk);
  EXPECT_EQ(profile.DeleteSection("r\\a"), Status::kHasSubkeys);
  EXPECT_EQ(profile.DirectSubkeys("R"), (std::vector<int>{1, 3}));
  EXPECT_EQ(profile.DeleteSection("R\\A\\B"), Status::kOk);
  EXPECT_EQ(profile.DeleteSection("R\\A"), Status::kOk);
  EXPECT_EQ(profile.DeleteSection("R\\A"), Status::kNoSection);
  EXPECT_EQ(profile.FindSection("R\\AX"), 3);
}

// The source text cannot be compared with the written one, because its header line, comment and
// CRLF line ends are not kept. Instead the second parse must give the same content, and writing
// that again must give the same bytes.
TEST(ParseRegText_RoundTrip, WrittenTextParsesToTheSameProfile) {
  Profile profile;
  ASSERT_EQ(ParseRegText("REGEDIT4\r\n; c\r\n[A]\r\n\"x\"=\"1\"\r\n@=dword:00000001\r\n"
                         "[A\\B]\r\n\"y\"=hex:0A0B\r\n\"z\"=\"\"\r\n",
                         profile),
            Status::kOk);
  std::string written = FormatRegText(profile);
  Profile again;
  ASSERT_EQ(ParseRegText(written, again), Status::kOk);
  EXPECT_EQ(Dump(again), Dump(profile));
  EXPECT_EQ(FormatRegText(again), written);
}

}  // namespace
}  // namespace tl::registry
