/*
 * Checks the parser mostly through whole configuration texts held in memory, and its two helpers,
 * CleanLine and ApplyLevelWords, directly as well. Tables of cases pair an input with the settings
 * it must give, and a SCOPED_TRACE names the failing row. Many rows expect a default value, which
 * shows that a malformed or misplaced setting was ignored.
 */
#include "log_config.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

using tl::log::Config;

// fmemopen lets the parser read the string as a stream without a temporary file. The const_cast
// only satisfies its signature, as mode "r" does not write.
Config Parse(const std::string& text) {
  std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  Config config;
  EXPECT_TRUE(tl::log::ParseConfig(in, &config));
  std::fclose(in);
  return config;
}

// The settings of the module section [M] after one line in it.
tl::log::ModuleSettings ModuleAfter(const std::string& line) {
  Config config = Parse("[M]\n" + line + "\n");
  // DEFAULT is always entry 0, even when the text has no such section, so [M] makes two and back()
  // is M.
  EXPECT_EQ(config.modules.size(), 2u);
  return config.modules.back();
}

TEST(ApplyLevelWords, WordsAndMasks) {
  struct Case {
    const char* value;
    uint32_t expected;
  };
  const Case cases[] = {
      {"ERROR", 0x01},
      {"ERROR|DEBUG", 0x05},
      {"PROCINFO", 0x22},  // INFO is found inside PROCINFO
      {"ALL|NONE", 0x00},
      {"ALL", 0x3F},
      {"WARN|FUNCBEG", 0x0A},
      {"VERBOSE", 0x02},
      {"BEGINEND", 0x18},
      {"FUNCEND", 0x10},
      {"NONE", 0x00},
      {"error", 0x3B},  // words are case-sensitive: the mask stays
      {"", 0x3B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // 0x3B is also the default mask a module starts from, so the direct call and the full parse
    // must agree.
    EXPECT_EQ(tl::log::ApplyLevelWords(c.value, 0x3B), c.expected);
    EXPECT_EQ(ModuleAfter(std::string("DEBUGLEVEL=") + c.value).mask, c.expected);
  }
}

TEST(ParseConfig, SizesAndBackups) {
  struct Case {
    const char* line;
    uint64_t maxSize;
    uint32_t backups;
  };
  // Each row states both settings, so the one its line doesn't name is shown to keep its default.
  // 200KB is 200 << 10 = 204800; the quoted 64 KB loses its spaces and quotes before it is read
  // and gives 65536.
  const Case cases[] = {
      {"MAXFILESIZE=200KB", 204800, 5},
      {"MAXFILESIZE=3MB", 3u << 20, 5},
      {"MAXFILESIZE=200", 0xA00000, 5},     // no unit: unchanged
      {"MAXFILESIZE=0KB", 0xA00000, 5},     // zero: unchanged
      {"MAXFILESIZE=200kb", 0xA00000, 5},   // units are case-sensitive
      {"MaxFileSize = \" 64 KB \"", 65536, 5},
      {"MAXFILEBACKUPS=2", 0xA00000, 2},
      {"MAXFILEBACKUPS=0", 0xA00000, 0},
      {"MAXFILEBACKUPS=none", 0xA00000, 5},
      {"MAXFILEBACKUPS=4000000000", 0xA00000, tl::log::kMaxBackups},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto module = ModuleAfter(c.line);
    EXPECT_EQ(module.maxSize, c.maxSize);
    EXPECT_EQ(module.backups, c.backups);
  }
}

TEST(ParseConfig, DefaultOnlyKeys) {
  struct Case {
    const char* text;
    uint32_t reloadMinutes;
    bool traces;
  };
  // A period needs a non-zero number and a unit, else 60 stays. In the row with two DEFAULT
  // sections the second is ignored, so ON holds.
  const Case cases[] = {
      {"[DEFAULT]\nRELOADPERIOD=2H\n", 120, false},
      {"[DEFAULT]\nRELOADPERIOD=15M\n", 15, false},
      {"[DEFAULT]\nRELOADPERIOD=0H\n", 60, false},
      {"[DEFAULT]\nRELOADPERIOD=5\n", 60, false},
      {"[DEFAULT]\nReloadPeriod = \"2H\"  ; every two hours\n", 120, false},
      {"[DEFAULT]\nENABLETRACES=ON\n", 60, true},
      {"[DEFAULT]\nENABLETRACES=ON\n[DEFAULT]\nENABLETRACES=OFF\n", 60, true},
      {"[DEFAULT]\nENABLETRACES=OFF\n", 60, false},
      {"[M]\nRELOADPERIOD=2H\nENABLETRACES=ON\n", 60, false},  // ignored in modules
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Config config = Parse(c.text);
    EXPECT_EQ(config.reloadMinutes, c.reloadMinutes);
    EXPECT_EQ(config.tracesEnabled, c.traces);
  }
}

TEST(ParseConfig, SectionsInheritTheFirstDefault) {
  // [Drxhat] stands before [DEFAULT] on purpose: it must still inherit MaxFileBackups=2, while its
  // own DebugLevel replaces the inherited ERROR.
  Config config = Parse(
      "; trace settings\n"
      "[Drxhat]\n"
      "LogFileName=/logs/drxhat.log\n"
      "DebugLevel=ALL\n"
      "DebugLevel=NONE\n"  // only the first occurrence of a key counts
      "[DEFAULT]\n"
      "DebugLevel=ERROR\n"
      "MaxFileBackups=2\n"
      "LogFileName=/logs/default.log\n"
      "[DEFAULT]\n"
      "DebugLevel=ALL\n"
      "[tlregistry]\n"
      "[a-module-name-much-longer-than-thirty-three]\n");
  // DEFAULT and three modules; the repeated [DEFAULT] adds no entry.
  ASSERT_EQ(config.modules.size(), 4u);
  EXPECT_EQ(config.modules[0].name, "DEFAULT");
  EXPECT_EQ(config.modules[0].mask, 0x01u);
  EXPECT_EQ(config.modules[0].backups, 2u);
  EXPECT_EQ(config.modules[0].file, "/logs/default.log");

  EXPECT_EQ(config.modules[1].name, "DRXHAT");
  EXPECT_EQ(config.modules[1].mask, 0x3Fu);
  EXPECT_EQ(config.modules[1].backups, 2u);
  EXPECT_EQ(config.modules[1].file, "/logs/drxhat.log");

  EXPECT_EQ(config.modules[2].name, "TLREGISTRY");
  EXPECT_EQ(config.modules[2].mask, 0x01u);
  EXPECT_EQ(config.modules[2].file, "");  // a module never inherits DEFAULT's file
  // The name is upper-cased and cut to kMaxModuleName, 33 characters.
  EXPECT_EQ(config.modules[3].name, "A-MODULE-NAME-MUCH-LONGER-THAN-TH");
}

TEST(ParseConfig, DefaultsWithoutFile) {
  Config config = Parse("");
  // The DEFAULT entry is made even from empty text, so modules[0] can be relied on after a
  // successful parse.
  ASSERT_EQ(config.modules.size(), 1u);
  EXPECT_EQ(config.modules[0].name, "DEFAULT");
  EXPECT_EQ(config.modules[0].mask, 0x3Bu);
  EXPECT_EQ(config.modules[0].maxSize, 0xA00000u);
  EXPECT_EQ(config.modules[0].backups, 5u);
  EXPECT_EQ(config.modules[0].output, 1u);
  EXPECT_EQ(config.modules[0].file, "");
  EXPECT_EQ(config.reloadMinutes, 60u);
  EXPECT_FALSE(config.tracesEnabled);
}

TEST(ParseConfig, LimitsOfModulesAndPaths) {
  std::string text;
  // With DEFAULT there would be 141 entries; the limit of 128 keeps DEFAULT and M0 to M126.
  for (int i = 0; i < 140; ++i) text += "[M" + std::to_string(i) + "]\n";
  EXPECT_EQ(Parse(text).modules.size(), tl::log::kMaxModules);

  std::string longest(511, 'p');
  EXPECT_EQ(ModuleAfter("LOGFILENAME=" + longest).file, longest);
  // One character over kMaxPath gives no file at all, not a path cut to 511.
  EXPECT_EQ(ModuleAfter("LOGFILENAME=" + longest + "p").file, "");
}

TEST(CleanLine, CommentsSpacesAndQuotes) {
  struct Case {
    const char* raw;
    const char* clean;
  };
  // Spaces go even inside quotes, so "a b.log" turns into "ab.log", while a tab stays. In the
  // first row the line end vanishes with the comment that is cut at ';'.
  const Case cases[] = {
      {"LogFileName = \"/var/log/a b.log\" ; where\r\n", "LogFileName=/var/log/ab.log"},
      {"; only a comment\n", ""},
      {"  [ Drxhat ]  \n", "[Drxhat]"},
      {"\tDebugLevel=ERROR\n", "\tDebugLevel=ERROR"},  // only spaces are removed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(tl::log::CleanLine(c.raw), c.clean);
  }
}

}  // namespace
