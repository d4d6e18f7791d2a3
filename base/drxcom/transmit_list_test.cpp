/*
 * Runs drxcomCardTransmitList against a fake card and checks three things: the result code, the
 * commands the card received, and the responses or collector left behind. Run connects, builds the
 * parallel command, rule and response arrays in fixture members, and makes the call, so a test can
 * inspect responses_ afterwards. Cards are either a fixed command-to-answer table or a lambda that
 * counts calls when the same command must get different answers. Tests with several scenarios
 * reset the fake and insert a new card before each one, which keeps the recorded traffic apart.
 */
#include <cstring>
#include <map>
#include <memory>

#include "test_fixture.h"

namespace drxtest {
namespace {

// The bytes must fit the array in DRXCOM_APDU, as the copy does not check; an oversized length is
// therefore set by hand in the argument test.
DRXCOM_APDU Apdu(const Bytes& b) {
  DRXCOM_APDU a{};
  a.length = static_cast<uint32_t>(b.size());
  std::memcpy(a.bytes, b.data(), b.size());
  return a;
}

Bytes Body(const DRXCOM_APDU& a) { return Bytes(a.bytes, a.bytes + a.length); }

DRXCOM_SW_RULE Rule(uint32_t match, uint8_t sw1, uint8_t sw2, uint32_t action) {
  DRXCOM_SW_RULE r{};
  r.match = match;
  r.sw1 = sw1;
  r.sw2 = sw2;
  r.action = action;
  return r;
}

// Builds an answer of n data bytes plus the status word, so its size is n + 2.
Bytes Filled(size_t n, uint8_t v, uint8_t sw1, uint8_t sw2) {
  Bytes b(n, v);
  b.push_back(sw1);
  b.push_back(sw2);
  return b;
}

// A card that answers from a table of command -> answer (6D 00 otherwise).
fake::Answer Table(std::map<Bytes, Bytes> answers) {
  // The closure owns the table, so the card can go on answering after the caller's map is gone.
  return [answers = std::move(answers)](const Bytes& cmd) {
    auto it = answers.find(cmd);
    return it == answers.end() ? Bytes{0x6D, 0x00} : it->second;
  };
}

const Bytes kRead = {0x00, 0xB0, 0x00, 0x00, 0x00};
const Bytes kGetResponse10 = {0x00, 0xC0, 0x00, 0x00, 0x10};

class TransmitListTest : public DrxcomTest {
 protected:
  // Runs the list with one rule list shared by all commands.
  DRXCOMRESULT Run(const std::vector<Bytes>& cmds, std::vector<DRXCOM_SW_RULE> rules, DRXCOM_COLLECTOR* collector) {
    card_ = Connect("R");
    commands_.clear();
    for (const Bytes& c : cmds) commands_.push_back(Apdu(c));
    rules_ = std::move(rules);
    // Each list points into rules_, so rules_ has to be filled first and stay unchanged until the
    // call returns.
    lists_.assign(cmds.size(), DRXCOM_SW_RULE_LIST{static_cast<int32_t>(rules_.size()), rules_.data()});
    responses_.assign(cmds.size(), DRXCOM_APDU{});
    return drxcomCardTransmitList(ctx_, card_, 0, static_cast<int32_t>(cmds.size()), commands_.data(), lists_.data(),
                                  responses_.data(), collector);
  }

  VirtualCardDataID card_ = -1;
  std::vector<DRXCOM_APDU> commands_;
  std::vector<DRXCOM_SW_RULE> rules_;
  std::vector<DRXCOM_SW_RULE_LIST> lists_;
  std::vector<DRXCOM_APDU> responses_;
};

TEST_F(TransmitListTest, CardTransmitList_NoMatchingRuleStopsAfterFirstCommand) {
  fake::InsertCard("R", kAtr, Ok);
  const Bytes second = {0x00, 0xB0, 0x00, 0x10, 0x00};
  // The card answers 90 00 and the only rule wants 61 00, so the call succeeds without sending the
  // second command, whose response stays at length 0.
  EXPECT_EQ(Run({kRead, second}, {Rule(DRXCOM_MATCH_SW1_SW2, 0x61, 0x00, 2)}, nullptr), DRXCOM_SUCCESS);
  EXPECT_EQ(fake::Sent("R"), (std::vector<Bytes>{kRead}));
  EXPECT_EQ(Body(responses_[0]), (Bytes{0x90, 0x00}));
  EXPECT_EQ(responses_[1].length, 0u);
}

// One chain: the rules, the card's answer table, the commands expected on the card in order, and
// the final response.
struct ChainCase {
  const char* name;
  std::vector<DRXCOM_SW_RULE> rules;
  std::map<Bytes, Bytes> card;
  std::vector<Bytes> sent;
  Bytes response;
};

TEST_F(TransmitListTest, CardTransmitList_ActionsOfMatchingRules) {
  const Bytes data = Filled(16, 0xD1, 0x90, 0x00);
  const Bytes wrongLe = {0x00, 0xB0, 0x00, 0x00, 0x08};
  // The first case also holds a match-any rule behind the 61 rule; the GET RESPONSE is sent only
  // because the earlier rule wins. In the last two cases the chain stops after one command and the
  // 61 10 answer stays in the response.
  const ChainCase cases[] = {
      {"GET RESPONSE on 61 xx",
       {Rule(DRXCOM_MATCH_SW1, 0x61, 0, DRXCOM_ACTION_GET_RESPONSE), Rule(DRXCOM_MATCH_ANY, 0, 0, 0)},
       {{kRead, {0x61, 0x10}}, {kGetResponse10, data}},
       {kRead, kGetResponse10},
       data},
      {"resend on 6C xx",
       {Rule(DRXCOM_MATCH_SW1, 0x6C, 0, DRXCOM_ACTION_RESEND)},
       {{kRead, {0x6C, 0x08}}, {wrongLe, Filled(8, 0xD2, 0x90, 0x00)}},
       {kRead, wrongLe},
       Filled(8, 0xD2, 0x90, 0x00)},
      {"SW2-only rule",
       {Rule(DRXCOM_MATCH_SW2, 0, 0x10, DRXCOM_ACTION_GET_RESPONSE)},
       {{kRead, {0x61, 0x10}}, {kGetResponse10, data}},
       {kRead, kGetResponse10},
       data},
      {"unknown match kind never matches",
       {Rule(7, 0x61, 0x10, DRXCOM_ACTION_GET_RESPONSE)},
       {{kRead, {0x61, 0x10}}},
       {kRead},
       {0x61, 0x10}},
      {"unknown action ends the list",
       {Rule(DRXCOM_MATCH_ANY, 0, 0, 5)},
       {{kRead, {0x61, 0x10}}},
       {kRead},
       {0x61, 0x10}},
  };
  for (const ChainCase& c : cases) {
    // Clears the previous case's card and traffic, so that Sent shows this case alone.
    fake::Reset();
    fake::InsertCard("R", kAtr, Table(c.card));
    EXPECT_EQ(Run({kRead}, c.rules, nullptr), DRXCOM_SUCCESS) << c.name;
    EXPECT_EQ(fake::Sent("R"), c.sent) << c.name;
    EXPECT_EQ(Body(responses_[0]), c.response) << c.name;
  }
}

TEST_F(TransmitListTest, CardTransmitList_CollectsRepeatedGetResponse) {
  const Bytes gr20 = {0x00, 0xC0, 0x00, 0x00, 0x20};
  const Bytes gr00 = {0x00, 0xC0, 0x00, 0x00, 0x00};
  // Each status word names the next Le: 61 20 asks for 32 bytes, and 61 00 for 256. The chain ends
  // at 90 00.
  fake::InsertCard("R", kAtr,
                   Table({{kRead, Filled(4, 0xA0, 0x61, 0x20)},
                          {gr20, Filled(0x20, 0xA1, 0x61, 0x00)},
                          {gr00, Filled(256, 0xA2, 0x90, 0x00)}}));
  auto collector = std::make_unique<DRXCOM_COLLECTOR>();
  collector->length = 0;
  ASSERT_EQ(Run({kRead}, {Rule(DRXCOM_MATCH_SW1, 0x61, 0, DRXCOM_ACTION_COLLECT_GET_RESPONSE)}, collector.get()),
            DRXCOM_SUCCESS);
  EXPECT_EQ(fake::Sent("R"), (std::vector<Bytes>{kRead, gr20, gr00}));
  // The data of all three answers runs on without the status words between them, and only the last
  // one is kept: 4 + 32 + 256 + 2 = 294 bytes.
  Bytes expected(4, 0xA0);
  expected.insert(expected.end(), 0x20, 0xA1);
  expected.insert(expected.end(), 256, 0xA2);
  expected.insert(expected.end(), {0x90, 0x00});
  EXPECT_EQ(Bytes(collector->bytes, collector->bytes + collector->length), expected);
  // The response holds only a marker, as the answer went to the collector.
  EXPECT_EQ(responses_[0].length, DRXCOM_ANSWER_TO_COLLECTOR);
  EXPECT_EQ(Body(DRXCOM_APDU{}), Bytes(responses_[0].bytes, responses_[0].bytes));  // bytes zeroed
  EXPECT_EQ(Bytes(responses_[0].bytes, responses_[0].bytes + 8), Bytes(8, 0));
}

TEST_F(TransmitListTest, CardTransmitList_CollectsRepeatedResend) {
  const Bytes again = {0x00, 0xB0, 0x00, 0x00, 0x04};
  int calls = 0;
  fake::InsertCard("R", kAtr, [&](const Bytes& cmd) {
    // The resent command is the same each time, so a table could not end the chain. The read is
    // call 1, calls 2 and 3 ask again with 6C 04, and call 4 ends with 90 00.
    ++calls;
    if (cmd == kRead) return Filled(2, 0xB0, 0x6C, 0x04);
    return calls < 4 ? Filled(4, 0xB1, 0x6C, 0x04) : Filled(4, 0xB2, 0x90, 0x00);
  });
  DRXCOM_COLLECTOR collector{};
  ASSERT_EQ(Run({kRead}, {Rule(DRXCOM_MATCH_SW1, 0x6C, 0, DRXCOM_ACTION_COLLECT_RESEND)}, &collector),
            DRXCOM_SUCCESS);
  EXPECT_EQ(fake::Sent("R"), (std::vector<Bytes>{kRead, again, again, again}));
  // Data that comes with a 6C answer is collected too: 2 + 4 + 4 + 4 bytes, then the final status
  // word.
  Bytes expected = {0xB0, 0xB0, 0xB1, 0xB1, 0xB1, 0xB1, 0xB1, 0xB1, 0xB1, 0xB1, 0xB2, 0xB2, 0xB2, 0xB2, 0x90, 0x00};
  EXPECT_EQ(Bytes(collector.bytes, collector.bytes + collector.length), expected);
}

TEST_F(TransmitListTest, CardTransmitList_CollectorHoldsAtMost8KiB) {
  const Bytes gr00 = {0x00, 0xC0, 0x00, 0x00, 0x00};
  int answers = 0;
  fake::InsertCard("R", kAtr, [&](const Bytes& cmd) {
    // The read itself brings no data, so the collector fills in exact steps of 256.
    if (cmd == kRead) return Bytes{0x61, 0x00};
    ++answers;
    // The fill value is the answer's number, which shows below which answer was stored last.
    return Filled(256, static_cast<uint8_t>(answers), 0x61, 0x00);  // never ends
  });
  DRXCOM_COLLECTOR collector{};
  EXPECT_EQ(Run({kRead}, {Rule(DRXCOM_MATCH_SW1, 0x61, 0, DRXCOM_ACTION_COLLECT_GET_RESPONSE)}, &collector),
            DRXCOM_INSUFFICIENT_BUFFER);
  // 31 answers of 256 bytes fit; the 32nd (7936 + 258 > 8192) is refused.
  EXPECT_EQ(answers, 32);
  // The refused answer leaves no trace: the data ends with answer 31, followed by that answer's
  // own 61 00.
  EXPECT_EQ(collector.length, 31u * 256 + 2);
  EXPECT_EQ(collector.bytes[31 * 256 - 1], 31);
  EXPECT_EQ(collector.bytes[31 * 256], 0x61);
}

TEST_F(TransmitListTest, CardTransmitList_CollectorMustBeGivenAndEmpty) {
  fake::InsertCard("R", kAtr, [](const Bytes&) { return Bytes{0x61, 0x02}; });
  // Match-any also fits 90 00, yet collecting still stops there.
  auto rules = std::vector<DRXCOM_SW_RULE>{Rule(DRXCOM_MATCH_ANY, 0, 0, DRXCOM_ACTION_COLLECT_GET_RESPONSE)};
  EXPECT_EQ(Run({kRead}, rules, nullptr), DRXCOM_BAD_PARAM);
  // Two collecting commands: the second finds the collector in use.
  fake::Reset();
  int n = 0;
  // Odd calls answer a command with 61 02, even calls answer the GET RESPONSE with two data bytes
  // and 90 00.
  fake::InsertCard("R", kAtr, [&](const Bytes&) { return ++n % 2 ? Bytes{0x61, 0x02} : Bytes{1, 2, 0x90, 0x00}; });
  DRXCOM_COLLECTOR collector{};
  EXPECT_EQ(Run({kRead, kRead}, rules, &collector), DRXCOM_BAD_PARAM);
  // The first command's two data bytes and status word survive the refusal of the second.
  EXPECT_EQ(collector.length, 4u);
}

TEST_F(TransmitListTest, CardTransmitList_ResultsAndArguments) {
  fake::InsertCard("R", kAtr, Ok);
  const std::vector<DRXCOM_SW_RULE> any = {Rule(DRXCOM_MATCH_ANY, 0, 0, DRXCOM_ACTION_NONE)};
  // A failing command ends the list with its result.
  fake::Inject(Fn::Transmit, SCARD_W_REMOVED_CARD);
  EXPECT_EQ(Run({kRead, kRead}, any, nullptr), DRXCOM_CARD_REMOVED);
  // The second command was not sent after the failure.
  EXPECT_EQ(fake::Calls(Fn::Transmit).size(), 1u);
  // A follow-up's failure counts only on the last command.
  fake::Reset();
  // GET RESPONSE is told apart by its instruction byte, C0; any other command gets 61 01.
  fake::InsertCard("R", kAtr, [](const Bytes& cmd) { return cmd[1] == 0xC0 ? Bytes{1, 0x90, 0x00} : Bytes{0x61, 1}; });
  const std::vector<DRXCOM_SW_RULE> gr = {Rule(DRXCOM_MATCH_SW1, 0x61, 0, DRXCOM_ACTION_GET_RESPONSE)};
  fake::Inject(Fn::Transmit, SCARD_S_SUCCESS, 1);
  fake::Inject(Fn::Transmit, SCARD_E_NOT_TRANSACTED, 1);  // the first command's GET RESPONSE
  EXPECT_EQ(Run({kRead, kRead}, gr, nullptr), DRXCOM_BAD_PARAM);  // injected success carried no answer
  fake::Reset();
  fake::InsertCard("R", kAtr, [](const Bytes& cmd) { return cmd[1] == 0xC0 ? Bytes{1, 0x90, 0x00} : Bytes{0x61, 1}; });
  EXPECT_EQ(Run({kRead, kRead}, gr, nullptr), DRXCOM_SUCCESS);
  // Two commands with one GET RESPONSE each.
  EXPECT_EQ(fake::Calls(Fn::Transmit).size(), 4u);
  EXPECT_EQ(Body(responses_[1]), (Bytes{1, 0x90, 0x00}));
  // A short answer ends the list with 1.
  fake::Reset();
  fake::InsertCard("R", kAtr, [](const Bytes&) { return Bytes{0x90}; });
  EXPECT_EQ(Run({kRead}, any, nullptr), DRXCOM_BAD_PARAM);

  fake::Reset();
  fake::InsertCard("R", kAtr, Ok);
  VirtualCardDataID card = Connect("R");
  DRXCOM_APDU cmd = Apdu(kRead), resp{};
  // Borrows the single rule that the last Run left in rules_.
  DRXCOM_SW_RULE_LIST list{1, rules_.data()};
  EXPECT_EQ(drxcomCardTransmitList(ctx_, card, 0, 0, &cmd, &list, &resp, nullptr), DRXCOM_BAD_PARAM);
  // Only one command exists behind the pointer, so this also relies on the count being refused
  // before any element is read.
  EXPECT_EQ(drxcomCardTransmitList(ctx_, card, 0, 129, &cmd, &list, &resp, nullptr), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomCardTransmitList(ctx_, card, 0, 1, nullptr, &list, &resp, nullptr), DRXCOM_BAD_PARAM);
  // One more than the longest command accepted.
  cmd.length = 261;
  EXPECT_EQ(drxcomCardTransmitList(ctx_, card, 0, 1, &cmd, &list, &resp, nullptr), DRXCOM_BAD_PARAM);
  // None of the refused calls reached the card.
  EXPECT_TRUE(fake::Calls(Fn::Transmit).empty());
}

}  // namespace
}  // namespace drxtest
