/*
 * Exercises the registry calls and the ini reader against real files under a temporary root,
 * comparing return codes, reported sizes and the exact text left on disk. The library works on a
 * cached copy of each file: opens and queries answer from it, sets change it, and a close or a key
 * deletion writes it back. Tests therefore write a file first, then open, and look at the disk
 * after a close. Forgetting the cache discards pending changes, so a test that wants them stored
 * has to close first. Handles are path strings, which is why they are compared as text in places.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "registry_internal.h"
#include "tl/test_support.h"
#include "tlregistry.h"

namespace {

// Section names as they appear between brackets in the files. Calls made relative to
// HKEY_LOCAL_MACHINE pass the same path without that first part.
constexpr const char* kTolvane = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane";
constexpr const char* kCards = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Cards";
// Relative to the temporary root. Which of the three files holds a key depends on the key's path,
// as RegCreateKeyEx_FileChosenByKeyPath shows.
constexpr const char* kDefaultFile = "reg/tlregdef.reg";
constexpr const char* kAdminFile = "reg/tlregadmin.reg";
constexpr const char* kCardFile = "user/tlregcard.reg";

// Gives each test its own root and an empty cache. The reset runs on both sides of a test because
// the cache and the card-file override belong to the process, not to the fixture: without it a
// later test could get keys or a file name from an earlier root.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { tl::registry::ResetForTesting(); }
  void TearDown() override { tl::registry::ResetForTesting(); }

  // Opens an existing key below HKEY_LOCAL_MACHINE.
  HKEY Open(const char* subkey) {
    // Starts as null so that a failed open hands back a defined value. The check is an EXPECT
    // because gtest's ASSERT macros return without a value and so cannot stand in a function
    // returning a handle.
    HKEY key = nullptr;
    EXPECT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ, &key), ERROR_SUCCESS)
        << subkey;
    return key;
  }

  // Creates or opens a key and expects success. The disposition, when asked for, tells a new key
  // (REG_CREATED_NEW_KEY) from one that was there (REG_OPENED_EXISTING_KEY). The caller has to
  // close the returned handle, which is also what writes the new section.
  HKEY Create(HKEY parent, const char* subkey, uint32_t* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(tlRegCreateKeyEx(parent, subkey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                               disposition),
              ERROR_SUCCESS)
        << subkey;
    return key;
  }

  // Builds the result from the size the read reports, not up to the first NUL. A string read
  // reports its length without the terminator, so "abc" comes back as three characters, and a
  // terminator wrongly stored as data would make the comparison fail. Any failed query gives
  // "<failed>".
  std::string QueryText(HKEY key, const char* name) {
    char buffer[256] = {};
    uint32_t size = sizeof(buffer);
    uint32_t type = 99;
    if (tlRegQueryValueEx(key, name, nullptr, &type, buffer, &size) != ERROR_SUCCESS)
      return "<failed>";
    return std::string(buffer, size);
  }

  // Forgets the cached copy of the default file, so that the next call reads it.
  void Reload() { tl::registry::ResetForTesting(); }

  // Returns 0 when the file cannot be examined, so a missing file never passes for one with mode
  // 0600. The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
  mode_t ModeOf(const std::string& relative) {
    struct stat st {};
    if (stat(root_.Path(relative).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  // As a member it exists before SetUp runs and outlives TearDown, so both resets happen while the
  // root is still in place.
  tl::testing::TempRoot root_;
};

// One value line and its round trip. The line and its rewritten form differ where the library
// normalises the text: hex:0a,0B,ff comes back as hex:0A0BFF.
struct ReadCase {
  const char* line;  // as found in the file
  uint32_t type;
  std::vector<uint8_t> data;  // decoded bytes (strings with their terminator)
  const char* written;        // the line after setting the same data back
};

// Copies the terminator too, so "hello" gives six bytes, the number a size query answers for it.
std::vector<uint8_t> Bytes(const char* text) {
  return std::vector<uint8_t>(text, text + std::strlen(text) + 1);
}

// Copies the number in the machine's own byte order, the layout a caller sees when it reads a
// dword straight into a uint32_t.
std::vector<uint8_t> Dword(uint32_t number) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &number, 4);
  return bytes;
}

// Takes each line through size query, full read, set and close, then compares the whole file.
// Setting back exactly what was read shows whether a read-modify-write by a caller keeps the
// value.
TEST_F(Registry, RegQueryValueEx_EveryFormatReadsAndWritesBack) {
  // Backslashes are doubled once more for C++: the a\\b row has two backslashes in the file and
  // also two in the data, so they are not unescaped. Short dwords fill from the left: dword:0a
  // reads as 0x0a000000, not 10. Quotes around a dword: or hex: text do not make it a string.
  const std::vector<ReadCase> cases = {
      {"\"v\"=\"hello\"", REG_SZ, Bytes("hello"), "\"v\"=\"hello\""},
      {"\"v\"=\"\"", REG_SZ, Bytes(""), "\"v\"=\"\""},
      {"@=\"default\"", REG_SZ, Bytes("default"), "@=\"default\""},
      {"\"v\"=\"a\\\\b\"", REG_SZ, Bytes("a\\\\b"), "\"v\"=\"a\\\\b\""},
      {"\"v\"=dword:0000000a", REG_DWORD, Dword(10), "\"v\"=dword:0000000a"},
      {"\"v\"=dword:0a", REG_DWORD, Dword(0x0a000000), "\"v\"=dword:0a000000"},
      {"\"v\"=\"dword:00000005\"", REG_DWORD, Dword(5), "\"v\"=dword:00000005"},
      {"\"v\"=hex:0a,0B,ff", REG_BINARY, {0x0a, 0x0b, 0xff}, "\"v\"=hex:0A0BFF"},
      {"\"v\"=\"hex:01\"", REG_BINARY, {0x01}, "\"v\"=hex:01"},
      {"\"v\"=hex(7):abc", REG_MULTI_SZ, Bytes("hex(7):abc"), "\"v\"=hex(7):hex(7):abc"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.line);
    // Without this the second case would still be answered from the copy cached for the first,
    // since all cases use the same file name.
    Reload();
    // The REGEDIT4 line and the blank line are accepted on load but are absent from the expected
    // text below, as a rewrite does not keep them. The second value shows that a neighbour of the
    // changed value survives.
    root_.WriteFile(kDefaultFile, std::string("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\S]\n") + c.line +
                                      "\n\"other\"=\"x\"\n");
    HKEY key = Open("S");
    // The default value, written as a bare @ in the file, is addressed by the name "@".
    const char* name = c.line[0] == '@' ? "@" : "v";
    uint32_t type = 99;
    uint32_t size = 0;
    // With no buffer the call reports the type and the room needed, terminator included: 6 for
    // "hello".
    ASSERT_EQ(tlRegQueryValueEx(key, name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.data.size());
    // Four spare bytes make the buffer larger than needed, so that the size written back must come
    // from the value and not from the buffer. For "hello" the room goes in as 10 and comes out as
    // 5.
    std::vector<uint8_t> data(size + 4, 0xEE);
    uint32_t room = static_cast<uint32_t>(data.size());
    ASSERT_EQ(tlRegQueryValueEx(key, name, nullptr, &type, data.data(), &room), ERROR_SUCCESS);
    bool text = c.type == REG_SZ || c.type == REG_MULTI_SZ;
    // A completed read of text does not count the terminator, unlike the size query before it: 5
    // against 6 for "hello". The terminator is still stored, which the next comparison checks by
    // covering all six bytes.
    EXPECT_EQ(room, text ? c.data.size() - 1 : c.data.size());
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + c.data.size()), c.data);

    // Passes text without its terminator, the same count the read gave back.
    uint32_t set_size = text ? room : static_cast<uint32_t>(c.data.size());
    ASSERT_EQ(tlRegSetValueEx(key, name, 0, type, data.data(), set_size), ERROR_SUCCESS);
    ASSERT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(root_.ReadFile(kDefaultFile), std::string("[HKEY_LOCAL_MACHINE\\S]\n") +
                                                c.written + "\n\"other\"=\"x\"\n\n");
  }
}

// One set call and the type query that follows it. The size is separate from the data because a
// string may be given with or without its terminator in the count.
struct SetCase {
  const char* label;
  const char* name;
  uint32_t type;
  std::vector<uint8_t> data;
  uint32_t size;
  int32_t result;
  int32_t query;       // a type query afterwards
  uint32_t read_type;  // the type it answers
};

// Stores or refuses one value per row through a single handle, then reloads the file to see which
// form the accepted ones took on disk.
TEST_F(Registry, RegSetValueEx_TypesAndRefusals) {
  const std::string long_name(65, 'n');
  // In hex this is 1200 digits, which has to fit on one line of the file.
  const std::vector<uint8_t> big(600, 0xAB);
  // A read type of 99 means that the query left the variable alone, as it does for names that were
  // never stored. The type-zero row differs: its query fails as well, yet it does write REG_NONE.
  // The dword-like string shows that the type answered follows from the stored text, not from the
  // type passed in.
  const std::vector<SetCase> cases = {
      {"expand string reads back as string", "e", REG_EXPAND_SZ, Bytes("%PATH%"), 6,
       ERROR_SUCCESS, ERROR_SUCCESS, REG_SZ},
      {"string size counting the terminator", "t", REG_SZ, Bytes("abc"), 4, ERROR_SUCCESS,
       ERROR_SUCCESS, REG_SZ},
      {"string that looks like a dword", "d", REG_SZ, Bytes("dword:00000001"), 14,
       ERROR_SUCCESS, ERROR_SUCCESS, REG_DWORD},
      {"type zero", "z", REG_NONE, {}, 0, ERROR_SUCCESS, TLREG_FAILURE, REG_NONE},
      {"type 5 refused", "r5", 5, Bytes("x"), 1, TLREG_FAILURE, TLREG_FAILURE, 99},
      {"type 6 refused", "r6", 6, Bytes("x"), 1, TLREG_FAILURE, TLREG_FAILURE, 99},
      {"type 8 refused", "r8", 8, Bytes("x"), 1, TLREG_FAILURE, TLREG_FAILURE, 99},
      {"65-character name refused", long_name.c_str(), REG_SZ, Bytes("x"), 1, TLREG_FAILURE, TLREG_FAILURE, 99},
      {"name with = refused", "a=b", REG_SZ, Bytes("x"), 1, TLREG_FAILURE, TLREG_FAILURE, 99},
      {"name with line break refused", "a\nb", REG_SZ, Bytes("x"), 1, TLREG_FAILURE, TLREG_FAILURE, 99},
      {"text with line break refused", "n", REG_SZ, Bytes("x\ny"), 3, TLREG_FAILURE, TLREG_FAILURE, 99},
      {"binary too long for one line refused", "big", REG_BINARY, big, 600, TLREG_FAILURE, TLREG_FAILURE, 99},
      {"dword shorter than four bytes refused", "w", REG_DWORD, {1, 2}, 2, TLREG_FAILURE, TLREG_FAILURE, 99},
      {"empty binary", "eb", REG_BINARY, {}, 0, ERROR_SUCCESS, ERROR_SUCCESS, REG_BINARY},
  };
  root_.WriteFile(kDefaultFile, "[HKEY_LOCAL_MACHINE\\S]\n");
  HKEY key = Open("S");
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Rows without data pass a null pointer with size 0, which is accepted for REG_NONE and
    // REG_BINARY here.
    EXPECT_EQ(tlRegSetValueEx(key, c.name, 0, c.type, c.data.empty() ? nullptr : c.data.data(),
                              c.size),
              c.result);
    uint32_t type = 99;
    EXPECT_EQ(tlRegQueryValueEx(key, c.name, nullptr, &type, nullptr, nullptr), c.query);
    EXPECT_EQ(type, c.read_type);
  }
  // This value was set with size 4, terminator counted. Getting back exactly three characters
  // shows that the terminator did not become part of the text.
  EXPECT_EQ(QueryText(key, "t"), "abc");
  EXPECT_EQ(tlRegSetValueEx(nullptr, "n", 0, REG_SZ, "x", 1), TLREG_FAILURE);
  EXPECT_EQ(tlRegSetValueEx(key, nullptr, 0, REG_SZ, "x", 1), TLREG_FAILURE);
  // Must come before the reload, which forgets the cached copy without writing it.
  ASSERT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);

  // Everything stored reads back from the file after a reload.
  Reload();
  key = Open("S");
  uint32_t type = 99;
  EXPECT_EQ(tlRegQueryValueEx(key, "e", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<uint32_t>(REG_SZ));
  // In memory the same query failed with REG_NONE. After the trip through the file it succeeds as
  // an empty string, so the answer for such a value changes with a reload.
  EXPECT_EQ(tlRegQueryValueEx(key, "z", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<uint32_t>(REG_SZ));  // a type-0 value is written empty
  // Starts as a non-zero byte so that a store by the read can be seen. Reading an empty binary
  // value puts a zero in the buffer although it reports a size of 0.
  uint8_t byte = 0x55;
  uint32_t size = 1;
  EXPECT_EQ(tlRegQueryValueEx(key, "eb", nullptr, &type, &byte, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<uint32_t>(REG_BINARY));
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(size, 0u);  // the real size, as the size query answers it
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
}

// A NUL byte planted in a shared file: the line holding it is skipped, and
// a write-back keeps every later value and key.
TEST_F(Registry, NulByteInFile_LaterKeysSurviveAWriteBack) {
  using namespace std::string_literals;
  // The s suffix makes this a std::string with its full length. As a plain literal it would end at
  // the planted NUL, and the lines after it would never reach the file.
  root_.WriteFile(kDefaultFile,
                  "[HKEY_LOCAL_MACHINE\\S]\n\"a\"=\"1\"\n\"planted\"=\"x\0y\"\n\"b\"=\"2\"\n"
                  "[HKEY_LOCAL_MACHINE\\T]\n\"t\"=dword:00000003\n"s);
  HKEY key = Open("S");
  // Some change is needed here, as a close without one leaves the file as it was and nothing would
  // be rewritten.
  ASSERT_EQ(tlRegSetValueEx(key, "new", 0, REG_SZ, "n", 1), ERROR_SUCCESS);
  ASSERT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);  // writes the file back

  Reload();
  key = Open("S");
  EXPECT_EQ(QueryText(key, "a"), "1");
  EXPECT_EQ(QueryText(key, "b"), "2");
  EXPECT_EQ(QueryText(key, "new"), "n");
  EXPECT_EQ(tlRegQueryValueEx(key, "planted", nullptr, nullptr, nullptr, nullptr), TLREG_FAILURE);
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
  key = Open("T");
  uint32_t number = 0, size = sizeof number;
  EXPECT_EQ(tlRegQueryValueEx(key, "t", nullptr, nullptr, &number, &size), ERROR_SUCCESS);
  EXPECT_EQ(number, 3u);
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
  // Searches the raw file, since the queries above cannot tell whether the NUL was carried along
  // in some line.
  EXPECT_EQ(root_.ReadFile(kDefaultFile).find('\0'), std::string::npos);
}

// One query with the size going in and the size expected back. On failure the size keeps its
// incoming value; with ERROR_MORE_DATA it becomes the room needed.
struct SizeCase {
  const char* label;
  const char* value;
  bool with_buffer;
  uint32_t size;
  int32_t result;
  uint32_t size_after;
  const char* text;  // expected buffer contents on success
};

// Covers how the size argument behaves for each type, for buffers that are too short and for text
// that cannot be decoded.
TEST_F(Registry, RegQueryValueEx_SizesAndMoreData) {
  // The malformed values do not stop the file from loading: the key opens and its good values read
  // normally. They are refused one by one when they are queried.
  root_.WriteFile(kDefaultFile,
                  "[HKEY_LOCAL_MACHINE\\S]\n\"s\"=\"abcde\"\n\"b\"=hex:01,02,03\n"
                  "\"n\"=dword:00000007\n\"bad\"=hex:0g\n\"odd\"=hex:012\n\"long\"=dword:0102030405\n"
                  "\"eb\"=hex:\n\"ed\"=dword:\n");
  // For "abcde" a buffer of 5 is refused with 6 as the size needed, and a buffer of 6 succeeds but
  // reports 5, the length without the terminator. Binary and dword values have no such difference.
  // An empty dword still counts as four bytes, so a buffer of 2 is too short for it.
  const std::vector<SizeCase> cases = {
      {"string size query", "s", false, 0, ERROR_SUCCESS, 6, nullptr},
      {"string short buffer", "s", true, 3, ERROR_MORE_DATA, 6, nullptr},
      {"string one short", "s", true, 5, ERROR_MORE_DATA, 6, nullptr},
      {"string exact buffer", "s", true, 6, ERROR_SUCCESS, 5, "abcde"},
      {"binary size query", "b", false, 0, ERROR_SUCCESS, 3, nullptr},
      {"binary short buffer", "b", true, 2, ERROR_MORE_DATA, 3, nullptr},
      {"binary exact buffer", "b", true, 3, ERROR_SUCCESS, 3, "\x01\x02\x03"},
      {"dword size query", "n", false, 0, ERROR_SUCCESS, 4, nullptr},
      {"dword short buffer", "n", true, 2, ERROR_MORE_DATA, 4, nullptr},
      {"binary with a bad digit", "bad", true, 8, TLREG_FAILURE, 8, nullptr},
      {"binary with an odd digit count", "odd", true, 8, TLREG_FAILURE, 8, nullptr},
      {"dword with more than eight digits", "long", true, 8, TLREG_FAILURE, 8, nullptr},
      {"missing value", "nope", true, 8, TLREG_FAILURE, 8, nullptr},
      // Nothing after ":": the read writes back the size the query answers.
      {"empty binary size query", "eb", false, 0, ERROR_SUCCESS, 0, nullptr},
      {"empty binary read", "eb", true, 8, ERROR_SUCCESS, 0, nullptr},
      {"empty dword size query", "ed", false, 0, ERROR_SUCCESS, 4, nullptr},
      {"empty dword read", "ed", true, 8, ERROR_SUCCESS, 4, nullptr},
      {"empty dword short buffer", "ed", true, 2, ERROR_MORE_DATA, 4, nullptr},
  };
  HKEY key = Open("S");
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.label);
    char buffer[16];
    // A known fill makes the terminator check below meaningful: buffer[5] can be zero only if the
    // read stored it.
    std::memset(buffer, 'X', sizeof(buffer));
    uint32_t size = c.size;
    EXPECT_EQ(tlRegQueryValueEx(key, c.value, nullptr, nullptr, c.with_buffer ? buffer : nullptr,
                                &size),
              c.result);
    EXPECT_EQ(size, c.size_after);
    if (c.text != nullptr) {
      // Compares a counted prefix because a binary value leaves no terminator to stop at.
      EXPECT_EQ(std::string(buffer, std::strlen(c.text)), c.text);
      if (c.value[0] == 's') {
        EXPECT_EQ(buffer[5], '\0');
      }
    }
  }
  char buffer[8];
  // A buffer without a size is refused, as the call could not know how much room there is. With
  // neither buffer nor size, the next query is a valid way to ask for the type alone.
  EXPECT_EQ(tlRegQueryValueEx(key, "s", nullptr, nullptr, buffer, nullptr), TLREG_FAILURE);
  uint32_t type = 0;
  EXPECT_EQ(tlRegQueryValueEx(key, "s", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<uint32_t>(REG_SZ));
  uint32_t number = 0;
  uint32_t size = sizeof(number);
  EXPECT_EQ(tlRegQueryValueEx(key, "n", nullptr, &type, &number, &size), ERROR_SUCCESS);
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
}

// A key path and the one file of the three that must receive it.
struct ChoiceCase {
  const char* subkey;  // created below HKEY_LOCAL_MACHINE
  const char* file;
};

// Creates keys around the edges of the special paths and looks for each new section in all three
// files.
TEST_F(Registry, RegCreateKeyEx_FileChosenByKeyPath) {
  // The match is on leading text, not on whole path components, and ignores case. CardsOld and
  // AdminX therefore go with Cards and Admin, while Card is one letter short and stays in the
  // default file.
  const std::vector<ChoiceCase> cases = {
      {"SOFTWARE\\Marrowby\\Tolvane\\Cards\\0A0B", kCardFile},
      {"SOFTWARE\\Marrowby\\Tolvane\\CardsOld\\X", kCardFile},
      {"software\\marrowby\\tolvane\\cards\\lower", kCardFile},
      {"SOFTWARE\\Marrowby\\Tolvane\\Admin\\Policy", kAdminFile},
      {"SOFTWARE\\Marrowby\\Tolvane\\AdminX", kAdminFile},
      {"SOFTWARE\\Marrowby\\Tolvane", kDefaultFile},
      {"SOFTWARE\\Marrowby\\Tolvane\\Card", kDefaultFile},
      {"SOFTWARE\\GSC\\Policies", kDefaultFile},
  };
  // The default and admin files are given their root section beforehand. The card file is left out
  // on purpose, as the library creates that one itself.
  root_.WriteFile(kDefaultFile, "[HKEY_LOCAL_MACHINE]\n");
  root_.WriteFile(kAdminFile, "[HKEY_LOCAL_MACHINE]\n");
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.subkey);
    uint32_t disposition = 0;
    HKEY key = Create(HKEY_LOCAL_MACHINE, c.subkey, &disposition);
    EXPECT_EQ(disposition, static_cast<uint32_t>(REG_CREATED_NEW_KEY));
    ASSERT_EQ(tlRegSetValueEx(key, "v", 0, REG_SZ, "1", 1), ERROR_SUCCESS);
    ASSERT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
    // Uses the subkey exactly as passed, so the lower-case row also shows that choosing the file
    // does not change the spelling of the stored name.
    std::string header = std::string("[HKEY_LOCAL_MACHINE\\") + c.subkey + "]\n\"v\"=\"1\"\n";
    // Looks in each file and not just the expected one, so a key that was written to two files
    // fails as well.
    for (const char* file : {kDefaultFile, kAdminFile, kCardFile})
      EXPECT_EQ(root_.ReadFile(file).find(header) != std::string::npos, file == c.file) << file;
  }
  EXPECT_EQ(ModeOf(kCardFile), 0600u);
}

// Follows a card file from nothing: the create call puts a file with the root section on disk, and
// the new key is added by the close.
TEST_F(Registry, RegCreateKeyEx_MissingCardFileIsCreated) {
  root_.WriteFile(kDefaultFile, "[HKEY_LOCAL_MACHINE]\n");
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marrowby\\Tolvane\\Cards\\C1");
  // Read before the close, so what is on disk here comes from the create call alone. The new
  // section is still just in the cached copy.
  EXPECT_EQ(root_.ReadFile(kCardFile), "[HKEY_LOCAL_MACHINE]\n");
  EXPECT_EQ(ModeOf(kCardFile), 0600u);
  ASSERT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(root_.ReadFile(kCardFile),
            "[HKEY_LOCAL_MACHINE]\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Cards\\C1]\n\n");
  EXPECT_EQ(ModeOf(kCardFile), 0600u);

  // The Tolvane key itself is not in the card file.
  HKEY tolvane = nullptr;
  // This path belongs to the default file, which holds nothing but the root section, so creating a
  // key below it in the card file does not make it openable.
  EXPECT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marrowby\\Tolvane", 0, 0, &tolvane),
            TLREG_FAILURE);

  // An existing empty card file is filled the same way.
  Reload();
  // The reload before this matters: the cached copy still holds C1 and would otherwise be used
  // instead of the empty file.
  root_.WriteFile(kCardFile, "");
  HKEY again = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marrowby\\Tolvane\\Cards\\C2");
  EXPECT_EQ(tlRegCloseKey(again), ERROR_SUCCESS);
  // Searching backwards from position 0 can match at the start only, so this tests that the file
  // begins with the root section.
  EXPECT_EQ(root_.ReadFile(kCardFile).rfind("[HKEY_LOCAL_MACHINE]\n", 0), 0u);
}

// A parent handle that opens fine is not enough. Tolvane lives in the default file, but
// Tolvane\Cards belongs to the card file, and the create call wants the parent's section there.
// The first half lacks it and is refused; the second half supplies it.
TEST_F(Registry, RegCreateKeyEx_ParentLookedForInTheNewKeysFile) {
  root_.WriteFile(kDefaultFile, std::string("[HKEY_LOCAL_MACHINE]\n[") + kTolvane + "]\n");
  HKEY tolvane = Open("SOFTWARE\\Marrowby\\Tolvane");
  HKEY out = nullptr;
  EXPECT_EQ(tlRegCreateKeyEx(tolvane, "Cards", 0, nullptr, 0, 0, nullptr, &out, nullptr),
            TLREG_FAILURE);
  ASSERT_EQ(tlRegCloseKey(tolvane), ERROR_SUCCESS);

  // Makes the calls below read the card file as written next, not a copy held since the refused
  // create.
  Reload();
  root_.WriteFile(kCardFile, std::string("[HKEY_LOCAL_MACHINE]\n[") + kTolvane + "]\n");
  tolvane = Open("SOFTWARE\\Marrowby\\Tolvane");
  HKEY cards = Create(tolvane, "Cards");
  // The handle's text is the full path of the key, built from the parent's path and the subkey.
  EXPECT_STREQ(cards, kCards);
  EXPECT_EQ(tlRegCloseKey(cards), ERROR_SUCCESS);
  EXPECT_EQ(tlRegCloseKey(tolvane), ERROR_SUCCESS);
  EXPECT_NE(root_.ReadFile(kCardFile).find(std::string("[") + kCards + "]"), std::string::npos);
}

// Checks that the override needs its flag, and that once set it moves new card keys to the other
// file and leaves the usual one alone.
TEST_F(Registry, RegSetRegFileName_OverridesTheCardFile) {
  root_.WriteFile(kDefaultFile, "[HKEY_LOCAL_MACHINE]\n");
  std::string other = root_.Path("user/tlregtdcard.reg");
  tlRegSetRegFileName(other.c_str(), 0);  // flag 0 changes nothing
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marrowby\\Tolvane\\Cards\\A");
  ASSERT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
  EXPECT_NE(root_.ReadFile(kCardFile).find("Cards\\A]"), std::string::npos);

  tlRegSetRegFileName(other.c_str(), TLREG_SET_CARD_FILE);
  key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marrowby\\Tolvane\\Cards\\B");
  ASSERT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
  EXPECT_NE(root_.ReadFile("user/tlregtdcard.reg").find("Cards\\B]"), std::string::npos);
  EXPECT_EQ(root_.ReadFile(kCardFile).find("Cards\\B]"), std::string::npos);
  // The replacement file gets the same owner-only mode as the usual card file.
  EXPECT_EQ(ModeOf("user/tlregtdcard.reg"), 0600u);
}

// Goes through the ways of naming a key: subkey, other letter case, no subkey, and a whole path as
// the handle.
TEST_F(Registry, RegOpenKeyEx_Paths) {
  root_.WriteFile(kDefaultFile, "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\K\\S1\\S2]\n");
  HKEY key = nullptr;
  // No implicit parents: K\S1\S2 opens while K and K\S1 do not exist.
  EXPECT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "K\\S1\\S2", 0, 0, &key), ERROR_SUCCESS);
  EXPECT_STREQ(key, "HKEY_LOCAL_MACHINE\\K\\S1\\S2");
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
  // Key names match without regard to case.
  EXPECT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "k\\s1\\S2", 0, 0, &key), ERROR_SUCCESS);
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
  // The refusals in turn: a parent that has no section of its own, an empty subkey (unlike a null
  // one, which is accepted below), a non-zero third argument, a null parent and a null result
  // pointer.
  EXPECT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "K\\S1", 0, 0, &key), TLREG_FAILURE);
  EXPECT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "", 0, 0, &key), TLREG_FAILURE);
  EXPECT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "K\\S1\\S2", 1, 0, &key), TLREG_FAILURE);
  EXPECT_EQ(tlRegOpenKeyEx(nullptr, "K", 0, 0, &key), TLREG_FAILURE);
  EXPECT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "K\\S1\\S2", 0, 0, nullptr), TLREG_FAILURE);
  // No subkey: the parent handle itself, and closing it frees nothing.
  EXPECT_EQ(tlRegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, 0, &key), ERROR_SUCCESS);
  // Compares pointers, not text: the very same handle must come back.
  EXPECT_EQ(key, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
  // A whole path passed as the key: handed back as it is, never freed.
  static const char kWhole[] = "HKEY_LOCAL_MACHINE\\K\\S1\\S2";
  EXPECT_EQ(tlRegOpenKeyEx(kWhole, nullptr, 0, 0, &key), ERROR_SUCCESS);
  // Pointer comparison again. The path is a static array, so a close that tried to free it would
  // be invalid; the library has to tell such handles from ones it allocated.
  EXPECT_EQ(key, kWhole);
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);

  // Creating S1\S2 under K adds only that one section.
  Reload();
  root_.WriteFile(kDefaultFile, "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\K]\n");
  HKEY k = Open("K");
  uint32_t disposition = 0;
  HKEY deep = Create(k, "S1\\S2", &disposition);
  EXPECT_EQ(disposition, static_cast<uint32_t>(REG_CREATED_NEW_KEY));
  ASSERT_EQ(tlRegCloseKey(deep), ERROR_SUCCESS);
  // Creating the same path again reports an existing key, and the file text below holds the
  // section once.
  deep = Create(k, "S1\\S2", &disposition);
  EXPECT_EQ(disposition, static_cast<uint32_t>(REG_OPENED_EXISTING_KEY));
  ASSERT_EQ(tlRegCloseKey(deep), ERROR_SUCCESS);
  ASSERT_EQ(tlRegCloseKey(k), ERROR_SUCCESS);
  EXPECT_EQ(root_.ReadFile(kDefaultFile),
            "[HKEY_LOCAL_MACHINE]\n\n[HKEY_LOCAL_MACHINE\\K]\n\n[HKEY_LOCAL_MACHINE\\K\\S1\\S2]\n\n");
}

// Refusals in turn: null subkey, non-zero reserved argument, a root without a section in the file,
// a path that is too long, and a name holding a line break.
TEST_F(Registry, RegCreateKeyEx_Refusals) {
  root_.WriteFile(kDefaultFile, "[HKEY_LOCAL_MACHINE]\n");
  HKEY out = nullptr;
  EXPECT_EQ(tlRegCreateKeyEx(HKEY_LOCAL_MACHINE, nullptr, 0, nullptr, 0, 0, nullptr, &out, nullptr),
            TLREG_FAILURE);
  EXPECT_EQ(tlRegCreateKeyEx(HKEY_LOCAL_MACHINE, "A", 1, nullptr, 0, 0, nullptr, &out, nullptr),
            TLREG_FAILURE);
  EXPECT_EQ(tlRegCreateKeyEx(HKEY_USERS, "A", 0, nullptr, 0, 0, nullptr, &out, nullptr),
            TLREG_FAILURE);
  // The limit of 128 applies to the full path. The prefix is 19 characters, so this makes 110 x's
  // and a path of 129, which is refused. Removing one gives 109 and exactly 128, which is
  // accepted.
  std::string long_subkey(128 - std::strlen("HKEY_LOCAL_MACHINE\\") + 1, 'x');
  EXPECT_EQ(tlRegCreateKeyEx(HKEY_LOCAL_MACHINE, long_subkey.c_str(), 0, nullptr, 0, 0, nullptr,
                             &out, nullptr),
            TLREG_FAILURE);
  long_subkey.pop_back();
  EXPECT_EQ(tlRegCreateKeyEx(HKEY_LOCAL_MACHINE, long_subkey.c_str(), 0, nullptr, 0, 0, nullptr,
                             &out, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(tlRegCloseKey(out), ERROR_SUCCESS);
  // Section names take one line each in the file, so a line break inside a name could not be read
  // back as the same key.
  EXPECT_EQ(tlRegCreateKeyEx(HKEY_LOCAL_MACHINE, "a\nb", 0, nullptr, 0, 0, nullptr, &out, nullptr),
            TLREG_FAILURE);
}

// Enumeration goes by slot, not by value. Deleting a value empties its slot without moving the
// later ones, so callers can meet blank entries before ERROR_NO_MORE_ITEMS.
TEST_F(Registry, RegEnumValue_SlotsOfLoadedAndCreatedKeys) {
  root_.WriteFile(kDefaultFile,
                  "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\K]\n\"first\"=\"1\"\n\"second\"=dword:00000002\n");
  HKEY key = Open("K");
  ASSERT_EQ(tlRegDeleteValue(key, "first"), ERROR_SUCCESS);
  EXPECT_EQ(tlRegDeleteValue(key, "first"), TLREG_FAILURE);

  char name[32];
  uint32_t name_size = sizeof(name);
  uint32_t type = 99;
  // Slot 0 held "first". It now answers successfully with an empty name and REG_NONE, but asking
  // for its data as well is an error.
  EXPECT_EQ(tlRegEnumValue(key, 0, name, &name_size, nullptr, &type, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(name_size, 0u);
  EXPECT_EQ(type, static_cast<uint32_t>(REG_NONE));
  uint8_t data[8];
  uint32_t data_size = sizeof(data);
  // The sizes are both input and output, so they are set again before each call; otherwise the 0
  // just written back would be taken as the room available.
  name_size = sizeof(name);
  EXPECT_EQ(tlRegEnumValue(key, 0, name, &name_size, nullptr, &type, data, &data_size),
            TLREG_FAILURE);

  name_size = sizeof(name);
  data_size = sizeof(data);
  // "second" keeps index 1 although the value before it is gone.
  EXPECT_EQ(tlRegEnumValue(key, 1, name, &name_size, nullptr, &type, data, &data_size),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "second");
  EXPECT_EQ(name_size, 6u);
  EXPECT_EQ(type, static_cast<uint32_t>(REG_DWORD));
  EXPECT_EQ(data_size, 4u);
  uint32_t number = 0;
  std::memcpy(&number, data, 4);
  EXPECT_EQ(number, 2u);

  // The name "second" has six characters and needs seven with its terminator. The reported size is
  // 7 here, against 6 after a successful call.
  name_size = 6;  // no room for the terminator
  EXPECT_EQ(tlRegEnumValue(key, 1, name, &name_size, nullptr, &type, nullptr, nullptr),
            ERROR_MORE_DATA);
  EXPECT_EQ(name_size, 7u);
  name_size = sizeof(name);
  data_size = 2;
  EXPECT_EQ(tlRegEnumValue(key, 1, name, &name_size, nullptr, &type, data, &data_size),
            ERROR_MORE_DATA);
  EXPECT_EQ(data_size, 4u);
  // The reserved argument must be null. Pointing it at a zero is refused too.
  uint32_t reserved = 0;
  name_size = sizeof(name);
  EXPECT_EQ(tlRegEnumValue(key, 1, name, &name_size, &reserved, &type, nullptr, nullptr),
            TLREG_FAILURE);
  name_size = sizeof(name);
  // The key was loaded with two values and so has slots 0 and 1. The deletion did not lower that
  // limit.
  EXPECT_EQ(tlRegEnumValue(key, 2, name, &name_size, nullptr, &type, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);

  // A key created here has ten slots.
  HKEY created = Create(HKEY_LOCAL_MACHINE, "New");
  // One slot is used and nine are blank, yet indexes 0 to 9 all succeed and 10 is the first to end
  // the enumeration.
  ASSERT_EQ(tlRegSetValueEx(created, "only", 0, REG_SZ, "x", 1), ERROR_SUCCESS);
  for (uint32_t index = 0; index < 10; ++index) {
    name_size = sizeof(name);
    EXPECT_EQ(tlRegEnumValue(created, index, name, &name_size, nullptr, &type, nullptr, nullptr),
              ERROR_SUCCESS)
        << index;
  }
  name_size = sizeof(name);
  EXPECT_EQ(tlRegEnumValue(created, 10, name, &name_size, nullptr, &type, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(tlRegCloseKey(created), ERROR_SUCCESS);
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
}

// The names come in file order, Beta before Alpha. Kx shares the leading text of K without being
// below it, and Deep is one level too far down, so neither may appear.
TEST_F(Registry, RegEnumKeyEx_DirectSubkeysInFileOrder) {
  root_.WriteFile(kDefaultFile,
                  "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"12345\"\n"
                  "[HKEY_LOCAL_MACHINE\\K\\Beta]\n\"long_name\"=\"x\"\n"
                  "[HKEY_LOCAL_MACHINE\\K\\Beta\\Deep]\n\"deeper_name\"=\"0123456789\"\n"
                  "[HKEY_LOCAL_MACHINE\\Kx]\n[HKEY_LOCAL_MACHINE\\K\\Alpha]\n");
  HKEY key = Open("K");
  const std::vector<std::string> expected = {"Beta", "Alpha"};
  char name[64];
  uint32_t index = 0;
  std::vector<std::string> seen;
  for (;; ++index) {
    // Set afresh in each round, as the call replaces it with the length of the name it returned.
    uint32_t size = sizeof(name);
    int32_t rc = tlRegEnumKeyEx(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(size, std::strlen(name));
    seen.push_back(name);
  }
  EXPECT_EQ(seen, expected);

  // The size check is against the subkey's full path.
  const uint32_t full_length = std::strlen("HKEY_LOCAL_MACHINE\\K\\Beta");
  // Though the name returned would be just "Beta", the room is judged by
  // HKEY_LOCAL_MACHINE\K\Beta, 25 characters. A size of 25 is refused and 26 is asked for, so
  // callers must allow for the whole path.
  uint32_t size = full_length;
  EXPECT_EQ(tlRegEnumKeyEx(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, full_length + 1);
  // A size of zero is a plain failure, not a request for the size needed.
  size = 0;
  EXPECT_EQ(tlRegEnumKeyEx(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
            TLREG_FAILURE);
  EXPECT_EQ(tlRegEnumKey(key, 1, name, sizeof(name)), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Alpha");
  EXPECT_EQ(tlRegEnumKey(key, 2, name, sizeof(name)), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(tlRegEnumKey(key, 0, name, 0), TLREG_FAILURE);

  // The value count and the longest text are those of K itself ("12345", 5), while the longest
  // name is taken from its direct subkeys. Deep would give 11 for "deeper_name" and 10 for its
  // text, so counting it would show.
  uint32_t subkeys = 0, values = 0, longest_name = 0, longest_text = 0;
  ASSERT_EQ(tlRegQueryInfoKey(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                              &longest_name, &longest_text, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 2u);
  EXPECT_EQ(values, 1u);
  EXPECT_EQ(longest_name, 9u);  // "long_name" of the subkey Beta; Deep is not direct
  EXPECT_EQ(longest_text, 5u);
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
}

// The longest text is measured as stored in the file, not as decoded: dword:00000001 has 14
// characters though its data is four bytes.
TEST_F(Registry, RegQueryInfoKey_StoredTextLengths) {
  root_.WriteFile(kDefaultFile, "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\K]\n\"n\"=dword:00000001\n");
  HKEY key = Open("K");
  uint32_t values = 0, longest_text = 0;
  ASSERT_EQ(tlRegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                              nullptr, &longest_text, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 1u);
  EXPECT_EQ(longest_text, 14u);
  // A path string serves as a handle without being opened, so a key that does not exist is found
  // out by the call itself.
  HKEY missing = "HKEY_LOCAL_MACHINE\\Nope";
  EXPECT_EQ(tlRegQueryInfoKey(missing, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              &values, nullptr, nullptr, nullptr, nullptr),
            TLREG_FAILURE);
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
}

// The plain delete refuses a key that has subkeys, while the recursive one takes the whole branch.
TEST_F(Registry, RegDeleteKey_SubkeysAndRecursiveDelete) {
  root_.WriteFile(kDefaultFile,
                  "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"1\"\n"
                  "[HKEY_LOCAL_MACHINE\\K\\A]\n[HKEY_LOCAL_MACHINE\\K\\A\\B]\n\"w\"=\"2\"\n"
                  "[HKEY_LOCAL_MACHINE\\K\\C]\n[HKEY_LOCAL_MACHINE\\Keep]\n");
  const std::string before = root_.ReadFile(kDefaultFile);
  // K has A and C below it. The refusal must leave the file byte for byte as it was and the key
  // still open to use.
  EXPECT_EQ(tlRegDeleteKey(HKEY_LOCAL_MACHINE, "K"), TLREG_FAILURE);
  EXPECT_EQ(root_.ReadFile(kDefaultFile), before);
  HKEY key = Open("K");
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(tlRegDeleteKey(HKEY_LOCAL_MACHINE, "Missing"), TLREG_FAILURE);
  EXPECT_EQ(tlRegDeleteKey(HKEY_LOCAL_MACHINE, nullptr), TLREG_FAILURE);

  // A key without subkeys goes, and the file is written at once.
  EXPECT_EQ(tlRegDeleteKey(HKEY_LOCAL_MACHINE, "K\\C"), ERROR_SUCCESS);
  EXPECT_EQ(root_.ReadFile(kDefaultFile).find("K\\C]"), std::string::npos);

  // Removes K, K\A and K\A\B, but not Keep, whose name merely starts with the same letter.
  EXPECT_EQ(tlRegSHDeleteKey(HKEY_LOCAL_MACHINE, "K"), ERROR_SUCCESS);
  EXPECT_EQ(root_.ReadFile(kDefaultFile), "[HKEY_LOCAL_MACHINE]\n\n[HKEY_LOCAL_MACHINE\\Keep]\n\n");
  // A missing key has its own result here, whereas tlRegDeleteKey answers TLREG_FAILURE for one.
  EXPECT_EQ(tlRegSHDeleteKey(HKEY_LOCAL_MACHINE, "K"), ERROR_FILE_NOT_FOUND);
}

// The delete call reports the failed write, but the key is already gone from the cached copy. A
// caller that sees the failure should not take it as undone.
TEST_F(Registry, RegDeleteKey_FailedWriteIsReported) {
  root_.WriteFile(kDefaultFile, "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\K]\n");
  // A folder where the lock file belongs makes every write fail.
  ASSERT_EQ(mkdir(root_.Path("reg/tlregdef.reg.lock").c_str(), 0755), 0);
  EXPECT_EQ(tlRegDeleteKey(HKEY_LOCAL_MACHINE, "K"), TLREG_FAILURE);
  EXPECT_NE(root_.ReadFile(kDefaultFile).find("[HKEY_LOCAL_MACHINE\\K]"), std::string::npos);
  ASSERT_EQ(rmdir(root_.Path("reg/tlregdef.reg.lock").c_str()), 0);
  // The deletion stays pending and is written by the next close.
  EXPECT_EQ(tlRegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(root_.ReadFile(kDefaultFile), "[HKEY_LOCAL_MACHINE]\n\n");
}

// A failed close leaves the handle valid, so the caller can and must close it again once writing
// is possible.
TEST_F(Registry, RegCloseKey_FailedWriteKeepsHandleAndChanges) {
  root_.WriteFile(kDefaultFile, "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\K]\n");
  HKEY key = Open("K");
  ASSERT_EQ(tlRegSetValueEx(key, "v", 0, REG_SZ, "x", 1), ERROR_SUCCESS);
  ASSERT_EQ(mkdir(root_.Path("reg/tlregdef.reg.lock").c_str(), 0755), 0);
  EXPECT_EQ(tlRegCloseKey(key), TLREG_FAILURE);
  // Reads the handle's text after the failure, which is allowed only because the close did not
  // free it.
  EXPECT_STREQ(key, "HKEY_LOCAL_MACHINE\\K");
  ASSERT_EQ(rmdir(root_.Path("reg/tlregdef.reg.lock").c_str()), 0);
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(root_.ReadFile(kDefaultFile),
            "[HKEY_LOCAL_MACHINE]\n\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"x\"\n\n");
}

// Closing a handle whose key is gone still writes what is pending in the same file. The delete has
// already written its own change, so the value set on A afterwards is the one left waiting.
TEST_F(Registry, RegCloseKey_DeletedKeyWritesOtherPendingChanges) {
  root_.WriteFile(kDefaultFile,
                  "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\A]\n[HKEY_LOCAL_MACHINE\\B]\n");
  HKEY a = Open("A");
  HKEY b = Open("B");
  ASSERT_EQ(tlRegDeleteKey(HKEY_LOCAL_MACHINE, "B"), ERROR_SUCCESS);
  ASSERT_EQ(tlRegSetValueEx(a, "kept", 0, REG_SZ, "yes", 3), ERROR_SUCCESS);
  EXPECT_EQ(tlRegCloseKey(b), ERROR_SUCCESS);
  // Checked while the handle to A is still open, so the value can have reached the file only
  // through the close of B.
  EXPECT_EQ(root_.ReadFile(kDefaultFile),
            "[HKEY_LOCAL_MACHINE]\n\n[HKEY_LOCAL_MACHINE\\A]\n\"kept\"=\"yes\"\n\n");
  EXPECT_EQ(tlRegCloseKey(a), ERROR_SUCCESS);
}

// A rewrite would at least drop the REGEDIT4 line, so comparing the full text shows whether one
// took place. The failed query must not count as a change either.
TEST_F(Registry, RegCloseKey_UnchangedFileIsNotRewritten) {
  const std::string text = "REGEDIT4\n; keep me\n[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\K]\n";
  root_.WriteFile(kDefaultFile, text);
  HKEY key = Open("K");
  EXPECT_EQ(QueryText(key, "none"), "<failed>");
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(root_.ReadFile(kDefaultFile), text);
}

// Clearing the cache is the way to see changes made to a file from outside. The price is that sets
// not yet written are lost, so callers should close first.
TEST_F(Registry, RegClearCache_NextAccessReadsTheFile) {
  root_.WriteFile(kDefaultFile, "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"old\"\n");
  HKEY key = Open("K");
  EXPECT_EQ(QueryText(key, "v"), "old");
  ASSERT_EQ(tlRegSetValueEx(key, "unwritten", 0, REG_SZ, "x", 1), ERROR_SUCCESS);
  root_.WriteFile(kDefaultFile, "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"new\"\n");
  EXPECT_EQ(QueryText(key, "v"), "old");  // the cached copy lives on
  EXPECT_EQ(tlRegClearCache(key), ERROR_SUCCESS);
  EXPECT_EQ(QueryText(key, "v"), "new");
  EXPECT_EQ(QueryText(key, "unwritten"), "<failed>");  // dropped without writing
  EXPECT_EQ(tlRegClearCache("HKEY_LOCAL_MACHINE\\Missing"), TLREG_FAILURE);
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
}

// The clear call reports failure when the cached copy lacks the key, but drops that copy all the
// same. Otherwise a process that once missed a key could not get to see it by clearing.
TEST_F(Registry, RegClearCache_KeyMissingFromCachedCopy_FileReadAgain) {
  root_.WriteFile(kAdminFile, "[HKEY_LOCAL_MACHINE]\n");
  const char* admin = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Admin";
  HKEY key = nullptr;
  // Skipping 19 characters passes HKEY_LOCAL_MACHINE and its backslash, leaving the subkey. The
  // failed open matters: it leaves a cached copy without the key.
  EXPECT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, admin + 19, 0, KEY_READ, &key), TLREG_FAILURE);
  // Another process adds the key; clearing by its path still drops the copy.
  root_.WriteFile(kAdminFile, std::string("[HKEY_LOCAL_MACHINE]\n[") + admin + "]\n\"v\"=\"1\"\n");
  EXPECT_EQ(tlRegClearCache(admin), TLREG_FAILURE);
  ASSERT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, admin + 19, 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(QueryText(key, "v"), "1");
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
}

// One line that is neither a section nor a value makes the whole file unusable, even for K, which
// stands before it and is well formed.
TEST_F(Registry, RegOpenKeyEx_UnparsableFileHidesEveryKey) {
  root_.WriteFile(kDefaultFile,
                  "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"1\"\n[HKEY_LOCAL_MACHINE\\L]\nbroken\n");
  HKEY key = nullptr;
  EXPECT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 0, 0, &key), TLREG_FAILURE);
  EXPECT_EQ(tlRegConnectRegistry(nullptr, HKEY_LOCAL_MACHINE, &key), TLREG_FAILURE);
  root_.WriteFile(kDefaultFile, "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"1\"\n");
  // Succeeds without a reset in between, so a file that failed to parse is tried again at the next
  // access and not remembered as bad.
  EXPECT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 0, 0, &key), ERROR_SUCCESS);
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(tlRegConnectRegistry(nullptr, HKEY_LOCAL_MACHINE, &key), ERROR_SUCCESS);
  EXPECT_EQ(key, HKEY_LOCAL_MACHINE);
  // A machine name is refused; null stands for the local registry.
  EXPECT_EQ(tlRegConnectRegistry("remote", HKEY_LOCAL_MACHINE, &key), TLREG_FAILURE);
}

TEST_F(Registry, RegOpenKeyEx_CardFileSymlinkIsNotFollowed) {
  // A link where the card file belongs must not make the library read
  // another file or change its mode.
  root_.WriteFile("docs/private.reg", std::string("[HKEY_LOCAL_MACHINE]\n[") + kCards + "]\n");
  // Contents and mode are those of an acceptable card file, so the link itself is what the refusal
  // below must rest on.
  ASSERT_EQ(chmod(root_.Path("docs/private.reg").c_str(), 0600), 0);
  ASSERT_EQ(symlink(root_.Path("docs/private.reg").c_str(), root_.Path(kCardFile).c_str()), 0);
  HKEY key = nullptr;
  EXPECT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marrowby\\Tolvane\\Cards", 0, 0, &key),
            TLREG_FAILURE);
  EXPECT_EQ(ModeOf("docs/private.reg"), 0600u);
}

// Switches through more card files than the table has room for, then goes back to an early one.
// Its value must be right whether or not its copy is still held.
TEST_F(Registry, RegOpenKeyEx_MoreFilesThanTableEntries) {
  // Each override names another card file; 70 files outgrow the 64 entries.
  for (int i = 0; i < 70; ++i) {
    SCOPED_TRACE(i);
    std::string file = root_.Path("run/card" + std::to_string(i) + ".reg");
    tlRegSetRegFileName(file.c_str(), TLREG_SET_CARD_FILE);
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marrowby\\Tolvane\\Cards\\X");
    // Each file stores its own number, so data mixed up between files would show as a wrong value.
    ASSERT_EQ(tlRegSetValueEx(key, "i", 0, REG_DWORD, &i, sizeof(i)), ERROR_SUCCESS);
    ASSERT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
  }
  tlRegSetRegFileName(root_.Path("run/card3.reg").c_str(), TLREG_SET_CARD_FILE);
  HKEY key = Open("SOFTWARE\\Marrowby\\Tolvane\\Cards\\X");
  uint32_t number = 0;
  uint32_t size = sizeof(number);
  EXPECT_EQ(tlRegQueryValueEx(key, "i", nullptr, nullptr, &number, &size), ERROR_SUCCESS);
  EXPECT_EQ(number, 3u);
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
}

// One lookup, with the buffer size passed in, the returned length and the text expected at the
// start of the buffer.
struct IniCase {
  const char* label;
  const char* section;
  const char* key;
  uint32_t size;
  uint32_t result;
  const char* buffer;  // NULL: untouched
};

// Uses a plain TEST, as the ini reader is given its file by full path on each call. Section and
// key names here match with their case, unlike registry paths.
TEST(GetPrivateProfileString, Cases) {
  tl::testing::TempRoot root;
  root.WriteFile("ini/reader.ini",
                 "; comment\n[Main]\n# note\nName = \"Quoted value\"\nPlain=abc\nEmpty=\n"
                 "stop line\nAfter=1\n[Other]\nName=other\n");
  const std::string file = root.Path("ini/reader.ini");
  // The result is the full length even when the text did not fit. "abc" needs four bytes, so a
  // size of 3 returns 3 and copies nothing. A default is cut instead: size 2 stores "d" and a
  // terminator, and still returns 3.
  const std::vector<IniCase> cases = {
      {"quoted value", "Main", "Name", 32, 12, "Quoted value"},
      {"plain value", "Main", "Plain", 32, 3, "abc"},
      {"value that does not fit is not copied", "Main", "Plain", 3, 3, "zzzzzzzz"},
      {"empty value gives the default", "Main", "Empty", 32, 3, "def"},
      {"a line without = ends the search", "Main", "After", 32, 3, "def"},
      {"key of another section", "Other", "Name", 32, 5, "other"},
      {"names compare with case", "Main", "name", 32, 3, "def"},
      {"missing section", "Nope", "Name", 32, 3, "def"},
      {"default cut to the buffer", "Nope", "Name", 2, 3, "d"},
  };
  for (const IniCase& c : cases) {
    SCOPED_TRACE(c.label);
    char buffer[32];
    std::memset(buffer, 'z', sizeof(buffer));
    // Ends the fill with a NUL, so that building a string from an untouched buffer stops inside
    // it.
    buffer[sizeof(buffer) - 1] = '\0';
    EXPECT_EQ(tlGetPrivateProfileString(c.section, c.key, "def", buffer, c.size, file.c_str()),
              c.result);
    EXPECT_EQ(std::string(buffer).substr(0, std::strlen(c.buffer)), c.buffer);
    // An untouched buffer has no terminator after the eight compared characters, so that row is
    // left out of the check.
    if (std::string(c.buffer) != "zzzzzzzz") {
      EXPECT_EQ(buffer[std::strlen(c.buffer)], '\0');
    }
  }
  char buffer[8] = "keep";
  // A null section or key returns 0 and does not even store the default, so the buffer keeps its
  // earlier text. A missing file, by contrast, does give the default.
  EXPECT_EQ(tlGetPrivateProfileString(nullptr, "Name", "def", buffer, 8, file.c_str()), 0u);
  EXPECT_EQ(tlGetPrivateProfileString("Main", nullptr, "def", buffer, 8, file.c_str()), 0u);
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(tlGetPrivateProfileString("Main", "Name", "def", buffer, 8,
                                      root.Path("ini/missing.ini").c_str()),
            3u);
  EXPECT_STREQ(buffer, "def");
}

}  // namespace
