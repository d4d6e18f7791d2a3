/*
 * Checks the settings reader at three levels: the bare text helpers, lookups in a real ini file
 * under a temporary root, and the effect on transfer buffers, Fi/Di and the ATR. Most checks are
 * tables of named cases run through one parameterised test body. IniFile supplies the file-based
 * tests with a device whose path points into the temporary root, so each case starts from its own
 * file and device.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include "device_setup.h"
#include "test/reader_rig.h"

namespace tl::usbreader {
namespace {

using testing::RecordingLog;

// One line and key for ValueOfLine, with the token expected back. The name becomes part of the
// test's name, so it must be unique in its table and use only characters valid there.
struct LineCase {
  const char* name;
  const char* line;
  const char* key;
  const char* value;  // nullptr: no match
};
// GoogleTest finds this overload by argument type and prints the case name in messages instead of
// the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ValueOfLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ValueOfLineTest, MatchesFullKeyFollowedByBlank) {
  const LineCase& c = GetParam();
  const auto v = ValueOfLine(c.line, c.key);
  if (c.value == nullptr) {
    // The streamed *v is evaluated only when the expectation fails, which is when v holds a value.
    EXPECT_FALSE(v.has_value()) << *v;
  } else {
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.value);
  }
}

// The misses cover each way a line can fail: too short for the key, no blank after it, blanks but
// no token, and a different key that shares its beginning. "3b0a11 3b0b" must miss for key "3b0a"
// because the next character is 1 and not a blank; otherwise one card would get the replacement
// meant for another.
INSTANTIATE_TEST_SUITE_P(
    Settings, ValueOfLineTest,
    ::testing::Values(
        LineCase{"Plain", "BufferSize 262144", "BufferSize", "262144"},
        LineCase{"TabAndBlanks", "FValue \t  9", "FValue", "9"},
        LineCase{"SecondTokenOnly", "FValue 9 7", "FValue", "9"},
        LineCase{"EmptyLine", "", "FValue", nullptr},
        LineCase{"ShortLine", "F", "FValue", nullptr},
        LineCase{"KeyWithoutValue", "FValue", "FValue", nullptr},
        LineCase{"KeyAndBlanksOnly", "FValue   ", "FValue", nullptr},
        LineCase{"LongerKey", "FValueX 9", "FValue", nullptr},
        LineCase{"MereFirstLetter", "F 9", "FValue", nullptr},
        LineCase{"CaseCounts", "fvalue 9", "FValue", nullptr},
        LineCase{"AtrKey", "3b0a 3b0b", "3b0a", "3b0b"},
        LineCase{"AtrPrefixOnly", "3b0a11 3b0b", "3b0a", nullptr}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(Settings, HexToStopsAtFirstNonHexDigit) {
  EXPECT_EQ(HexTo("3B"), 0x3Bu);
  EXPECT_EQ(HexTo("fF"), 0xFFu);
  // Parsing stops at g and does not resume, so the 2 is not read.
  EXPECT_EQ(HexTo("1g2"), 0x1u);
  EXPECT_EQ(HexTo(""), 0u);
}

TEST(Settings, DecimalOfReadsDigitsUpToNonDigit) {
  EXPECT_EQ(DecimalOf("65536"), 65536u);
  EXPECT_EQ(DecimalOf("12ab"), 12u);
  EXPECT_EQ(DecimalOf("abc"), 0u);
  // Too large for 32 bits, so the result saturates instead of wrapping to an arbitrary smaller
  // number.
  EXPECT_EQ(DecimalOf("99999999999999"), UINT32_MAX);
}

TEST(Settings, IniPathPerBuildProductAndReader) {
  tl::testing::TempRoot root;
  RecordingLog log;
  // The sink points to a local object, so the previous one is put back before the assertions; an
  // ASSERT that returns early then cannot leave a dangling sink behind.
  LogSink* previous = SetLogSink(&log);
  const std::string v2 = iCreateINIPath(kBuildV2, 0x0102, 3);
  // A short product id is padded to four digits: 0xab gives the folder 00ab.
  const std::string v3 = iCreateINIPath(kBuildV3, 0xab, 0);
  SetLogSink(previous);
  EXPECT_EQ(v2, root.Path("ini/marrowby_v2/0102/doz3udo_3.ini"));
  EXPECT_EQ(v3, root.Path("ini/marrowby_v3/00ab/doz3udo_0.ini"));
  ASSERT_EQ(log.lines.size(), 2u);
  // The leading "2 " is not part of the text iCreateINIPath passes on; it is added on the way to
  // the sink.
  EXPECT_EQ(log.lines[0], "2 INI file is [" + v2 + "]\n");
}

// A device whose ini file holds `content` (nullptr: no file).
class IniFile {
 public:
  // The path is set even when no file is written, so nullptr exercises a file that cannot be
  // opened and not the separate empty-path exit of FindValue.
  explicit IniFile(const char* content) {
    device.ini_path = root.Path("ini/marrowby_v2/0102/doz3udo_0.ini");
    if (content) root.WriteFile("ini/marrowby_v2/0102/doz3udo_0.ini", content);
  }
  tl::testing::TempRoot root;
  DEVICE_EXTENSION device;
};

// Ini content and the size in bytes that both the request and the reply buffer must have after
// set-up.
struct BufferCase {
  const char* name;
  const char* ini;
  uint32_t buffers;
};
void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class BufferSizeTest : public ::testing::TestWithParam<BufferCase> {};

// Runs the real set-up in its required order, since the setting only shows once the buffers are
// allocated. These steps use ASSERT because the later lines dereference the smartcard pointer. The
// second call reports success as 1, unlike its neighbours.
TEST_P(BufferSizeTest, SizesTransferBuffers) {
  IniFile f(GetParam().ini);
  ASSERT_EQ(PcscCreateDevice(f.device), kStatusSuccess);
  ASSERT_EQ(PcscSetupSmartcardExtension(f.device), 1);
  ASSERT_EQ(SmartcardInitialize(*f.device.smartcard), kStatusSuccess);
  EXPECT_EQ(f.device.smartcard->SmartcardRequest.Buffer.size(), GetParam().buffers);
  EXPECT_EQ(f.device.smartcard->SmartcardReply.Buffer.size(), GetParam().buffers);
}

// 0x20000 is 131072, the size expected whenever the file gives nothing usable. 65536 is a valid
// setting but below that floor. 4294967295 still fits 32 bits without saturating, yet lies above
// kMaxBufferSize and is ignored.
INSTANTIATE_TEST_SUITE_P(
    Settings, BufferSizeTest,
    ::testing::Values(BufferCase{"NoFile", nullptr, 0x20000},
                      BufferCase{"SmallerIsRaised", "BufferSize 65536\n", 0x20000},
                      BufferCase{"Larger", "BufferSize 262144\n", 262144},
                      BufferCase{"FirstLineCounts", "BufferSize 262144\nBufferSize 524288\n", 262144},
                      BufferCase{"CrLf", "X 1\r\nBufferSize 262144\r\n", 262144},
                      BufferCase{"NotANumber", "BufferSize big\n", 0x20000},
                      BufferCase{"Zero", "BufferSize 0\n", 0x20000},
                      BufferCase{"AboveCap", "BufferSize 4294967295\n", 0x20000},
                      BufferCase{"KeyPrefix", "BufferSizes 262144\n", 0x20000}),
    [](const ::testing::TestParamInfo<BufferCase>& info) { return info.param.name; });

// Ini content and the Fi and Di indexes expected after the lookup.
struct FdCase {
  const char* name;
  const char* ini;
  uint8_t fi;
  uint8_t di;
};
void PrintTo(const FdCase& c, std::ostream* os) { *os << c.name; }

class FAndDTest : public ::testing::TestWithParam<FdCase> {};

TEST_P(FAndDTest, OverridesOnlyWhereAKeyHoldsANonZeroNumber) {
  IniFile f(GetParam().ini);
  // Both start at 1, so an expected 1 in the table means the value was left untouched.
  uint8_t fi = 1;
  uint8_t di = 1;
  CheckRegistryForFAndD(f.device, &fi, &di);
  EXPECT_EQ(fi, GetParam().fi);
  EXPECT_EQ(di, GetParam().di);
}

// In LowByte, 265 is 0x109 and its low byte 9 is stored. In ZeroIsAbsent, "x" has no digits and
// reads as 0, so it is treated like the explicit zero.
INSTANTIATE_TEST_SUITE_P(
    Settings, FAndDTest,
    ::testing::Values(FdCase{"NoFile", nullptr, 1, 1},
                      FdCase{"Both", "FValue 9\nDValue 3\n", 9, 3},
                      FdCase{"OnlyF", "FValue 9", 9, 1},
                      FdCase{"FirstLetterOnly", "F 9\nD 3\n", 1, 1},
                      FdCase{"ZeroIsAbsent", "FValue 0\nDValue x\n", 1, 1},
                      FdCase{"KeyAlone", "FValue\nDValue\n", 1, 1},
                      FdCase{"LowByte", "FValue 265\n", 9, 1},
                      FdCase{"CrLfStripped", "DValue 4\r\n", 1, 4}),
    [](const ::testing::TestParamInfo<FdCase>& info) { return info.param.name; });

// Ini content with the status, the ATR and the replaced flag expected after the lookup.
struct AtrCase {
  const char* name;
  const char* ini;
  DriverStatus status;
  const char* atr;  // expected ATR as hex afterwards
  bool replaced;
};
void PrintTo(const AtrCase& c, std::ostream* os) { *os << c.name; }

// Must stay the lower-case hex of the three bytes the test puts in the power record, since cases
// without a replacement expect it back.
constexpr char kCardAtr[] = "3b8a01";

class AtrReplacementTest : public ::testing::TestWithParam<AtrCase> {};

TEST_P(AtrReplacementTest, ReplacesOnlyWithValidHex) {
  const AtrCase& c = GetParam();
  IniFile f(c.ini);
  PowerRecord power;
  power.atr[0] = 0x3B;
  power.atr[1] = 0x8A;
  power.atr[2] = 0x01;
  power.atr_length = 3;
  EXPECT_EQ(CardSpecificAtrFromRegistry(f.device, power), c.status);
  // Writes the resulting ATR as hex again, so one string comparison covers both its length and its
  // bytes.
  std::string hex;
  for (size_t i = 0; i < power.atr_length; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", power.atr[i]);
    hex += two;
  }
  EXPECT_EQ(hex, c.atr);
  EXPECT_EQ(f.device.atr_replaced, c.replaced ? 1 : 0);
}

// "3b" and 66 more digits make 68, or 34 bytes, one over the limit. The string has static storage
// because the case table keeps only its c_str() pointer.
const std::string k34Bytes = std::string(kCardAtr) + " 3b" + std::string(66, 'a') + "\n";

// "0b0a1122" is ignored because its decimal reading stops at b with the value 0. "3b0z" has an
// even length and starts with 3, so only the digit check rejects it.
INSTANTIATE_TEST_SUITE_P(
    Settings, AtrReplacementTest,
    ::testing::Values(
        AtrCase{"Replaced", "3b8a01 3b0a1122\n", kStatusSuccess, "3b0a1122", true},
        AtrCase{"LastLineWithoutNewlineKeepsLastByte", "FValue 9\n3b8a01 3b0a1122",
                kStatusSuccess, "3b0a1122", true},
        AtrCase{"CrLf", "3b8a01 3f0a1122\r\n", kStatusSuccess, "3f0a1122", true},
        AtrCase{"ReplacementStartingWithZeroIgnored", "3b8a01 0b0a1122\n", kStatusSuccess,
                kCardAtr, false},
        AtrCase{"OddLengthIgnored", "3b8a01 3b0a112\n", kStatusSuccess, kCardAtr, false},
        AtrCase{"NonHexIgnored", "3b8a01 3b0z\n", kStatusSuccess, kCardAtr, false},
        AtrCase{"UpperCaseKeyDoesNotMatch", "3B8A01 3b0a\n", kStatusSuccess, kCardAtr, false},
        AtrCase{"LongerAtrLineDoesNotMatch", "3b8a0102 3b0a\n", kStatusSuccess, kCardAtr, false},
        AtrCase{"ExactlyThirtyThreeBytes",
                "3b8a01 3b0a00000000000000000000000000000000000000000000000000000000000000\n",
                kStatusSuccess, "3b0a00000000000000000000000000000000000000000000000000000000000000",
                true},
        AtrCase{"MoreThanThirtyThreeBytesRefused", k34Bytes.c_str(), kStatusInvalidParameter,
                kCardAtr, false}),
    [](const ::testing::TestParamInfo<AtrCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tl::usbreader
