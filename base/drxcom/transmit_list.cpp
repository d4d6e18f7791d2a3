// drxcomCardTransmitList: a chain of commands, each followed by what its
// status-word rules ask (GET RESPONSE, resend with Le = SW2, or a repetition
// of either collected into an 8 KiB buffer).
#include <cstring>

#include "card_call.h"

using namespace tl::drxcom;

// The function walks caller arrays of these structs, so a changed size or offset has to stop the
// build rather than misread the elements.
static_assert(sizeof(DRXCOM_APDU) == 264);
static_assert(sizeof(DRXCOM_SW_RULE) == 20);
static_assert(offsetof(DRXCOM_SW_RULE, sw1) == 8 && offsetof(DRXCOM_SW_RULE, action) == 12);
static_assert(sizeof(DRXCOM_COLLECTOR) == 8196);

namespace {

constexpr int32_t kMaxCommands = 128;
// The test against it is >=, so a total of 8192 bytes is accepted and 8193 is refused.
constexpr uint32_t kCollectorLimit = 8193;  // answer + collected reaching this does not fit

// Rules are tried in list order and the first hit wins, so a match-any rule hides those after it.
// Answers null for a null rule array, an empty list or no match.
const DRXCOM_SW_RULE* FirstMatch(const DRXCOM_SW_RULE_LIST& list, uint8_t sw1, uint8_t sw2) {
  if (list.rules == nullptr) return nullptr;
  for (int32_t i = 0; i < list.count; ++i) {
    const DRXCOM_SW_RULE& r = list.rules[i];
    switch (r.match) {
      case DRXCOM_MATCH_ANY: return &r;
      case DRXCOM_MATCH_SW1: if (r.sw1 == sw1) return &r; break;
      case DRXCOM_MATCH_SW2: if (r.sw2 == sw2) return &r; break;
      case DRXCOM_MATCH_SW1_SW2: if (r.sw1 == sw1 && r.sw2 == sw2) return &r; break;
      default: break;  // other kinds never match
    }
  }
  return nullptr;
}

// Room for the data SW2 announces plus two status bytes: 0x10 gives 18, and 0 stands for 256 bytes
// and gives 258. Answer buffers must hold that maximum.
uint32_t Capacity(uint8_t sw2) { return sw2 == 0 ? 258u : sw2 + 2u; }

// The follow-up an action sends: GET RESPONSE with Le = SW2, or the command
// again with its last byte replaced by SW2.
LONG FollowUp(const CardSlot& slot, uint32_t action, const DRXCOM_APDU& command, uint8_t sw2, uint8_t* answer,
              uint32_t* answerLength) {
  *answerLength = Capacity(sw2);
  if (action == DRXCOM_ACTION_GET_RESPONSE || action == DRXCOM_ACTION_COLLECT_GET_RESPONSE) {
    const uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, sw2};
    return TransmitOnSlot(slot, getResponse, sizeof getResponse, answer, answerLength);
  }
  // Works on a copy, so each resend starts from the caller's unchanged command. The length must be
  // at least 1, which drxcomCardTransmitList checks before sending, or the SW2 write would land
  // before the array.
  uint8_t again[DRXCOM_APDU_BYTES];
  std::memcpy(again, command.bytes, command.length);
  again[command.length - 1] = sw2;
  return TransmitOnSlot(slot, again, command.length, answer, answerLength);
}

bool Collecting(uint32_t action) {
  return action == DRXCOM_ACTION_COLLECT_GET_RESPONSE || action == DRXCOM_ACTION_COLLECT_RESEND;
}

}  // namespace

DRXCOM_EXPORT DRXCOMRESULT drxcomCardTransmitList(DRXCOMCONTEXT context, VirtualCardDataID card, uint32_t,
                                                  int32_t count, const DRXCOM_APDU* commands,
                                                  const DRXCOM_SW_RULE_LIST* ruleLists, DRXCOM_APDU* responses,
                                                  DRXCOM_COLLECTOR* collector) {
  if (commands == nullptr || ruleLists == nullptr || responses == nullptr || count < 1 || count > kMaxCommands)
    return DRXCOM_BAD_PARAM;
  // Every length is checked before anything is sent, so a bad entry late in the list cannot leave
  // the chain half done.
  for (int32_t i = 0; i < count; ++i)
    if (commands[i].length < 1 || commands[i].length > DRXCOM_APDU_BYTES) return DRXCOM_BAD_PARAM;
  CardSlot slot;
  ContextRecord record;
  DRXCOMRESULT code = LookupCard(context, card, &slot, &record);
  if (code != DRXCOM_SUCCESS) return code;
  // The list can end early; a response length of 0 then shows that its command got no answer.
  std::memset(responses, 0, sizeof(DRXCOM_APDU) * static_cast<size_t>(count));
  if (collector != nullptr) std::memset(collector, 0, sizeof *collector);

  LONG rv = SCARD_S_SUCCESS;
  for (int32_t i = 0; i < count; ++i) {
    DRXCOM_APDU& response = responses[i];
    uint32_t length = DRXCOM_APDU_BYTES;
    rv = TransmitOnSlot(slot, commands[i].bytes, commands[i].length, response.bytes, &length);
    if (rv != SCARD_S_SUCCESS) return CardCallResult(record, rv);
    response.length = length;
    // With fewer than two bytes there is no status word, and the unsigned index length - 2 would
    // wrap.
    if (length < 2) return DRXCOM_BAD_PARAM;
    uint8_t sw1 = response.bytes[length - 2], sw2 = response.bytes[length - 1];
    const DRXCOM_SW_RULE* rule = FirstMatch(ruleLists[i], sw1, sw2);
    if (rule == nullptr) return DRXCOM_SUCCESS;  // later commands are not sent

    if (rule->action == DRXCOM_ACTION_NONE) continue;
    // One follow-up only: its status word is not matched again, so a further 61 xx simply stays in
    // the response.
    if (rule->action == DRXCOM_ACTION_GET_RESPONSE || rule->action == DRXCOM_ACTION_RESEND) {
      uint8_t answer[DRXCOM_APDU_BYTES];
      uint32_t answerLength = 0;
      rv = FollowUp(slot, rule->action, commands[i], sw2, answer, &answerLength);
      // On failure the response keeps the first answer. The next command overwrites rv, so the
      // error reaches the caller only from the last command.
      if (rv == SCARD_S_SUCCESS) {
        std::memcpy(response.bytes, answer, answerLength);
        response.length = answerLength;
      }
      continue;
    }
    // An unknown action ends the list as a success, with the answer left in the response.
    if (!Collecting(rule->action)) return DRXCOM_SUCCESS;

    // Collect: the answer so far, then every further answer over the
    // previous status word, while the rules keep asking for more.
    if (collector == nullptr || collector->length != 0) return DRXCOM_BAD_PARAM;
    std::memcpy(collector->bytes, response.bytes, length);
    // While collecting, length counts data only and the status word lies just past it. After 4
    // data bytes and 61 20, length is 4 and the next answer overwrites the 61 20.
    collector->length = length - 2;
    uint32_t action = rule->action;
    // 90 00 ends the loop before the action counts, so a match-any collecting rule stops there
    // too.
    while (!(sw1 == 0x90 && sw2 == 0x00) && rv == SCARD_S_SUCCESS && Collecting(action)) {
      uint8_t answer[DRXCOM_APDU_BYTES];
      uint32_t answerLength = 0;
      rv = FollowUp(slot, action, commands[i], sw2, answer, &answerLength);
      if (rv != SCARD_S_SUCCESS) break;
      if (answerLength < 2) {
        rv = SCARD_E_INVALID_PARAMETER;  // no status word to go on with
        break;
      }
      sw1 = answer[answerLength - 2];
      sw2 = answer[answerLength - 1];
      // An answer that does not fit is dropped whole; the earlier data and its status word stay.
      if (answerLength + collector->length >= kCollectorLimit) {
        rv = SCARD_E_INSUFFICIENT_BUFFER;
        break;
      }
      std::memcpy(collector->bytes + collector->length, answer, answerLength);
      collector->length += answerLength - 2;
      const DRXCOM_SW_RULE* next = FirstMatch(ruleLists[i], sw1, sw2);
      if (next == nullptr) break;
      // The new status word picks the next action, so a chain may change between GET RESPONSE and
      // resend.
      action = next->action;
    }
    response.length = DRXCOM_ANSWER_TO_COLLECTOR;
    std::memset(response.bytes, 0, sizeof response.bytes);
    // Takes in the last status word kept, also after a failure, so length is at least 2 from here
    // on.
    collector->length += 2;
  }
  return CardCallResult(record, rv);
}
