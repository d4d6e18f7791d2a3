// The module's code over the real layers: libdrxcom on the fake PC/SC
// library with the simulated Open Platform card, and a real cache daemon
// whose items several contexts of the card share.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "cached_harness.h"
#include "op_data.h"
#include "op_pki.h"
#include "drxcom.h"
#include "opmodule.h"
#include "tl/fakepcsc.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/op_card.h"
#include "tl/test_support.h"
#include "uxcache.h"

namespace tl::op {
namespace {

// Drives the module through libdrxcom against a simulated card and a real cache daemon, to show
// what connections to one card share and what they must not. SetUp builds the chain in order:
// registry and profiles, daemon, card, then connection. NewContext makes further contexts on that
// same connection, all with the card's CUID, so they reach the same items in the daemon. Tests
// usually act through one context, clear the card's log, repeat the step through another and count
// the commands sent; a count of 0 means the daemon answered.
class JavascPcsc : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteFile("reg/tlregdef.reg",
                    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH]\n"
                    "\"DisableSCardPINObfuscation\"=dword:00000000\n\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Card Discovery\\Profiles]\n\n" +
                        sim::OpProfileRegistry("SimOP", sim::OpProfileContainers()));
    // The registry file must be written before this, as the profiles are loaded from it.
    ASSERT_EQ(LoadProfiles(), 0);
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    // The daemon has to be up before NewContext looks up cache handles.
    ASSERT_TRUE(daemon_->ready());
    card_ = sim::MakeOpCard();
    tl::fakepcsc::InsertCard("Sim Reader 0", card_.sim);
    ASSERT_EQ(drxcomEstablishContext(&context_), 0u);
    ASSERT_EQ(drxcomCardConnect(context_, &cardHandle_, DRXCOM_SHARE_SHARED, "Sim Reader 0"), 0u);
  }
  void TearDown() override {
    (void)gsc::CurrentPorts().cacheEnd();
    // The handles start at -1, so a SetUp that stopped early closes only what it opened. The card
    // is disconnected before its context is released.
    if (cardHandle_ >= 0) (void)drxcomCardDisconnect(context_, cardHandle_);
    if (context_ >= 0) (void)drxcomReleaseContext(context_);
    FreeProfiles();
  }

  // A connection's context as the card-service layer prepares it, with the
  // module's cache handles looked up.
  DRXCARDContext NewContext() const {
    DRXCARDContext ctx{};
    ctx.cardHandle = static_cast<uint32_t>(cardHandle_);
    ctx.contextHandle = static_cast<uint32_t>(context_);
    // Both handles start out as absent, and EnsureHandles at the end looks them up. It needs the
    // CUID, so that is filled in first.
    ctx.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx.layerFlag = -1;
    const sim::Bytes cuid = card_.sim->Manager().GetCplc().Cuid();
    std::memcpy(ctx.cuid, cuid.data(), cuid.size());
    ctx.cuidLength = static_cast<uint32_t>(cuid.size());
    gsc::EnsureHandles(&ctx);
    return ctx;
  }

  // The applet list the card's profile leads to, kept in the daemon as the
  // module keeps it.
  void SeedAppletList(DRXCARDContext* ctx) const {
    const sim::Bytes seed = sim::OpSeedAppletList(sim::kCardManagerAid, sim::kOpPinAid);
    ASSERT_EQ(gsc::CacheWriteItem(ctx, kCardData, CACHE_ID_V1_APPLET_LIST, seed.data(),
                                  static_cast<uint32_t>(seed.size())), 0);
  }

  // Counts the commands logged since the last ClearLog whose second byte, the INS, matches. The
  // size test keeps a command of one byte from being read past its end.
  size_t Sent(uint8_t ins) const {
    size_t n = 0;
    for (const auto& e : card_.sim->Log()) n += e.command.size() > 1 && e.command[1] == ins ? 1 : 0;
    return n;
  }

  // Members are destroyed in reverse order, so the daemon goes before the fake PC/SC scope and the
  // temporary root it was started under.
  tl::testing::TempRoot root_;
  tl::fakepcsc::Scope fake_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  sim::OpCard card_;
  DRXCOMCONTEXT context_ = -1;
  VirtualCardDataID cardHandle_ = -1;
};

TEST_F(JavascPcsc, InitialisedCardSharesItsListBuffersAndSelectionBetweenContexts) {
  DRXCARDContext first = NewContext();
  ASSERT_NE(first.dataCacheHandle, DRXCARD_NO_CACHE_HANDLE);
  ASSERT_NO_FATAL_FAILURE(SeedAppletList(&first));
  ASSERT_EQ(InitializeDRXCardContext(&first, 0, 0, "Tolvane", 7, "Sim OP", 6), 0);
  EXPECT_EQ(AppletCount(&first), 6u);
  EXPECT_EQ(first.profile[GetIndexOfDrxcardContext(&first, kFieldPinLength)], 8);

  // Set directly in the simulator, so the write is allowed without a login through the module.
  card_.security->pinVerified = true;
  std::vector<uint8_t> value(230);
  // The product wraps at 256, so index 37 holds 259 - 256 = 3. As 7 is odd, all 230 bytes differ,
  // and a shifted or swapped piece would show in the comparison.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(UpdateBufferOnCard(&first, sim::kOpDataAid.data(), 7, kValueBuffer, value.data(), 230, 0, false), 0);
  EXPECT_EQ(card_.data->Buffers().values, value);

  // Another connection to the card: list, buffer and selection from the daemon.
  card_.sim->ClearLog();
  DRXCARDContext second = NewContext();
  ASSERT_EQ(InitializeDRXCardContext(&second, 0, 0, "Tolvane", 7, "Sim OP", 6), 0);
  std::vector<uint8_t> back(230);
  uint32_t length = 230;
  ASSERT_EQ(ReadBufferOnCard(&second, sim::kOpDataAid.data(), 7, kValueBuffer, back.data(), &length, 0, false), 0);
  EXPECT_EQ(back, value);
  EXPECT_EQ(Sent(0x52), 0u);
  // 0xA4 is SELECT: the second context learned from the daemon that the applet was already
  // selected.
  EXPECT_EQ(Sent(0xA4), 0u);
  EXPECT_EQ(Sent(0x56), 0u);
}

TEST_F(JavascPcsc, AbsentAppletMarkSurvivesTheRefreshInTheDaemon) {
  DRXCARDContext ctx = NewContext();
  ASSERT_NO_FATAL_FAILURE(SeedAppletList(&ctx));
  ASSERT_EQ(InitializeDRXCardContext(&ctx, 0, 0, nullptr, 0, nullptr, 0), 0);
  const sim::Bytes missing = sim::FromHex("A0000001679999");
  // The first attempt finds the applet missing and leaves a mark in the daemon. The refresh that
  // follows must rebuild the list without losing it.
  EXPECT_EQ(SelectApplet(&ctx, missing.data(), 7, false, false), DRXCARD_BADAID);
  EXPECT_EQ(AppletCount(&ctx), 6u);  // rebuilt by the refresh
  card_.sim->ClearLog();
  DRXCARDContext other = NewContext();
  EXPECT_EQ(SelectApplet(&other, missing.data(), 7, false, false), DRXCARD_BADAID);
  // The same answer with no SELECT sent can only come from the mark, as this context has never
  // asked the card.
  EXPECT_EQ(Sent(0xA4), 0u);
}

TEST_F(JavascPcsc, ResetByAnotherClientForgetsTheSelection) {
  DRXCARDContext ctx = NewContext();
  ASSERT_EQ(SelectApplet(&ctx, sim::kOpPinAid.data(), 7, false, false), 0);
  // The simulated card resets when it sees INS 0x84, GET CHALLENGE, which stands in for another
  // client's reset in mid-use.
  card_.sim->AddSwitch(sim::Switch::Of(sim::SwitchKind::kReset).OnIns(0x84));
  uint8_t challenge[8];
  uint32_t length = sizeof challenge;
  EXPECT_EQ(GetChallenge(&ctx, challenge, &length), DRXCARD_RESETCARD);
  // The connection must be renewed after the reset before the card takes further commands.
  ASSERT_EQ(drxcomCardReconnect(context_, cardHandle_, DRXCOM_SHARE_SHARED, DRXCOM_LEAVE_CARD), 0u);
  card_.sim->ClearLog();
  ASSERT_EQ(SelectApplet(&ctx, sim::kOpPinAid.data(), 7, false, false), 0);
  // Exactly one SELECT proves that the remembered selection was dropped; had it survived, the
  // count would be 0 and the challenge would go to an unselected applet.
  EXPECT_EQ(Sent(0xA4), 1u);
  length = sizeof challenge;
  EXPECT_EQ(GetChallenge(&ctx, challenge, &length), 0);
}


TEST_F(JavascPcsc, KeyGeneratedOnTheCardSignsAndSingleSignOnValuesArePreloaded) {
  card_.sso->Properties()[5] = 0x60;  // tags readable by anyone, values under the PIN
  card_.sso->Properties()[6] = 0x60;
  DRXCARDContext ctx = NewContext();
  ASSERT_NO_FATAL_FAILURE(SeedAppletList(&ctx));
  card_.security->pinVerified = true;
  const uint32_t pki = 0x01140000;
  // The record ties the credential id to the PKI applet, so it has to exist before a key is
  // generated under that id.
  testing::PutKeyRecord(*card_.cert, pki, sim::kOpPkiAid);

  uint8_t publicKey[128];
  uint32_t publicLength = 0;
  ASSERT_EQ(op::DRXCARDSmartCardGenerateKey(&ctx, pki, 1024, nullptr, 0, nullptr, nullptr, publicKey, &publicLength),
            0);
  // The key arrives with its least significant byte first and is turned round for the checking
  // side: 01 02 03 becomes 03 02 01.
  const sim::Bytes modulus(std::make_reverse_iterator(publicKey + publicLength), std::make_reverse_iterator(publicKey));
  const sim::Bytes message = testing::Text("signed through libdrxcom");
  const sim::Bytes info = testing::Sha256DigestInfo(message);
  uint8_t signature[128];
  uint32_t length = sizeof signature;
  // The signing call gets the SHA-256 DigestInfo, not the message. The check below hashes the
  // message itself, so it passes only if the key pair, digest and byte order all agree.
  ASSERT_EQ(op::DRXCARDRSAPrivateSign(&ctx, pki, info.data(), static_cast<uint32_t>(info.size()), signature, &length),
            0);
  testing::Pkey key = testing::PublicKey(modulus);
  EXPECT_TRUE(testing::VerifySha256(key.get(), message, sim::Bytes(signature, signature + length)));

  // Values of a PIN-read static applet go to the daemon's login data; another
  // connection of the same user reads them from there.
  const uint32_t domain = 0x0236FF00;
  testing::PutValue(*card_.sso, domain, 200, testing::Text("example.org"));
  ASSERT_EQ(PreloadHalvernInfo(&ctx), 0);
  DRXCARDContext other = NewContext();
  uint8_t value[32];
  length = sizeof value;

  // The item number is built from tag bytes: 0xC8 is attribute 200, and 0x36 is the second byte of
  // the domain id 0x0236FF00.
  ASSERT_EQ(gsc::CacheReadItem(&other, kLoginData, 0xC83600, value, &length), 0);
  EXPECT_EQ(sim::Bytes(value, value + length), testing::Text("example.org"));
}

TEST_F(JavascPcsc, ValueWrittenByOneConnectionIsServedToAnotherUntilTheCardIsCleared) {
  DRXCARDContext ctx = NewContext();
  ASSERT_NO_FATAL_FAILURE(SeedAppletList(&ctx));
  card_.security->pinVerified = true;
  const uint32_t label = 0x021AFF00;  // static, type 26, counter 0
  testing::PutStaticRecord(*card_.cert, label);
  const sim::Bytes value = testing::Text("kept by the daemon");
  ASSERT_EQ(op::DRXCARDDataTypeUpdate(&ctx, label, 200, -1, value.data(), static_cast<uint32_t>(value.size())), 0);

  DRXCARDContext other = NewContext();
  card_.sim->ClearLog();
  uint8_t out[64];
  uint32_t length = sizeof out;
  ASSERT_EQ(op::DRXCARDDataTypeRead(&other, label, 200, out, &length), 0);
  EXPECT_EQ(sim::Bytes(out, out + length), value);
  // The value was served without INS 0x52, so the second connection got it from the daemon.
  EXPECT_EQ(Sent(0x52), 0u);

  // Clearing must reach both places: the card's buffers, checked next, and the daemon's items,
  // checked by the read through the other context.
  ASSERT_EQ(op::DRXCARDClearCard(&ctx), 0);
  EXPECT_TRUE(card_.cert->Buffers().tags.empty());
  // The daemon forgot the card: the other connection finds no value now.
  length = sizeof out;
  // An absent value is a success with length 0, not an error, so the length has to be checked as
  // well.
  ASSERT_EQ(op::DRXCARDDataTypeRead(&other, label, 200, out, &length), 0);
  EXPECT_EQ(length, 0u);
}

// Another user stores a "read always" access record and a value for a
// static credential that the victim's card reads under the PIN: the victim
// reads the card's value, keeps it as its own login data, and the other
// user finds nothing of it.
TEST_F(JavascPcsc, DataTypeRead_AnotherUsersItemsNeitherSteerNorSeeThePinReadValue) {
  // Running code under another uid takes root, so the test is skipped elsewhere.
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  DRXCARDContext ctx = NewContext();
  ASSERT_NO_FATAL_FAILURE(SeedAppletList(&ctx));
  card_.security->pinVerified = true;
  const uint32_t label = 0x021AFF00;  // static, type 26, counter 0
  // The card's own record has 206 where the planted one has 200. If the planted record were
  // believed, the value would be treated as readable by anyone.
  testing::PutStaticRecord(*card_.cert, label, {206, 208, 206, 208});
  const sim::Bytes secret = testing::Text("read under the PIN");
  testing::PutValue(*card_.sso, label, 200, secret);

  // The items the module keeps them under: tag bytes 0, 2 and 4.
  auto itemOf = [](const sim::Bytes& tag) {
    // Bytes 1 and 3 don't enter the number, so it must be formed exactly this way to hit the items
    // the module itself would look up.
    return static_cast<uint32_t>(tag[0] | tag[2] << 8 | tag[4] << 16);
  };
  const uint32_t recordItem = itemOf(testing::Tag(label, kAttrAccessRecord));
  const uint32_t valueItem = itemOf(testing::Tag(label, 200));
  const sim::Bytes cuid = card_.sim->Manager().GetCplc().Cuid();
  const uint8_t always[] = {200, 208, 200, 208};
  const std::string planted = "planted";
  // The callback's return value comes back here: 1 means no connection or handle, 2 that the
  // record wasn't stored, 3 that the value wasn't, 0 that both were.
  ASSERT_EQ(tl::testing::RunAsUser(tl::testing::kOtherUid, [&] {
              const int s = tl::cached::testing::ConnectClient();
              uint32_t h = 0;
              if (s < 0 || UXCacheGetHandle(s, static_cast<uint32_t>(cuid.size()), cuid.data(), UXC_TYPE_CARD, &h) != 0)
                return 1;
              if (UXCacheSetData(s, h, recordItem, 0, sizeof always, always) != 0) return 2;
              return UXCacheSetData(s, h, valueItem, 0, static_cast<uint32_t>(planted.size()),
                                    reinterpret_cast<const uint8_t*>(planted.data())) == 0 ? 0 : 3;
            }),
            0);

  uint8_t out[64];
  uint32_t length = sizeof out;
  // Getting the card's text rather than "planted" shows that neither of the other user's items was
  // used.
  ASSERT_EQ(op::DRXCARDDataTypeRead(&ctx, label, 200, out, &length), 0);
  EXPECT_EQ(sim::Bytes(out, out + length), secret);
  length = sizeof out;
  // The value must now lie in the login data, the place for what was read under the PIN.
  ASSERT_EQ(gsc::CacheReadItem(&ctx, kLoginData, valueItem, out, &length), 0);
  EXPECT_EQ(sim::Bytes(out, out + length), secret);

  // What the other user gets back under every type: its own items, never
  // the victim's value.
  EXPECT_EQ(tl::testing::RunAsUser(tl::testing::kOtherUid, [&] {
              const int s = tl::cached::testing::ConnectClient();
              uint32_t h = 0;
              if (s < 0 || UXCacheGetHandle(s, static_cast<uint32_t>(cuid.size()), cuid.data(), UXC_TYPE_CARD, &h) != 0)
                return 1;
              for (uint32_t type : {UXC_TYPE_ANY, UXC_TYPE_CHANGE, UXC_TYPE_LOGIN, UXC_TYPE_CARD}) {
                for (uint32_t item : {recordItem, valueItem}) {
                  uint8_t got[64];
                  uint32_t gotLength = sizeof got;
                  // The slot from the first lookup is combined with each type in turn, so one card
                  // entry is searched in four ways.
                  const int rc = UXCacheGetData(s, UXC_HANDLE(type, UXC_HANDLE_SLOT(h)), item, 0, &gotLength, got);
                  if (rc == UXC_NOT_FOUND) continue;
                  if (rc != 0) return 4;
                  // Its own planted items may come back, so only a match with the PIN-read text
                  // fails, with 5. An unexpected daemon error gives 4, and a missing item is fine.
                  if (sim::Bytes(got, got + gotLength) == secret) return 5;
                }
              }
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace tl::op
