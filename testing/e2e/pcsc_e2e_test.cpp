// End-to-end: the raw SCard* API of libpcsclite against the rig's pcscd and
// a simulated card behind its vpcd reader.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/models.h"

namespace tl::e2e {
namespace {

using sim::Bytes;
using sim::FromHex;
using sim::Hex;

// Bounds one blocking SCardGetStatusChange call, in milliseconds. WaitFor makes at most 20 of
// them, so a reader that keeps changing without showing the wanted bit can hold a test for up to
// 200 s, while a reader with no change at all ends the wait after 10 s.
constexpr DWORD kWaitMs = 10000;

// Gives each test its own PC/SC context and the name of the reader that the bridge feeds. Tests
// either call InsertCard or fill card_ and bridge_ themselves when they need control over the
// moment of insertion.
class PcscE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    auto address = RigAddress();
    if (!address) {
      GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
    }
    address_ = *address;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS);
    reader_ = FindReader();
    ASSERT_FALSE(reader_.empty());
  }
  void TearDown() override {
    // TearDown runs after a skipped or failed SetUp too, so bridge_ may be null and ctx_ may still
    // be 0 here.
    bridge_.reset();
    if (ctx_) SCardReleaseContext(ctx_);
  }

  std::vector<std::string> Readers() {
    DWORD len = 0;
    // With a null buffer the call only reports the length needed. An error in either call,
    // including having no readers at all, becomes an empty list.
    LONG rv = SCardListReaders(ctx_, nullptr, nullptr, &len);
    if (rv != SCARD_S_SUCCESS) return {};
    std::string buf(len, '\0');
    rv = SCardListReaders(ctx_, nullptr, buf.data(), &len);
    if (rv != SCARD_S_SUCCESS) return {};
    std::vector<std::string> out;
    // The buffer is a multi-string: "A\0B\0\0" gives {"A", "B"}. Each step skips a name and its
    // terminator, and the empty name at the end stops the loop.
    for (const char* p = buf.c_str(); *p; p += std::strlen(p) + 1) out.emplace_back(p);
    return out;
  }

  // The vpcd slot the bridge serves (the rig's port).
  std::string FindReader() {
    for (const auto& r : Readers())
      if (r == RigReaderName() + " 00 00") return r;
    return "";
  }

  // Makes a card and inserts it; waits until pcscd reports it present.
  void InsertCard(const sim::CardOptions& options = {}) {
    // The ASSERTs below return from this helper only; a calling test runs on to its next line
    // after a failure.
    card_ = sim::MakeCardManagerCard(options);
    bridge_ = std::make_unique<VpcdBridge>(card_, address_);
    ASSERT_TRUE(bridge_->Insert());
    ASSERT_EQ(WaitFor(SCARD_STATE_PRESENT), SCARD_S_SUCCESS);
  }

  // Waits (bounded) until the reader's state has `bit`; answers the last
  // SCardGetStatusChange result.
  LONG WaitFor(DWORD bit, Bytes* atr = nullptr) {
    SCARD_READERSTATE rs{};
    rs.szReader = reader_.c_str();
    // UNAWARE with a zero timeout makes the first call answer at once with the current state, so a
    // bit that is already set costs no wait.
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    LONG rv = SCardGetStatusChange(ctx_, 0, &rs, 1);
    // The mask drops the high word of dwEventState, where pcsc-lite keeps an event counter, and
    // leaves the state bits.
    for (int round = 0; rv == SCARD_S_SUCCESS && !(rs.dwEventState & 0xFFFF & bit); ++round) {
      if (round == 20) return SCARD_E_TIMEOUT;
      // Handing the last seen state back makes the next call block until something differs from
      // it. If nothing does within kWaitMs, rv becomes SCARD_E_TIMEOUT and the loop ends.
      rs.dwCurrentState = rs.dwEventState;
      rv = SCardGetStatusChange(ctx_, kWaitMs, &rs, 1);
    }
    if (rv == SCARD_S_SUCCESS && atr) atr->assign(rs.rgbAtr, rs.rgbAtr + rs.cbAtr);
    return rv;
  }

  LONG Connect(DWORD preferred, SCARDHANDLE* card, DWORD* protocol) {
    return SCardConnect(ctx_, reader_.c_str(), SCARD_SHARE_SHARED, preferred, card, protocol);
  }

  static LONG Transmit(SCARDHANDLE card, DWORD protocol, const Bytes& cmd, Bytes* answer) {
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    // A short APDU answer is at most 256 data bytes and 2 status bytes, 258 in all, so this leaves
    // two bytes to spare.
    answer->assign(258 + 2, 0);
    DWORD len = static_cast<DWORD>(answer->size());
    const LONG rv = SCardTransmit(card, pci, cmd.data(), static_cast<DWORD>(cmd.size()), nullptr,
                                  answer->data(), &len);
    // Trims to the length received. After a failure the answer is empty, so a caller cannot
    // compare leftover bytes.
    answer->resize(rv == SCARD_S_SUCCESS ? len : 0);
    return rv;
  }

  VpcdAddress address_;
  SCARDCONTEXT ctx_ = 0;
  std::string reader_;
  // Shared with the bridge so that a test can read the log, add switches or set the CPLC mode
  // while the card is being served.
  std::shared_ptr<sim::SimCard> card_;
  std::unique_ptr<VpcdBridge> bridge_;
};

TEST_F(PcscE2e, SCardListReaders_OnlyTheRigReader) {
  const auto readers = Readers();
  // vpcd's two slots, nothing from the machine's reader.conf.d or USB.
  const std::vector<std::string> expected = {RigReaderName() + " 00 00",
                                             RigReaderName() + " 00 01"};
  EXPECT_EQ(readers, expected);
}

TEST_F(PcscE2e, SCardGetStatusChange_SeesInsertionAndRemoval) {
  // Starts from an empty reader, so that the PRESENT seen later must come from this test's own
  // Insert.
  ASSERT_EQ(WaitFor(SCARD_STATE_EMPTY), SCARD_S_SUCCESS);
  card_ = sim::MakeCardManagerCard({.model = sim::Model::kPiv});
  bridge_ = std::make_unique<VpcdBridge>(card_, address_);
  ASSERT_TRUE(bridge_->Insert());
  Bytes atr;
  ASSERT_EQ(WaitFor(SCARD_STATE_PRESENT, &atr), SCARD_S_SUCCESS);
  EXPECT_EQ(Hex(atr), "3B8A01544C53494D2D5049563197");
  bridge_->Remove();
  ASSERT_EQ(WaitFor(SCARD_STATE_EMPTY), SCARD_S_SUCCESS);
  // The same bridge and card go back in after a Remove; no new bridge is needed.
  ASSERT_TRUE(bridge_->Insert());
  ASSERT_EQ(WaitFor(SCARD_STATE_PRESENT), SCARD_S_SUCCESS);
}

// The reader's state as a client started now reads it first (no wait).
DWORD StateNow(SCARDCONTEXT ctx, const std::string& reader) {
  SCARD_READERSTATE rs{};
  rs.szReader = reader.c_str();
  rs.dwCurrentState = SCARD_STATE_UNAWARE;
  // A failed call answers 0, which has neither PRESENT nor EMPTY set, so it fails whichever check
  // the caller makes.
  return SCardGetStatusChange(ctx, 0, &rs, 1) == SCARD_S_SUCCESS ? rs.dwEventState & 0xFFFF : 0;
}

// A client started right after Insert() finds the card, and one started
// right after Remove() finds the reader empty, round after round.
TEST_F(PcscE2e, BridgeInsert_ClientSeesTheCardEveryTime) {
  card_ = sim::MakeCardManagerCard({.model = sim::Model::kPiv});
  bridge_ = std::make_unique<VpcdBridge>(card_, address_);
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(bridge_->Insert()) << round;
    // StateNow rather than WaitFor: the reader must already report the card when Insert returns,
    // and a wait would hide a lag. The check after Remove works the same way.
    ASSERT_TRUE(StateNow(ctx_, reader_) & SCARD_STATE_PRESENT) << round;
    bridge_->Remove();
    ASSERT_TRUE(StateNow(ctx_, reader_) & SCARD_STATE_EMPTY) << round;
  }
}

// A card taken out and put straight back is a new card to pcscd: a client
// started next connects and the card answers, round after round.
TEST_F(PcscE2e, BridgeRemoveThenInsert_ClientTalksToTheNewCardEveryTime) {
  card_ = sim::MakeCardManagerCard({.model = sim::Model::kPiv});
  bridge_ = std::make_unique<VpcdBridge>(card_, address_);
  ASSERT_TRUE(bridge_->Insert());
  const Bytes select = FromHex("00A4040008A000000003000000");
  for (int round = 0; round < 100; ++round) {
    // Each round starts with the card in, from the Insert before the loop or from the round
    // before, so this always takes out a card that was present.
    bridge_->Remove();
    ASSERT_TRUE(bridge_->Insert()) << round;
    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    ASSERT_EQ(Connect(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &protocol), SCARD_S_SUCCESS) << round;
    Bytes answer;
    // EXPECT rather than ASSERT from here on, so that the handle is still disconnected after a
    // failure; the break below then stops at the first bad round.
    EXPECT_EQ(Transmit(h, protocol, select, &answer), SCARD_S_SUCCESS) << round;
    EXPECT_EQ(Hex(answer), "9000") << round;
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS) << round;
    if (HasFailure()) break;
  }
}

TEST_F(PcscE2e, SCardConnect_ProtocolFollowsAtr) {
  // A card that is not T=0 only settles on T=1 when both are offered, a T=0 only card settles on
  // T=0, and asking the latter for T=1 alone is refused. The protocol of the refused row is not
  // compared.
  struct Case {
    bool t0_only;
    DWORD preferred;
    LONG rv;
    DWORD protocol;
  } cases[] = {
      {false, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_S_SUCCESS, SCARD_PROTOCOL_T1},
      {true, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_S_SUCCESS, SCARD_PROTOCOL_T0},
      {true, SCARD_PROTOCOL_T1, SCARD_E_PROTO_MISMATCH, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "t0_only " << c.t0_only << " preferred " << c.preferred);
    InsertCard({.model = sim::Model::kGsc, .t0_only = c.t0_only});
    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    EXPECT_EQ(Connect(c.preferred, &h, &protocol), c.rv);
    if (c.rv == SCARD_S_SUCCESS) {
      EXPECT_EQ(protocol, c.protocol);
      EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    }
    bridge_->Remove();
    // Without this wait the next round's InsertCard could take the old card's PRESENT for the new
    // one.
    ASSERT_EQ(WaitFor(SCARD_STATE_EMPTY), SCARD_S_SUCCESS);
  }
}

TEST_F(PcscE2e, SCardTransmit_CardManagerAndCplc) {
  struct Step {
    const char* command;
    const char* answer;  // "CPLC" = 9F 7F 2A || the card's CPLC
  };
  struct Case {
    const char* name;
    bool t0_only;
    sim::CardManager::CplcMode mode;
    std::vector<Step> steps;
  } cases[] = {
      {"T=1", false, sim::CardManager::CplcMode::kDirect,
       {{"00A4040008A000000151000000", "9000"}, {"00A4040008A00000015100000000", "9000"},
        {"80CA9F7F2D", "CPLC9000"}}},
      {"T=0", true, sim::CardManager::CplcMode::kDirect,
       {{"00A4040008A000000003000000", "9000"}, {"80CA9F7F2D", "CPLC9000"}}},
      {"T=0 via 61", true, sim::CardManager::CplcMode::kVia61,
       {{"80CA9F7F2D", "6700"}, {"80CA9F7F00", "612D"}, {"00C000002D", "CPLC9000"}}},
      {"filler reaches the card", false, sim::CardManager::CplcMode::kDirect,
       {{"FFFFFFFFFFFFFFFFFFFFFFFFFF", "6E00"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    InsertCard({.model = sim::Model::kOp, .t0_only = c.t0_only, .serial = 0x0A0B0C0D});
    card_->Manager().SetCplcMode(c.mode);
    const std::string cplc = "9F7F2A" + Hex(Bytes(card_->Manager().GetCplc().bytes.begin(),
                                                  card_->Manager().GetCplc().bytes.end()));
    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    ASSERT_EQ(Connect(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &protocol), SCARD_S_SUCCESS);
    // The log is compared with the steps index by index below, so it must hold nothing from before
    // the first step.
    card_->ClearLog();
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.command);
      std::string expected = s.answer;
      // Swaps only the four letters, so the status word after them stays: "CPLC9000" becomes the
      // tag, the length, the card's data and 9000.
      if (auto at = expected.find("CPLC"); at != std::string::npos) expected.replace(at, 4, cplc);
      Bytes answer;
      ASSERT_EQ(Transmit(h, protocol, FromHex(s.command), &answer), SCARD_S_SUCCESS);
      EXPECT_EQ(Hex(answer), expected);
    }
    // The card saw each command unchanged, under the negotiated protocol.
    const auto log = card_->Log();
    ASSERT_EQ(log.size(), c.steps.size());
    for (size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(Hex(log[i].command), c.steps[i].command);
      EXPECT_EQ(log[i].protocol, c.t0_only ? 0 : 1);
    }
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    bridge_->Remove();
    ASSERT_EQ(WaitFor(SCARD_STATE_EMPTY), SCARD_S_SUCCESS);
  }
}

TEST_F(PcscE2e, SCardTransmit_RemoveSwitchEndsTheCard) {
  InsertCard();
  // The switch is tied to INS CA, the second byte of the 80CA9F7F2D sent below, so connecting does
  // not trigger it.
  card_->AddSwitch(sim::Switch::Of(sim::SwitchKind::kRemove).OnIns(0xCA));
  SCARDHANDLE h = 0;
  DWORD protocol = 0;
  ASSERT_EQ(Connect(SCARD_PROTOCOL_T1, &h, &protocol), SCARD_S_SUCCESS);
  Bytes answer;
  // vpcd reports a connection closed before the answer as an empty answer.
  EXPECT_EQ(Transmit(h, protocol, FromHex("80CA9F7F2D"), &answer), SCARD_S_SUCCESS);
  EXPECT_TRUE(answer.empty()) << Hex(answer);
  ASSERT_EQ(WaitFor(SCARD_STATE_EMPTY), SCARD_S_SUCCESS);
  // The test never calls Remove; the bridge itself has to notice that the card ended the session.
  EXPECT_FALSE(bridge_->Inserted());
  // The handle from before the removal stays bound to the card that left, so it reports the
  // removal instead of another empty answer.
  EXPECT_EQ(Transmit(h, protocol, FromHex("80CA9F7F2D"), &answer), SCARD_W_REMOVED_CARD);
  SCardDisconnect(h, SCARD_LEAVE_CARD);
}

}  // namespace
}  // namespace tl::e2e
