/*
 * Pins the wire format of the message builders by comparing whole messages with hex strings
 * written out by hand. Each table row holds a builder call, the bytes it must give and the reply
 * code it must expect; one parameterised test runs them all. A separate test covers the size limit
 * and the refusal of empty pass-through input. A change to the header layout or to a sub-code
 * therefore shows up as a failing row named after its command.
 */
#include "ccid_messages.h"

#include <gtest/gtest.h>

#include <functional>

#include "tl/sim/apdu.h"

namespace tl::usbreader {
namespace {

std::vector<uint8_t> Hex(const char* hex) { return tl::sim::FromHex(hex); }

// Some builders return a plain CcidMessage and others an optional; the function type converts both
// to an optional, so one test body serves every row. The builder runs inside the test, not while
// the table is set up.
struct GoldenCase {
  const char* name;
  std::function<std::optional<CcidMessage>()> build;
  const char* bytes;  // hex
  uint8_t expected_code;
};
// GoogleTest finds this overload by argument type and prints the row's name instead of a raw dump
// of the struct.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class GoldenBytesTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenBytesTest, MessageIsByteExact) {
  const auto m = GetParam().build();
  // A fatal check, because the lines below dereference the optional.
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->bytes, Hex(GetParam().bytes));
  EXPECT_EQ(m->expected_code, GetParam().expected_code);
}

const std::vector<uint8_t> kApdu4 = {0x00, 0xA4, 0x04, 0x00};
// An S(WTX response) asking for multiplier 3: NAD 00, PCB E3, LEN 01, INF 03, then the LRC, 00 ^
// E3 ^ 01 ^ 03 = E1. Under T=1 the 03 must also appear in header byte 7; under T=0 the same block
// must leave that byte 0.
const std::vector<uint8_t> kWtx3 = {0x00, 0xE3, 0x01, 0x03, 0xE1};

// The first 20 hex digits of each expected string are the header and the rest is data; adjacent
// literals simply join. The last argument turns row names into test names, so they must be unique
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Ccid, GoldenBytesTest,
    ::testing::Values(
        GoldenCase{"SlotStatus", [] { return CcidBuildSlotStatus(); }, "65000000000065000000", 0x65},
        GoldenCase{"GetParameters", [] { return CcidBuildGetParameters(); }, "6C00000000006C000000", 0x6C},
        GoldenCase{"PowerOn", [] { return CcidBuildPowerOn(); }, "62000000000010000000", 0x10},
        GoldenCase{"PowerOff", [] { return CcidBuildPowerOff(); }, "63000000000010000000", 0x10},
        GoldenCase{"SetParametersT0", [] { return CcidBuildSetParameters(0, 9, 6); },
                   "610500000000610000009600000000", 0x61},
        GoldenCase{"SetParametersT1", [] { return CcidBuildSetParameters(1, 1, 3); },
                   "6107000000006101000013000000000000", 0x61},
        GoldenCase{"TransferBlockT0", [] { return CcidBuildXfrBlock(kApdu4, false); },
                   "6F04000000006F00010000A40400", 0x6F},
        GoldenCase{"TransferBlockWtxResponseT1", [] { return CcidBuildXfrBlock(kWtx3, true); },
                   "6F05000000006F03010000E30103E1", 0x6F},
        GoldenCase{"TransferBlockWtxResponseUnderT0", [] { return CcidBuildXfrBlock(kWtx3, false); },
                   "6F05000000006F00010000E30103E1", 0x6F},
        GoldenCase{"ApduTransmit", [] { return CcidBuildApduxmit(kApdu4); },
                   "6F04000000006F00000200A40400", 0x6F},
        GoldenCase{"ReaderInfo", [] { return CcidBuildReaderGetInfo(); }, "6B010000000000000000" "00", 0x00},
        GoldenCase{"SetModeTwelveBytes", [] { return CcidBuildReaderSetMode(0x05); },
                   "6B0100000000010000010500", 0x01},
        GoldenCase{"GetMode", [] { return CcidBuildReaderGetMode(); }, "6B01000000000200000002", 0x02},
        GoldenCase{"SingleShot", [] { return CcidBuildSingleShot(); }, "6B01000000000600000006", 0x06},
        GoldenCase{"TimerMode", [] { return CcidBuildTimerMode(0x01FF); },
                   "6B03000000000700000007FF01", 0x07},
        GoldenCase{"CardTransmit", [] { return CcidBuildCardTransmit(kApdu4); },
                   "6B040000000008000008" "00A40400", 0x08},
        GoldenCase{"SwitchSpeedCarriesPreviousCode", [] { return CcidBuildSwitchSpeed(0x6F, 9, 6); },
                   "6B03000000006F0000000A0906", 0x6F},
        GoldenCase{"PassThrough", [] { return CcidBuildPassThrough(std::vector<uint8_t>{0x02, 0x55}); },
                   "6B020000000002000000" "0255", 0x02},
        GoldenCase{"TransportMechanism", [] { return CcidBuildTransportMechanism(0x21, 3); },
                   "6B0200000000210000001403", 0x21},
        GoldenCase{"ReaderInfoEx", [] { return CcidBuildReaderGetInfoEx(); }, "6B01000000001E0000001E", 0x1E},
        GoldenCase{"SpecificInfo", [] { return CcidBuildReaderGetSpecificInfo(); },
                   "6B01000000002B0000002B", 0x2B},
        GoldenCase{"LoopBack", [] { return CcidBuildEmvLoopBack(); }, "6B01000000000500000005", 0x05},
        GoldenCase{"Abort", [] { return CcidBuildAbort(); }, "72000000000000000000", 0x00},
        GoldenCase{"Detach", [] { return CcidBuildDetach(); }, "6B01000000000900000009", 0x09},
        GoldenCase{"SwitchSpeedCommand", [] { return CcidBuildSwitchSpeedCommand(0x13); },
                   "6B02000000000A0000000A13", 0x0A}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

// Tests both sides of the limit: 502 data bytes plus the 10-byte header fill the 512-byte message
// buffer exactly, and 503 would overrun it by one.
TEST(Ccid, MessagesOverFiveHundredTwoDataBytesAreRefused) {
  const std::vector<uint8_t> fits(502, 0x11);
  const std::vector<uint8_t> too_long(503, 0x11);
  EXPECT_TRUE(CcidBuildXfrBlock(fits, false).has_value());
  EXPECT_EQ(CcidBuildXfrBlock(fits, false)->bytes.size(), kMessageBuffer);
  EXPECT_FALSE(CcidBuildXfrBlock(too_long, false).has_value());
  EXPECT_FALSE(CcidBuildCardTransmit(too_long).has_value());
  EXPECT_FALSE(CcidBuildApduxmit(too_long).has_value());
  EXPECT_FALSE(CcidBuildPassThrough(too_long).has_value());
  // Refused for a different reason than length: without a first byte there is no sub-code to use
  // as the sequence.
  EXPECT_FALSE(CcidBuildPassThrough({}).has_value());
}

}  // namespace
}  // namespace tl::usbreader
