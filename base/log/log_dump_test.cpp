/*
 * Pins down the exact text of the byte dump and the range of bytes kept out of it. The layout
 * tests compare whole rows and then row lengths around the 20-byte boundary. The hiding tests
 * first check the range SecretField returns for several framings, then pass such a range to
 * FormatDump and look at the printed result.
 */
#include "log_dump.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Sequence(size_t n, uint8_t first) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

TEST(FormatDump, RowsAndPadding) {
  // 23 bytes make one full row and a row of three. The 0x00 and 0x7F set below are not printable
  // and must appear as dots.
  Bytes data = Sequence(23, 0x41);  // "ABC..."
  data[1] = 0x00;
  data[22] = 0x7F;
  EXPECT_EQ(tl::log::FormatDump(data.data(), data.size()),
            "0000 4100 4344 4546 4748 494A 4B4C 4D4E 4F50 5152 5354  [A.CDEFGHIJKLMNOPQRST]\n"
            "0020 5556 7F                                            [UV.                 ]\n");
}

TEST(FormatDump, ShortRowsLineUp) {
  for (size_t n : {1u, 2u, 19u, 20u, 21u, 40u}) {
    SCOPED_TRACE(n);
    Bytes data = Sequence(n, 0x30);
    std::string dump = tl::log::FormatDump(data.data(), data.size());
    // Rounds up, so 20 bytes give one row and 21 give two.
    size_t rows = (n + 19) / 20;
    size_t start = 0;
    for (size_t r = 0; r < rows; ++r) {
      size_t end = dump.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      std::string row = dump.substr(start, end - start);
      // Offset with its space, 40 hex digits with 10 group spaces, the opening " [", 20 characters
      // and the closing bracket: 78 in each row, however few bytes it holds.
      EXPECT_EQ(row.size(), 5u + 50u + 2u + 20u + 1u);
      EXPECT_EQ(row.substr(55, 2), " [");
      EXPECT_EQ(row.back(), ']');
      start = end + 1;
    }
    // Nothing may follow the newline of the last row.
    EXPECT_EQ(start, dump.size());
  }
  EXPECT_EQ(tl::log::FormatDump(nullptr, 0), "");
}

TEST(SecretField, CommandsThatCarrySecrets) {
  struct Case {
    const char* what;
    Bytes apdu;
    size_t begin;
    size_t end;
  };
  // The begin value is the framing plus four header bytes and one length byte: 5 for a bare
  // command, 2 + 5 = 7 in a vpcd frame, 3 + 5 = 8 in a T=1 block. The end is the full length, so
  // trailing bytes are hidden too. A pair of zeros means nothing is hidden.
  const Case cases[] = {
      {"VERIFY", {0x00, 0x20, 0x00, 0x80, 0x04, '1', '2', '3', '4'}, 5, 9},
      {"VERIFY with Le", {0x00, 0x20, 0x00, 0x80, 0x04, '1', '2', '3', '4', 0x00}, 5, 10},
      {"VERIFY with a status word", {0x00, 0x20, 0x00, 0x80, 0x02, '1', '2', 0x90, 0x00}, 5, 9},
      {"Lc does not match", {0x00, 0x20, 0x00, 0x80, 0x09, '1', '2'}, 5, 7},
      {"extended VERIFY", {0x00, 0x20, 0x00, 0x80, 0x00, 0x00, 0x02, '1', '2'}, 5, 9},
      {"VERIFY in a vpcd frame", {0x00, 0x07, 0x00, 0x20, 0x00, 0x80, 0x02, '1', '2'}, 7, 9},
      {"VERIFY in a T=1 block", {0x00, 0x00, 0x07, 0x00, 0x20, 0x00, 0x80, 0x02, '1', '2', 0x5A},
       8, 11},
      {"VERIFY in a T=1 block with CRC",
       {0x00, 0x40, 0x07, 0x00, 0x20, 0x00, 0x80, 0x02, '1', '2', 0x12, 0x34}, 8, 12},
      {"CHANGE REFERENCE DATA", {0x00, 0x24, 0x00, 0x80, 0x02, '1', '2'}, 5, 7},
      {"RESET RETRY COUNTER", {0x00, 0x2C, 0x00, 0x80, 0x02, '1', '2'}, 5, 7},
      {"PUT KEY", {0x80, 0xD8, 0x01, 0x81, 0x02, 0xAA, 0xBB}, 5, 7},
      {"SELECT", {0x00, 0xA4, 0x04, 0x00, 0x02, 0xA0, 0x00}, 0, 0},
      {"SELECT in a vpcd frame", {0x00, 0x07, 0x00, 0xA4, 0x04, 0x00, 0x02, 0xA0, 0x00}, 0, 0},
      {"VERIFY without data", {0x00, 0x20, 0x00, 0x80, 0x00}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tl::log::Hidden hidden = tl::log::SecretField(c.apdu.data(), c.apdu.size());
    EXPECT_EQ(hidden.begin, c.begin);
    EXPECT_EQ(hidden.end, c.end);
  }
}

TEST(FormatDump, HiddenBytesNeverShown) {
  Bytes verify = {0x00, 0x20, 0x00, 0x80, 0x08, '7', '3', '9', '1', 0xFF, 0xFF, 0xFF, 0xFF};
  std::string dump = tl::log::FormatDump(verify.data(), verify.size(),
                                         tl::log::SecretField(verify.data(), verify.size()));
  EXPECT_EQ(dump,
            "0000 0020 0080 08** **** **** **** **                   [. ...********       ]\n");
  // The digit '7' would print as 37 in the hex column and the PIN as 7391 in the character column,
  // so both columns are checked.
  EXPECT_EQ(dump.find("37"), std::string::npos);
  EXPECT_EQ(dump.find("7391"), std::string::npos);
}

}  // namespace
