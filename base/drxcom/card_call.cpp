/*
 * Turns drxcom handles into copies of table entries and sends commands to a card slot copied that
 * way. LookupCard goes through LookupContext first, so a bad context is reported before the card
 * handle is looked at. TransmitOnSlot works on such a CardSlot copy and returns the raw PC/SC
 * result, not a drxcom code.
 */
#include "card_call.h"

#include <openssl/crypto.h>

#include <cstring>

namespace tl::drxcom {

DRXCOMRESULT LookupContext(DRXCOMCONTEXT context, ContextRecord* record) {
  int rc = CONTEXT_InitTable();
  if (rc != kTableOk) return TableCode(rc);
  return TableCode(CONTEXT_GetContext(context, record));
}

DRXCOMRESULT LookupCard(DRXCOMCONTEXT context, VirtualCardDataID card, CardSlot* slot, ContextRecord* out) {
  ContextRecord own;
  ContextRecord& record = out ? *out : own;
  DRXCOMRESULT code = LookupContext(context, &record);
  if (code != DRXCOM_SUCCESS) return code;
  return TableCode(CONTEXT_GetCardData(context, card, slot));
}

LONG TransmitOnSlot(const CardSlot& slot, const uint8_t* command, uint32_t commandLength, uint8_t* answer,
                    uint32_t* answerLength) {
  constexpr uint32_t kBuffer = 512;
  // Under T=1 a command with data and no Le (Lc = length - 5, not 0) gets Le 00.
  bool appendLe = slot.protocol == SCARD_PROTOCOL_T1 && commandLength > 4 && command[4] != 0 &&
                  command[4] == commandLength - 5;
  // With an Le to add the limit is one byte lower, so buffer[length++] stays inside the 512 bytes.
  if (commandLength > kBuffer || (appendLe && commandLength >= kBuffer)) return SCARD_E_INVALID_PARAMETER;
  uint8_t buffer[kBuffer] = {};
  std::memcpy(buffer, command, commandLength);
  uint32_t length = commandLength;
  if (appendLe) buffer[length++] = 0x00;
  SCARD_IO_REQUEST pci{static_cast<unsigned long>(slot.protocol), sizeof(SCARD_IO_REQUEST)};
  DWORD received = *answerLength;
  LONG rv = SCardTransmit(slot.handle, &pci, buffer, length, nullptr, answer, &received);
  OPENSSL_cleanse(buffer, sizeof buffer);  // it may hold a PIN
  // Both results carry a length for the caller: the bytes received or the size needed. After other
  // failures *answerLength keeps its value.
  if (rv == SCARD_S_SUCCESS || rv == SCARD_E_INSUFFICIENT_BUFFER) *answerLength = static_cast<uint32_t>(received);
  return rv;
}

}  // namespace tl::drxcom
