// Steps shared by the drxcom* functions: table lookups and the reconnect rule.
#pragma once

#include <winscard.h>

#include "code_map.h"
#include "context_table.h"

#define DRXCOM_EXPORT extern "C" __attribute__((visibility("default")))

namespace tl::drxcom {

// Makes sure the table exists and copies the context entry out.
[[nodiscard]] DRXCOMRESULT LookupContext(DRXCOMCONTEXT context, ContextRecord* record);
// The same, then copies the card slot out (and the context entry, when asked).
[[nodiscard]] DRXCOMRESULT LookupCard(DRXCOMCONTEXT context, VirtualCardDataID card, CardSlot* slot,
                                      ContextRecord* record = nullptr);

// The drxcom code of a PC/SC call's result, after NoteContextResult: for a
// call on the entry's PC/SC context, and for one on a card handle of it.
[[nodiscard]] inline DRXCOMRESULT ContextCallResult(const ContextRecord& record, LONG result) {
  return MapPcscResult(NoteContextResult(record.pcsc, result, false));
}
[[nodiscard]] inline DRXCOMRESULT CardCallResult(const ContextRecord& record, LONG result) {
  return MapPcscResult(NoteContextResult(record.pcsc, result, true));
}

// A reconnect that failed: the function answers DRXCOM_CARD_RESET.
inline constexpr LONG kReconnectFailed = SCARD_W_RESET_CARD;

// Runs call(); when it answers SCARD_W_RESET_CARD or SCARD_E_INVALID_VALUE,
// reconnects the card once (shared, leaving the card, recorded protocol) and
// runs call() again. *reconnected tells whether a reconnect took place.
template <class Call>
LONG WithReconnect(const CardSlot& slot, Call call, bool* reconnected = nullptr) {
  LONG rv = call();
  if (rv != SCARD_W_RESET_CARD && rv != SCARD_E_INVALID_VALUE) return rv;
  DWORD active = 0;
  if (SCardReconnect(slot.handle, SCARD_SHARE_SHARED, static_cast<DWORD>(slot.protocol), SCARD_LEAVE_CARD,
                     &active) != SCARD_S_SUCCESS)
    return kReconnectFailed;
  if (reconnected) *reconnected = true;
  return call();
}

// One exchange on the slot's card handle with the T=1 Le rule, through a
// 512-byte buffer that is wiped afterwards. SCARD_E_INVALID_PARAMETER when
// the command does not fit the buffer.
[[nodiscard]] LONG TransmitOnSlot(const CardSlot& slot, const uint8_t* command, uint32_t commandLength,
                                  uint8_t* answer, uint32_t* answerLength);

}  // namespace tl::drxcom
