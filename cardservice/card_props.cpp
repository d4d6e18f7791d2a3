// Card properties: the card identifier and the module's property records,
// and the manufacturer and model texts remembered per card.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "card_call.h"
#include "card_op.h"
#include "layer.h"

namespace tl::drxh {

// Answers questions about a card: its identifier and property records straight from the module,
// and its manufacturer and model texts, which are kept per card once read. Both exported functions
// reach the module through CardProperties, which puts one transaction around the context load, the
// module call and the context store. The text function looks under the card's hex identifier
// first, goes to the module when a wanted text cannot be served from there, and stores what it
// fetched under the same key.
std::string CardKeyHex(int32_t cnx) {
  const DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  // Each byte becomes two digits: 63 bytes give 126, which with a terminating zero still fit 128
  // bytes of text, while 64 bytes would need 129.
  if (c.cuidLength <= 0 || c.cuidLength > kMaxHexCuid) return {};
  return CardHex(c.cuid, static_cast<uint32_t>(c.cuidLength));
}

int32_t ModuleCardProperties(int32_t cnx, DRXCARDContext* dc, DRXCARD_CARD_STRINGS* strings,
                             DRXCARD_CARD_PROPERTIES* properties) {
  return CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
    if (m.entries.DRXCARDGetCardProperties == nullptr) return DRXH_ERROR;
    return m.entries.DRXCARDGetCardProperties(dc, nullptr, nullptr, strings, properties, nullptr, nullptr);
  });
}

namespace {

constexpr uint32_t kIdManufacturer = 94;
constexpr uint32_t kIdModel = 95;

// Longest manufacturer or model text taken from a module.
constexpr uint32_t kMaxText = 4096;

// Once the transaction has begun there is no early return: failures go into result, later steps
// check it, and the context store and the EndTransaction call are reached either way.
int32_t CardProperties(uint32_t handle, uint8_t* cuid, uint32_t* cuidLength, DRXCARD_CARD_STRINGS* strings,
                       DRXCARD_CARD_PROPERTIES* properties) {
  if (cuid != nullptr && cuidLength == nullptr) return DRXH_BAD_PARAM;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  if (int32_t rc = BeginTransaction(handle); rc != 0) return rc;
  DRXCARDContext dc;
  int32_t result = GetDRXCARDContext(cnx, &dc);
  if (result == DRXH_OK && cuidLength != nullptr) {
    const uint32_t own = std::min<uint32_t>(dc.cuidLength, DRXCARD_ID_FIELD_SIZE);
    if (cuid == nullptr) {
      *cuidLength = own;
    } else if (*cuidLength < own) {
      *cuidLength = own;
      // With 10 identifier bytes and room for 9, the caller gets the length 10 back but no bytes,
      // and the module is not asked.
      result = DRXH_INSUFFICIENT_BUFFER;
    } else {
      std::memcpy(cuid, dc.cuid, own);
      *cuidLength = own;
    }
  }
  if (result == DRXH_OK) {
    const int32_t rc = ModuleCardProperties(cnx, &dc, strings, properties);
    // DRXH_ERROR stands for a missing entry point and is already a layer code, so it must not go
    // through the module-code mapping.
    result = rc == DRXH_ERROR ? DRXH_ERROR : DRXCodeRet(rc);
  }
  if (result == DRXH_OK && properties != nullptr && properties->data != nullptr) {
    // Module rights are replaced in the caller's own array, so this may run only once per filled
    // record and only after a successful call.
    for (uint32_t i = 0; i < properties->dataCount; ++i) {
      DRXCARD_DATA_CONTAINER_INFO& entry = properties->data[i];
      entry.valueReadRight = static_cast<uint32_t>(DRXCARDtoDRXHAccessRights(static_cast<int32_t>(entry.valueReadRight)));
      entry.valueUpdateRight =
          static_cast<uint32_t>(DRXCARDtoDRXHAccessRights(static_cast<int32_t>(entry.valueUpdateRight)));
    }
  }
  // A failed store is reported only when nothing failed before it, so that the first error is the
  // one returned.
  if (int32_t stored = SetDRXCARDContext(cnx, &dc); stored != 0 && result == DRXH_OK) result = stored;
  (void)EndTransaction(handle, 0);
  return result;
}

// A remembered text into buffer (capacity *length): true when it was read
// and fits with its terminating zero.
bool RememberedText(const std::string& hex, uint32_t id, char* buffer, uint32_t* length) {
  if (buffer == nullptr) return true;
  uint32_t room = *length;
  if (ReadDiscoveredStringValue(hex.c_str(), id, buffer, &room) != DRXH_OK || room > *length) return false;
  // The stored size counts the terminator when it was written with one; the
  // text ends at the first zero, always inside the buffer.
  if (room == 0 || std::memchr(buffer, 0, room) == nullptr) {
    // Five unterminated characters in a five-byte buffer leave no place for the zero and count as
    // not remembered; in six bytes the zero goes to index 5.
    if (room >= *length) return false;
    buffer[room] = '\0';
  }
  *length = static_cast<uint32_t>(std::strlen(buffer));
  return true;
}

}  // namespace
}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

DRXH_API int32_t DRXHGetCardProperties(DRXHCnxHandle handle, uint8_t* cuid, uint32_t* cuidLength, void* strings,
                                       void* properties) {
  if (!L().ready) return DRXH_ERROR;
  return CardProperties(handle, cuid, cuidLength, static_cast<DRXCARD_CARD_STRINGS*>(strings),
                        static_cast<DRXCARD_CARD_PROPERTIES*>(properties));
}

DRXH_API int32_t DRXHGetCardManufacturerAndModel(DRXHCnxHandle handle, char* manufacturer,
                                                 uint32_t* manufacturerLength, char* model, uint32_t* modelLength) {
  if (!L().ready) return DRXH_ERROR;
  if (manufacturerLength == nullptr || modelLength == nullptr) return DRXH_BAD_PARAM;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  const std::string hex = CardKeyHex(cnx);
  if (hex.empty()) return DRXH_OK;

  if (manufacturer == nullptr && model == nullptr) {  // a length query
    int32_t result = DRXH_OK;
    for (auto [id, length] : {std::pair{kIdManufacturer, manufacturerLength}, std::pair{kIdModel, modelLength}}) {
      // A remembered text gives its length (the registry may keep a
      // terminating zero with it).
      uint32_t stored = 0;
      if (ReadDiscoveredStringValue(hex.c_str(), id, nullptr, &stored) == DRXH_OK && stored <= kMaxText) {
        std::string text(stored, '\0');
        // The value may have grown since its size was read, so the new size is checked against the
        // allocated text before it is scanned.
        if (ReadDiscoveredStringValue(hex.c_str(), id, text.data(), &stored) == DRXH_OK && stored <= text.size()) {
          *length = static_cast<uint32_t>(strnlen(text.data(), stored));
          continue;
        }
      }
      // A record without buffers asks the module for lengths alone. Two texts that are not
      // remembered cost two such calls, each with its own transaction.
      DRXCARD_CARD_STRINGS s{};
      result = CardProperties(handle, nullptr, nullptr, &s, nullptr);
      if (result == DRXH_OK) *length = id == kIdManufacturer ? s.manufacturer.length : s.model.length;
    }
    return result;
  }

  uint32_t mLength = *manufacturerLength, nLength = *modelLength;
  // Both wanted texts must be found; otherwise both come from the module. The local copies keep
  // the caller's capacities intact for the checks further down, though a buffer may already have
  // been written.
  if (RememberedText(hex, kIdManufacturer, manufacturer, &mLength) && RememberedText(hex, kIdModel, model, &nLength)) {
    if (manufacturer != nullptr) *manufacturerLength = mLength;
    if (model != nullptr) *modelLength = nLength;
    return DRXH_OK;
  }

  DRXCARD_CARD_STRINGS s{};
  if (int32_t rc = CardProperties(handle, nullptr, nullptr, &s, nullptr); rc != 0) return rc;
  const uint32_t mText = s.manufacturer.length, nText = s.model.length;
  if (mText > kMaxText || nText > kMaxText) return DRXH_ERROR;
  // A text must fit with its terminating zero in a buffer given; a text not
  // asked for must still fit the caller's length.
  auto fits = [](const char* buffer, uint32_t length, uint32_t text) {
    // For a 10-character text a buffer needs 11 bytes, while a length given without a buffer
    // passes with 10.
    return buffer != nullptr ? length > text : length >= text;
  };
  if (!fits(manufacturer, *manufacturerLength, mText) || !fits(model, *modelLength, nText))
    return DRXH_INSUFFICIENT_BUFFER;
  std::unique_ptr<char[]> mBuffer(new (std::nothrow) char[mText + 1]());
  std::unique_ptr<char[]> nBuffer(new (std::nothrow) char[nText + 1]());
  if (!mBuffer || !nBuffer) return DRXH_ERROR;
  DRXCARD_CARD_STRINGS filled{};
  filled.manufacturer = {reinterpret_cast<uint8_t*>(mBuffer.get()), mText};
  filled.model = {reinterpret_cast<uint8_t*>(nBuffer.get()), nText};
  if (int32_t rc = CardProperties(handle, nullptr, nullptr, &filled, nullptr); rc != 0) return rc;
  // The module may answer shorter texts the second time; never longer ones.
  const uint32_t mGot = std::min(filled.manufacturer.length, mText), nGot = std::min(filled.model.length, nText);
  mBuffer[mGot] = '\0';
  nBuffer[nGot] = '\0';
  *manufacturerLength = mGot;
  *modelLength = nGot;
  int32_t result = DRXH_OK;
  if (manufacturer != nullptr) {
    std::memcpy(manufacturer, mBuffer.get(), mGot + 1);
    // Stored without its terminator, the case RememberedText completes. A failed write gives
    // DRXH_ERROR although the caller's buffer and length are already filled.
    if (WriteDiscoveredStringValue(hex.c_str(), kIdManufacturer, mBuffer.get(), mGot) != DRXH_OK) result = DRXH_ERROR;
  }
  if (model != nullptr) {
    std::memcpy(model, nBuffer.get(), nGot + 1);
    if (WriteDiscoveredStringValue(hex.c_str(), kIdModel, nBuffer.get(), nGot) != DRXH_OK) result = DRXH_ERROR;
  }
  return result;
}

}  // extern "C"
