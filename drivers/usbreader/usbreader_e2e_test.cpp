// End-to-end: a real pcscd loads the tltusbv2 bundle (pcscd-rig.sh
// --usb-driver); the driver's simulated transport reaches the simulated CCID
// reader and PIV card served by this test process; libdrxcom talks to it.
// The RealBus tests put the reader on a bus as real USB devices make it
// (zero-length packets, reads that wait their time-out, late, stale, wrongly
// numbered, cut and over-announced replies, halted pipes) and talk plain
// PC/SC (SCardTransmit) to a card whose answers name their command.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "drxcom.h"
#include "tl/e2e/rig_control.h"
#include "tl/sim/apdu.h"
#include "tl/sim/atr.h"
#include "tl/sim/ccid_reader.h"
#include "tl/sim/ccid_server.h"
#include "tl/sim/piv_card.h"
#include "tl/test_support.h"

namespace tl::usbreader {
namespace {

using sim::Bytes;
using sim::CcidFault;
using sim::FromHex;
using sim::Hex;

// The product id tltusbv2's Info.plist lists.
constexpr uint16_t kProductV2 = 0x0102;

class UsbReaderE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* socket = std::getenv("TL_USBREADER_SIM");
    const char* name = std::getenv("TL_RIG_USB_READER");
    if (!socket || !name) GTEST_SKIP() << "runs under pcscd-rig.sh --usb-driver";
    reader_name_ = std::string(name) + " 00 00";
    server_ = std::make_unique<sim::CcidServer>(reader_, socket, kProductV2, 1);
    ASSERT_TRUE(server_->ok());
    // pcscd opens the reader at its start: start it again now that the reader listens.
    std::string error;
    ASSERT_TRUE(e2e::RestartRigPcscd(&error)) << error;
    ASSERT_EQ(drxcomEstablishContext(&ctx_), DRXCOM_SUCCESS);
  }
  void TearDown() override {
    if (ctx_) {
      EXPECT_EQ(drxcomReleaseContext(ctx_), DRXCOM_SUCCESS);
    }
  }

  // Waits (bounded) until the reader's state has `bit`.
  DRXCOMRESULT WaitFor(uint32_t bit) {
    uint32_t state = DRXCOM_STATE_UNAWARE;
    DRXCOMRESULT rv = drxcomGetCardState(ctx_, 0, reader_name_.c_str(), &state);
    for (int round = 0; !(state & DRXCOM_STATE_BITS & bit); ++round) {
      if (round == 20) return DRXCOM_TIMEOUT;
      rv = drxcomGetCardState(ctx_, 10000, reader_name_.c_str(), &state);
      if (rv != DRXCOM_SUCCESS && rv != DRXCOM_TIMEOUT) return rv;
    }
    return DRXCOM_SUCCESS;
  }

  DRXCOMRESULT Transmit(VirtualCardDataID card, const Bytes& cmd, Bytes* answer) {
    answer->assign(300, 0);
    uint32_t len = static_cast<uint32_t>(answer->size());
    const DRXCOMRESULT rv = drxcomCardTransmit(ctx_, card, cmd.data(), static_cast<uint32_t>(cmd.size()),
                                               answer->data(), &len);
    answer->resize(rv == DRXCOM_SUCCESS ? len : 0);
    return rv;
  }

  std::shared_ptr<sim::CcidReader> reader_ = std::make_shared<sim::CcidReader>();
  std::unique_ptr<sim::CcidServer> server_;
  std::string reader_name_;
  DRXCOMCONTEXT ctx_ = 0;
};

TEST_F(UsbReaderE2e, PcscdListsTheReader) {
  uint32_t length = 0;
  ASSERT_EQ(drxcomListReaders(ctx_, nullptr, nullptr, &length), DRXCOM_SUCCESS);
  std::string readers(length, '\0');
  ASSERT_EQ(drxcomListReaders(ctx_, nullptr, readers.data(), &length), DRXCOM_SUCCESS);
  EXPECT_NE(readers.find(reader_name_), std::string::npos) << readers;
  EXPECT_EQ(WaitFor(DRXCOM_STATE_EMPTY), DRXCOM_SUCCESS);
}

TEST_F(UsbReaderE2e, PivGetDataUnderT1AndRemoval) {
  sim::PivCard card = sim::MakePivCard();
  const Bytes ccc = FromHex("F015A000000116FF0210000000000000000000000000F10121F20121F300F40100F50110F600F700FA00FB00FC00FD00FE00");
  card.piv->SetObject(sim::kPivTagCcc, ccc);
  reader_->Insert(card.sim);
  ASSERT_EQ(WaitFor(DRXCOM_STATE_PRESENT), DRXCOM_SUCCESS);

  VirtualCardDataID id = 0;
  ASSERT_EQ(drxcomCardConnectProtocol(ctx_, &id, DRXCOM_SHARE_SHARED, DRXCOM_PROTOCOL_T1, reader_name_.c_str()),
            DRXCOM_SUCCESS);
  uint32_t protocol = 0;
  EXPECT_EQ(drxcomCardGetProtocol(ctx_, id, &protocol), DRXCOM_SUCCESS);
  EXPECT_EQ(protocol, uint32_t{DRXCOM_PROTOCOL_T1});
  Bytes answer;
  ASSERT_EQ(Transmit(id, FromHex("00A4040009A00000030800001000"), &answer), DRXCOM_SUCCESS);
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(Hex(Bytes(answer.end() - 2, answer.end())), "9000");
  ASSERT_EQ(Transmit(id, FromHex("00CB3FFF055C035FC10700"), &answer), DRXCOM_SUCCESS);
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(Hex(Bytes(answer.end() - 2, answer.end())), "9000");
  EXPECT_NE(Hex(answer).find(Hex(ccc)), std::string::npos) << Hex(answer);
  EXPECT_EQ(drxcomCardDisconnect(ctx_, id), DRXCOM_SUCCESS);

  reader_->Remove();
  EXPECT_EQ(WaitFor(DRXCOM_STATE_EMPTY), DRXCOM_SUCCESS);
}

// Answers each command with Le bytes of its INS (256 for Le 0; P1 P2 as
// the length when not 0) and 90 00, so that no command's answer passes for
// another's.
class EchoCard : public sim::Card {
 public:
  explicit EchoCard(Bytes atr) : atr_(std::move(atr)) {}
  Bytes Atr() const override { return atr_; }
  void SetProtocol(int) override {}
  Bytes Transmit(const Bytes& command) override { return AnswerTo(command); }
  void Reset() override {}

  // INS of the answer that begins as a CCID data-block reply of 8 bytes
  // carrying a transfer block's usual sequence: read from its middle, it
  // would pass for a command's reply.
  static constexpr uint8_t kHeaderInData = 0xCB;

  static Bytes Command(uint8_t ins, size_t le) { return {0x80, ins, 0x00, 0x00, static_cast<uint8_t>(le)}; }
  static Bytes AnswerTo(const Bytes& command) {
    if (command.size() != 5) return {0x67, 0x00};
    if (command[1] == kHeaderInData) {
      return {0x80, 0x08, 0, 0, 0, 0, 0x6F, 0, 0, 0, 0xCB, 0xCB, 0xCB, 0xCB, 0x90, 0x00, 0x90, 0x00};
    }
    size_t n = size_t{command[2]} << 8 | command[3];
    if (n == 0) n = command[4] == 0 ? 256 : command[4];
    Bytes b(n, command[1]);
    b.push_back(0x90);
    b.push_back(0x00);
    return b;
  }

 private:
  Bytes atr_;
};

// PC/SC to the echo card in the USB reader.
class UsbReaderPcsc : public UsbReaderE2e {
 protected:
  void SetUp() override {
    UsbReaderE2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &pcsc_), SCARD_S_SUCCESS);
  }
  void TearDown() override {
    if (handle_) SCardDisconnect(handle_, SCARD_LEAVE_CARD);
    if (pcsc_) SCardReleaseContext(pcsc_);
    UsbReaderE2e::TearDown();
  }

  // Inserts an echo card with this ATR and connects to it.
  void Connect(const Bytes& atr, DWORD protocol) {
    reader_->Insert(std::make_shared<EchoCard>(atr));
    ASSERT_EQ(WaitFor(DRXCOM_STATE_PRESENT), DRXCOM_SUCCESS);
    DWORD active = 0;
    ASSERT_EQ(SCardConnect(pcsc_, reader_name_.c_str(), SCARD_SHARE_SHARED, protocol, &handle_, &active),
              SCARD_S_SUCCESS);
    ASSERT_EQ(active, protocol);
    protocol_ = protocol;
  }

  struct Answer {
    LONG rv;
    Bytes data;
    std::chrono::milliseconds took;
  };
  Answer Send(const Bytes& command, size_t room = 4096) {
    Answer a{0, Bytes(room, 0), {}};
    DWORD length = static_cast<DWORD>(room);
    const auto start = std::chrono::steady_clock::now();
    a.rv = SCardTransmit(handle_, protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0, command.data(),
                         static_cast<DWORD>(command.size()), nullptr, a.data.data(), &length);
    a.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    a.data.resize(a.rv == SCARD_S_SUCCESS ? length : 0);
    return a;
  }

  // The command's own answer.
  void ExpectOwn(uint8_t ins, size_t le) {
    const Bytes command = EchoCard::Command(ins, le);
    const Answer a = Send(command);
    EXPECT_EQ(a.rv, SCARD_S_SUCCESS) << "INS " << Hex({ins}) << ": " << pcsc_stringify_error(a.rv);
    EXPECT_EQ(Hex(a.data), Hex(EchoCard::AnswerTo(command))) << "INS " << Hex({ins});
  }
  // The command's own answer or an error: never another command's answer,
  // never success without data.
  Answer ExpectOwnOrError(uint8_t ins, size_t le) {
    const Bytes command = EchoCard::Command(ins, le);
    Answer a = Send(command);
    if (a.rv == SCARD_S_SUCCESS) {
      EXPECT_EQ(Hex(a.data), Hex(EchoCard::AnswerTo(command))) << "INS " << Hex({ins});
    }
    return a;
  }

  SCARDCONTEXT pcsc_ = 0;
  SCARDHANDLE handle_ = 0;
  DWORD protocol_ = 0;
};

// A T=1 response longer than the driver's receive capacity (2500 bytes) is
// aborted: the client gets a plain error at once (README.md), and the next
// command works.
TEST_F(UsbReaderPcsc, T1AnswerOverTheReceiveCapacityFailsAtOnce) {
  Connect(sim::DefaultAtr(sim::Model::kGsc), SCARD_PROTOCOL_T1);
  const Answer under = Send({0x80, 0x5A, 0x09, 0xC4, 0x00}, 8192);  // 2500 bytes and 90 00
  EXPECT_EQ(under.rv, SCARD_S_SUCCESS) << pcsc_stringify_error(under.rv);
  EXPECT_EQ(under.data.size(), 2502u);
  const Answer over = Send({0x80, 0x5A, 0x0B, 0xB8, 0x00}, 8192);  // 3000 bytes and 90 00
  EXPECT_EQ(over.rv, SCARD_E_NOT_TRANSACTED) << pcsc_stringify_error(over.rv);
  EXPECT_LT(over.took, std::chrono::seconds(1));
  ExpectOwn(0x11, 200);
}

// The reader on a bus as real USB devices make it, and a T=0 echo card
// connected: every APDU is one transfer block, so a reply taken for the
// wrong command shows as that command's answer.
class UsbReaderRealBus : public UsbReaderPcsc {
 protected:
  UsbReaderRealBus() {
    reader_->SetZeroLengthPackets(true);
    reader_->SetRealTiming(true);
  }
  void SetUp() override {
    UsbReaderPcsc::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Connect(sim::T0Atr(sim::Model::kGsc), SCARD_PROTOCOL_T0);
    if (HasFatalFailure()) return;
    ExpectOwn(0x01, 4);
  }

  // Waits (bounded) until the reader has taken every fault it was given.
  bool FaultsTaken() {
    for (int i = 0; i < 100 && reader_->PendingFaults() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return reader_->PendingFaults() == 0;
  }
};

// A reply of one whole 64-byte packet is followed by a zero-length packet,
// which is no reply: each command still gets its own answer.
TEST_F(UsbReaderRealBus, ZeroLengthPacketAfterAWholePacketReplyIsNoReply) {
  ExpectOwn(0x10, 52);  // 10 + 52 + 2 bytes
  ExpectOwn(0x11, 4);
  ExpectOwn(0x12, 52);
  ExpectOwn(0x13, 116);  // 10 + 116 + 2: two whole packets
  ExpectOwn(0x14, 4);
  ExpectOwn(0x15, 4);
}

// A slot-status reply of an earlier poll queued before the command's own:
// discarded, and the command's own answer read after it.
TEST_F(UsbReaderRealBus, StaleQueuedReplyIsDiscarded) {
  reader_->AddFault(CcidFault::StaleFirst(0x6F));
  ExpectOwn(0x20, 4);
  ExpectOwn(0x21, 4);
  ExpectOwn(0x22, 4);
}

// A reply whose sequence byte is not the command's, before the command's
// own: discarded, and the command's own answer read after it.
TEST_F(UsbReaderRealBus, ReplyWithAWrongSequenceByteIsDiscarded) {
  reader_->AddFault(CcidFault::WrongSequenceFirst(0x6F));
  ExpectOwn(0x28, 4);
  ExpectOwn(0x29, 4);
  ExpectOwn(0x2A, 4);
}

// A reply of 6 bytes: an error for its command, never a success without
// data.
TEST_F(UsbReaderRealBus, CutHeaderFailsItsCommandOnly) {
  reader_->AddFault(CcidFault::CutHeader(0x6F));
  EXPECT_EQ(ExpectOwnOrError(0x30, 4).rv, SCARD_E_NOT_TRANSACTED);
  ExpectOwn(0x31, 4);
  ExpectOwn(0x32, 4);
}

// dwLength 16 bytes more than sent: the bytes that came show that the rest
// never comes, so there is no wait of 2 x 60 s for it, and no USB reset.
TEST_F(UsbReaderRealBus, ReplyAnnouncingMoreThanComesFailsWithinASecond) {
  reader_->AddFault(CcidFault::LongerLength(0x6F, 16));
  const Answer a = ExpectOwnOrError(0x40, 20);
  EXPECT_EQ(a.rv, SCARD_E_NOT_TRANSACTED);
  EXPECT_LT(a.took, std::chrono::seconds(1));
  ExpectOwn(0x41, 20);
  ExpectOwn(0x42, 20);
  EXPECT_EQ(reader_->Resets(), 0);
}

TEST_F(UsbReaderRealBus, ReplyCutToHalfItsDataFailsWithinASecond) {
  reader_->AddFault(CcidFault::Cut(0x6F, 10 + 51));  // of 10 + 100 + 2
  const Answer a = ExpectOwnOrError(0x48, 100);
  EXPECT_EQ(a.rv, SCARD_E_NOT_TRANSACTED);
  EXPECT_LT(a.took, std::chrono::seconds(1));
  ExpectOwn(0x49, 100);
  EXPECT_EQ(reader_->Resets(), 0);
}

// A presence poll answered 30 ms after its 10 ms time-out: the late reply is
// the card's state for the next poll, it passes for no command's reply, and
// the reader is not reset (which would deactivate the card).
TEST_F(UsbReaderRealBus, LatePresenceReplyIsTheCardsStateAndResetsNothing) {
  reader_->AddFault(CcidFault::Late(0x65, 40));
  ASSERT_TRUE(FaultsTaken());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the late reply has come
  ExpectOwn(0x50, 4);
  ExpectOwn(0x51, 4);
  EXPECT_EQ(reader_->Resets(), 0);
  reader_->Remove();
  EXPECT_EQ(WaitFor(DRXCOM_STATE_EMPTY), DRXCOM_SUCCESS);
}

// The bulk-out pipe halts until the host clears it: the command (or poll)
// that met the halt fails, the next works, and a removal is still seen.
TEST_F(UsbReaderRealBus, HaltedBulkOutPipeIsCleared) {
  reader_->AddFault(CcidFault::StallOut());
  ExpectOwnOrError(0x60, 4);
  ExpectOwn(0x61, 4);
  ExpectOwn(0x62, 4);
  EXPECT_EQ(reader_->ClearedHalts(false), 1);
  reader_->Remove();
  EXPECT_EQ(WaitFor(DRXCOM_STATE_EMPTY), DRXCOM_SUCCESS);
}

// The bulk-in pipe halts until the host clears it: cleared, not reset.
TEST_F(UsbReaderRealBus, HaltedBulkInPipeIsCleared) {
  reader_->AddFault(CcidFault::StallIn());
  ExpectOwnOrError(0x70, 4);
  ExpectOwn(0x71, 4);
  ExpectOwn(0x72, 4);
  EXPECT_EQ(reader_->ClearedHalts(true), 1);
  EXPECT_EQ(reader_->Resets(), 0);
  reader_->Remove();
  EXPECT_EQ(WaitFor(DRXCOM_STATE_EMPTY), DRXCOM_SUCCESS);
}

// Answers that come after the driver gave up on them, and replies that must
// be read whole, on a bus where a packet longer than a transfer's room
// overflows it: after each, three different commands each get their own
// answer or an error, never another command's answer.
class UsbReaderLateAnswer : public UsbReaderRealBus {
 protected:
  UsbReaderLateAnswer() { reader_->SetPacketOverflow(true); }

  void ThreeCommands(uint8_t first_ins) {
    for (uint8_t i = 0; i < 3; ++i) ExpectOwnOrError(static_cast<uint8_t>(first_ins + i), 4 + 8 * i);
  }

  // How long the reader's state takes to show `bit` once `act` ran; a state
  // not shown within 3 s counts as 3 s.
  std::chrono::milliseconds SeenAfter(uint32_t bit, const std::function<void()>& act) {
    constexpr auto kBound = std::chrono::seconds(3);
    uint32_t state = DRXCOM_STATE_UNAWARE;
    (void)drxcomGetCardState(ctx_, 0, reader_name_.c_str(), &state);
    const auto start = std::chrono::steady_clock::now();
    act();
    auto waited = std::chrono::steady_clock::now() - start;
    while (!(state & DRXCOM_STATE_BITS & bit) && waited < kBound) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kBound - waited);
      const DRXCOMRESULT rv =
          drxcomGetCardState(ctx_, static_cast<uint32_t>(left.count()) + 1, reader_name_.c_str(), &state);
      if (rv != DRXCOM_SUCCESS && rv != DRXCOM_TIMEOUT) break;
      waited = std::chrono::steady_clock::now() - start;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(waited);
  }
};

// The bulk-in pipe halts on a command; its answer comes 150 ms after the
// host cleared the halt, after any drain.
TEST_F(UsbReaderLateAnswer, AfterAClearedHaltTheAnswerIsItsCommandsOnly) {
  reader_->AddFault(CcidFault::HaltThenAnswer(0x6F, 150));
  EXPECT_EQ(ExpectOwnOrError(0xA0, 4).rv, SCARD_E_NOT_TRANSACTED);
  ThreeCommands(0xA1);
  ExpectOwn(0xA4, 4);
  EXPECT_EQ(reader_->ClearedHalts(true), 1);
  EXPECT_EQ(reader_->Resets(), 0);
}

// Each read of the command times out (the reader shortens the driver's 60 s
// to 200 ms), the device is reset, and the answer comes after all: the
// reader's card side ran on.
TEST_F(UsbReaderLateAnswer, AfterTheReadTimedOutTheAnswerIsItsCommandsOnly) {
  reader_->SetTimeoutCap(200);
  reader_->AddFault(CcidFault::LateThroughReset(0x6F, 700));
  EXPECT_EQ(ExpectOwnOrError(0xB0, 4).rv, SCARD_E_NOT_TRANSACTED);
  ThreeCommands(0xB1);  // the reset deactivated the card: errors
  reader_->SetTimeoutCap(0);
  DWORD active = 0;
  ASSERT_EQ(SCardReconnect(handle_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, SCARD_RESET_CARD, &active),
            SCARD_S_SUCCESS);
  ExpectOwn(0xB4, 4);
}

// A stray reply of two 64-byte packets whose second begins with what reads
// as the command's own reply: skipped whole.
TEST_F(UsbReaderLateAnswer, StrayOfTwoPacketsIsSkippedWhole) {
  reader_->AddFault(CcidFault::StrayTwoPacketsFirst(0x6F));
  ThreeCommands(0xC0);
  ExpectOwn(0xC3, 4);
  EXPECT_EQ(reader_->Resets(), 0);
}

// The first read of a reply times out after its header; the rest, which
// begins like a reply of its own, is read as this reply's data.
TEST_F(UsbReaderLateAnswer, ReadThatTimesOutAfterPartOfAReplyEndsNoMessage) {
  reader_->AddFault(CcidFault::TimeoutAfterPart(0x6F, 10));
  ExpectOwnOrError(EchoCard::kHeaderInData, 0);
  ThreeCommands(0xC8);
  ExpectOwn(EchoCard::kHeaderInData, 0);
  EXPECT_EQ(reader_->Resets(), 0);
}

// A stale reply of two packets before a poll's own: the poll reads whole
// packets, passes it over, and resets nothing (a reset would deactivate the
// card in the middle of the session).
TEST_F(UsbReaderLateAnswer, PollThatMeetsAStaleReplyLongerThanAPacketResetsNothing) {
  Bytes stale = {0x80, 100, 0, 0, 0, 0, 0x6F, 0, 0, 0};
  stale.resize(110, 0xD0);
  reader_->AddFault(CcidFault::StaleFirst(0x65, stale));
  ASSERT_TRUE(FaultsTaken());
  ThreeCommands(0xD0);
  ExpectOwn(0xD3, 4);
  EXPECT_EQ(reader_->Resets(), 0);
  reader_->Remove();
  EXPECT_EQ(WaitFor(DRXCOM_STATE_EMPTY), DRXCOM_SUCCESS);
}

class UsbReaderLateAnswerPolls : public UsbReaderLateAnswer, public ::testing::WithParamInterface<int> {};

// Every presence poll answered 30 or 100 ms late: each late answer is the
// reader's state, and polls then wait for their own, so a removal and an
// insertion show as soon as on a reader that answers at once; no reset.
TEST_P(UsbReaderLateAnswerPolls, RemovalAndInsertionAreSeenWithinASecond) {
  reader_->AddFault(CcidFault::Late(0x65, GetParam()).Always());
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a few polls, answered late
  EXPECT_LT(SeenAfter(DRXCOM_STATE_EMPTY, [&] { reader_->Remove(); }), std::chrono::seconds(1));
  EXPECT_LT(SeenAfter(DRXCOM_STATE_PRESENT,
                      [&] { reader_->Insert(std::make_shared<EchoCard>(sim::T0Atr(sim::Model::kGsc))); }),
            std::chrono::seconds(1));
  EXPECT_EQ(reader_->Resets(), 0);
  reader_->ClearFaults();
}

INSTANTIATE_TEST_SUITE_P(PollsLate, UsbReaderLateAnswerPolls, ::testing::Values(30, 100),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "ms";
                         });

}  // namespace
}  // namespace tl::usbreader
