// Fuzzes drxcomCardTransmitList with card answers taken from the input:
// byte 0 picks the rule action, byte 1 the match kind, byte 2 SW1 of the
// rule; then answers as [length][bytes], served in order (90 00 once used up).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "drxcom.h"
#include "tl/fakepcsc.h"

namespace fake = tl::fakepcsc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const uint32_t kActions[] = {DRXCOM_ACTION_NONE, DRXCOM_ACTION_GET_RESPONSE, DRXCOM_ACTION_RESEND,
                                      DRXCOM_ACTION_COLLECT_GET_RESPONSE, DRXCOM_ACTION_COLLECT_RESEND};
  DRXCOM_SW_RULE rule{};
  // The remainder keeps the index inside the five-entry table. Byte 0 = 0x83 is 131, and 131 % 5 =
  // 1 picks GET_RESPONSE, while its top bit also selects T=0 for the card below.
  rule.action = kActions[data[0] % 5];
  // Values run 0..4, so 4, which is none of the four DRXCOM_MATCH kinds, is tried too.
  rule.match = data[1] % 5;
  rule.sw1 = data[2];
  std::vector<fake::Bytes> answers;
  for (size_t at = 3; at < size && answers.size() < 200;) {
    size_t n = data[at++];
    // A length byte larger than the rest of the input is cut to what is left, so the copy stays
    // inside data; a length of 0 gives an empty answer.
    n = n < size - at ? n : size - at;
    answers.emplace_back(data + at, data + at + n);
    at += n;
  }

  fake::Scope scope;
  size_t next = 0;
  fake::InsertCard("R", {0x3B, 0x00}, [&](const fake::Bytes&) {
    return next < answers.size() ? answers[next++] : fake::Bytes{0x90, 0x00};
  }, (data[0] & 0x80) ? fake::kT0 : fake::kT1);
  DRXCOMCONTEXT ctx = 0;
  if (drxcomEstablishContext(&ctx) != DRXCOM_SUCCESS) return 0;
  VirtualCardDataID card = -1;
  if (drxcomCardConnect(ctx, &card, DRXCOM_SHARE_SHARED, "R") == DRXCOM_SUCCESS) {
    DRXCOM_APDU commands[2] = {};
    const uint8_t read[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
    for (DRXCOM_APDU& c : commands) {
      std::memcpy(c.bytes, read, sizeof read);
      c.length = sizeof read;
    }
    DRXCOM_SW_RULE_LIST lists[2] = {{1, &rule}, {1, &rule}};
    DRXCOM_APDU responses[2];
    // make_unique zeroes the record, so the length check below reads a defined value even when the
    // call returns early.
    auto collector = std::make_unique<DRXCOM_COLLECTOR>();
    drxcomCardTransmitList(ctx, card, 0, 2, commands, lists, responses, collector.get());
    if (collector->length > DRXCOM_COLLECTOR_BYTES) __builtin_trap();
    // The collector marker is 0xFFFFFFFF and has to be let through before the 260-byte limit is
    // applied.
    for (const DRXCOM_APDU& r : responses)
      if (r.length != DRXCOM_ANSWER_TO_COLLECTOR && r.length > DRXCOM_APDU_BYTES) __builtin_trap();
    drxcomCardDisconnect(ctx, card);
  }
  drxcomReleaseContext(ctx);
  return 0;
}
