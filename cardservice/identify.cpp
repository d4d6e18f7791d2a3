// Card identification by ATR and mask with the library's chooser, card-edge
// refresh of a live connection, and the functions behind the check for
// unknown cards (registry look-up, card-type registration with its provider,
// card-manager probe, default card names).
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "layer.h"
#include "tlregistry.h"

namespace tl::drxh {
namespace {

// Chooser answers that ask for a new connection.
bool AsksForReconnect(int32_t rc) { return rc == 3 || rc == DRXCARD_NOSN || rc == DRXCARD_INVALIDCONTEXT; }

// The card-database names for an ATR (null: all) as a multi-string.
int32_t ListCards(DRXCOMCONTEXT context, const uint8_t* atr, uint32_t atrLength, std::vector<char>* names) {
  // With a null buffer the first call only reports the size needed; the second one fills the
  // names.
  uint32_t size = 256;
  if (drxcomListCards(context, atr, atrLength, nullptr, &size) != 0) return DRXH_ERROR;
  // The two extra zero bytes keep even an empty list a valid multi-string, so a walk over it stops
  // at once.
  names->assign(size + 2, 0);
  if (size < 3) return DRXH_OK;
  if (drxcomListCards(context, atr, atrLength, names->data(), &size) != 0) return DRXH_ERROR;
  return DRXH_OK;
}

}  // namespace

int32_t GetCardType(const uint8_t* atr, uint32_t atrLength, DRXCARDContext* context, uint32_t* cardType,
                    uint32_t* edge, CardStruct* card, uint32_t* chooserFlag) {
  // Cleared before the match, so an unknown card leaves 0 and not an old value.
  if (cardType != nullptr) *cardType = 0;
  const CardLibStruct* lib = nullptr;
  const CardStruct* match = MatchCard(atr, atrLength, &lib);
  if (match == nullptr) return DRXH_UNKNOWN_CARD;
  if (card != nullptr) *card = *match;
  if (cardType != nullptr) *cardType = lib->cardType;
  uint32_t found = 0;
  int32_t chooser = -1;
  // Without a chooser, or when it cannot be loaded, the card edge stays 0 and the card still
  // counts as known.
  if (lib->chooserName[0] != '\0' && LoadDRXCARDChooserLibrary(lib->cardType, &chooser) == 0) {
    const DRXCARDChooserFunc& f = L().choosers[static_cast<size_t>(chooser)];
    if (f.identify != nullptr) {
      const int32_t drop = chooserFlag != nullptr ? static_cast<int32_t>(*chooserFlag) : 0;
      const int32_t rc = f.identify(context, drop, 0, &found, 0, 0);
      // By now the card type and the card entry are written, but the edge and the caller's flag
      // are left as they were.
      if (AsksForReconnect(rc)) return DRXH_INVALID_HANDLE;
      // Other chooser failures are not fatal; the card goes on with edge 0.
      if (rc != 0) found = 0;
    }
    // The flag is used up only when a chooser was loaded and asked for no new connection;
    // otherwise it stays set for a later call.
    if (chooserFlag != nullptr) *chooserFlag = 0;
  }
  if (edge != nullptr) *edge = found;
  return DRXH_OK;
}

int32_t RefreshCardEdge(int32_t cnx, DRXCARDContext* context, int initialise) {
  DRXCARDFunc* module = ModuleOf(cnx);
  if (module == nullptr || context == nullptr) return DRXH_ERROR;
  // Copied out because the module may change below: the new one is taken from the table by its
  // index after the load.
  const uint32_t cardType = module->cardType;
  uint32_t edge = 0;
  int32_t chooser = -1;
  if (LoadDRXCARDChooserLibrary(cardType, &chooser) == 0) {
    const DRXCARDChooserFunc& f = L().choosers[static_cast<size_t>(chooser)];
    // Unlike GetCardType, this treats every chooser failure, including those that ask for a
    // reconnect, as edge 0.
    if (f.identify == nullptr || f.identify(context, 1, 1, &edge, 0, 0) != 0) edge = 0;
  }
  // A failed rebinding keeps the connection on its previous module.
  int32_t index = -1;
  if (int32_t rc = LoadDRXCARDLibrary(cardType, edge, &index); rc != 0) return rc;
  // The connection moves to the new module before it is initialised, so a later failure leaves it
  // bound there.
  L().cnx[static_cast<size_t>(cnx)].module = index;
  DRXCARDFunc& bound = L().modules[static_cast<size_t>(index)];
  if (initialise == 0 || bound.entries.DRXCARDInitialize == nullptr) return DRXH_OK;
  uint8_t atr[100];
  uint32_t atrLength = sizeof atr;
  if (uint32_t rc = drxcomCardGetATR(static_cast<DRXCOMCONTEXT>(context->contextHandle),
                                     static_cast<VirtualCardDataID>(context->cardHandle), atr, &atrLength);
      rc != 0)
    return DRXCodeRet(rc);
  const CardStruct* card = MatchCard(atr, atrLength, nullptr);
  // A card without a table entry has no sizes or maker data to pass on, so the new binding stands
  // without an initialisation.
  if (card == nullptr) return DRXH_OK;
  const int32_t rc = bound.entries.DRXCARDInitialize(context, card->maxReadSize, card->maxUpdateSize,
                                                     card->manufacturer, card->manufacturerLength, card->model,
                                                     card->modelLength, 0);
  // A locked card manager does not stop the refresh.
  return rc == DRXCARD_CM_LOCKED ? DRXH_OK : DRXCodeRet(rc);
}

// Walks two levels of keys, libraries and below them their cards, and takes the first card whose
// stored ATR has the same length and bytes. Unreadable keys and values are skipped; only the end
// of the outer list means an unknown card.
int32_t SearchCardInQuenholdRegistry(const uint8_t* atr, uint32_t atrLength, char* name, uint32_t nameSize) {
  const std::string tableKey = String(kIdCardTableKey);
  RegKey table;
  if (!table.Open(tableKey)) return DRXH_ERROR;
  for (uint32_t i = 0;; ++i) {
    char libName[262] = {};
    const int32_t rc = tlRegEnumKey(table.get(), i, libName, sizeof libName);
    if (rc == ERROR_NO_MORE_ITEMS) return DRXH_UNKNOWN_CARD;
    if (rc != ERROR_SUCCESS) continue;
    const std::string libPath = tableKey + "\\" + libName;
    RegKey lib;
    if (!lib.Open(libPath)) continue;
    for (uint32_t j = 0;; ++j) {
      char cardName[262] = {};
      const int32_t crc = tlRegEnumKey(lib.get(), j, cardName, sizeof cardName);
      if (crc == ERROR_NO_MORE_ITEMS) break;
      if (crc != ERROR_SUCCESS) continue;
      RegKey card;
      if (!card.Open(libPath + "\\" + cardName)) continue;
      uint8_t stored[36];
      uint32_t type = 0, size = 0;
      // The size is asked first, so an ATR longer than the 36-byte buffer is passed over rather
      // than read.
      if (tlRegQueryValueEx(card.get(), String(kIdAtr).c_str(), nullptr, &type, nullptr, &size) != 0 ||
          size > sizeof stored)
        continue;
      if (tlRegQueryValueEx(card.get(), String(kIdAtr).c_str(), nullptr, &type, stored, &size) != 0 ||
          size != atrLength || std::memcmp(stored, atr, atrLength) != 0)
        continue;
      char text[262] = {};
      size = 0;
      if (tlRegQueryValueEx(card.get(), String(kIdCardName).c_str(), nullptr, &type, nullptr, &size) != 0 ||
          type != REG_SZ || size > sizeof text - 1)
        continue;
      // One byte less than the zeroed buffer, so the text stays terminated for strlen even if the
      // stored value has no final zero.
      uint32_t room = sizeof text - 1;
      if (tlRegQueryValueEx(card.get(), String(kIdCardName).c_str(), nullptr, &type, text, &room) != 0) continue;
      const size_t n = std::strlen(text);
      // A name of 10 characters needs nameSize 11. Only the characters are copied, so the caller
      // must pass a zeroed buffer.
      if (n >= nameSize) return DRXH_INSUFFICIENT_BUFFER;
      std::memcpy(name, text, n);
      return DRXH_OK;
    }
  }
}

int32_t AddCspProvider(DRXCOMCONTEXT context, const char* name) {
  if (name == nullptr || name[0] == '\0') return DRXH_ERROR;
  char provider[262] = {};
  {
    RegKey csp;
    // A provider that is not configured is no error: there is nothing to register, and the card
    // type stays without one.
    if (!csp.Open(String(kIdCspKey))) return DRXH_OK;
    uint32_t type = 0, size = 0;
    const std::string value = String(kIdCspName);
    if (tlRegQueryValueEx(csp.get(), value.c_str(), nullptr, &type, nullptr, &size) != 0 ||
        size > sizeof provider - 1)
      return DRXH_OK;
    uint32_t room = sizeof provider - 1;
    if (tlRegQueryValueEx(csp.get(), value.c_str(), nullptr, &type, provider, &room) != 0) return DRXH_OK;
  }
  const uint32_t rc = drxcomSetCardTypeProviderName(context, name, 1, provider);
  if (rc == 0) return DRXH_OK;
  // Only when the service does not offer the call is the provider written to the card's registry
  // key directly.
  if (rc != DRXCOM_NOT_OFFERED) return DRXH_ERROR;
  const std::string path = String(kIdCalaisKey) + "\\" + name;
  if (path.size() > 259) return DRXH_ERROR;
  RegKey key;
  if (!key.Open(path)) return DRXH_OK;
  (void)tlRegSetValueEx(key.get(), String(kIdCryptoProvider).c_str(), 0, REG_SZ, provider,
                        static_cast<uint32_t>(std::strlen(provider) + 1));
  return DRXH_OK;
}

int32_t AddCardInMSCalais(DRXCOMCONTEXT context, const uint8_t* atr, uint32_t atrLength, const char* name) {
  // The limit of 36 also protects the mask buffer, which is filled over the ATR's length.
  if (name == nullptr || name[0] == '\0' || atr == nullptr || atrLength > 36) return DRXH_ERROR;
  uint8_t mask[36] = {};
  // All bits set over the whole ATR, so the new type matches this exact ATR only.
  std::memset(mask, 0xFF, atrLength);
  uint32_t size = 256;
  if (drxcomListCards(context, atr, atrLength, nullptr, &size) != 0) return DRXH_ERROR;
  // An empty multi-string takes at most two zero bytes; anything longer holds a name, so this ATR
  // is already registered and nothing is added.
  if (size > 2) return DRXH_INVALID_KEY;
  const uint32_t rc = drxcomAddCardType(context, name, atr, mask, static_cast<int32_t>(atrLength));
  if (rc == 0) return AddCspProvider(context, name);
  return rc == 10 ? DRXH_INVALID_KEY : DRXH_ERROR;
}

namespace {

// One card-manager probe: SELECT by AID inside its own transaction.
int32_t SelectApplet(DRXCOMCONTEXT context, VirtualCardDataID card, const uint8_t* aid, uint32_t aidLength) {
  // Five header bytes and room for an AID of up to 20 bytes, which the caller has to ensure. An
  // AID of 8 bytes sends 13 in all.
  uint8_t command[5 + 20] = {0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(aidLength)};
  std::memcpy(command + 5, aid, aidLength);
  uint8_t reply[260];
  uint32_t replyLength = sizeof reply;
  (void)drxcomCardBeginTransaction(context, card);
  const uint32_t rc = drxcomCardTransmit(context, card, command, 5 + aidLength, reply, &replyLength);
  (void)drxcomCardEndTransaction(context, card);
  if (rc != 0) return static_cast<int32_t>(rc);
  // The last two bytes of a reply are its status word, so a shorter reply cannot be judged.
  if (replyLength < 2) return DRXH_ERROR;
  const uint8_t sw1 = reply[replyLength - 2], sw2 = reply[replyLength - 1];
  // 0x61 also means success, with more data waiting that is not needed here.
  if (sw1 == 0x90 || sw1 == 0x61) return DRXH_OK;
  if (sw1 == 0x62 && sw2 == 0x83) return DRXH_CM_LOCKED;
  return DRXH_ERROR;
}

}  // namespace

int32_t SelectCardManager(DRXCOMCONTEXT context, char* state, const char* reader) {
  VirtualCardDataID card = -1;
  uint32_t rc = drxcomCardConnectProtocol(context, &card, DRXCOM_SHARE_SHARED, DRXCOM_PROTOCOL_T0, reader);
  // T=1 is tried only after T=0 failed, and the second answer is the one reported.
  if (rc != 0) rc = drxcomCardConnectProtocol(context, &card, DRXCOM_SHARE_SHARED, DRXCOM_PROTOCOL_T1, reader);
  if (rc != 0) return DRXCodeRet(rc);
  int32_t result = DRXH_ERROR;
  RegKey list;
  if (list.Open(String(kIdCardManagerList))) {
    for (uint32_t i = 0;; ++i) {
      char valueName[262];
      // Set anew in each round, since the enumeration overwrites both sizes with the lengths it
      // found.
      uint32_t nameSize = sizeof valueName, type = 0;
      uint8_t aid[20];
      uint32_t aidLength = sizeof aid;
      const int32_t erc =
          tlRegEnumValue(list.get(), i, valueName, &nameSize, nullptr, &type, aid, &aidLength);
      if (erc == ERROR_NO_MORE_ITEMS) break;
      if (erc != ERROR_SUCCESS || aidLength > sizeof aid) continue;
      result = SelectApplet(context, card, aid, aidLength);
      // A locked applet was found too, so it ends the search like a successful one. The copy
      // writes 7 bytes with the final zero, which state must have room for.
      if (result == DRXH_OK || result == DRXH_CM_LOCKED) {
        std::memcpy(state, "ACCESS", 7);
        break;
      }
    }
  }
  // The last probe may have left a transport code here; the caller gets a plain error instead.
  if (result != DRXH_OK && result != DRXH_CM_LOCKED) result = DRXH_ERROR;
  (void)drxcomCardDisconnect(context, card);
  return result;
}

int32_t VerifyAndGetDefaultCardName(DRXCOMCONTEXT context, const char* name, char* out, uint32_t outSize) {
  std::vector<char> names;
  try {
    if (ListCards(context, nullptr, 0, &names) != 0) return DRXH_ERROR;
  } catch (const std::bad_alloc&) {
    return DRXH_NO_MEMORY;
  }
  const std::string prefix = String(kIdDefaultNamePrefix);
  uint64_t highest = 0;
  int32_t result = DRXH_OK;
  for (const char* p = names.data(); *p != '\0'; p += std::strlen(p) + 1) {
    if (std::strncmp(p, prefix.c_str(), prefix.size()) == 0) {
      uint64_t n = 0;
      // The bound stops the loop before n can overflow: the largest value reached is 9999999999,
      // which fits in 64 bits.
      for (const char* d = p + prefix.size(); std::isdigit(static_cast<unsigned char>(*d)) && n < 1000000000; ++d)
        n = n * 10 + static_cast<uint64_t>(*d - '0');
      if (n > highest) highest = n;
    }
    if (name != nullptr && strcasecmp(name, p) == 0) {
      // Without out the answer is settled at the first equal name. With out the walk goes on,
      // because a later name may carry a higher number, and the caller gets both this code and a
      // suggestion.
      result = DRXH_INVALID_KEY;
      if (out == nullptr) return result;
    }
  }
  if (out != nullptr) {
    // One above the highest number in use: with 1 and 4 taken the new name gets 5, and with none
    // it gets 1. Gaps are not filled.
    const int n = std::snprintf(out, outSize, "%s%llu)", prefix.c_str(),
                                static_cast<unsigned long long>(highest + 1));
    if (n < 0 || static_cast<uint32_t>(n) >= outSize) return DRXH_INSUFFICIENT_BUFFER;
  }
  return result;
}

}  // namespace tl::drxh
