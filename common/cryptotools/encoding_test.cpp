/*
 * Checks the hex and base64 conversions through their C functions, comparing the return code, the
 * size written back and the output bytes. Tables cover the ordinary conversions, and single tests
 * cover argument errors, size queries and decoder quirks. Many tests follow the two-call protocol:
 * a call with no output or a short one reports the size, and a second call with that size
 * converts. Round trips then feed the encoder's text to the matching decoder, so both directions
 * must agree.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_bytes.h"
#include "tlcryptotools.h"

namespace {

using tl::crypto::test::Bytes;
using tl::crypto::test::FromHex;
using tl::crypto::test::FromText;
using tl::crypto::test::ToHex;

// One call of tliToolHexToBin. Only TLI_OK and TLI_ERR_BUFFER change the size, so the rows for
// other errors repeat the input size in sizeAfter.
struct HexToBinCase {
  const char* name;
  const char* text;
  bool withOutput;
  int size;          // size passed in
  int rc;
  int sizeAfter;     // size written back (or left)
  const char* bytes; // expected output prefix (hex)
};

class HexToBinTable : public testing::TestWithParam<HexToBinCase> {};

TEST_P(HexToBinTable, tliToolHexToBin_Cases) {
  const HexToBinCase& c = GetParam();
  unsigned char out[16];
  // The 0xEE fill marks untouched bytes: a row expecting "ee" asserts that nothing was written at
  // the start of the buffer.
  std::memset(out, 0xEE, sizeof(out));
  int size = c.size;
  EXPECT_EQ(tliToolHexToBin(c.text, c.withOutput ? out : nullptr, &size), c.rc);
  EXPECT_EQ(size, c.sizeAfter);
  const Bytes want = FromHex(c.bytes);
  EXPECT_EQ(ToHex(out, want.size()), ToHex(want));
}

// NonHexAfterGoodPair and SpaceIsNotHex expect "0a" because the first pair is stored before the
// second fails. OddDigits fails on the length alone, before a digit is read, hence its different
// code. Empty succeeds with size 0 because an output buffer is given.
INSTANTIATE_TEST_SUITE_P(
    Cases, HexToBinTable,
    testing::Values(
        HexToBinCase{"MixedCase", "0a0B", true, 8, TLI_OK, 2, "0a0b"},
        HexToBinCase{"AllDigits", "0123456789abcdefABCDEF", true, 11, TLI_OK, 11,
                     "0123456789abcdefabcdef"},
        HexToBinCase{"OddDigits", "0a0", true, 7, TLI_ERR_INTERNAL, 7, ""},
        HexToBinCase{"NonHex", "0g", true, 7, TLI_ERR_DATA, 7, ""},
        HexToBinCase{"NonHexAfterGoodPair", "0a0g", true, 7, TLI_ERR_DATA, 7, "0a"},
        HexToBinCase{"SpaceIsNotHex", "0a 0", true, 7, TLI_ERR_DATA, 7, "0a"},
        HexToBinCase{"OutputShort", "0a0B", true, 1, TLI_ERR_BUFFER, 2, "ee"},
        HexToBinCase{"SizeQuery", "0a0B", false, 0, TLI_ERR_BUFFER, 2, ""},
        HexToBinCase{"Empty", "", true, 7, TLI_OK, 0, "ee"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HexToBin, tliToolHexToBin_NullArguments) {
  unsigned char out[4];
  int size = 4;
  EXPECT_EQ(tliToolHexToBin(nullptr, out, &size), TLI_ERR_NULL);
  EXPECT_EQ(tliToolHexToBin("00", out, nullptr), TLI_ERR_NULL);
}

TEST(BinToHex, tliToolBinToHex_UpperCaseWithTerminator) {
  const unsigned char in[] = {0x0A, 0xFF};
  char out[8];
  int size = sizeof(out);
  ASSERT_EQ(tliToolBinToHex(in, 2, out, &size), TLI_OK);
  EXPECT_STREQ(out, "0AFF");
  EXPECT_EQ(size, 5);
}

TEST(BinToHex, tliToolBinToHex_ShortOrMissingOutputAsksForSize) {
  const unsigned char in[] = {0x0A, 0xFF};
  // Four bytes hold the digits of two input bytes but not the terminator, so this is short by
  // exactly one.
  char out[4] = {'x', 'x', 'x', 'x'};
  int size = 4;
  EXPECT_EQ(tliToolBinToHex(in, 2, out, &size), TLI_ERR_BUFFER);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(out[0], 'x');
  // A generous size does not help without a buffer: the null output alone triggers the query, and
  // 100 is replaced by 5.
  size = 100;
  EXPECT_EQ(tliToolBinToHex(in, 2, nullptr, &size), TLI_ERR_BUFFER);
  EXPECT_EQ(size, 5);
}

TEST(BinToHex, tliToolBinToHex_BadArguments) {
  const unsigned char in[] = {1};
  char out[8];
  int size = 8;
  EXPECT_EQ(tliToolBinToHex(nullptr, 1, out, &size), TLI_ERR_NULL);
  EXPECT_EQ(tliToolBinToHex(in, 1, out, nullptr), TLI_ERR_NULL);
  EXPECT_EQ(tliToolBinToHex(in, 0, out, &size), TLI_ERR_PARAM);
  EXPECT_EQ(tliToolBinToHex(in, -1, out, &size), TLI_ERR_PARAM);
  // 2n + 1 would not fit an int.
  EXPECT_EQ(tliToolBinToHex(in, 0x40000000, out, &size), TLI_ERR_PARAM);
}

TEST(BinToHex, tliToolHexToBin_RoundTripsEveryByteValue) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  // 2 * 256 + 1 characters. The terminator is written inside the string, so c_str() below ends
  // after 512 digits.
  std::string text(513, '\0');
  int size = 513;
  ASSERT_EQ(tliToolBinToHex(all.data(), 256, text.data(), &size), TLI_OK);
  Bytes back(256);
  size = 256;
  ASSERT_EQ(tliToolHexToBin(text.c_str(), back.data(), &size), TLI_OK);
  EXPECT_EQ(size, 256);
  EXPECT_EQ(back, all);
}

// ---- base64 ----------------------------------------------------------------

struct Base64Case {
  const char* name;
  std::string input;
  std::string text;  // every line ends with "\n"
};

class Base64Table : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64Table, tliToolBinToBase64_Encodes) {
  const Base64Case& c = GetParam();
  const Bytes in = FromText(c.input);
  std::string out(200, '\0');
  int size = static_cast<int>(out.size());
  ASSERT_EQ(tliToolBinToBase64(in.data(), static_cast<int>(in.size()), out.data(), &size),
            TLI_OK);
  // The size written back counts the terminator, which c.text.size() leaves out.
  EXPECT_EQ(size, static_cast<int>(c.text.size()) + 1);
  EXPECT_EQ(std::string(out.c_str()), c.text);
}

TEST_P(Base64Table, tliToolBase64ToBin_Decodes) {
  const Base64Case& c = GetParam();
  Bytes out(200);
  int size = static_cast<int>(out.size());
  ASSERT_EQ(tliToolBase64ToBin(c.text.c_str(), out.data(), &size), TLI_OK);
  // The buffer is larger than needed, so it is cut to the reported size before comparing.
  out.resize(size);
  EXPECT_EQ(out, FromText(c.input));
}

// 48 bytes fill one 64-character line exactly, the point at which the encoder ends a line by
// itself.
const std::string k48(48, 'A');
const std::string kLine48 =
    "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB\n";

// The short inputs run through the remainders of a group of three: one byte left gives "==", two
// give "=", none gives no padding. The last two rows sit on the line boundary, where a 49th byte
// must start a second line.
INSTANTIATE_TEST_SUITE_P(
    Rfc4648, Base64Table,
    testing::Values(Base64Case{"f", "f", "Zg==\n"}, Base64Case{"fo", "fo", "Zm8=\n"},
                    Base64Case{"foo", "foo", "Zm9v\n"},
                    Base64Case{"foob", "foob", "Zm9vYg==\n"},
                    Base64Case{"fooba", "fooba", "Zm9vYmE=\n"},
                    Base64Case{"foobar", "foobar", "Zm9vYmFy\n"},
                    Base64Case{"FullLine", k48, kLine48},
                    Base64Case{"LineAndOneByte", k48 + "B", kLine48 + "Qg==\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Base64, tliToolBinToBase64_SizesFollowTheLineRule) {
  // needed = 4 * ceil(n / 3) + n / 48 + 2; written back = characters + 1.
  struct {
    // For 48 bytes, needed is 64 + 1 + 2 = 67, but 64 characters, a line feed and the terminator
    // make 66. For 49 bytes both are 71. The two differ just for the multiples of 48.
    int n, needed, written;
  } cases[] = {{3, 6, 6}, {48, 67, 66}, {49, 71, 71}, {96, 132, 131}};
  for (const auto& c : cases) {
    const Bytes in(c.n, 0x5A);
    int size = 0;
    EXPECT_EQ(tliToolBinToBase64(in.data(), c.n, nullptr, &size), TLI_ERR_BUFFER) << c.n;
    EXPECT_EQ(size, c.needed) << c.n;
    std::string out(c.needed, '\0');
    // One below the formula is refused even for 48 and 96 bytes, where the text itself would fit:
    // the check uses the formula, not the final length.
    size = c.needed - 1;
    EXPECT_EQ(tliToolBinToBase64(in.data(), c.n, out.data(), &size), TLI_ERR_BUFFER);
    size = c.needed;
    ASSERT_EQ(tliToolBinToBase64(in.data(), c.n, out.data(), &size), TLI_OK) << c.n;
    EXPECT_EQ(size, c.written) << c.n;
    EXPECT_EQ(out[size - 2], '\n');
    EXPECT_EQ(out[size - 1], '\0');
  }
}

TEST(Base64, tliToolBinToBase64_BadArguments) {
  const unsigned char in[] = {1};
  char out[16];
  int size = 16;
  EXPECT_EQ(tliToolBinToBase64(nullptr, 1, out, &size), TLI_ERR_NULL);
  EXPECT_EQ(tliToolBinToBase64(in, 1, out, nullptr), TLI_ERR_NULL);
  EXPECT_EQ(tliToolBinToBase64(in, 0, out, &size), TLI_ERR_PARAM);
  EXPECT_EQ(tliToolBinToBase64(in, -3, out, &size), TLI_ERR_PARAM);
}

// Carriage returns are not taken off the estimate, so this text asks for (12 - 2) * 3 / 4 = 7
// bytes while 6 are decoded. The size written back is the real count.
TEST(Base64, tliToolBase64ToBin_SkipsWhiteSpaceAndShortLines) {
  Bytes out(16);
  int size = 16;
  ASSERT_EQ(tliToolBase64ToBin("Zm9v\r\nYmFy\r\n", out.data(), &size), TLI_OK);
  out.resize(size);
  EXPECT_EQ(out, FromText("foobar"));
}

TEST(Base64, tliToolBase64ToBin_SizeQueryUsesTheFormula) {
  int size = 0;
  // (9 - 1 line feed) * 3 / 4 - 2 "=" = 4
  EXPECT_EQ(tliToolBase64ToBin("Zm9vYg==\n", nullptr, &size), TLI_ERR_BUFFER);
  EXPECT_EQ(size, 4);
  Bytes out(3);
  size = 3;
  EXPECT_EQ(tliToolBase64ToBin("Zm9vYg==\n", out.data(), &size), TLI_ERR_BUFFER);
  EXPECT_EQ(size, 4);
}

TEST(Base64, tliToolBase64ToBin_BadInput) {
  // In order: a character outside the alphabet, a fifth character with no full group, a control
  // character, and three pads in one group. The 16-byte buffer exceeds each estimate, so the
  // refusal comes from the decoder and not from the size check.
  struct {
    const char* text;
  } cases[] = {{"Zm9v*mFy\n"}, {"Zm9vY\n"}, {"Zm9v\x01YmFy\n"}, {"Z===\n"}};
  for (const auto& c : cases) {
    Bytes out(16);
    int size = 16;
    EXPECT_EQ(tliToolBase64ToBin(c.text, out.data(), &size), TLI_ERR_DATA) << c.text;
  }
}

// The characters after "-" raise the estimate to 6 but are not decoded, so the size must drop to
// 3.
TEST(Base64, tliToolBase64ToBin_DashEndsTheData) {
  Bytes out(16);
  int size = 16;
  ASSERT_EQ(tliToolBase64ToBin("Zm9v\n-YmFy\n", out.data(), &size), TLI_OK);
  out.resize(size);
  EXPECT_EQ(out, FromText("foo"));
}

// "=" after the end mark count against the estimate but are never decoded:
// the estimate (2) is below the 3 bytes produced, which must not overrun a
// buffer of the estimated size.
TEST(Base64, tliToolBase64ToBin_EstimateBelowDecodedSizeDoesNotOverrun) {
  // Nine characters give 9 * 3 / 4 = 6, less four pads = 2.
  const char* text = "QUJD-====";
  int size = 0;
  ASSERT_EQ(tliToolBase64ToBin(text, nullptr, &size), TLI_ERR_BUFFER);
  ASSERT_EQ(size, 2);
  unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // Size 2 passes the first check, and the shortfall shows only after decoding. The call then
  // reports 3 and copies nothing, so out[2] keeps its marker and the next call succeeds with the
  // corrected size.
  EXPECT_EQ(tliToolBase64ToBin(text, out, &size), TLI_ERR_BUFFER);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(out[2], 0xEE);
  EXPECT_EQ(tliToolBase64ToBin(text, out, &size), TLI_OK);
  EXPECT_EQ(ToHex(out, 3), ToHex(FromText("ABC")));
}

TEST(Base64, tliToolBase64ToBin_NullArguments) {
  unsigned char out[4];
  int size = 4;
  EXPECT_EQ(tliToolBase64ToBin(nullptr, out, &size), TLI_ERR_NULL);
  EXPECT_EQ(tliToolBase64ToBin("Zg==", out, nullptr), TLI_ERR_NULL);
}

TEST(Base64, tliToolBinToBase64_RoundTripsAcrossLineBoundaries) {
  // The lengths lie on and beside multiples of 48, and 1000 spans many lines. They also cover the
  // three padding forms.
  for (int n : {1, 2, 47, 48, 49, 95, 96, 97, 1000}) {
    Bytes in(n);
    for (int i = 0; i < n; ++i) in[i] = static_cast<unsigned char>(i * 7 + 3);
    int size = 0;
    ASSERT_EQ(tliToolBinToBase64(in.data(), n, nullptr, &size), TLI_ERR_BUFFER);
    std::string text(size, '\0');
    ASSERT_EQ(tliToolBinToBase64(in.data(), n, text.data(), &size), TLI_OK);
    // Encoder output has no "-" and only line feeds as white space, so the estimate is exact here
    // and one query is enough: for n = 1, 4 * 3 / 4 - 2 = 1.
    int binSize = 0;
    ASSERT_EQ(tliToolBase64ToBin(text.c_str(), nullptr, &binSize), TLI_ERR_BUFFER);
    Bytes back(binSize);
    ASSERT_EQ(tliToolBase64ToBin(text.c_str(), back.data(), &binSize), TLI_OK) << n;
    back.resize(binSize);
    EXPECT_EQ(back, in) << n;
  }
}

}  // namespace
