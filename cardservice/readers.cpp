// Readers and card registration: the reader list of the configured group,
// reader kind and properties, ATRs through a temporary connection, the check
// for unknown cards and their registration, version and biometric flag.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "layer.h"
#include "tlregistry.h"

namespace tl::drxh {
namespace {

constexpr uint32_t kVersionNumber = 0x0200001B;
constexpr uint32_t kAtrNameLimit = 254;
// DRXHCheckCard clears this many bytes of the caller's cardName and takes no size for it, so that
// buffer must hold at least 261 bytes.
constexpr uint32_t kCardNameSize = 261;

// The reader group, or empty for all readers.
std::string ReaderGroup() {
  uint32_t size = 0;
  // A size under 2 leaves room for a closing zero only, so it counts as no group, and so does a
  // failure.
  if (getOrvelleReaderGroup(nullptr, &size) != 0 || size < 2) return "";
  // The spare zero byte keeps strlen inside the string even if the call fills all size bytes. With
  // a size of 5, a group of four letters starts as 6 bytes and is cut to 4.
  std::string group(size + 1, '\0');
  uint32_t room = size + 1;
  if (getOrvelleReaderGroup(group.data(), &room) != 0) return "";
  group.resize(std::strlen(group.c_str()));
  return group;
}

// Copies a text with its length into a caller's buffer of *length bytes.
int32_t PutText(const char* text, char* buffer, uint32_t* length) {
  // A null buffer means the text is not wanted: it gives success with length untouched, not a size
  // query.
  if (buffer == nullptr) return DRXH_OK;
  if (length == nullptr) return DRXH_BAD_PARAM;
  const uint32_t n = static_cast<uint32_t>(std::strlen(text));
  // The length counts the zero on a refusal but not on success: "2.0.0" in a buffer of 5 returns 6
  // with DRXH_INSUFFICIENT_BUFFER, in a buffer of 6 it returns 5.
  if (*length < n + 1) {
    *length = n + 1;
    return DRXH_INSUFFICIENT_BUFFER;
  }
  std::memcpy(buffer, text, n + 1);
  *length = n;
  return DRXH_OK;
}

// The ATR into the caller's buffer inside a transaction of its own.
int32_t ReadAtr(DRXCOMCONTEXT context, VirtualCardDataID card, uint8_t* atr, uint32_t* length) {
  if (int32_t rc = DRXCodeRet(drxcomCardBeginTransaction(context, card)); rc != 0) return rc;
  const int32_t rc = DRXCodeRet(drxcomCardGetATR(context, card, atr, length));
  // The transaction is ended even when the read failed, or it would stay open; the read's code
  // then wins over this one.
  const int32_t end = DRXCodeRet(drxcomCardEndTransaction(context, card));
  return rc != 0 ? rc : end;
}

// The temporary connection of the ATR calls: the reader name checked and the
// card connected when present.
class AtrConnection {
 public:
  // Expects a fresh object: the copied name brings no zero of its own and relies on reader_ being
  // all zero, and a second connection would overwrite card_, so the first would not be
  // disconnected.
  int32_t Open(const char* name, uint32_t nameLength) {
    if (name == nullptr) return DRXH_BAD_PARAM;
    // nameLength bounds the search, so the name needs no closing zero. 254 characters pass, 0 and
    // 255 are refused.
    const size_t n = strnlen(name, nameLength);
    if (n == 0 || n > kAtrNameLimit) return DRXH_BAD_PARAM;
    std::memcpy(reader_, name, n);
    if (context_.rc() != 0) return context_.rc();
    uint32_t state = DRXCOM_STATE_UNAWARE;
    if (uint32_t rc = drxcomGetCardState(context_.get(), -1, reader_, &state); rc != 0) return DRXCodeRet(rc);
    if (!(state & DRXCOM_STATE_BITS & DRXCOM_STATE_PRESENT)) return ReaderEmptied(reader_);
    // Protocol value 3 is tried first and 2 only after a failure, so the code returned is that of
    // the last attempt.
    uint32_t rc = drxcomCardConnectProtocol(context_.get(), &card_, DRXCOM_SHARE_SHARED, 3, reader_);
    if (rc != 0) rc = drxcomCardConnectProtocol(context_.get(), &card_, DRXCOM_SHARE_SHARED, 2, reader_);
    if (rc != 0) card_ = -1;
    return DRXCodeRet(rc);
  }
  // The members are destroyed after this body, so context_ still exists while the card is
  // disconnected. A negative card_ means no connection was made.
  ~AtrConnection() {
    if (card_ >= 0) (void)drxcomCardDisconnect(context_.get(), card_);
  }
  DRXCOMCONTEXT context() const { return context_.get(); }
  VirtualCardDataID card() const { return card_; }

 private:
  TempContext context_;
  char reader_[kAtrNameLimit + 1] = {};
  VirtualCardDataID card_ = -1;
};

int32_t ReaderProperties(DRXHCnxHandle handle, const char* reader, DRXH_READER_PROPERTIES* p) {
  if (p == nullptr || p->vendor == nullptr || p->vendorSize == 0 || p->readerName == nullptr ||
      p->readerNameSize == 0)
    return DRXH_BAD_PARAM;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, reader, &cnx); rc != 0) return rc;
  const uint32_t found = static_cast<uint32_t>(cnx);
  if (int32_t rc = BeginTransaction(found); rc != 0) return rc;
  DRXCARDContext dc;
  // There is no early return from here to EndTransaction: the card queries run only while rc is 0,
  // and the transaction is closed on either outcome.
  int32_t rc = GetDRXCARDContext(cnx, &dc);
  const auto ctx = static_cast<DRXCOMCONTEXT>(dc.contextHandle);
  const auto card = static_cast<VirtualCardDataID>(dc.cardHandle);
  if (rc == 0)
    rc = DRXCodeRet(drxcomGetContextInfo(ctx, card, DRXCOM_INFO_READER_NAME, &p->readerNameSize, p->readerName));
  if (rc == 0) rc = DRXCodeRet(drxcomGetContextInfo(ctx, card, DRXCOM_INFO_UNKNOWN_2, &p->vendorSize, p->vendor));
  if (rc == 0) {
    // The four capabilities come from the library's strings 2 to 5, not from the reader; a text
    // that does not begin with a number gives 0.
    for (uint32_t i = 0; i < 4; ++i) p->capability[i] = static_cast<uint32_t>(std::atoi(String(2 + i).c_str()));
  }
  const int32_t end = EndTransaction(found, 0);
  return rc != 0 ? rc : end;
}

}  // namespace

// A null buffer asks for the size alone, which CountReaders does before it fetches the names.
int32_t ListReaders(DRXCOMCONTEXT context, char* buffer, uint32_t* length) {
  const std::string group = ReaderGroup();
  return DRXCodeRet(drxcomListReaders(context, group.empty() ? nullptr : group.c_str(), buffer, length));
}

int32_t CountReaders(DRXCOMCONTEXT context, uint32_t* count) {
  uint32_t size = 0;
  if (int32_t rc = ListReaders(context, nullptr, &size); rc != 0) return rc;
  if (size < 2) return DRXH_READER_UNAVAILABLE;  // the empty list is one zero byte
  std::vector<char> names(size + 1, '\0');
  if (int32_t rc = ListReaders(context, names.data(), &size); rc != 0) return rc;
  uint32_t n = 0;
  // Each name is closed by a zero byte and the list by one more. For A, zero, B, C, zero, zero the
  // pointer goes from 0 to 2 to 5, meets the closing zero there, and the count is 2.
  for (const char* p = names.data(); p < names.data() + size && *p != '\0'; p += std::strlen(p) + 1) ++n;
  *count = n;
  return DRXH_OK;
}

}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

DRXH_API int32_t DRXHGetReadersList(char* buffer, uint32_t* length) {
  if (!L().ready) return DRXH_ERROR;
  if (length == nullptr) return DRXH_BAD_PARAM;
  TempContext context;
  if (context.rc() != 0) return context.rc();
  return ListReaders(context.get(), buffer, length);
}

DRXH_API int32_t DRXHGetReadersCount(uint32_t* count) {
  if (!L().ready) return DRXH_ERROR;
  if (count == nullptr) return DRXH_BAD_PARAM;
  TempContext context;
  if (context.rc() != 0) return context.rc();
  return CountReaders(context.get(), count);
}

// The answer comes from the name alone, without contact with the reader: 1 when it contains the
// text String(kIdPinPadWord), upper and lower case being distinct, otherwise 0.
DRXH_API int32_t DRXHGetReaderType(const char* readerName, uint32_t nameLength, uint32_t* type) {
  if (!L().ready) return DRXH_ERROR;
  if (readerName == nullptr || type == nullptr) return DRXH_BAD_PARAM;
  const size_t n = strnlen(readerName, nameLength);
  if (n > kReaderField) return DRXH_BAD_PARAM;
  char reader[kReaderField + 1] = {};
  std::memcpy(reader, readerName, n);
  *type = std::strstr(reader, String(kIdPinPadWord).c_str()) != nullptr ? 1 : 0;
  return DRXH_OK;
}

DRXH_API int32_t DRXHGetReaderProperties(DRXHCnxHandle handle, DRXH_READER_PROPERTIES* properties) {
  if (!L().ready) return DRXH_ERROR;
  if (handle == DRXH_NO_CONNECTION) return DRXH_BAD_PARAM;
  return ReaderProperties(handle, nullptr, properties);
}

DRXH_API int32_t DRXHGetReaderPropertiesEx(DRXHCnxHandle handle, const char* readerName, uint32_t nameLength,
                                           DRXH_READER_PROPERTIES* properties) {
  (void)nameLength;
  if (!L().ready) return DRXH_ERROR;
  // nameLength plays no part, so the name has to be closed by a zero within kReaderField + 1
  // bytes. A null name leaves the choice of connection to the handle.
  if (readerName != nullptr && strnlen(readerName, kReaderField + 1) > kReaderField) return DRXH_BAD_PARAM;
  return ReaderProperties(handle, readerName, properties);
}

DRXH_API int32_t DRXHGetATR(const char* readerName, uint32_t nameLength, uint8_t* atr, uint32_t* length) {
  if (!L().ready) return DRXH_ERROR;
  AtrConnection connection;
  if (int32_t rc = connection.Open(readerName, nameLength); rc != 0) return rc;
  if (length == nullptr) return DRXH_OK;
  return ReadAtr(connection.context(), connection.card(), atr, length);
}

DRXH_API int32_t DRXHGetDoubleATR(const char* readerName, uint32_t nameLength, uint8_t* cold, uint32_t* coldLength,
                                  uint8_t* warm, uint32_t* warmLength) {
  if (!L().ready) return DRXH_ERROR;
  AtrConnection connection;
  if (int32_t rc = connection.Open(readerName, nameLength); rc != 0) return rc;
  auto reset = [&](uint32_t initialisation, uint8_t* atr, uint32_t* length) -> int32_t {
    if (int32_t rc = DRXCodeRet(drxcomCardReconnectProtocol(connection.context(), connection.card(),
                                                            DRXCOM_SHARE_SHARED, 3, initialisation));
        rc != 0)
      return rc;
    return ReadAtr(connection.context(), connection.card(), atr, length);
  };
  // A null coldLength or warmLength skips that reset; with both null only the connection is tried.
  if (coldLength != nullptr) {
    if (int32_t rc = reset(DRXCOM_UNPOWER_CARD, cold, coldLength); rc != 0) return rc;
  }
  if (warmLength != nullptr) return reset(DRXCOM_RESET_CARD, warm, warmLength);
  return DRXH_OK;
}

DRXH_API int32_t DRXHCheckCard(int32_t context, const uint8_t* atr, uint32_t atrLength, char* state,
                               char* cardName, const char* readerName) {
  if (!L().ready) return DRXH_ERROR;
  if (atr == nullptr || cardName == nullptr || atrLength == 0 || atrLength > kAtrField) return DRXH_BAD_PARAM;
  uint32_t size = 256;
  if (uint32_t rc = drxcomListCards(context, atr, atrLength, nullptr, &size); rc != 0) return DRXCodeRet(rc);
  // A list with one name takes at least 3 bytes: a character, its zero and the closing zero. Such
  // a card is already known, and cardName is left untouched.
  if (size >= 3) return DRXH_OK;
  std::memset(cardName, 0, kCardNameSize);
  const int32_t found = SearchCardInQuenholdRegistry(atr, atrLength, cardName, kCardNameSize);
  if (found == 0) return AddCardInMSCalais(context, atr, atrLength, cardName);
  if (found != DRXH_UNKNOWN_CARD) return found;
  // state and readerName matter only for a card that the registry does not know, so a null in them
  // is no error before this point.
  if (state == nullptr || readerName == nullptr || strnlen(readerName, kReaderField + 1) > kReaderField)
    return DRXH_BAD_PARAM;
  if (int32_t rc = SelectCardManager(context, state, readerName); rc != 0 && rc != DRXH_CM_LOCKED) return rc;
  if (int32_t rc = VerifyAndGetDefaultCardName(context, nullptr, cardName, kCardNameSize); rc != 0) return rc;
  // This is the regular answer for a card found in neither place: cardName now holds the default
  // name, which the caller can pass to DRXHAddCardInRegistry.
  return DRXH_UNKNOWN_CARD;
}

DRXH_API int32_t DRXHAddCardInRegistry(int32_t context, const uint8_t* atr, uint32_t atrLength, const char* library,
                                       const char* cardName) {
  if (!L().ready) return DRXH_ERROR;
  if (cardName == nullptr || cardName[0] == '\0') return DRXH_ERROR;
  // The library names a subkey of the card table: one key name, no path.
  if (atr == nullptr || atrLength == 0 || atrLength > 36 || library == nullptr || library[0] == '\0' ||
      std::strchr(library, '\\') != nullptr || strnlen(library, kNameField) >= kNameField ||
      strnlen(cardName, kNameField) >= kNameField)
    return DRXH_BAD_PARAM;
  const std::string libPath = String(kIdCardTableKey) + "\\" + library;
  RegKey lib;
  if (!lib.Open(libPath)) return DRXH_ERROR;
  uint64_t highest = 0;
  for (uint32_t i = 0;; ++i) {
    char name[kNameField] = {};
    const int32_t rc = tlRegEnumKey(lib.get(), i, name, sizeof name);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // ERROR_MORE_DATA means a name too long for the buffer, and that key is skipped; another error
    // ends the scan with the highest number found so far.
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) break;
    if (rc != ERROR_SUCCESS) continue;
    size_t end = std::strlen(name), start = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1]))) --start;
    uint64_t n = 0;
    // Only the trailing digits count: Card12 gives 12, a name without digits 0. The limit stops
    // the loop after at most ten significant digits, so a long tail cannot overflow n.
    for (size_t k = start; k < end && n < 1000000000; ++k) n = n * 10 + static_cast<uint64_t>(name[k] - '0');
    if (n > highest) highest = n;
  }
  char number[24];
  std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(highest + 1));
  const std::string subkey = String(kIdCardPrefix) + number;
  uint32_t disposition = 0;
  RegKey card;
  // The key must be new. An existing one would have its values overwritten here and would be
  // deleted by the rollback below.
  if (!card.Create(libPath + "\\" + subkey, &disposition) || disposition != REG_CREATED_NEW_KEY) return DRXH_ERROR;
  uint8_t mask[36];
  std::memset(mask, 0xFF, sizeof mask);
  const uint8_t maxRead = 0xFF, maxUpdate = 0xC7;
  const uint32_t pts = 0;
  const char* model = "unknown card";
  const char* manufacturer = "unknown manufacturer";
  struct Value {
    uint32_t id;
    uint32_t type;
    const void* data;
    uint32_t size;
  };
  const Value values[] = {
      {kIdAtr, REG_BINARY, atr, atrLength},
      {kIdAtrMask, REG_BINARY, mask, atrLength},
      {kIdCardName, REG_SZ, cardName, static_cast<uint32_t>(std::strlen(cardName) + 1)},
      {kIdCardModel, REG_SZ, model, static_cast<uint32_t>(std::strlen(model) + 1)},
      {kIdManufacturerId, REG_SZ, manufacturer, static_cast<uint32_t>(std::strlen(manufacturer) + 1)},
      {kIdMaxReadSize, REG_BINARY, &maxRead, 1},
      {kIdMaxUpdateSize, REG_BINARY, &maxUpdate, 1},
      {kIdPts, REG_DWORD, &pts, 4},
  };
  int32_t rc = DRXH_OK;
  for (const Value& v : values) {
    if (tlRegSetValueEx(card.get(), String(v.id).c_str(), 0, v.type, v.data, v.size) != ERROR_SUCCESS) {
      rc = DRXH_ERROR;
      break;
    }
  }
  if (rc == 0) rc = AddCardInMSCalais(context, atr, atrLength, cardName);
  // A failure after the key was created takes it out again; the result of the deletion is dropped
  // so that the first error is returned.
  if (rc != 0) (void)tlRegDeleteKey(lib.get(), subkey.c_str());
  return rc;
}

DRXH_API int32_t DRXHGetVersion(char* version, uint32_t* versionLength, uint32_t* number, char* notice,
                                uint32_t* noticeLength, char* third, uint32_t* thirdLength) {
  if (!L().ready) return DRXH_ERROR;
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d.%d", 2, 0, 0);
  // The outputs are written in order and the first failure stops: a version buffer that is too
  // short leaves the notice, the third text and the number untouched.
  if (int32_t rc = PutText(text, version, versionLength); rc != 0) return rc;
  if (notice != nullptr) {
    if (int32_t rc = PutText(String(kIdNotice).c_str(), notice, noticeLength); rc != 0) return rc;
  }
  // The third text is empty: it needs one byte and sets its length to 0.
  if (int32_t rc = PutText("", third, thirdLength); rc != 0) return rc;
  if (number != nullptr) *number = kVersionNumber;
  return DRXH_OK;
}

DRXH_API int32_t DRXHIsBioEnabled(uint32_t unused, uint32_t* flag) {
  (void)unused;
  if (!L().ready) return DRXH_ERROR;
  if (flag == nullptr) return DRXH_BAD_PARAM;
  *flag = 0;
  return DRXH_OK;
}

}
