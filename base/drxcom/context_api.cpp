// Contexts, readers, card types, version and the stubs of other platforms.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "card_call.h"
#include "card_types.h"
#include "wait_contexts.h"

using namespace tl::drxcom;

namespace {

// The tail has to be three characters long, as in both calls below. The name needs no terminator,
// because length bounds the read.
bool EndsWith(const char* name, size_t length, const char* tail) {
  return length >= 3 && std::memcmp(name + length - 3, tail, 3) == 0;
}

// When a reader name ends in "[1]", the names ending in "[2]" leave the
// multi-string (the rest moved down, the length reduced).
void DropSecondSlots(char* readers, uint32_t* length) {
  // Needs a pass of its own, since a "[2]" name may stand before the "[1]" name. For
  // "A[1]\0A[2]\0\0" with length 11 the second pass drops five bytes at offset 5 and leaves length
  // 6.
  bool hasFirst = false;
  for (uint32_t at = 0; at < *length && readers[at] != '\0';) {
    size_t n = strnlen(readers + at, *length - at);
    if (EndsWith(readers + at, n, "[1]")) hasFirst = true;
    at += static_cast<uint32_t>(n) + 1;
  }
  if (!hasFirst) return;
  for (uint32_t at = 0; at < *length && readers[at] != '\0';) {
    size_t n = strnlen(readers + at, *length - at);
    // at + n < *length means the name's zero lies inside the data, so the count given to memmove
    // cannot go below zero. After a removal at stays put, because the next name has moved to that
    // place.
    if (EndsWith(readers + at, n, "[2]") && at + n < *length) {
      uint32_t gone = static_cast<uint32_t>(n) + 1;
      std::memmove(readers + at, readers + at + gone, *length - at - gone);
      *length -= gone;
    } else {
      at += static_cast<uint32_t>(n) + 1;
    }
  }
}

}  // namespace

// Reserves a table entry, gets the shared PC/SC context, then marks the entry in use. *context is
// written only when all three steps worked.
DRXCOM_EXPORT DRXCOMRESULT drxcomEstablishContext(DRXCOMCONTEXT* context) {
  int rc = CONTEXT_InitTable();
  if (rc != kTableOk) return TableCode(rc);
  if (context == nullptr) return DRXCOM_BAD_PARAM;
  DRXCOMCONTEXT handle = 0;
  ContextRecord record;
  // The reserved entry cannot be given to another thread while the PC/SC call below runs without
  // the table lock.
  rc = CONTEXT_GetNewContext(&handle, &record);
  if (rc != kTableOk) return TableCode(rc);
  SCARDCONTEXT shared = -1;
  LONG rv = SCardEstablishContextMacOSX(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &shared);
  // The reserved entry has to be freed on this path, or it would stay taken for good.
  if (rv != SCARD_S_SUCCESS) {
    (void)CONTEXT_FreeContext(handle);
    return MapPcscResult(rv);
  }
  // From here on the handle passes CONTEXT_GetContext, which refuses entries that are only
  // reserved.
  rc = CONTEXT_SetContext(handle, ContextRecord{kInUse, shared});
  if (rc != kTableOk) {
    (void)CONTEXT_FreeContext(handle);
    return TableCode(rc);
  }
  *context = handle;
  return DRXCOM_SUCCESS;
}

// Frees only the table entry. The PC/SC context stays established, because other drxcom contexts
// may hold the same one.
DRXCOM_EXPORT DRXCOMRESULT drxcomReleaseContext(DRXCOMCONTEXT context) {
  int rc = CONTEXT_InitTable();
  if (rc != kTableOk) return TableCode(rc);
  return TableCode(CONTEXT_FreeContext(context));
}

DRXCOM_EXPORT DRXCOMRESULT drxcomCancel(DRXCOMCONTEXT context) {
  ContextRecord record;
  DRXCOMRESULT code = LookupContext(context, &record);
  if (code != DRXCOM_SUCCESS) return code;
  // CancelAllWaits is given no context, so it cannot be limited to the waits of this handle. It
  // runs before SCardCancel, whatever that call then answers.
  LONG waits = CancelAllWaits();
  LONG rv = NoteContextResult(record.pcsc, SCardCancel(record.pcsc), false);
  // A failure of SCardCancel wins; the result of cancelling the waits shows only when that call
  // succeeded.
  return MapPcscResult(rv != SCARD_S_SUCCESS ? rv : waits);
}

DRXCOM_EXPORT DRXCOMRESULT drxcomListReaders(DRXCOMCONTEXT context, const char* groups, char* readers,
                                             uint32_t* length) {
  if (length == nullptr) return DRXCOM_BAD_PARAM;
  ContextRecord record;
  DRXCOMRESULT code = LookupContext(context, &record);
  if (code != DRXCOM_SUCCESS) return code;
  // PC/SC wants a DWORD, which can be wider than the caller's uint32_t, so the length goes through
  // a local variable.
  DWORD pcscLength = *length;
  // NoteContextResult has to see the raw result before the cases below change it, so that a lost
  // service makes the shared context go.
  LONG rv = NoteContextResult(record.pcsc, SCardListReaders(record.pcsc, groups, readers, &pcscLength), false);
  if (rv == SCARD_E_NO_READERS_AVAILABLE) {  // no reader: an empty list
    // Even an empty list needs one byte for its final zero, so a zero-sized buffer is told to come
    // back with 1.
    if (readers != nullptr && *length < 1) {
      *length = 1;
      return DRXCOM_INSUFFICIENT_BUFFER;
    }
    if (readers != nullptr) readers[0] = '\0';
    *length = 1;
    return DRXCOM_SUCCESS;
  }
  // Asks again with a null buffer to learn the size. That size still counts the "[2]" names, so
  // the list fetched later may turn out shorter.
  if (rv == SCARD_E_INSUFFICIENT_BUFFER) {
    DWORD needed = 0;
    rv = SCardListReaders(record.pcsc, groups, nullptr, &needed);
    if (rv != SCARD_S_SUCCESS) return ContextCallResult(record, rv);
    *length = static_cast<uint32_t>(needed);
    return DRXCOM_INSUFFICIENT_BUFFER;
  }
  if (rv == SCARD_S_SUCCESS) {
    *length = static_cast<uint32_t>(pcscLength);
    // A size query has no names to drop, so it too may report more than the final list uses.
    if (readers != nullptr && *length >= 3) DropSecondSlots(readers, length);
  }
  return MapPcscResult(rv);
}

DRXCOM_EXPORT DRXCOMRESULT drxcomListCards(DRXCOMCONTEXT context, const uint8_t* atr, uint32_t atrLength, char* cards,
                                           uint32_t* length) {
  if (length == nullptr) return DRXCOM_BAD_PARAM;
  ContextRecord record;
  DRXCOMRESULT code = LookupContext(context, &record);
  if (code != DRXCOM_SUCCESS) return code;
  // The card-type calls work on the registry and not on the PC/SC service, so the result skips
  // NoteContextResult. The lookup above serves to check the handle.
  LONG rv = SCardListCards(record.pcsc, atr, atrLength, nullptr, 0, cards, length);
  // SCardListCards leaves *length alone when the list does not fit, so a size query follows. The
  // database lock is free between the two calls, so another thread may change the list and the
  // size can be outdated by the next attempt.
  if (rv == SCARD_E_INSUFFICIENT_BUFFER && cards != nullptr) {
    uint32_t needed = 0;
    rv = SCardListCards(record.pcsc, atr, atrLength, nullptr, 0, nullptr, &needed);
    if (rv != SCARD_S_SUCCESS) return MapPcscResult(rv);
    *length = needed;
    return DRXCOM_INSUFFICIENT_BUFFER;
  }
  return MapPcscResult(rv);
}

DRXCOM_EXPORT DRXCOMRESULT drxcomAddCardType(DRXCOMCONTEXT context, const char* cardName, const uint8_t* atr,
                                             const uint8_t* atrMask, int32_t length) {
  // A length of 0 gets through only when a mask is given. The one length applies to both atr and
  // atrMask, so both need that many readable bytes.
  if (cardName == nullptr || atr == nullptr || length < 0 || (length == 0 && atrMask == nullptr))
    return DRXCOM_BAD_PARAM;
  ContextRecord record;
  DRXCOMRESULT code = LookupContext(context, &record);
  if (code != DRXCOM_SUCCESS) return code;
  return MapPcscResult(SCardIntroduceCardType(record.pcsc, cardName, nullptr, nullptr, 0, atr, atrMask,
                                              static_cast<DWORD>(length)));
}

DRXCOM_EXPORT DRXCOMRESULT drxcomRemoveCardType(DRXCOMCONTEXT context, const char* cardName) {
  if (cardName == nullptr) return DRXCOM_BAD_PARAM;
  ContextRecord record;
  DRXCOMRESULT code = LookupContext(context, &record);
  if (code != DRXCOM_SUCCESS) return code;
  return MapPcscResult(SCardForgetCardType(record.pcsc, cardName));
}

DRXCOM_EXPORT DRXCOMRESULT drxcomAddReaderToGroup(DRXCOMCONTEXT context, const char* readerName,
                                                  const char* groupName) {
  // Null and empty names are refused before the context is looked up, so they give
  // DRXCOM_BAD_PARAM even with a bad handle.
  if (readerName == nullptr || groupName == nullptr || !*readerName || !*groupName) return DRXCOM_BAD_PARAM;
  ContextRecord record;
  DRXCOMRESULT code = LookupContext(context, &record);
  if (code != DRXCOM_SUCCESS) return code;
  return MapPcscResult(SCardAddReaderToGroup(record.pcsc, readerName, groupName));
}

DRXCOM_EXPORT DRXCOMRESULT drxcomRemoveReaderFromGroup(DRXCOMCONTEXT context, const char* readerName,
                                                       const char* groupName) {
  if (readerName == nullptr || groupName == nullptr || !*readerName || !*groupName) return DRXCOM_BAD_PARAM;
  ContextRecord record;
  DRXCOMRESULT code = LookupContext(context, &record);
  if (code != DRXCOM_SUCCESS) return code;
  // Groups are not kept, so a valid context and two non-empty names are all that success needs.
  return MapPcscResult(SCardRemoveReaderFromGroup(record.pcsc, readerName, groupName));
}

DRXCOM_EXPORT DRXCOMRESULT drxcomGetVersion(char* text, uint32_t* number) {
  // text needs room for 6 bytes: "2.1.0" is five characters plus the zero. A part with two digits
  // would be cut off at this size.
  if (text != nullptr) std::snprintf(text, 6, "%d.%d.%d", 2, 1, 0);
  // Set apart from the text above, so a version change has to touch both. Either pointer may be
  // null.
  if (number != nullptr) *number = 0x02010004;
  return DRXCOM_SUCCESS;
}

// The three functions here answer at once without checking the context or writing through their
// pointers.
DRXCOM_EXPORT DRXCOMRESULT drxcomCardConnectDialog(DRXCOMCONTEXT, VirtualCardDataID*, uint32_t, const char*) {
  return DRXCOM_NOT_OFFERED;
}
DRXCOM_EXPORT DRXCOMRESULT drxcomCardConnectDialogProtocol(DRXCOMCONTEXT, VirtualCardDataID*, uint32_t, uint32_t,
                                                           const char*) {
  return DRXCOM_NOT_OFFERED;
}
DRXCOM_EXPORT DRXCOMRESULT drxcomSetCardTypeProviderName(DRXCOMCONTEXT, const char*, uint32_t, const char*) {
  return DRXCOM_NOT_OFFERED;
}

// The pipe functions keep no state and need no context or order of calls.
DRXCOM_EXPORT DRXCOMRESULT drxcomPipeInit(void) { return DRXCOM_SUCCESS; }
DRXCOM_EXPORT DRXCOMRESULT drxcomPipeGetCallsCount(void) { return DRXCOM_SUCCESS; }
DRXCOM_EXPORT DRXCOMRESULT drxcomPipeEnd(void) { return DRXCOM_SUCCESS; }
DRXCOM_EXPORT DRXCOMRESULT drxcomPipeEndEx(void) { return DRXCOM_SUCCESS; }
DRXCOM_EXPORT DRXCOMRESULT drxcomPipeCancel(void) { return DRXCOM_SUCCESS; }
DRXCOM_EXPORT DRXCOMRESULT drxcomPipeMetaCommand(void) { return DRXCOM_SUCCESS; }
DRXCOM_EXPORT DRXCOMRESULT drxcomPipeMetaCommandEx(void) { return DRXCOM_SUCCESS; }
// Hands the second argument back unchanged; nothing is stored, so it has no effect on other calls.
DRXCOM_EXPORT uint32_t drxcomPipeSetTimeOut(uint32_t, uint32_t second) { return second; }
DRXCOM_EXPORT uint32_t drxcomPipeSetTimeOutEx(uint32_t, uint32_t second) { return second; }
