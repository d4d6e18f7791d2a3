/*
 * Runs the PIN-pad commands against a scripted reader that records each control request it gets.
 * Some tests connect to a reader with the PIN-pad name and check the requests the connect itself
 * sends. The others connect to the ordinary test reader, which causes no such requests, and then
 * call the mode, clock and table functions directly. The fixture has to install the script before
 * the connect, so that the record starts with the first request.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "layer_fixture.h"
#include "pinpad.h"
#include "tlregistry.h"

namespace tl::drxh {
namespace {

using testing::LayerTest;
using Bytes = std::vector<uint8_t>;

// The name matters: a connect sends the mode and clock requests to this reader but none to
// testing::kReader.
constexpr char kPinPad[] = "Pellwick PIN Pad 0";
// Subtracted from each recorded code, so the tests can compare with the plain numbers 2052 and
// 2048.
constexpr uint32_t kCtl = 0x42000000;  // SCARD_CTL_CODE(0)

// A PIN-pad reader: answers the mode query with `mode`, a mode switch with
// nothing (and takes the mode), the clock with `synchAnswer`.
struct PinPad {
  // The value 0xFF is reserved in this script and makes the query answer empty.
  uint8_t mode = 1;
  Bytes synchAnswer = {0x01};
  std::vector<std::pair<uint32_t, Bytes>> requests;
  // The handler captures this, so the PinPad must stay alive and in place while the handler is
  // installed.
  void Install(const std::string& reader) {
    tl::fakepcsc::SetControlAnswer(reader, [this](uint32_t code, const Bytes& input) {
      requests.emplace_back(code - kCtl, input);
      if (code == kCtl + 2048) return synchAnswer;
      // Must come before the size test below, or the query byte 0x03 would be taken as a new mode.
      if (input == Bytes{0x03}) return mode == 0xFF ? Bytes{} : Bytes{mode};
      if (input.size() == 1) mode = input[0];
      return Bytes{};
    });
  }
};

class PinPadReader : public LayerTest {
 protected:
  void Connect(const char* reader, int32_t expected = DRXH_OK) {
    InsertSilentCard(reader);
    pad_.Install(reader);
    DRXHCnxHandle handle = 0;
    // A failed ASSERT leaves only this helper, not the calling test; handle_ then keeps its former
    // value.
    ASSERT_EQ(DRXHConnectEx(&handle, reader, static_cast<uint32_t>(std::strlen(reader)), 0, 1), expected);
    handle_ = handle;
  }
  // The raw PC/SC context and card handle are taken from the layer's tables, because the functions
  // under test work below the connection handle.
  DRXCOMCONTEXT Context() const { return L().instances[static_cast<size_t>(L().cnx[handle_].instance)].context; }
  int32_t Card() const { return static_cast<int32_t>(L().cnx[handle_].cardHandle); }
  PinPad pad_;
  uint32_t handle_ = 0;
};

TEST_F(PinPadReader, ConnectSwitchesToMode2SynchronisesAndSwitchesBackOncePerInstance) {
  Start({FakeLibrary()});
  Connect(kPinPad);
  ASSERT_EQ(pad_.requests.size(), 5u);
  // Each switch is preceded by its own query, so the sequence is query, to mode 2, clock, query,
  // to mode 1.
  EXPECT_EQ(pad_.requests[0], std::make_pair(2052u, Bytes{0x03}));
  EXPECT_EQ(pad_.requests[1], std::make_pair(2052u, Bytes{0x02}));
  EXPECT_EQ(pad_.requests[2].first, 2048u);
  // Only the first four bytes are compared; the other four hold the current time and differ from
  // run to run.
  EXPECT_EQ(Bytes(pad_.requests[2].second.begin(), pad_.requests[2].second.begin() + 4),
            (Bytes{0x11, 0x00, 0x00, 0x04}));
  EXPECT_EQ(pad_.requests[3], std::make_pair(2052u, Bytes{0x03}));
  EXPECT_EQ(pad_.requests[4], std::make_pair(2052u, Bytes{0x01}));
  EXPECT_EQ(pad_.mode, 1);
  // A second connection shares the instance: no request.
  DRXHCnxHandle second = 0;
  ASSERT_EQ(DRXHConnectEx(&second, kPinPad, sizeof kPinPad - 1, 0, 1), DRXH_OK);
  EXPECT_EQ(pad_.requests.size(), 5u);
}

TEST_F(PinPadReader, OtherReadersGetNoRequest) {
  Start({FakeLibrary()});
  Connect(testing::kReader);
  EXPECT_TRUE(pad_.requests.empty());
}

TEST_F(PinPadReader, AFailedSynchronisationFailsTheConnectButSwitchesBack) {
  Start({FakeLibrary()});
  // Any first byte other than 0x01 counts as a refusal. The request count stays at five, which
  // shows that the switch back is still made.
  pad_.synchAnswer = {0xF9};
  Connect(kPinPad, DRXH_ERROR);
  ASSERT_EQ(pad_.requests.size(), 5u);
  EXPECT_EQ(pad_.requests[4], std::make_pair(2052u, Bytes{0x01}));
}

TEST_F(PinPadReader, AReaderAnsweringNoModeCannotBeConnected) {
  Start({FakeLibrary()});
  // Mode 0 is outside the accepted 1 and 2, so the first query fails and neither a switch nor a
  // clock request follows.
  pad_.mode = 0;
  Connect(kPinPad, DRXH_ERROR);
  EXPECT_EQ(pad_.requests.size(), 1u);
}

TEST_F(PinPadReader, ModeQueryAnswers) {
  Start({FakeLibrary()});
  Connect(testing::kReader);
  struct Case {
    uint8_t reply;  // 0xFF: an empty reply
    int32_t result;
    uint32_t mode;
  };
  for (const Case& c : {Case{2, DRXH_OK, 2}, Case{1, DRXH_OK, 1}, Case{0, DRXH_ERROR, 0}, Case{3, DRXH_ERROR, 0},
                        Case{0xFF, DRXH_ERROR, 0}}) {
    pad_.mode = c.reply;
    // Starts at 0 so that the failing cases also prove that the output is not written.
    uint32_t mode = 0;
    EXPECT_EQ(DRXHGetReaderMode(Context(), Card(), 0, &mode), c.result) << int(c.reply);
    EXPECT_EQ(mode, c.mode) << int(c.reply);
  }
  tl::fakepcsc::SetControlAnswer(testing::kReader, nullptr);
  uint32_t mode = 0;
  EXPECT_EQ(DRXHGetReaderMode(Context(), Card(), 0, &mode), DRXH_ERROR) << "no control on the reader";
}

TEST_F(PinPadReader, SwitchToAnUnknownTargetIsRefusedAfterTheQuery) {
  Start({FakeLibrary()});
  Connect(testing::kReader);
  EXPECT_EQ(DRXHSwitchReaderMode(Context(), Card(), 0, 3), DRXH_BAD_PARAM);
  // The one request is the mode query; the refused target 3 sends nothing more.
  ASSERT_EQ(pad_.requests.size(), 1u);
  EXPECT_EQ(pad_.requests[0].second, Bytes{0x03});
  EXPECT_EQ(DRXHSwitchReaderMode(Context(), Card(), 0, 5), DRXH_OK);
  EXPECT_EQ(pad_.mode, 2);
}

TEST_F(PinPadReader, ClockIsSentLeastSignificantByteFirst) {
  Start({FakeLibrary()});
  Connect(testing::kReader);
  EXPECT_EQ(ReaderClock(852076800), 126367200u);  // 1997-01-01 00:00:00 UTC
  EXPECT_EQ(ReaderClock(0), 0u - 0x5E0B1C20u);    // wraps
  // Doubling 0x80000000 overflows 32 bits to 0, so both times give the same clock.
  EXPECT_EQ(ReaderClock(0x80000000u), ReaderClock(0));
  ASSERT_EQ(SynchReaderAt(Context(), Card(), 852076800), DRXH_OK);
  ASSERT_EQ(pad_.requests.size(), 1u);
  EXPECT_EQ(pad_.requests[0], std::make_pair(2048u, Bytes{0x11, 0x00, 0x00, 0x04, 0xE0, 0x35, 0x88, 0x07}));
  // The request itself succeeds in both cases below; a wrong byte and an empty reply must each
  // fail.
  pad_.synchAnswer = {0x13};
  EXPECT_EQ(SynchReaderAt(Context(), Card(), 852076800), DRXH_ERROR);
  pad_.synchAnswer = {};
  EXPECT_EQ(SynchReaderAt(Context(), Card(), 852076800), DRXH_ERROR);
}

// Covers four cases: no value, a fitting binary value, a value of another type and one that is too
// long. Only the fitting one may replace its 22-byte default.
TEST_F(PinPadReader, SecureReadingTemplatesComeFromTheRegistryWhenTheyFit) {
  Start({FakeLibrary()}, "",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\Pellwick]\n"
        "\"PellwickSecureReadingOldPIN\"=hex:90,01,02\n"
        "\"PellwickSecureReadingNewPIN\"=dword:00000005\n");
  PELLWICK_CMD table;
  ASSERT_EQ(DRXHSetCmd(&table), 0);
  EXPECT_EQ(table.secureReading.length, 22u);
  EXPECT_EQ(table.secureReading.bytes[9], 0x3C);
  EXPECT_EQ(Bytes(table.secureReadingOldPin.bytes, table.secureReadingOldPin.bytes + table.secureReadingOldPin.length),
            (Bytes{0x90, 0x01, 0x02}));
  EXPECT_EQ(table.secureReadingNewPin.length, 22u) << "another type leaves the default";
  EXPECT_EQ(table.secureReadingNewPin.bytes[1], 0x06);
  EXPECT_EQ(table.synchronize.length, 8u);
  EXPECT_EQ(table.login.length, 6u);
  EXPECT_EQ(table.rs1Ok, 0x01);
  EXPECT_EQ(table.confirmationError, 0xF9);

  // A value above 510 bytes leaves the default.
  RegKey key;
  ASSERT_TRUE(key.Open("SOFTWARE\\Quenhold\\Tolvane\\Pellwick"));
  const Bytes big(600, 0x01);
  (void)tlRegSetValueEx(key.get(), "PellwickSecureReading", 0, REG_BINARY, big.data(),
                        static_cast<uint32_t>(big.size()));
  PellwickCommand command;
  // Filled by hand with two marks of the default, so a refused read that touched the command would
  // show.
  command.length = 22;
  command.bytes[9] = 0x3C;
  EXPECT_EQ(ReadRegistryPellwickAPDU(kIdPellwickSecureReading, &command), DRXH_ERROR);
  EXPECT_EQ(command.length, 22u);
  EXPECT_EQ(command.bytes[9], 0x3C);
}

}  // namespace
}  // namespace tl::drxh
