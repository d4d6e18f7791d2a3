// Reader-state waits. Each runs on a wait context of its own (see
// wait_contexts.h) so that card I/O on the shared context never waits for it.
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "card_call.h"
#include "wait_contexts.h"

using namespace tl::drxcom;

// The caller's record: 64 bits for the two pointers, 32-bit fields after them.
static_assert(offsetof(DRXCOM_READERSTATE, dwCurrentState) == 16);
static_assert(offsetof(DRXCOM_READERSTATE, dwEventState) == 20);
static_assert(offsetof(DRXCOM_READERSTATE, cbAtr) == 24);
static_assert(offsetof(DRXCOM_READERSTATE, rgbAtr) == 28);
// 28 + 36 = 64 is already a multiple of 8, so the record has no tail padding.
static_assert(sizeof(DRXCOM_READERSTATE) == 64);
// The ATR copy below reads a fixed 33 bytes from PC/SC's array, which must be at least that long.
static_assert(sizeof(SCARD_READERSTATE::rgbAtr) >= DRXCOM_ATR_COPIED);

namespace {

// Two states differ when their state bits do; the event counter (bits
// 16-31) and the changed bit are not state.
bool StateDiffers(uint32_t given, DWORD event) {
  // The mask is 0xFFFF & ~0x0002 = 0xFFFD. 0x00010022 and 0x00030020 therefore count as equal,
  // while 0x0010 and 0x0022 differ.
  constexpr uint32_t kStateBits = DRXCOM_STATE_BITS & ~static_cast<uint32_t>(SCARD_STATE_CHANGED);
  return ((given ^ static_cast<uint32_t>(event)) & kStateBits) != 0;
}

// Both callers refuse values below -1 first, so the cast never sees another negative number.
DWORD Timeout(int32_t timeout) { return timeout == -1 ? INFINITE : static_cast<DWORD>(timeout); }

}  // namespace

// *state is input and output. It stays untouched when a check or the first wait fails; if the
// second wait fails, it already holds the event state of the first.
DRXCOM_EXPORT DRXCOMRESULT drxcomGetCardState(DRXCOMCONTEXT context, int32_t timeout, const char* readerName,
                                              uint32_t* state) {
  if (readerName == nullptr || state == nullptr || readerName[0] == '\0' || timeout < -1) return DRXCOM_BAD_PARAM;
  ContextRecord record;
  DRXCOMRESULT code = LookupContext(context, &record);
  if (code != DRXCOM_SUCCESS) return code;
  SCARD_READERSTATE rs{};
  rs.szReader = readerName;
  rs.pvUserData = nullptr;
  // Callers may pass back an earlier event state with the changed bit still set. That bit is a
  // result flag, so it is cleared, while the event counter is kept.
  rs.dwCurrentState = *state & ~static_cast<uint32_t>(SCARD_STATE_CHANGED);
  WaitContext wait;
  LONG rv = wait.Wait(Timeout(timeout), &rs, 1);
  if (rv != SCARD_S_SUCCESS) return MapPcscResult(rv);
  // The caller's value is saved because the comparison needs it after *state is overwritten.
  uint32_t given = *state;
  *state = static_cast<uint32_t>(rs.dwEventState);
  if (StateDiffers(given, rs.dwEventState)) return DRXCOM_SUCCESS;
  rv = wait.Wait(Timeout(timeout), &rs, 1);
  if (rv != SCARD_S_SUCCESS) return MapPcscResult(rv);
  *state = static_cast<uint32_t>(rs.dwEventState);
  return DRXCOM_SUCCESS;
}

DRXCOM_EXPORT DRXCOMRESULT drxcomGetMultipleCardsStates(DRXCOMCONTEXT context, int32_t timeout, int32_t count,
                                                        DRXCOM_READERSTATE* states) {
  if (states == nullptr || count < 1 || timeout < -1) return DRXCOM_BAD_PARAM;
  // All names are checked before anything else happens, so a missing one leaves every record
  // unchanged.
  for (int32_t i = 0; i < count; ++i)
    if (states[i].szReader == nullptr) return DRXCOM_BAD_PARAM;
  ContextRecord record;
  DRXCOMRESULT code = LookupContext(context, &record);
  if (code != DRXCOM_SUCCESS) return code;
  // Working copy in PC/SC's own layout, converted field by field.
  std::unique_ptr<SCARD_READERSTATE[]> copy(new (std::nothrow) SCARD_READERSTATE[count]);
  // The nothrow form yields null, so a failed allocation becomes a result code instead of an
  // exception leaving the C interface.
  if (!copy) return DRXCOM_NO_STATE_MEMORY;
  for (int32_t i = 0; i < count; ++i) {
    // The array new leaves plain records uninitialised, so each is cleared before its fields are
    // set.
    copy[i] = SCARD_READERSTATE{};
    copy[i].szReader = states[i].szReader;
    copy[i].pvUserData = states[i].pvUserData;
    copy[i].dwCurrentState = states[i].dwCurrentState & ~static_cast<uint32_t>(SCARD_STATE_CHANGED);
  }
  auto deliver = [&] {
    for (int32_t i = 0; i < count; ++i) {
      states[i].dwEventState = static_cast<uint32_t>(copy[i].dwEventState);
      uint32_t atrLength = static_cast<uint32_t>(copy[i].cbAtr);
      // A reported length of 36 becomes 33. All 33 bytes are copied regardless, so only the first
      // cbAtr of them are meaningful.
      states[i].cbAtr = atrLength > DRXCOM_ATR_COPIED ? DRXCOM_ATR_COPIED : atrLength;
      std::memcpy(states[i].rgbAtr, copy[i].rgbAtr, DRXCOM_ATR_COPIED);
    }
  };
  WaitContext wait;
  LONG rv = wait.Wait(Timeout(timeout), copy.get(), static_cast<DWORD>(count));
  if (rv != SCARD_S_SUCCESS) return MapPcscResult(rv);
  deliver();
  // One reader with a real difference is enough to finish after the first wait.
  for (int32_t i = 0; i < count; ++i)
    if (StateDiffers(states[i].dwCurrentState, copy[i].dwEventState)) return DRXCOM_SUCCESS;
  // The second wait starts from what the first one reported, counter included: 0x00030022 becomes
  // 0x00030020. With the old values the same counter difference would end it at once.
  for (int32_t i = 0; i < count; ++i)
    copy[i].dwCurrentState = copy[i].dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  // The full timeout applies again, so a call with 1000 ms can take up to about 2000 ms.
  rv = wait.Wait(Timeout(timeout), copy.get(), static_cast<DWORD>(count));
  if (rv != SCARD_S_SUCCESS) return MapPcscResult(rv);
  deliver();
  return DRXCOM_SUCCESS;
}
