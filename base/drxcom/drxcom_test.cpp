/*
 * Exercises the public drxcom calls against a fake PC/SC library that holds simulated readers and
 * cards. A test usually sets up a reader or card, connects through the fixture's context, and then
 * compares both the returned code and the calls the fake logged, which shows whether a request was
 * refused early or reached PC/SC. Failures come either from results injected into a named PC/SC
 * function or from events such as a card reset or removal. Log counts and injected results belong
 * to the fake, while contexts and card slots belong to the layer's own table, so resetting the
 * fake does not free slots.
 */
#include <dlfcn.h>

#include <cstring>
#include <functional>

#include "test_fixture.h"

namespace drxtest {
namespace {

TEST(DrxcomLink, SCardSymbols_ComeFromTheFakeBeforePcscLite) {
  // libdrxcom.so needs libpcsclite; this program links tl_fakepcsc first.
  for (const char* name : {"SCardTransmit", "SCardGetStatusChange", "SCardEstablishContext"}) {
    // RTLD_DEFAULT searches in the normal load order, so it finds the definition that the
    // library's own calls bind to. Were the real library found first, the fake would log nothing
    // and the tests would talk to a real service.
    void* symbol = dlsym(RTLD_DEFAULT, name);
    ASSERT_NE(symbol, nullptr) << name;
    Dl_info info{};
    // dladdr answers 0 on failure, the reverse of the PC/SC convention.
    ASSERT_NE(dladdr(symbol, &info), 0);
    EXPECT_NE(std::strstr(info.dli_fname, "libtl_fakepcsc"), nullptr) << name << " from " << info.dli_fname;
  }
  fake::Scope scope;
  DRXCOMCONTEXT ctx = 0;
  ASSERT_EQ(drxcomEstablishContext(&ctx), DRXCOM_SUCCESS);
  uint32_t length = 0;
  EXPECT_EQ(drxcomListReaders(ctx, nullptr, nullptr, &length), DRXCOM_SUCCESS);
  // The lookup above proves the order of symbols; this proves that a call made inside the drxcom
  // library arrives in the fake.
  EXPECT_EQ(fake::Calls(Fn::ListReaders).size(), 1u);
  drxcomReleaseContext(ctx);
}

// One PC/SC result and the drxcom code it must turn into.
struct MapCase {
  LONG pcsc;
  DRXCOMRESULT code;
};

TEST_F(DrxcomTest, CardTransmit_MapsEveryPcscResult) {
  // Several results share a code: both cancel results give 11, and results without a code of their
  // own, such as 1, give 100. The casts are there because 0x8FFFFF00 and its neighbours do not fit
  // a signed 32-bit LONG, which brace initialisation would reject as narrowing.
  const MapCase cases[] = {
      {SCARD_E_INVALID_PARAMETER, 1},   {SCARD_E_INVALID_VALUE, 1},      {SCARD_E_INSUFFICIENT_BUFFER, 2},
      {SCARD_E_INVALID_HANDLE, 3},      {10000, 4},                      {SCARD_E_UNKNOWN_READER, 5},
      {SCARD_W_REMOVED_CARD, 6},        {SCARD_W_RESET_CARD, 7},         {SCARD_E_NOT_TRANSACTED, 8},
      {SCARD_E_CANCELLED, 11},          {SCARD_E_SYSTEM_CANCELLED, 11},  {SCARD_E_NO_SERVICE, 13},
      {SCARD_E_SERVICE_STOPPED, 14},    {SCARD_E_TIMEOUT, 15},           {SCARD_E_SHARING_VIOLATION, 16},
      {SCARD_E_READER_UNAVAILABLE, 18}, {SCARD_E_READER_UNSUPPORTED, 19}, {SCARD_E_DUPLICATE_READER, 20},
      {SCARD_W_UNRESPONSIVE_CARD, 27},  {SCARD_E_NO_SMARTCARD, 100},     {SCARD_W_UNPOWERED_CARD, 100},
      {SCARD_F_UNKNOWN_ERROR, 100},     {SCARD_F_INTERNAL_ERROR, 100},   {SCARD_E_NO_READERS_AVAILABLE, 100},
      {SCARD_E_PROTO_MISMATCH, 100},    {static_cast<LONG>(0x8FFFFF00), 15}, {static_cast<LONG>(0x8FFFFF01), 3},
      {static_cast<LONG>(0x8FFFFF02), 2}, {static_cast<LONG>(0x8FFFFF03), 9}, {static_cast<LONG>(0x8FFFFF04), 10},
      {static_cast<LONG>(0x8FFFFF05), 11}, {static_cast<LONG>(0x8FFFFF06), 17}, {static_cast<LONG>(0x8FFFFF07), 21},
      {10001, 22},                      {10002, 23},                     {10003, 24},
      {10004, 25},                      {1, 100},                        {SCARD_S_SUCCESS, 0},
  };
  fake::InsertCard("R", kAtr, Ok);
  VirtualCardDataID card = Connect("R");
  // One card handle serves all cases, so a failed transmit must not free its slot. If it did, the
  // cases after it would answer 3 from the table instead of the mapped code.
  for (const MapCase& c : cases) {
    fake::Inject(Fn::Transmit, c.pcsc);
    EXPECT_EQ(Transmit(card, {0x00, 0xB0, 0x00, 0x00, 0x00}), c.code) << std::hex << c.pcsc;
  }
}

TEST(DrxcomCodeName, NamesEveryCode) {
  EXPECT_STREQ(drxcomCodeName(DRXCOM_CARD_RESET), "DRXCOM_CARD_RESET");
  EXPECT_STREQ(drxcomCodeName(DRXCOM_CANCELLED), "DRXCOM_CANCELLED");
  EXPECT_STREQ(drxcomCodeName(DRXCOM_PCSC_ERROR), "DRXCOM_PCSC_ERROR");
  // 26 lies between two named codes but has no name, so it gets the fallback text that the loop
  // below must not see.
  EXPECT_STREQ(drxcomCodeName(26), "DRXCOM_UNKNOWN_CODE");
  for (DRXCOMRESULT code : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 11u, 12u, 13u, 14u, 15u, 16u, 18u, 19u, 20u, 24u, 25u,
                            27u, 100u})
    EXPECT_STRNE(drxcomCodeName(code), "DRXCOM_UNKNOWN_CODE") << code;
}

struct LeCase {
  const char* name;
  uint32_t protocol;
  Bytes command;
  Bytes sent;
};

// On T=1 a command that ends exactly after its data gets a zero Le byte. The select has 5 header
// bytes and 7 data bytes, 12 in all, and goes out as 13. On T=0 the same bytes pass unchanged, and
// so do commands without data, whether they have four bytes or five.
TEST_F(DrxcomTest, CardTransmit_T1LeRule) {
  const Bytes aid = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x01, 0x00};
  Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x07};
  select.insert(select.end(), aid.begin(), aid.end());
  Bytes selectLe = select;
  selectLe.push_back(0x00);
  const LeCase cases[] = {
      {"T1 data without Le gets Le", fake::kT1, select, selectLe},
      {"T0 unchanged", fake::kT0, select, select},
      {"T1 Lc 0", fake::kT1, {0x00, 0xB0, 0x00, 0x00, 0x00}, {0x00, 0xB0, 0x00, 0x00, 0x00}},
      {"T1 Le only", fake::kT1, {0x00, 0x84, 0x00, 0x00, 0x08}, {0x00, 0x84, 0x00, 0x00, 0x08}},
      {"T1 four bytes", fake::kT1, {0x00, 0x44, 0x00, 0x00}, {0x00, 0x44, 0x00, 0x00}},
  };
  for (const LeCase& c : cases) {
    // Starts each case with an empty log, so that the single sent command and the first Transmit
    // call below belong to this case. The card is gone too and must be inserted again.
    fake::Reset();
    fake::InsertCard("R", kAtr, Ok, c.protocol);
    VirtualCardDataID card = Connect("R", c.protocol);
    ASSERT_EQ(Transmit(card, c.command), DRXCOM_SUCCESS) << c.name;
    ASSERT_EQ(fake::Sent("R").size(), 1u) << c.name;
    EXPECT_EQ(fake::Sent("R")[0], c.sent) << c.name;
    EXPECT_EQ(fake::Calls(Fn::Transmit)[0].detail, c.protocol) << c.name;
    drxcomCardDisconnect(ctx_, card);
  }
}

TEST_F(DrxcomTest, CardTransmit_RefusesCommandsThatDoNotFitItsBuffer) {
  fake::InsertCard("R", kAtr, Ok);
  VirtualCardDataID card = Connect("R");
  // 512 bytes is the largest command accepted and 513 the first refused. The fifth byte, 0x11,
  // announces 17 data bytes, which does not match the real length, so the bytes are expected to
  // arrive without an added Le.
  Bytes full(512, 0x11);
  EXPECT_EQ(Transmit(card, full), DRXCOM_SUCCESS);
  EXPECT_EQ(Transmit(card, Bytes(513, 0x11)), DRXCOM_BAD_PARAM);
  EXPECT_EQ(Transmit(card, Bytes(70000, 0x11)), DRXCOM_BAD_PARAM);
  // A single entry shows that the two oversized commands were refused before PC/SC and not sent in
  // part.
  ASSERT_EQ(fake::Sent("R").size(), 1u);
  EXPECT_EQ(fake::Sent("R")[0], full);
}

TEST_F(DrxcomTest, CardTransmit_ArgumentsAndCapacity) {
  fake::InsertCard("R", kAtr, [](const Bytes&) { return Bytes{1, 2, 3, 0x90, 0x00}; });
  VirtualCardDataID card = Connect("R");
  uint8_t out[8];
  // The length goes in as the capacity of the output buffer and comes back as the size of the
  // reply, so it is set again before the calls that depend on it.
  uint32_t length = 0;
  const uint8_t cmd[] = {0x00, 0xB0, 0x00, 0x00, 0x03};
  EXPECT_EQ(drxcomCardTransmit(ctx_, card, cmd, 5, out, &length), DRXCOM_BAD_PARAM);  // no room
  length = sizeof out;
  EXPECT_EQ(drxcomCardTransmit(ctx_, card, nullptr, 5, out, &length), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomCardTransmit(ctx_, card, cmd, 0, out, &length), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomCardTransmit(ctx_, card, cmd, 5, nullptr, &length), DRXCOM_BAD_PARAM);
  EXPECT_TRUE(fake::Calls(Fn::Transmit).empty());
  // The card answers 5 bytes, status word included, so a capacity of 4 is one too few.
  length = 4;
  EXPECT_EQ(drxcomCardTransmit(ctx_, card, cmd, 5, out, &length), DRXCOM_INSUFFICIENT_BUFFER);
  length = sizeof out;
  ASSERT_EQ(drxcomCardTransmit(ctx_, card, cmd, 5, out, &length), DRXCOM_SUCCESS);
  EXPECT_EQ(Bytes(out, out + length), (Bytes{1, 2, 3, 0x90, 0x00}));
}

// Transmit is not under the reconnect rule: the caller is told of the reset and has to reconnect,
// whereas the functions in RuleCases repeat the call themselves.
TEST_F(DrxcomTest, CardTransmit_ResetCardAnswersCardResetWithoutReconnect) {
  fake::InsertCard("R", kAtr, Ok);
  VirtualCardDataID card = Connect("R");
  fake::ResetCard("R");
  EXPECT_EQ(Transmit(card, {0x00, 0xB0, 0x00, 0x00, 0x00}), DRXCOM_CARD_RESET);
  EXPECT_TRUE(fake::Calls(Fn::Reconnect).empty());
}

// The functions under the reconnect rule, each on a connected card.
struct RuleCase {
  const char* name;
  Fn fn;
  std::function<DRXCOMRESULT(DRXCOMCONTEXT, VirtualCardDataID)> call;
};

// Wraps calls with different arguments in one signature so that each can run through the same
// outcomes. `fn` names the PC/SC function that receives the injected results. Code 99 is local to
// these wrappers: it marks a call that reported success but delivered the wrong protocol or ATR,
// and as no outcome expects it, the test fails.
std::vector<RuleCase> RuleCases() {
  return {
      {"BeginTransaction", Fn::BeginTransaction, drxcomCardBeginTransaction},
      {"EndTransaction", Fn::EndTransaction,
       [](DRXCOMCONTEXT c, VirtualCardDataID k) {
         // An end needs an open transaction. The begin runs undisturbed because the results are
         // injected into EndTransaction only.
         drxcomCardBeginTransaction(c, k);
         return drxcomCardEndTransaction(c, k);
       }},
      {"IsPresent", Fn::Status, drxcomCardIsPresent},
      {"GetProtocol", Fn::Status,
       [](DRXCOMCONTEXT c, VirtualCardDataID k) {
         uint32_t protocol = 0;
         DRXCOMRESULT rc = drxcomCardGetProtocol(c, k, &protocol);
         if (rc == DRXCOM_SUCCESS && protocol != DRXCOM_PROTOCOL_T1) return DRXCOMRESULT{99};
         return rc;
       }},
      {"GetATR", Fn::Status,
       [](DRXCOMCONTEXT c, VirtualCardDataID k) {
         uint8_t atr[40];
         uint32_t length = sizeof atr;
         DRXCOMRESULT rc = drxcomCardGetATR(c, k, atr, &length);
         if (rc == DRXCOM_SUCCESS && Bytes(atr, atr + length) != kAtr) return DRXCOMRESULT{99};
         return rc;
       }},
      {"ReaderControl", Fn::Control,
       [](DRXCOMCONTEXT c, VirtualCardDataID k) {
         const uint8_t in[] = {1};
         uint8_t out[8];
         uint32_t length = sizeof out;
         return drxcomCardReaderControl(c, k, "1", 1, in, 1, out, &length);
       }},
  };
}

struct RuleOutcome {
  const char* name;
  std::vector<LONG> callResults;  // injected into the call, in order
  LONG reconnectResult;           // injected into SCardReconnect (0: real)
  DRXCOMRESULT code;
  size_t reconnects;
};

TEST_F(DrxcomTest, ReconnectRule_RetriesOnceAfterReset) {
  // A reset, or an invalid value, leads to one reconnect and one repeat. With two resets queued
  // the sequence is call, reconnect, call, and the second reset is returned. If the reconnect
  // itself fails, the answer is the code of the first call, 7, and not the 100 that
  // SCARD_E_NO_SMARTCARD would give.
  const RuleOutcome outcomes[] = {
      {"reset then success", {SCARD_W_RESET_CARD}, 0, DRXCOM_SUCCESS, 1},
      {"invalid value then success", {SCARD_E_INVALID_VALUE}, 0, DRXCOM_SUCCESS, 1},
      {"reset twice: second result final", {SCARD_W_RESET_CARD, SCARD_W_RESET_CARD}, 0, DRXCOM_CARD_RESET, 1},
      {"reconnect fails", {SCARD_W_RESET_CARD}, SCARD_E_NO_SMARTCARD, DRXCOM_CARD_RESET, 1},
      {"other failure: no reconnect", {SCARD_W_REMOVED_CARD}, 0, DRXCOM_CARD_REMOVED, 0},
  };
  for (const RuleCase& rc : RuleCases()) {
    for (const RuleOutcome& o : outcomes) {
      fake::Reset();
      fake::InsertCard("R", kAtr, Ok);
      fake::SetControlAnswer("R", [](uint32_t, const Bytes&) { return Bytes{0x90, 0x00}; });
      VirtualCardDataID card = Connect("R");
      // Clearing and injecting come after the connect, so that it neither counts in the log nor
      // uses up a result meant for the call under test.
      fake::ClearLog();
      for (LONG r : o.callResults) fake::Inject(rc.fn, r);
      if (o.reconnectResult != 0) fake::Inject(Fn::Reconnect, o.reconnectResult);
      EXPECT_EQ(rc.call(ctx_, card), o.code) << rc.name << ": " << o.name;
      auto reconnects = fake::Calls(Fn::Reconnect);
      // Fatal on purpose: the index below relies on this count.
      ASSERT_EQ(reconnects.size(), o.reconnects) << rc.name << ": " << o.name;
      if (!reconnects.empty()) {
        // The reconnect asks for the protocol the card was connected with, not for both.
        EXPECT_EQ(reconnects[0].detail, static_cast<uint32_t>(SCARD_PROTOCOL_T1));
      }
      // Six functions times five outcomes make 30 connects, more than the 20 slots of one context.
      // Without this the later cases would fail for lack of a slot, because fake::Reset does not
      // touch the table.
      drxcomCardDisconnect(ctx_, card);
    }
  }
}

// Same rule as above, but with a reset that the fake carries out on the card instead of an
// injected result. The end succeeds only if the repeated begin really opened the transaction.
TEST_F(DrxcomTest, ReconnectRule_CardResetByAnotherApplication) {
  fake::InsertCard("R", kAtr, Ok);
  VirtualCardDataID card = Connect("R");
  fake::ResetCard("R");
  EXPECT_EQ(drxcomCardBeginTransaction(ctx_, card), DRXCOM_SUCCESS);
  EXPECT_EQ(fake::Calls(Fn::Reconnect).size(), 1u);
  EXPECT_EQ(drxcomCardEndTransaction(ctx_, card), DRXCOM_SUCCESS);
}

TEST_F(DrxcomTest, CardReaderControl_ReturnsReplyLengthAndControlCode) {
  fake::InsertCard("R", kAtr, Ok);
  // The reply echoes the input and adds two bytes, so 3 bytes in give 5 out, and a length left at
  // the input size would be noticed.
  fake::SetControlAnswer("R", [](uint32_t, const Bytes& in) {
    Bytes out = in;
    out.insert(out.end(), {0xAA, 0xBB});
    return out;
  });
  VirtualCardDataID card = Connect("R");
  const uint8_t in[] = {1, 2, 3};
  uint8_t out[16];
  uint32_t length = sizeof out;
  ASSERT_EQ(drxcomCardReaderControl(ctx_, card, "3400", 4, in, 3, out, &length), DRXCOM_SUCCESS);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(Bytes(out, out + length), (Bytes{1, 2, 3, 0xAA, 0xBB}));
  // The control code is passed as decimal text with its length; "3400" is converted to a number
  // and wrapped by SCARD_CTL_CODE before it reaches PC/SC.
  EXPECT_EQ(fake::Calls(Fn::Control).at(0).detail, static_cast<uint32_t>(SCARD_CTL_CODE(3400)));
  // After a reconnect the length is the reply's as well.
  fake::ResetCard("R");
  length = sizeof out;
  ASSERT_EQ(drxcomCardReaderControl(ctx_, card, "3400", 4, in, 3, out, &length), DRXCOM_SUCCESS);
  EXPECT_EQ(length, 5u);
  length = 4;
  EXPECT_EQ(drxcomCardReaderControl(ctx_, card, "3400", 4, in, 3, out, &length), DRXCOM_INSUFFICIENT_BUFFER);
  EXPECT_EQ(drxcomCardReaderControl(ctx_, card, "3400", 0, in, 3, out, &length), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomCardReaderControl(ctx_, card, "3400", 4, nullptr, 3, out, &length), DRXCOM_BAD_PARAM);
}

// Card handles carry their context: entry index x 20 + slot, where the index is the context handle
// minus 10. With contexts 10 and 11 the first cards are 0 and 20.
TEST_F(DrxcomTest, CardHandle_OfAnotherContextIsRefused) {
  fake::InsertCard("R", kAtr, Ok);
  DRXCOMCONTEXT other = 0;
  ASSERT_EQ(drxcomEstablishContext(&other), DRXCOM_SUCCESS);
  VirtualCardDataID mine = Connect("R");
  EXPECT_EQ(mine, (ctx_ - 10) * 20);
  VirtualCardDataID theirs = -1;
  ASSERT_EQ(drxcomCardConnect(other, &theirs, DRXCOM_SHARE_SHARED, "R"), DRXCOM_SUCCESS);
  EXPECT_EQ(theirs, (other - 10) * 20);
  // From here an empty log proves that each refusal came from the table and that no PC/SC call was
  // made, not even for the disconnect.
  fake::ClearLog();
  // Slot 0 of both contexts is connected; the handle's context part decides.
  EXPECT_EQ(Transmit(theirs, {0x00, 0xB0, 0x00, 0x00, 0x00}), DRXCOM_INVALID_HANDLE);
  EXPECT_EQ(drxcomCardIsPresent(ctx_, theirs), DRXCOM_INVALID_HANDLE);
  EXPECT_EQ(drxcomCardDisconnect(ctx_, theirs), DRXCOM_INVALID_HANDLE);
  EXPECT_EQ(drxcomCardIsPresent(ctx_, -1), DRXCOM_INVALID_HANDLE);
  // 2,100,000 is far beyond 21 x length - 1, which is 2099 for a table of 100 entries.
  EXPECT_EQ(drxcomCardIsPresent(ctx_, 21 * 100000), DRXCOM_INVALID_HANDLE);
  EXPECT_TRUE(fake::Log().empty());
  // The refused handle still works with its own context, so the refused disconnect above left the
  // slot alone.
  EXPECT_EQ(drxcomCardIsPresent(other, theirs), DRXCOM_SUCCESS);
  drxcomReleaseContext(other);
}

// A slot is taken before PC/SC is asked and must be given back when the connect fails. If the 21
// failed connects kept theirs, none of the 20 successful ones could follow.
TEST_F(DrxcomTest, CardConnect_TwentySlotsAndFailedConnectsLeaveNone) {
  fake::AddReader("Empty");
  VirtualCardDataID card = -1;
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(drxcomCardConnect(ctx_, &card, DRXCOM_SHARE_SHARED, "Empty"), DRXCOM_PCSC_ERROR) << i;
  EXPECT_EQ(drxcomCardConnect(ctx_, &card, DRXCOM_SHARE_SHARED, "Nowhere"), DRXCOM_UNKNOWN_READER);
  fake::InsertCard("R", kAtr, Ok);
  std::vector<VirtualCardDataID> cards;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(drxcomCardConnect(ctx_, &card, DRXCOM_SHARE_SHARED, "R"), DRXCOM_SUCCESS) << i;
    EXPECT_EQ(card, (ctx_ - 10) * 20 + i);
    cards.push_back(card);
  }
  EXPECT_EQ(drxcomCardConnect(ctx_, &card, DRXCOM_SHARE_SHARED, "R"), DRXCOM_NO_MEMORY);
  // 20 connects without a card, 1 to an unknown reader and 20 good ones make 41.
  EXPECT_EQ(fake::Calls(Fn::Connect).size(), 41u);  // the 21st never reached PC/SC
  ASSERT_EQ(drxcomCardDisconnect(ctx_, cards[7]), DRXCOM_SUCCESS);
  ASSERT_EQ(drxcomCardConnect(ctx_, &card, DRXCOM_SHARE_SHARED, "R"), DRXCOM_SUCCESS);
  // Slot 7 is the only free one, so its handle number is given out again. A caller that kept the
  // old number would now address the new connection.
  EXPECT_EQ(card, cards[7]);
}

TEST_F(DrxcomTest, CardConnect_ArgumentsAndProtocols) {
  fake::InsertCard("R", kAtr, Ok, fake::kT0 | fake::kT1);
  VirtualCardDataID card = -1;
  EXPECT_EQ(drxcomCardConnect(ctx_, nullptr, DRXCOM_SHARE_SHARED, "R"), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomCardConnect(ctx_, &card, DRXCOM_SHARE_SHARED, ""), DRXCOM_BAD_PARAM);
  // The name field holds 260 bytes with the closing zero, so 259 characters is the longest name
  // that fits.
  EXPECT_EQ(drxcomCardConnect(ctx_, &card, DRXCOM_SHARE_SHARED, std::string(260, 'x').c_str()), DRXCOM_BAD_PARAM);
  EXPECT_TRUE(fake::Calls(Fn::Connect).empty());
  // Protocol 0 leaves the choice open: PC/SC is asked for T0 and T1 together, which is 3, and the
  // fake settles on T0.
  ASSERT_EQ(drxcomCardConnectProtocol(ctx_, &card, DRXCOM_SHARE_SHARED, 0, "R"), DRXCOM_SUCCESS);
  EXPECT_EQ(fake::Calls(Fn::Connect).at(0).detail, 3u);
  uint32_t protocol = 0;
  ASSERT_EQ(drxcomCardGetProtocol(ctx_, card, &protocol), DRXCOM_SUCCESS);
  EXPECT_EQ(protocol, static_cast<uint32_t>(DRXCOM_PROTOCOL_T0));
  VirtualCardDataID second = -1;
  ASSERT_EQ(drxcomCardConnectProtocol(ctx_, &second, DRXCOM_SHARE_SHARED, DRXCOM_PROTOCOL_T1, "R"), DRXCOM_SUCCESS);
  ASSERT_EQ(drxcomCardGetProtocol(ctx_, second, &protocol), DRXCOM_SUCCESS);
  EXPECT_EQ(protocol, static_cast<uint32_t>(DRXCOM_PROTOCOL_T1));
  // The last argument says what happens to the card: 1 resets it and 3 is not accepted.
  EXPECT_EQ(drxcomCardReconnect(ctx_, card, DRXCOM_SHARE_SHARED, 3), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomCardReconnect(ctx_, card, DRXCOM_SHARE_SHARED, 1), DRXCOM_SUCCESS);
  // Resetting through one handle resets the card for the other.
  EXPECT_EQ(Transmit(second, {0x00, 0xB0, 0x00, 0x00, 0x00}), DRXCOM_CARD_RESET);
}

// The slot is freed whatever PC/SC answers, and the caller sees success. Otherwise a lost service
// would use up slots that nobody could free; afterwards the handle is refused as unknown.
TEST_F(DrxcomTest, CardDisconnect_FreesSlotEvenWhenPcscRefuses) {
  fake::InsertCard("R", kAtr, Ok);
  VirtualCardDataID card = Connect("R");
  fake::Inject(Fn::Disconnect, SCARD_E_NO_SERVICE);
  EXPECT_EQ(drxcomCardDisconnect(ctx_, card), DRXCOM_SUCCESS);
  EXPECT_EQ(drxcomCardIsPresent(ctx_, card), DRXCOM_INVALID_HANDLE);
  EXPECT_EQ(drxcomCardDisconnect(ctx_, card), DRXCOM_INVALID_HANDLE);
}

TEST_F(DrxcomTest, CardIsPresent_FollowsTheCard) {
  fake::InsertCard("R", Bytes(33, 0x3B), Ok);  // the longest ATR fits the status buffer
  VirtualCardDataID card = Connect("R");
  EXPECT_EQ(drxcomCardIsPresent(ctx_, card), DRXCOM_SUCCESS);
  uint32_t length = 0;
  // A null buffer asks for the size only, so a length of 0 is no error here.
  ASSERT_EQ(drxcomCardGetATR(ctx_, card, nullptr, &length), DRXCOM_SUCCESS);
  EXPECT_EQ(length, 33u);
  fake::RemoveCard("R");
  // The slot stays in use while card and reader disappear, so the same handle reports first the
  // missing card and then the missing reader.
  EXPECT_EQ(drxcomCardIsPresent(ctx_, card), DRXCOM_CARD_REMOVED);
  fake::RemoveReader("R");
  EXPECT_EQ(drxcomCardIsPresent(ctx_, card), DRXCOM_READER_UNAVAILABLE);
}

struct ReaderListCase {
  const char* name;
  std::vector<std::string> readers;
  std::string expected;  // multi-string without its final zero
};

TEST_F(DrxcomTest, ListReaders_SecondSlotFilter) {
  // One name with [1] anywhere in the list hides all names with [2], whatever their order: in the
  // third case "B [2]" goes although there is no "B [1]". The explicit lengths keep the embedded
  // zeros: "Dual [1]" and "Other" take 9 + 6 = 15 bytes.
  const ReaderListCase cases[] = {
      {"[1] hides [2]", {"Dual [1]", "Dual [2]", "Other"}, std::string("Dual [1]\0Other\0", 15)},
      {"without [1] both stay", {"Dual [2]", "Other"}, std::string("Dual [2]\0Other\0", 15)},
      {"[2] first, then [1]", {"Dual [2]", "Dual [1]", "B [2]"}, std::string("Dual [1]\0", 9)},
      {"plain names", {"A", "B"}, std::string("A\0B\0", 4)},
  };
  for (const ReaderListCase& c : cases) {
    fake::Reset();
    for (const std::string& r : c.readers) fake::AddReader(r);
    char buffer[128];
    uint32_t length = sizeof buffer;
    ASSERT_EQ(drxcomListReaders(ctx_, nullptr, buffer, &length), DRXCOM_SUCCESS) << c.name;
    // The returned length counts the final zero of the multi-string, so the first case gives 16.
    EXPECT_EQ(std::string(buffer, length), c.expected + '\0') << c.name;
  }
}

TEST_F(DrxcomTest, ListReaders_NoReaderSizeQueryAndSmallBuffer) {
  char buffer[32];
  uint32_t length = sizeof buffer;
  // Set beforehand so that the check below proves a zero was written.
  buffer[0] = 'x';
  ASSERT_EQ(drxcomListReaders(ctx_, nullptr, buffer, &length), DRXCOM_SUCCESS);
  // No reader is a success with an empty multi-string, which is just its final zero.
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(buffer[0], '\0');
  fake::AddReader("Dual [1]");
  fake::AddReader("Dual [2]");
  length = 0;
  ASSERT_EQ(drxcomListReaders(ctx_, nullptr, nullptr, &length), DRXCOM_SUCCESS);
  // Two names of 9 bytes and the final zero. The filtered list would need only 10, so a caller may
  // receive less than the size query announced.
  EXPECT_EQ(length, 19u);  // the size PC/SC gives, before the filter
  length = 5;
  EXPECT_EQ(drxcomListReaders(ctx_, nullptr, buffer, &length), DRXCOM_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 19u);
  EXPECT_EQ(drxcomListReaders(ctx_, nullptr, buffer, nullptr), DRXCOM_BAD_PARAM);
}

TEST_F(DrxcomTest, GetContextInfo_Kinds) {
  fake::InsertCard("AB", kAtr, Ok);
  VirtualCardDataID card = Connect("AB");
  char text[16];
  // Three bytes is the exact fit for "AB" and its zero. On success the size excludes the zero and
  // gives 2, while a buffer that is too small gets the needed 3 back.
  uint32_t size = 3;
  ASSERT_EQ(drxcomGetContextInfo(ctx_, card, DRXCOM_INFO_READER_NAME, &size, text), DRXCOM_SUCCESS);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(std::string(text, 3), std::string("AB\0", 3));
  size = 2;
  EXPECT_EQ(drxcomGetContextInfo(ctx_, card, DRXCOM_INFO_READER_NAME, &size, text), DRXCOM_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 3u);
  // "Unknown" needs 8 bytes with its zero. Unlike the reader name, a short buffer leaves 7 here,
  // and success counts the zero.
  size = 7;
  EXPECT_EQ(drxcomGetContextInfo(ctx_, card, 2, &size, text), DRXCOM_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 7u);
  size = 8;
  ASSERT_EQ(drxcomGetContextInfo(ctx_, card, 4, &size, text), DRXCOM_SUCCESS);
  EXPECT_STREQ(text, "Unknown");
  EXPECT_EQ(size, 8u);
  int32_t handle = 0;
  size = 3;
  EXPECT_EQ(drxcomGetContextInfo(ctx_, card, DRXCOM_INFO_CARD_HANDLE, &size, &handle), DRXCOM_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 4u);
  // The size of 4 written by the refused call serves as the capacity of this one.
  ASSERT_EQ(drxcomGetContextInfo(ctx_, card, DRXCOM_INFO_CARD_HANDLE, &size, &handle), DRXCOM_SUCCESS);
  // Causes a Status call, so that the log holds the PC/SC handle to compare with.
  ASSERT_EQ(drxcomCardIsPresent(ctx_, card), DRXCOM_SUCCESS);
  EXPECT_EQ(handle, fake::Calls(Fn::Status).back().handle);  // the PC/SC card handle
  EXPECT_EQ(drxcomGetContextInfo(ctx_, card, 5, &size, text), DRXCOM_UNKNOWN_INFO_KIND);
  EXPECT_EQ(drxcomGetContextInfo(ctx_, card, 1, nullptr, text), DRXCOM_BAD_PARAM);
}

TEST_F(DrxcomTest, ReleaseContext_HandleCodes) {
  // Handles below 10 that are not negative are bad parameters, while a negative or already
  // released one is an invalid handle. Callers can therefore see two codes for a wrong handle.
  EXPECT_EQ(drxcomReleaseContext(9), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomReleaseContext(0), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomReleaseContext(-1), DRXCOM_INVALID_HANDLE);
  DRXCOMCONTEXT other = 0;
  ASSERT_EQ(drxcomEstablishContext(&other), DRXCOM_SUCCESS);
  ASSERT_EQ(drxcomReleaseContext(other), DRXCOM_SUCCESS);
  EXPECT_EQ(drxcomReleaseContext(other), DRXCOM_INVALID_HANDLE);
  uint32_t length = 0;
  EXPECT_EQ(drxcomListReaders(other, nullptr, nullptr, &length), DRXCOM_INVALID_HANDLE);
  EXPECT_EQ(drxcomEstablishContext(nullptr), DRXCOM_BAD_PARAM);
}

TEST_F(DrxcomTest, ReleaseContext_FreesConnectedSlotsAtOnce) {
  fake::InsertCard("R", kAtr, Ok);
  DRXCOMCONTEXT other = 0;
  ASSERT_EQ(drxcomEstablishContext(&other), DRXCOM_SUCCESS);
  VirtualCardDataID card = -1;
  ASSERT_EQ(drxcomCardConnect(other, &card, DRXCOM_SHARE_SHARED, "R"), DRXCOM_SUCCESS);
  ASSERT_EQ(drxcomReleaseContext(other), DRXCOM_SUCCESS);
  // Releasing a context clears its slots in the table without disconnecting the cards in PC/SC.
  // Callers that need the disconnect must do it first.
  EXPECT_TRUE(fake::Calls(Fn::Disconnect).empty());
  DRXCOMCONTEXT again = 0;
  ASSERT_EQ(drxcomEstablishContext(&again), DRXCOM_SUCCESS);
  EXPECT_EQ(again, other);
  // The new context has the same number, so the old card handle passes the ownership check; it is
  // refused because its slot is now free.
  EXPECT_EQ(drxcomCardIsPresent(again, card), DRXCOM_INVALID_HANDLE);
  drxcomReleaseContext(again);
}

// These calls need neither a context nor a reader: handle 10 was not established here, and the
// answers are fixed or repeat an argument.
TEST(DrxcomStubs, VersionDialogsAndPipes) {
  char text[8] = {};
  uint32_t number = 0;
  EXPECT_EQ(drxcomGetVersion(text, &number), DRXCOM_SUCCESS);
  EXPECT_STREQ(text, "2.1.0");
  // Text and number are checked apart, as the low byte is 4 where the text ends in 0.
  EXPECT_EQ(number, 0x02010004u);
  // Both timeout calls return their second argument.
  EXPECT_EQ(drxcomPipeSetTimeOut(1, 5000), 5000u);
  EXPECT_EQ(drxcomPipeSetTimeOutEx(5000, 7), 7u);
  EXPECT_EQ(drxcomPipeInit(), DRXCOM_SUCCESS);
  VirtualCardDataID card = 0;
  EXPECT_EQ(drxcomCardConnectDialog(10, &card, 2, "x"), DRXCOM_NOT_OFFERED);
  EXPECT_EQ(drxcomCardConnectDialogProtocol(10, &card, 2, 3, "x"), DRXCOM_NOT_OFFERED);
  EXPECT_EQ(drxcomSetCardTypeProviderName(10, "x", 1, "y"), DRXCOM_NOT_OFFERED);
}

TEST_F(DrxcomTest, ReaderGroups_AcceptedNotKept) {
  EXPECT_EQ(drxcomAddReaderToGroup(ctx_, "R", "G"), DRXCOM_SUCCESS);
  EXPECT_EQ(drxcomRemoveReaderFromGroup(ctx_, "R", "G"), DRXCOM_SUCCESS);
  // Only the arguments are checked: empty or null names and a bad context are refused, while the
  // names themselves are not looked up.
  EXPECT_EQ(drxcomAddReaderToGroup(ctx_, "", "G"), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomRemoveReaderFromGroup(ctx_, "R", nullptr), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomAddReaderToGroup(-5, "R", "G"), DRXCOM_INVALID_HANDLE);
}

}  // namespace
}  // namespace drxtest
