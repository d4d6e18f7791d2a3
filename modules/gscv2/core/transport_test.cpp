/*
 * Runs the transport, selection and card-identifier functions against a simulated card, checking
 * return codes, answers and the commands the card logged. Rig joins the fake ports, the card and a
 * context that already has an identifier, so each test starts from a fresh card. Switches and
 * modes of the simulator provoke the special cases, such as a lost selection or a 61 or 6C answer.
 * Tests that need registry data write the fixture first, then call LoadRegistryInfo, and end with
 * FreeRegistryInfo.
 */
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ports.h"
#include "gscv2core.h"
#include "registry_fixture.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_card.h"

namespace tl::gsc {
namespace {

using sim::Bytes;
using sim::FromHex;
using testing::FakePorts;
using testing::MakeContext;

// Ten bytes; the length checks in the GetCUID tests rest on this size.
const Bytes kCuid = FromHex("40907861012311223344");

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Commands the card received, as hex.
std::vector<std::string> Commands(const sim::GscV2Card& card) {
  std::vector<std::string> out;
  for (const auto& e : card.sim->Log()) out.push_back(sim::Hex(e.command));
  return out;
}

// Member order matters to the constructor: fake and card both exist before the card is handed to
// the ports.
struct Rig {
  FakePorts fake;
  sim::GscV2Card card = sim::MakeGscV2Card();
  DRXCARDContext ctx = MakeContext(kCuid);
  Rig() { fake.SetCard(card.sim); }
  // Sends one hex command through SendApdu and trims the answer to the received length, status
  // word included. The 260 passed in is the capacity of the buffer.
  int32_t Send(const std::string& hex, Bytes* answer) {
    const Bytes cmd = FromHex(hex);
    answer->assign(260, 0);
    uint32_t length = 260;
    int32_t rc = SendApdu(&ctx, cmd.data(), static_cast<uint32_t>(cmd.size()), answer->data(), &length);
    answer->resize(length);
    return rc;
  }
};

TEST(ApduBuffers, BothBuffersHold0xFFAfterTheScope) {
  // The storage outlives the object, so the bytes its destructor left can be
  // read back.
  alignas(ApduBuffers) unsigned char storage[sizeof(ApduBuffers)];
  auto* b = new (storage) ApduBuffers;
  ASSERT_TRUE(b->Build(Template{0x00, 0x20, 0x00, 0x01, 0x08}, 8, reinterpret_cast<const uint8_t*>("12345678"), 8));
  // A new object already holds 0xFF throughout, so without other bytes in both buffers the loop
  // below would pass even if the destructor did nothing.
  std::memset(b->ans, 0x31, sizeof b->ans);
  b->ansLength = 10;
  const size_t cmdOffset = reinterpret_cast<unsigned char*>(b->cmd) - storage;
  const size_t ansOffset = reinterpret_cast<unsigned char*>(b->ans) - storage;
  b->~ApduBuffers();
  for (size_t i = 0; i < kApduBufferSize; ++i) {
    ASSERT_EQ(storage[cmdOffset + i], 0xFF) << "command byte " << i;
    ASSERT_EQ(storage[ansOffset + i], 0xFF) << "answer byte " << i;
  }
}

TEST(SelectApplet, SecondSelectionOfTheSameAppletSendsNothing) {
  Rig rig;
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kGscCccAid.data(), 7, false, true), 0);
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kGscCccAid.data(), 7, false, true), 0);
  // One SELECT for two calls: header 00 A4 04 00, length 07, then the seven AID bytes. The second
  // call is answered from the cached selection.
  EXPECT_EQ(Commands(rig.card), std::vector<std::string>{"00A4040007A000000116DB00"});
  // Without a cache handle every selection goes to the card.
  rig.ctx.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kGscCccAid.data(), 7, false, true), 0);
  EXPECT_EQ(Commands(rig.card).size(), 2u);
}

// The refusal is remembered as well: the second call returns the same code while the log stays at
// one command.
TEST(SelectApplet, RefusedAppletIsMarkedAndNotAskedAgain) {
  Rig rig;
  const Bytes absent = FromHex("A0000000790999");
  EXPECT_EQ(SelectApplet(&rig.ctx, absent.data(), 7, false, true), DRXCARD_BADAID);
  EXPECT_EQ(SelectApplet(&rig.ctx, absent.data(), 7, false, true), DRXCARD_BADAID);
  EXPECT_EQ(Commands(rig.card).size(), 1u);
}

// The first selection leaves the record that the recovery reads; without it SendApdu would hand
// back the 6D 00.
TEST(SendApdu, LostSelectionIsRestoredOnceAndTheCommandResent) {
  Rig rig;
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kGscCccAid.data(), 7, false, true), 0);
  // The card manager gets selected behind the module's back.
  rig.card.sim->AddSwitch(testing::SwitchOn(sim::SwitchKind::kDeselect, 0x52));
  // Drops the SELECT made during set-up, so that the log below holds just the command, the
  // re-selection and the resend.
  rig.card.sim->ClearLog();
  Bytes answer;
  ASSERT_EQ(rig.Send("80520000020102", &answer), 0);
  EXPECT_EQ(answer.back(), 0x00);
  EXPECT_EQ(answer[answer.size() - 2], 0x90);
  EXPECT_EQ(Commands(rig.card),
            (std::vector<std::string>{"80520000020102", "00A4040007A000000116DB00", "80520000020102"}));
}

// Here the selection is lost for the resent command too. SendApdu must stop after one recovery and
// still return 0, since 6D 00 is an answer and not a transport failure.
TEST(SendApdu, SecondWrongInstructionAnswerIsReturnedAsItIs) {
  Rig rig;
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kGscCccAid.data(), 7, false, true), 0);
  rig.card.sim->AddSwitch(testing::SwitchOn(sim::SwitchKind::kDeselect, 0x52, true));
  rig.card.sim->ClearLog();
  Bytes answer;
  ASSERT_EQ(rig.Send("80520000020102", &answer), 0);
  EXPECT_EQ(answer, FromHex("6D00"));
  EXPECT_EQ(Commands(rig.card).size(), 3u);  // one re-selection, one resend
  EXPECT_EQ(STATUSGetReturnCode(0x6D00), DRXCARD_WRONGCARDEDGE);
}

// Two separate ways out of the recovery: with a handle there is no remembered selection to
// restore, and without one the cache is not consulted. Either way the card sees a single command.
TEST(SendApdu, WrongInstructionWithoutRecordOrHandleIsReturned) {
  for (bool withHandle : {true, false}) {
    Rig rig;
    if (!withHandle) rig.ctx.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    Bytes answer;
    ASSERT_EQ(rig.Send("80520000020102", &answer), 0);  // the card manager is selected
    EXPECT_EQ(answer, FromHex("6D00"));
    EXPECT_EQ(Commands(rig.card).size(), 1u);
  }
}

// Each pair holds the code the fake transmit port fails with and the module code expected from it;
// 100 stands for the codes without a mapping of their own.
TEST(SendApdu, TransportFailuresAreMapped) {
  const std::pair<uint32_t, int32_t> cases[] = {{6, DRXCARD_REMOVEDCARD}, {7, DRXCARD_RESETCARD},
                                                {3, DRXCARD_INVALIDCONTEXT}, {100, DRXCARD_UNKNOWN_ERROR}};
  for (const auto& [drxcom, code] : cases) {
    Rig rig;
    rig.fake.failTransmit = drxcom;
    Bytes answer;
    EXPECT_EQ(rig.Send("80CA9F7F2D", &answer), code) << drxcom;
  }
}

// A SELECT answered with plain 90 00 counts as a refusal here; the applet must announce data with
// 61 xx. The same URL is tried both ways, so the answer is the one thing that differs.
TEST(SelectCardURLWithoutCache, OnlyAnnouncedDataCountsAsSelected) {
  Rig rig;
  CARD_URL url{};
  std::memcpy(url.rid, sim::kGscRid.data(), 5);
  url.appId[0] = 0x01;
  url.objectId[0] = 0x01;
  EXPECT_EQ(SelectCardURLWithoutCache(&rig.ctx, url, true, false), 0);  // 61 xx
  rig.card.containers[0]->SetSelect9000(true);
  EXPECT_EQ(SelectCardURLWithoutCache(&rig.ctx, url, true, false), DRXCARD_BADAID);
  rig.card.containers[0]->SetSelect9000(false);
  url.objectId[1] = 0x09;  // an object the applet does not hold
  // The last argument asks for the object to be selected too, which is what brings the unknown
  // object id into play.
  EXPECT_EQ(SelectCardURLWithoutCache(&rig.ctx, url, true, true), DRXCARD_BADAID);
}

TEST(SelectAppletWithoutCache, LockedCardManager) {
  Rig rig;
  rig.card.sim->Manager().SetSelectMode(sim::CardManager::SelectMode::kLocked);
  uint32_t state = 0;
  EXPECT_EQ(SelectAppletWithoutCache(&rig.ctx, sim::kCardManagerAid.data(), 8, true, &state), 0);
  EXPECT_EQ(state, DRXCARD_CM_STATE_LOCKED);
  // The state is cached as a four-byte little-endian word, so 2 is stored as 02 00 00 00.
  EXPECT_EQ(rig.fake.Item(rig.ctx.dataCacheHandle, CACHE_ID_CM_STATE), Bytes({2, 0, 0, 0}));
  uint32_t reported = 0;
  EXPECT_EQ(GetCardManagerState(&rig.ctx, &reported), 0);
  EXPECT_EQ(reported, 2u);
  // Any applet selected without the card-manager flag that answers 62 83.
  EXPECT_EQ(SelectAppletWithoutCache(&rig.ctx, sim::kCardManagerAid.data(), 8, false), DRXCARD_CM_LOCKED);
}

// The locked state is reported only after a 61 answer, so it has to be taken from the GET RESPONSE
// that follows, the second command in the log.
TEST(GetCardManagerState, LockedAfterGetResponseFromTheCard) {
  tl::testing::TempRoot root;
  testing::RegistryFixture{}.Write(root);
  LoadRegistryInfo();
  Rig rig;
  rig.card.sim->Manager().SetSelectMode(sim::CardManager::SelectMode::kLockedVia61);
  uint32_t state = 0;
  ASSERT_EQ(GetCardManagerState(&rig.ctx, &state), 0);
  EXPECT_EQ(state, 2u);
  const auto cmds = Commands(rig.card);
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[1].substr(0, 8), "00C00000");
  FreeRegistryInfo();
}

// Nine bytes are one too few for the identifier, so the needed length comes back with the error. A
// null buffer is a pure size query and succeeds even with length 0. Since the context already
// holds the identifier, no command is sent.
TEST(GetCUID, LengthRules) {
  Rig rig;
  uint8_t out[16];
  uint32_t length = 9;
  EXPECT_EQ(GetCUID(&rig.ctx, out, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 10u);
  length = 0;
  EXPECT_EQ(GetCUID(&rig.ctx, nullptr, &length), 0);
  EXPECT_EQ(length, 10u);
  EXPECT_TRUE(Commands(rig.card).empty());
}

TEST(GetCUID, BuiltFromTheLifeCycleDataAndStored) {
  tl::testing::TempRoot root;
  testing::RegistryFixture{}.Write(root);
  LoadRegistryInfo();
  Rig rig;
  // An empty identifier and no cache handle force GetCUID to ask the card; afterwards the context
  // must hold both.
  rig.ctx = MakeContext({}, false);
  uint8_t out[16];
  uint32_t length = sizeof out;
  ASSERT_EQ(GetCUID(&rig.ctx, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), kCuid);
  EXPECT_EQ(Bytes(rig.ctx.cuid, rig.ctx.cuid + rig.ctx.cuidLength), kCuid);
  EXPECT_NE(rig.ctx.dataCacheHandle, DRXCARD_NO_CACHE_HANDLE);
  FreeRegistryInfo();
}

// A well-formed answer is 9F 7F 2A followed by 42 bytes. The cases break the length, the tag or
// the presence of data, and both functions must report DRXCARD_NOSN without leaving an identifier
// in the context.
TEST(GetCardUIDData, MalformedLifeCycleAnswersHaveNoSerial) {
  tl::testing::TempRoot root;
  testing::RegistryFixture{}.Write(root);
  LoadRegistryInfo();
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"status word alone", {}},
      {"41 bytes of data", Cat(FromHex("9F7F29"), Bytes(41, 0x11))},
      {"another tag", Cat(FromHex("9F7E2A"), Bytes(42, 0x11))},
      {"tag only", FromHex("9F7F")},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.card.sim->Manager().SetCplcOverride(c.data);
    uint8_t out[260];
    uint32_t length = sizeof out;
    EXPECT_EQ(GetCardUIDData(&rig.ctx, out, &length), DRXCARD_NOSN) << c.name;
    // length was last used for a 260-byte request, so it is set again before GetCUID reads it as a
    // capacity.
    length = 16;
    rig.ctx = MakeContext({}, false);
    EXPECT_EQ(GetCUID(&rig.ctx, out, &length), DRXCARD_NOSN) << c.name;
    EXPECT_EQ(rig.ctx.cuidLength, 0u);
  }
  FreeRegistryInfo();
}

TEST(GetCardUIDData, WrongLengthThenResendWithTheAskedLength) {
  tl::testing::TempRoot root;
  testing::RegistryFixture{}.Write(root);
  LoadRegistryInfo();
  Rig rig;
  rig.ctx = MakeContext({}, false);
  rig.card.sim->Manager().SetCplcMode(sim::CardManager::CplcMode::kVia6C);
  // Together with the 6C mode this forces three tries: P3 = 2D is answered with 67 00, P3 = 00
  // with 6C 2D, and the resend with 2D succeeds. 2D is 45: three bytes of tag and length plus the
  // 42 data bytes returned.
  rig.card.sim->AddSwitch(testing::SwitchOn(sim::SwitchKind::kSw, 0xCA, false, 0, 0, 0x6700));
  uint8_t out[260];
  uint32_t length = sizeof out;
  ASSERT_EQ(GetCardUIDData(&rig.ctx, out, &length), 0);
  EXPECT_EQ(length, 42u);
  const auto cmds = Commands(rig.card);
  ASSERT_GE(cmds.size(), 3u);
  EXPECT_EQ(cmds[cmds.size() - 3], "80CA9F7F2D");
  EXPECT_EQ(cmds[cmds.size() - 2], "80CA9F7F00");
  EXPECT_EQ(cmds[cmds.size() - 1], "80CA9F7F2D");

  Rig via61;
  via61.ctx = MakeContext({}, false);
  via61.card.sim->Manager().SetCplcMode(sim::CardManager::CplcMode::kVia61);
  length = sizeof out;
  ASSERT_EQ(GetCardUIDData(&via61.ctx, out, &length), 0);
  EXPECT_EQ(length, 42u);
  // In the 61 mode the length announced by the card becomes P3 of GET RESPONSE, again 2D.
  EXPECT_EQ(Commands(via61.card).back(), "00C000002D");
  FreeRegistryInfo();
}

}  // namespace
}  // namespace tl::gsc
