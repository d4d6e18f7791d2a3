// The PIN search over logs as a run writes them: APDU log lines from the
// card simulator's own formatter, trace lines and dump rows as libtllog
// writes them.
#include "tl/pin_in_logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "log_dump.h"
#include "tl/sim/apdu.h"
#include "tl/sim/gscv2_pin.h"
#include "tl/sim/log.h"
#include "tl/test_support.h"

namespace tl::testing {
namespace {

using sim::Bytes;
using sim::FromHex;
using sim::Hex;

PinForms TestPin() {
  return {"271828", sim::GscPinField(sim::kGscTestPin)};
}

// One exchange as the simulator logs it.
std::string Exchange(const std::string& applet, const Bytes& command, const Bytes& answer) {
  sim::LogEntry entry;
  entry.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1735111257390));
  entry.command = command;
  entry.answer = answer;
  entry.applet = applet;
  return sim::FormatEntry(entry) + "\n";
}
std::string Exchange(const std::string& applet, const std::string& command, const std::string& answer) {
  return Exchange(applet, FromHex(command), FromHex(answer));
}

// A trace line, and a line with a dump after it, as libtllog writes them.
std::string TraceLine(const std::string& message) {
  return "Dec 25 07:20:57:400|DRXHAT|PID=26138|TID=26138| ERR|" + message + "\n";
}
std::string TraceDump(const std::string& message, const Bytes& data) {
  return TraceLine(message) +
         tl::log::FormatDump(data.data(), data.size(), tl::log::SecretField(data.data(), data.size()));
}

// A login as the card saw it: the VERIFY's data hidden, the filler APDU of
// the same length after it.
std::string LoginExchanges() {
  Bytes verify = FromHex("8020000008");
  const Bytes field = sim::GscPinField(sim::kGscTestPin);
  verify.insert(verify.end(), field.begin(), field.end());
  return Exchange("cm", "00A4040008A00000015100000000", "9000") +
         Exchange("aca", "00A4040007A000000079100000", "9000") + Exchange("aca", "8020000000", "63C3") +
         Exchange("aca", verify, FromHex("9000")) + Exchange("aca", Bytes(13, 0xFF), FromHex("6E00"));
}

// A 2048-bit signature's bytes with the hex of `inside` among them, which
// holds the PIN's digits across byte boundaries.
Bytes Signature(const std::string& inside) {
  Bytes signature;
  for (size_t i = 0; signature.size() < 256 - inside.size() / 2; ++i)
    signature.push_back(static_cast<uint8_t>(i * 167 + 91));
  const Bytes middle = FromHex(inside);
  signature.insert(signature.begin() + 100, middle.begin(), middle.end());
  return signature;
}

constexpr char kDigitsAcrossBytes[] = "3993C43C4DE271828867EE";

TEST(PinInNoLog, FindPinInLog_ALeakInEachFormIsFound) {
  const PinForms longPin = {"271828182845", sim::GscPinField(FromHex("323731383238313832383435"))};
  Bytes answer = FromHex("0102030405060708090A0B0C0D0E0F10");  // the PIN from byte 16: across two dump rows
  answer.insert(answer.end(), sim::kGscTestPin.begin(), sim::kGscTestPin.end());
  answer.insert(answer.end(), {0x90, 0x00});
  const struct Case {
    const char* name;
    LogForm form;
    std::string log;
    PinForms pin;
    const char* found;  // the start of a find
  } cases[] = {
      // A VERIFY as a formatter that missed its data would print it.
      {"VerifyDataInClear", LogForm::kApduLog,
       LoginExchanges() + "07:20:57.402 T=1 aca > 8020000008323731383238FFFF < 9000\n", TestPin(),
       "log line 6: the card's PIN field in 80 20 00 00 08 32 37 31 38 32 38 FF FF"},
      {"PinInAnAnswer", LogForm::kApduLog,
       LoginExchanges() + Exchange("c0100", "8052000202010800", "0102323731383238039000"), TestPin(),
       "log line 6: the PIN's bytes in 01 02 32 37 31 38 32 38 03 90 00"},
      {"FieldOfALongPin", LogForm::kApduLog,
       "07:20:57.402 T=1 aca > 8020000008" + Hex(longPin.field) + " < 9000\n", longPin,
       "log line 1: the card's PIN field"},
      {"LineOfAnotherForm", LogForm::kApduLog, "07:20:57.402 aca 8020000008323731383238FFFF 9000\n",
       TestPin(), "log line 1: no APDU log line"},
      {"PinAsTextInATraceLine", LogForm::kText,
       TraceLine("auth.cpp:102 AuthenticateOnce: module code -20007") + TraceLine("PIN 271828 refused"),
       TestPin(), "log line 2: the PIN as text in \"...6138|TID=26138| ERR|PIN 271828 refused\""},
      {"PinAcrossTwoDumpRows", LogForm::kText, TraceLine("start") + TraceDump("answer", answer), TestPin(),
       "log line 3: the PIN's bytes in ...09 0A 0B 0C 0D 0E 0F 10 32 37 31 38 32 38 90 00"},
      {"SpacedLowerCaseHex", LogForm::kText, "sent 80 20 00 00 08 32 37 31 38 32 38 ff ff\n", TestPin(),
       "log line 1: the card's PIN field"},
      {"RegistryHexValue", LogForm::kText, "\"Pin\"=hex:A0000001323731383238FFFF\n", TestPin(),
       "log line 1: the card's PIN field"},
      {"RawFieldOfALongPin", LogForm::kText,
       "item 1\nitem 2 " + std::string(longPin.field.begin(), longPin.field.end()) + "\n", longPin,
       "log line 2: the card's PIN field as raw bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string found = FindPinInLog(c.log, c.form, c.pin, "log");
    EXPECT_NE(found.find(c.found), std::string::npos) << found;
  }
}

// The PIN's six digits turn up in the hex of random bytes by chance (in a
// 2048-bit signature about once in 30,000), split over bytes:
// 4D E2 71 82 88 67.
TEST(PinInNoLog, FindPinInLog_ThePinsDigitsAcrossByteBoundariesAreNoLeak) {
  const Bytes signature = Signature(kDigitsAcrossBytes);
  const struct Case {
    const char* name;
    LogForm form;
    std::string log;
  } cases[] = {
      {"SignatureInTheApduLog", LogForm::kApduLog,
       LoginExchanges() + Exchange("c0101", "80428000FF" + std::string(510, 'A'), "9000") +
           Exchange("c0101", "80420000015C", Hex(signature) + "9000")},
      {"HexValueInARegistryFile", LogForm::kText, "\"CardData\"=hex:" + Hex(signature) + "\n"},
      {"HexInATraceLine", LogForm::kText, TraceLine("answer " + Hex(signature) + " 9000")},
      {"ALongerNumber", LogForm::kText, "signed=200 failed=0 connect_us=3271828 first_us=21108 code=0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.log.find("271828"), std::string::npos);  // the digits are there
    EXPECT_EQ(FindPinInLog(c.log, c.form, TestPin(), "log"), "");
  }
}

TEST(PinInNoLog, FindPinInFiles_EachFileByItsFormSkippedFoldersAndLinksLeftOut) {
  TempRoot root;
  const Bytes signature = Signature(kDigitsAcrossBytes);
  root.WriteFile("apdu.log", LoginExchanges() + Exchange("c0101", "80420000015C", Hex(signature) + "9000"));
  root.WriteFile("user/tlregcard.reg", "\"CardData\"=hex:" + Hex(signature) + "\n");
  root.WriteFile("signer-1.out", "signed=1 failed=0 connect_us=1271828 first_us=21108 each_us=0 code=0\n");
  root.WriteFile("trace/tolvane.log", TraceLine("start") + TraceLine("PIN 271828 refused"));
  root.WriteFile("bin/tlpinprompt", "#!/bin/sh\necho 271828\n");
  ASSERT_EQ(symlink(root.Path("bin/tlpinprompt").c_str(), root.Path("lib/libpin.so").c_str()), 0);
  const std::string found = FindPinInFiles(root.path(), TestPin(), {"bin"}, {"apdu.log"});
  EXPECT_EQ(found.rfind("trace/tolvane.log line 2: the PIN as text", 0), 0u) << found;
  EXPECT_EQ(found.find('\n'), found.size() - 1) << found;
  // Which files are APDU logs goes by their names: the trace read as one is
  // of another form.
  EXPECT_NE(FindPinInFiles(root.path(), TestPin(), {"bin"}, {"tolvane.log"}).find("no APDU log line"),
            std::string::npos);

  ASSERT_EQ(mkdir(root.Path("empty").c_str(), 0755), 0);
  EXPECT_EQ(FindPinInFiles(root.Path("empty"), TestPin(), {}, {}),
            "no file to search under " + root.Path("empty") + "\n");
}

}  // namespace
}  // namespace tl::testing
