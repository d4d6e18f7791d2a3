/*
 * Checks the XOR, padding, byte reversal and version calls through their C interface, comparing
 * buffers as hex text. Padding cases run from a table through one parameterised test, while
 * aliasing, null pointers and integer overflow have tests of their own. Output buffers are often
 * pre-filled with a marker value, so that a stray or a skipped write shows up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_bytes.h"
#include "tlcryptotools.h"

namespace {

using tl::crypto::test::Bytes;
using tl::crypto::test::FromHex;
using tl::crypto::test::ToHex;

TEST(Xor, tliToolXor_IntoSeparateAndAliasedOutput) {
  Bytes a = FromHex("0f f0 55 aa");
  const Bytes b = FromHex("ff ff 55 00");
  Bytes out(4);
  ASSERT_EQ(tliToolXor(a.data(), b.data(), 4, out.data()), TLI_OK);
  EXPECT_EQ(ToHex(out), "f00f00aa");
  // The output is now the first input, so a is overwritten; this has to come after the call that
  // still needs its old value.
  ASSERT_EQ(tliToolXor(a.data(), b.data(), 4, a.data()), TLI_OK);
  EXPECT_EQ(ToHex(a), "f00f00aa");
}

TEST(Xor, tliToolXor_BadArguments) {
  unsigned char a[2] = {}, b[2] = {}, out[2] = {};
  EXPECT_EQ(tliToolXor(nullptr, b, 2, out), TLI_ERR_NULL);
  EXPECT_EQ(tliToolXor(a, nullptr, 2, out), TLI_ERR_NULL);
  EXPECT_EQ(tliToolXor(a, b, 2, nullptr), TLI_ERR_NULL);
  EXPECT_EQ(tliToolXor(a, b, 0, out), TLI_ERR_PARAM);
}

// One row of the tliToolPad table. size is the capacity passed in and sizeAfter the value expected
// back, which on TLI_ERR_PARAM is the untouched input value.
struct PadCase {
  const char* name;
  int length;
  int blockSize;
  // False passes a null output, which turns the call into a size query.
  bool withOutput;
  int size;
  int rc;
  int sizeAfter;
  const char* tail;  // bytes expected after the input (hex)
};

class PadTable : public testing::TestWithParam<PadCase> {};

TEST_P(PadTable, tliToolPad_Cases) {
  const PadCase& c = GetParam();
  // At least one byte is allocated, so that zero and negative lengths reach the range check with a
  // non-null pointer instead of stopping at TLI_ERR_NULL.
  Bytes in(c.length > 0 ? c.length : 1, 0x11);
  Bytes out(64, 0xEE);
  int size = c.size;
  EXPECT_EQ(tliToolPad(in.data(), c.length, c.blockSize, 0x80, c.withOutput ? out.data() : nullptr,
                       &size),
            c.rc);
  EXPECT_EQ(size, c.sizeAfter);
  // Contents are compared on success alone: after an error c.length may be negative and out holds
  // no padded data.
  if (c.rc == TLI_OK) {
    EXPECT_EQ(ToHex(out.data(), c.length), ToHex(in.data(), c.length));
    EXPECT_EQ(ToHex(out.data() + c.length, size - c.length), c.tail);
    EXPECT_EQ(out[size], 0xEE);  // nothing written past the padded length
  }
}

// Worked rows: 9 bytes in blocks of 8 lack 7 and become 16; 4 bytes in blocks of 3 lack 2 and
// become 6. A capacity of 15 for 16 bytes fails but still reports 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, PadTable,
    testing::Values(PadCase{"AlignedAddsNothing", 16, 8, true, 64, TLI_OK, 16, ""},
                    PadCase{"FiveToEight", 5, 8, true, 64, TLI_OK, 8, "808080"},
                    PadCase{"OddBlockSize", 4, 3, true, 64, TLI_OK, 6, "8080"},
                    PadCase{"ExactSizeGiven", 9, 8, true, 16, TLI_OK, 16, "80808080808080"},
                    PadCase{"OutputShort", 9, 8, true, 15, TLI_ERR_BUFFER, 16, ""},
                    PadCase{"SizeQuery", 9, 8, false, 64, TLI_ERR_BUFFER, 16, ""},
                    PadCase{"BlockSizeOne", 5, 1, true, 64, TLI_ERR_PARAM, 64, ""},
                    PadCase{"ZeroLength", 0, 8, true, 64, TLI_ERR_PARAM, 64, ""},
                    PadCase{"NegativeLength", -1, 8, true, 64, TLI_ERR_PARAM, 64, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pad, tliToolPad_InPlaceAndNullArguments) {
  Bytes buf = FromHex("0102030000000000");
  int size = 8;
  // Input and output are one buffer, so the three data bytes stay put and just the five fill bytes
  // are written.
  ASSERT_EQ(tliToolPad(buf.data(), 3, 8, 0xFF, buf.data(), &size), TLI_OK);
  EXPECT_EQ(ToHex(buf), "010203ffffffffff");
  EXPECT_EQ(tliToolPad(nullptr, 3, 8, 0, buf.data(), &size), TLI_ERR_NULL);
  EXPECT_EQ(tliToolPad(buf.data(), 3, 8, 0, buf.data(), nullptr), TLI_ERR_NULL);
}

TEST(Pad, tliToolPad_PaddedLengthBeyondIntRefused) {
  const unsigned char in[1] = {};
  int size = 0;
  // INT_MAX % 8 is 7, so one byte is missing and the sum would pass INT_MAX. The refusal comes
  // before the input is read, which is why a one-byte array is enough here.
  EXPECT_EQ(tliToolPad(in, 0x7FFFFFFF, 8, 0, nullptr, &size), TLI_ERR_PARAM);
}

TEST(Pad, tliToolPadWithMissingBits_FillIsTheCountAdded) {
  const Bytes in = FromHex("0102030405");
  Bytes out(16, 0xEE);
  int size = 16;
  ASSERT_EQ(tliToolPadWithMissingBits(in.data(), 5, 8, out.data(), &size), TLI_OK);
  EXPECT_EQ(size, 8);
  EXPECT_EQ(ToHex(out.data(), 8), "0102030405030303");

  const Bytes aligned = FromHex("0102030405060708");
  size = 16;
  // Aligned data gains no extra block, unlike PKCS#7 padding, which would add eight bytes of 08.
  ASSERT_EQ(tliToolPadWithMissingBits(aligned.data(), 8, 8, out.data(), &size), TLI_OK);
  EXPECT_EQ(size, 8);
  EXPECT_EQ(tliToolPadWithMissingBits(in.data(), 5, 1, out.data(), &size), TLI_ERR_PARAM);
}

TEST(InverseByte, tliToolInverseByte_InPlaceAndCopy) {
  Bytes odd = FromHex("010203");
  // With an odd length the middle byte keeps its place.
  ASSERT_EQ(tliToolInverseByte(odd.data(), odd.data(), 3), TLI_OK);
  EXPECT_EQ(ToHex(odd), "030201");
  Bytes even = FromHex("01020304");
  ASSERT_EQ(tliToolInverseByte(even.data(), even.data(), 4), TLI_OK);
  EXPECT_EQ(ToHex(even), "04030201");
  const Bytes src = FromHex("aabbcc");
  Bytes dst(3);
  ASSERT_EQ(tliToolInverseByte(src.data(), dst.data(), 3), TLI_OK);
  EXPECT_EQ(ToHex(dst), "ccbbaa");
  EXPECT_EQ(ToHex(src), "aabbcc");
}

TEST(InverseByte, tliToolInverseByte_BadArguments) {
  unsigned char b[2] = {};
  EXPECT_EQ(tliToolInverseByte(nullptr, b, 2), TLI_ERR_NULL);
  EXPECT_EQ(tliToolInverseByte(b, nullptr, 2), TLI_ERR_NULL);
  EXPECT_EQ(tliToolInverseByte(b, b, 0), TLI_ERR_PARAM);
}

TEST(Version, tliToolGetVersion_FillsEveryGivenOutput) {
  char text[28];
  // The marker lets the loop below tell zeros written after the text from bytes left alone.
  std::memset(text, 'x', sizeof(text));
  uint32_t number = 0;
  char notice[40];
  char module[35];
  ASSERT_EQ(tliToolGetVersion(text, &number, notice, module), TLI_OK);
  EXPECT_STREQ(text, "TliTool API Version 1.4.5");
  for (size_t i = std::strlen(text); i < sizeof(text); ++i) EXPECT_EQ(text[i], '\0');
  // Each part of 1.4.5 takes one byte from the top, and the lowest byte is zero.
  EXPECT_EQ(number, 0x01040500u);
  EXPECT_LE(std::strlen(notice), 39u);
  // The 34 characters and their terminator fill the 35-byte buffer exactly.
  EXPECT_STREQ(module, "Quenhold Tool Cryptographic module");
  EXPECT_EQ(tliToolGetVersion(nullptr, nullptr, nullptr, nullptr), TLI_OK);
}

}  // namespace
