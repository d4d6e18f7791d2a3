// Connections and card I/O on the shared PC/SC context.
#include <cstdlib>
#include <cstring>
#include <string>

#include <reader.h>

#include "card_call.h"

using namespace tl::drxcom;

namespace {

constexpr DWORD kBothProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

// Own buffers of the presence check (a 33-byte ATR must fit).
constexpr DWORD kStatusNameBytes = 200;
constexpr DWORD kStatusAtrBytes = MAX_ATR_SIZE + 3;

// Works on buffers of its own, so no size from a caller plays a part. SCardStatus overwrites the
// lengths, and setting them anew on each call lets WithReconnect run this repeatedly. *protocol is
// written on failure too, so callers check the result first.
LONG Status(const CardSlot& slot, DWORD* protocol = nullptr) {
  char name[kStatusNameBytes];
  uint8_t atr[kStatusAtrBytes];
  DWORD nameLength = sizeof name, atrLength = sizeof atr, state = 0, active = 0;
  LONG rv = SCardStatus(slot.handle, name, &nameLength, &state, &active, atr, &atrLength);
  if (protocol) *protocol = active;
  return rv;
}

}  // namespace

// The order matters: arguments are checked before a slot is reserved, the slot is reserved before
// PC/SC is asked, and *card is written only once the slot holds the live handle. From the
// reservation on, each way out either stores the connection or writes an empty slot back.
DRXCOM_EXPORT DRXCOMRESULT drxcomCardConnectProtocol(DRXCOMCONTEXT context, VirtualCardDataID* card,
                                                     uint32_t shareMode, uint32_t protocols, const char* readerName) {
  int rc = CONTEXT_InitTable();
  if (rc != kTableOk) return TableCode(rc);
  if (card == nullptr || readerName == nullptr || readerName[0] == '\0') return DRXCOM_BAD_PARAM;
  if (std::strlen(readerName) >= kReaderNameBytes) return DRXCOM_BAD_PARAM;  // the slot keeps 259 characters
  ContextRecord record;
  int index = 0;
  rc = CONTEXT_GetContext(context, &record, &index);
  if (rc != kTableOk) return TableCode(rc);
  int slotIndex = -1;
  rc = CONTEXT_GetFreeCardDataIdInContext(context, &slotIndex);
  if (rc != kTableOk) return TableCode(rc);
  VirtualCardDataID id = CONTEXT_GetVirtualCardDataID(index, slotIndex);
  SCARDHANDLE handle = -1;
  DWORD active = 0;
  // A protocols value of 0 means that T=0 and T=1 are both acceptable; active receives the one
  // agreed on.
  LONG rv = SCardConnect(record.pcsc, readerName, shareMode, protocols == 0 ? kBothProtocols : protocols, &handle,
                         &active);
  CardSlot slot;
  if (rv == SCARD_S_SUCCESS) {
    slot.state = kInUse;
    slot.handle = handle;
    slot.protocol = static_cast<int32_t>(active);
    std::strncpy(slot.reader, readerName, kReaderNameBytes - 1);
    rc = CONTEXT_SetCardData(context, id, slot);
    if (rc == kTableOk) {
      *card = id;
      return DRXCOM_SUCCESS;
    }
    // The table did not take the handle, so it is closed here. Otherwise the connection would stay
    // open with no card id to reach it by.
    SCardDisconnect(handle, SCARD_LEAVE_CARD);
  }
  // The reserved slot is free again, whatever failed.
  (void)CONTEXT_SetCardData(context, id, CardSlot{});
  // If PC/SC refused, its code is reported. Otherwise rc still holds the error of the first
  // CONTEXT_SetCardData, since the result of the second is dropped.
  return rv != SCARD_S_SUCCESS ? ContextCallResult(record, rv) : TableCode(rc);
}

DRXCOM_EXPORT DRXCOMRESULT drxcomCardConnect(DRXCOMCONTEXT context, VirtualCardDataID* card, uint32_t shareMode,
                                             const char* readerName) {
  return drxcomCardConnectProtocol(context, card, shareMode, kBothProtocols, readerName);
}

DRXCOM_EXPORT DRXCOMRESULT drxcomCardReconnectProtocol(DRXCOMCONTEXT context, VirtualCardDataID card,
                                                       uint32_t shareMode, uint32_t protocols,
                                                       uint32_t initialisation) {
  // The value indexes kInit below, so this check keeps it within 0 to 2: leave, reset, unpower.
  if (initialisation > 2) return DRXCOM_BAD_PARAM;
  CardSlot slot;
  ContextRecord record;
  DRXCOMRESULT code = LookupCard(context, card, &slot, &record);
  if (code != DRXCOM_SUCCESS) return code;
  static constexpr DWORD kInit[] = {SCARD_LEAVE_CARD, SCARD_RESET_CARD, SCARD_UNPOWER_CARD};
  DWORD active = 0;
  // SCardReconnect keeps the same handle, so the slot in the table needs no update. The protocol
  // in active is not kept; drxcomCardGetProtocol asks SCardStatus for the current one.
  return CardCallResult(record, SCardReconnect(slot.handle, shareMode, protocols == 0 ? kBothProtocols : protocols,
                                      kInit[initialisation], &active));
}

DRXCOM_EXPORT DRXCOMRESULT drxcomCardReconnect(DRXCOMCONTEXT context, VirtualCardDataID card, uint32_t shareMode,
                                               uint32_t initialisation) {
  return drxcomCardReconnectProtocol(context, card, shareMode, kBothProtocols, initialisation);
}

DRXCOM_EXPORT DRXCOMRESULT drxcomCardDisconnect(DRXCOMCONTEXT context, VirtualCardDataID card) {
  CardSlot slot;
  ContextRecord record;
  DRXCOMRESULT code = LookupCard(context, card, &slot, &record);
  if (code != DRXCOM_SUCCESS) return code;
  SCardDisconnect(slot.handle, SCARD_LEAVE_CARD);  // the slot is freed whatever PC/SC says
  // slot is a local copy, so these changes count only once CONTEXT_SetCardData writes it back. The
  // reader name stays in the freed slot, and the caller gets the table's result.
  slot.state = kFree;
  slot.handle = -1;
  slot.protocol = -1;
  return TableCode(CONTEXT_SetCardData(context, card, slot));
}

DRXCOM_EXPORT DRXCOMRESULT drxcomCardBeginTransaction(DRXCOMCONTEXT context, VirtualCardDataID card) {
  CardSlot slot;
  ContextRecord record;
  DRXCOMRESULT code = LookupCard(context, card, &slot, &record);
  if (code != DRXCOM_SUCCESS) return code;
  // The lambda captures slot by reference, so it reads slot.handle afresh on each run and would
  // pick up a handle changed in between.
  return CardCallResult(record, WithReconnect(slot, [&] { return SCardBeginTransaction(slot.handle); }));
}

DRXCOM_EXPORT DRXCOMRESULT drxcomCardEndTransaction(DRXCOMCONTEXT context, VirtualCardDataID card) {
  CardSlot slot;
  ContextRecord record;
  DRXCOMRESULT code = LookupCard(context, card, &slot, &record);
  if (code != DRXCOM_SUCCESS) return code;
  // SCARD_LEAVE_CARD ends the transaction without a reset, so card state such as a selected file
  // or a verified PIN can outlast it.
  return CardCallResult(record,
                        WithReconnect(slot, [&] { return SCardEndTransaction(slot.handle, SCARD_LEAVE_CARD); }));
}

DRXCOM_EXPORT DRXCOMRESULT drxcomCardIsPresent(DRXCOMCONTEXT context, VirtualCardDataID card) {
  CardSlot slot;
  ContextRecord record;
  DRXCOMRESULT code = LookupCard(context, card, &slot, &record);
  if (code != DRXCOM_SUCCESS) return code;
  // No flag is handed out: a status call that succeeds is the answer that the card is present.
  return CardCallResult(record, WithReconnect(slot, [&] { return Status(slot); }));
}

DRXCOM_EXPORT DRXCOMRESULT drxcomCardGetProtocol(DRXCOMCONTEXT context, VirtualCardDataID card, uint32_t* protocol) {
  // The value is cleared before the lookup, so after any later failure the caller finds 0 and not
  // a leftover protocol.
  if (protocol == nullptr) return DRXCOM_BAD_PARAM;
  *protocol = 0;
  CardSlot slot;
  ContextRecord record;
  DRXCOMRESULT code = LookupCard(context, card, &slot, &record);
  if (code != DRXCOM_SUCCESS) return code;
  DWORD active = 0;
  LONG rv = WithReconnect(slot, [&] { return Status(slot, &active); });
  if (rv == SCARD_S_SUCCESS) *protocol = static_cast<uint32_t>(active);
  return CardCallResult(record, rv);
}

DRXCOM_EXPORT DRXCOMRESULT drxcomCardGetATR(DRXCOMCONTEXT context, VirtualCardDataID card, uint8_t* atr,
                                            uint32_t* length) {
  if (length == nullptr) return DRXCOM_BAD_PARAM;
  CardSlot slot;
  ContextRecord record;
  DRXCOMRESULT code = LookupCard(context, card, &slot, &record);
  if (code != DRXCOM_SUCCESS) return code;
  DWORD state = 0, active = 0;
  if (atr == nullptr) {  // length only, from a buffer of the call's own, no reconnect
    uint8_t own[128];
    DWORD ownLength = sizeof own;
    LONG rv = SCardStatus(slot.handle, nullptr, nullptr, &state, &active, own, &ownLength);
    if (rv == SCARD_S_SUCCESS) *length = static_cast<uint32_t>(ownLength);
    return CardCallResult(record, rv);
  }
  DWORD atrLength = 0;
  LONG rv = WithReconnect(slot, [&] {
    // Set inside the lambda because SCardStatus overwrites it: each run has to start from the
    // caller's capacity, not from the length an earlier run left.
    atrLength = *length;
    return SCardStatus(slot.handle, nullptr, nullptr, &state, &active, atr, &atrLength);
  });
  // A buffer that is too small still gets the needed length reported; after other errors *length
  // keeps the caller's capacity.
  if (rv == SCARD_S_SUCCESS || rv == SCARD_E_INSUFFICIENT_BUFFER) *length = static_cast<uint32_t>(atrLength);
  return CardCallResult(record, rv);
}

DRXCOM_EXPORT DRXCOMRESULT drxcomCardTransmit(DRXCOMCONTEXT context, VirtualCardDataID card, const uint8_t* command,
                                              uint32_t commandLength, uint8_t* answer, uint32_t* answerLength) {
  // *answerLength brings in the capacity of answer, so it must be set before the call; 0 is
  // refused before the card is looked up.
  if (command == nullptr || answer == nullptr || answerLength == nullptr || commandLength < 1 || *answerLength < 1)
    return DRXCOM_BAD_PARAM;
  CardSlot slot;
  ContextRecord record;
  DRXCOMRESULT code = LookupCard(context, card, &slot, &record);
  if (code != DRXCOM_SUCCESS) return code;
  return CardCallResult(record, TransmitOnSlot(slot, command, commandLength, answer, answerLength));
}

DRXCOM_EXPORT DRXCOMRESULT drxcomCardReaderControl(DRXCOMCONTEXT context, VirtualCardDataID card,
                                                   const char* controlCode, int32_t controlCodeLength,
                                                   const uint8_t* input, uint32_t inputLength, uint8_t* output,
                                                   uint32_t* outputLength) {
  if (input == nullptr || controlCode == nullptr || outputLength == nullptr || controlCodeLength < 1)
    return DRXCOM_BAD_PARAM;
  // The code arrives as decimal text; pcsc-lite wants SCARD_CTL_CODE(n).
  std::string text(controlCode, strnlen(controlCode, static_cast<size_t>(controlCodeLength)));
  // Parsing stops at the first character that is not a digit, and text without a leading number
  // gives 0. With pcsc-lite "3400" becomes 0x42000000 + 3400 = 0x42000D48.
  unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
  CardSlot slot;
  ContextRecord record;
  DRXCOMRESULT code = LookupCard(context, card, &slot, &record);
  if (code != DRXCOM_SUCCESS) return code;
  DWORD returned = 0;
  LONG rv = WithReconnect(slot, [&] {
    returned = 0;
    return SCardControl(slot.handle, SCARD_CTL_CODE(n), input, inputLength, output, *outputLength, &returned);
  });
  if (rv == SCARD_S_SUCCESS) *outputLength = static_cast<uint32_t>(returned);  // the reply's real length
  return CardCallResult(record, rv);
}

DRXCOM_EXPORT DRXCOMRESULT drxcomGetContextInfo(DRXCOMCONTEXT context, VirtualCardDataID card, int32_t kind,
                                                uint32_t* size, void* buffer) {
  if (size == nullptr) return DRXCOM_BAD_PARAM;
  CardSlot slot;
  ContextRecord record;
  DRXCOMRESULT code = LookupCard(context, card, &slot, &record);
  if (code != DRXCOM_SUCCESS) return code;
  switch (kind) {
    case DRXCOM_INFO_CARD_HANDLE: {
      // A null buffer serves as the size query. It answers DRXCOM_INSUFFICIENT_BUFFER and not
      // success, with the size in *size.
      if (buffer == nullptr || *size < 4) {
        *size = 4;
        return DRXCOM_INSUFFICIENT_BUFFER;
      }
      // SCARDHANDLE can be wider than 32 bits, while this kind hands out exactly 4 bytes, in the
      // machine's own byte order.
      int32_t handle = static_cast<int32_t>(slot.handle);
      std::memcpy(buffer, &handle, 4);
      *size = 4;
      return DRXCOM_SUCCESS;
    }
    case DRXCOM_INFO_READER_NAME: {
      // The size asked for includes the terminator, the size reported on success does not: a name
      // of 8 characters needs 9 bytes and then returns 8.
      uint32_t length = static_cast<uint32_t>(strnlen(slot.reader, kReaderNameBytes - 1));
      if (buffer == nullptr || *size < length + 1) {
        *size = length + 1;
        return DRXCOM_INSUFFICIENT_BUFFER;
      }
      std::memcpy(buffer, slot.reader, length);
      static_cast<char*>(buffer)[length] = '\0';
      *size = length;
      return DRXCOM_SUCCESS;
    }
    case DRXCOM_INFO_UNKNOWN_2:
    case DRXCOM_INFO_UNKNOWN_3:
    case DRXCOM_INFO_UNKNOWN_4: {
      static constexpr char kUnknown[] = "Unknown";
      // Needs 8 bytes, 7 letters and the terminator. Unlike the kinds above, a refusal leaves
      // *size as it was, and success counts the terminator.
      if (buffer == nullptr || *size < sizeof kUnknown) return DRXCOM_INSUFFICIENT_BUFFER;
      std::memcpy(buffer, kUnknown, sizeof kUnknown);
      *size = sizeof kUnknown;
      return DRXCOM_SUCCESS;
    }
    default:
      return DRXCOM_UNKNOWN_INFO_KIND;
  }
}
