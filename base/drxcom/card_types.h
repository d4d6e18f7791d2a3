// The card-type database: PC/SC's card-type calls, kept in the registry
// because pcsc-lite has none. Internal to the library.
//
// A card type is the key "/SOFTWARE/Marrowby/Tolvane/Calais/SmartCards/"
// + name directly under HKEY_LOCAL_MACHINE (one key, "/" inside its name),
// with REG_BINARY values "ATR" and, when a mask was given, "ATRMask".
// Listing enumerates HKEY_LOCAL_MACHINE's direct subkeys and keeps those
// whose name starts with that prefix.
#pragma once

#include <winscard.h>

#include <cstdint>

namespace tl::drxcom {

inline constexpr char kCardTypePrefix[] = "/SOFTWARE/Marrowby/Tolvane/Calais/SmartCards/";
inline constexpr uint32_t kMaxStoredAtr = 64;

// Creates or replaces a card type. 0, or the registry's failure (also when
// the name is empty, holds "\" or makes a key path over 128 characters).
[[nodiscard]] LONG SCardIntroduceCardType(SCARDCONTEXT context, const char* cardName, const void* primaryProvider,
                                          const void* interfaces, DWORD interfaceCount, const uint8_t* atr,
                                          const uint8_t* atrMask, DWORD length);

// Removes a card type; 0 also when there is none of that name.
[[nodiscard]] LONG SCardForgetCardType(SCARDCONTEXT context, const char* cardName);

// Names whose stored ATR matches atr (atrLength bytes readable; 0: as many
// as the stored ATR holds) as a multi-string; every name when atr is null.
// cards null: size query. SCARD_E_INSUFFICIENT_BUFFER when the list does not
// fit (length untouched); a registry failure result when the database
// cannot be read.
[[nodiscard]] LONG SCardListCards(SCARDCONTEXT context, const uint8_t* atr, uint32_t atrLength,
                                  const void* interfaces, DWORD interfaceCount, char* cards, uint32_t* length);

// Reader groups are not kept.
[[nodiscard]] LONG SCardAddReaderToGroup(SCARDCONTEXT context, const char* reader, const char* group);
[[nodiscard]] LONG SCardRemoveReaderFromGroup(SCARDCONTEXT context, const char* reader, const char* group);

}  // namespace tl::drxcom
