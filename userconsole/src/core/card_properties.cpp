/*
 * Reads card properties from the DRXH layer with the handle of a session that the object only
 * borrows. Values of variable size take two calls, one with a null buffer to learn the length and
 * one to fetch the bytes; the ATR takes a single call into a fixed buffer. Identifier bytes become
 * upper-case hex, and texts become Latin-1 strings cut at the first zero. GetUserName is the one
 * method that may also write to the card.
 */
#include "card_properties.h"

#include <QByteArray>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "card_management.h"
#include "drxhat.h"
#include "tlcryptotools.h"

namespace {

constexpr int32_t kFamilyStatic = 1;
constexpr int32_t kTypeUserName = 28;
constexpr int32_t kTypeUserNameCopy = 35;
constexpr int32_t kAttributeValue = 200;
constexpr int32_t kAttributeUserName = 201;
constexpr uint32_t kAtrRoom = 100;

// The blocks come from calloc, so they must go back through free and not delete[].
struct FreeBlock {
  void operator()(char* block) const { std::free(block); }
};
using Block = std::unique_ptr<char[], FreeBlock>;

// A zero-filled block of length + 1 bytes; null when it cannot be had.
Block TextBlock(uint32_t length) {
  // Callers also compute length + 1 in 32 bits, where UINT32_MAX would wrap to 0.
  if (length == UINT32_MAX) return nullptr;
  return Block(static_cast<char*>(std::calloc(static_cast<size_t>(length) + 1, 1)));
}

// Bytes as upper-case hex, no separator (empty for none).
QString HexText(const uint8_t* bytes, uint32_t length) {
  if (length == 0) return {};
  // Two characters for each byte and one for the terminator: the bytes 0A 1B need 5, and the text
  // is the first 4, "0A1B".
  QByteArray text(static_cast<qsizetype>(length) * 2 + 1, '\0');
  int size = static_cast<int>(text.size());
  if (tliToolBinToHex(bytes, static_cast<int>(length), text.data(), &size) != 0) return {};
  return QString::fromLatin1(text.constData(), static_cast<qsizetype>(length) * 2);
}

// One static credential of the type: 0 with its identifier, or a code; a
// count other than one answers 0 with *found false.
int32_t OneCredential(DRXHCnxHandle handle, int32_t type, uint32_t* id, bool* found) {
  // Goes in as the room at id, one entry, and comes back as the layer's count.
  uint32_t count = 1;
  const int32_t rc = DRXHListCredentials(handle, kFamilyStatic, type, id, nullptr, nullptr, &count);
  *found = rc == DRXH_OK && count == 1;
  return rc;
}

}  // namespace

bool TLCardProperties::IsPIVCard() {
  if (!session_.isConnected()) return false;
  // Starts at 0 so that a call which succeeds without writing an answer reads as no.
  uint32_t answer = 0;
  return DRXHIsPIVCard(session_.handle(), &answer) == DRXH_OK && answer != 0;
}

bool TLCardProperties::IsCACCard() {
  if (!session_.isConnected()) return false;
  uint32_t answer = 0;
  return DRXHIsCACCard(session_.handle(), &answer) == DRXH_OK && answer != 0;
}

int TLCardProperties::GetManufacturerAndModel(QString& manufacturer, QString& model) {
  if (!session_.isConnected()) return DRXH_ERROR;
  const DRXHCnxHandle handle = session_.handle();
  // A card without a registry key answers 0 and writes nothing: no texts.
  uint32_t mLength = 0, nLength = 0;
  if (int32_t rc = DRXHGetCardManufacturerAndModel(handle, nullptr, &mLength, nullptr, &nLength); rc != DRXH_OK)
    return rc;
  Block mBlock = mLength > 0 ? TextBlock(mLength) : nullptr;
  Block nBlock = nLength > 0 ? TextBlock(nLength) : nullptr;
  // A null block is an error only where a length was reported; for length 0 it just means that
  // there is no text.
  if ((mLength > 0 && !mBlock) || (nLength > 0 && !nBlock)) return DRXH_NO_MEMORY;
  // The lengths leave out the terminating zero; the buffers need room for it.
  uint32_t mRoom = mBlock ? mLength + 1 : 0, nRoom = nBlock ? nLength + 1 : 0;
  // From here on both texts are replaced whatever the code: the blocks start zero-filled, so a
  // text that was not written comes out empty.
  const int32_t rc = DRXHGetCardManufacturerAndModel(handle, mBlock.get(), &mRoom, nBlock.get(), &nRoom);
  // strnlen stops at the reported length even if no zero was written. "Quenhold" has length 8 and
  // a room of 9.
  manufacturer = mBlock ? QString::fromLatin1(mBlock.get(), static_cast<qsizetype>(strnlen(mBlock.get(), mLength)))
                        : QString();
  model = nBlock ? QString::fromLatin1(nBlock.get(), static_cast<qsizetype>(strnlen(nBlock.get(), nLength)))
                 : QString();
  return rc;
}

int TLCardProperties::GetSerialNumber(QString& serial) {
  if (!session_.isConnected()) return DRXH_ERROR;
  // Cleared only after the connection test, so a closed session leaves the caller's text as it
  // was.
  serial.clear();
  uint32_t size = 0;
  if (int32_t rc = DRXHGetCardProperties(session_.handle(), nullptr, &size, nullptr, nullptr); rc != DRXH_OK)
    return rc;
  if (size == 0) return DRXH_OK;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]);
  if (!block) return DRXH_NO_MEMORY;
  uint32_t got = size;
  if (int32_t rc = DRXHGetCardProperties(session_.handle(), block.get(), &got, nullptr, nullptr); rc != DRXH_OK)
    return rc;
  // The smaller of the two lengths keeps the read inside the block if the second call reports more
  // than the first.
  serial = HexText(block.get(), std::min(got, size));
  return DRXH_OK;
}

int TLCardProperties::GetCardATR(QString& atr) {
  atr.clear();
  // The card is found by reader name and not by handle, which is why no connection is needed.
  const QByteArray name = session_.reader().toLatin1();
  uint8_t bytes[kAtrRoom] = {};
  uint32_t length = kAtrRoom;
  if (int32_t rc = DRXHGetATR(name.constData(), static_cast<uint32_t>(name.size()), bytes, &length); rc != DRXH_OK)
    return rc;
  atr = HexText(bytes, std::min(length, kAtrRoom));
  return DRXH_OK;
}

int TLCardProperties::GetUserName(QString& name) {
  if (!session_.isConnected()) return DRXH_ERROR;
  const DRXHCnxHandle handle = session_.handle();

  uint32_t id = 0;
  bool found = false;
  (void)OneCredential(handle, kTypeUserName, &id, &found);
  // A failed lookup of type 28 is not reported; it is treated like a missing credential and the
  // type 35 one is tried.
  if (found) {
    uint32_t length = 0;
    if (DRXHCredentialAttrRead(handle, id, kAttributeValue, nullptr, &length) == DRXH_OK && length > 0) {
      Block block = TextBlock(length);
      if (!block) return DRXH_NO_MEMORY;
      uint32_t got = length;
      if (DRXHCredentialAttrRead(handle, id, kAttributeValue, reinterpret_cast<uint8_t*>(block.get()), &got) ==
          DRXH_OK)
        name = QString::fromLatin1(block.get(), static_cast<qsizetype>(strnlen(block.get(), length)));
    }
  }

  uint32_t copyId = 0;
  if (int32_t rc = OneCredential(handle, kTypeUserNameCopy, &copyId, &found); rc != DRXH_OK) return rc;
  if (!found) return DRXH_OK;
  uint32_t length = 0;
  if (int32_t rc = DRXHCredentialAttrRead(handle, copyId, kAttributeUserName, nullptr, &length); rc != DRXH_OK)
    return rc;
  // An empty attribute 201 ends the work here, so it is not filled from the type 28 name.
  if (length == 0) return DRXH_OK;
  Block block = TextBlock(length);
  if (!block) return DRXH_NO_MEMORY;
  uint32_t got = length;
  if (int32_t rc =
          DRXHCredentialAttrRead(handle, copyId, kAttributeUserName, reinterpret_cast<uint8_t*>(block.get()), &got);
      rc != DRXH_OK)
    return rc;
  const QString stored = QString::fromLatin1(block.get(), static_cast<qsizetype>(strnlen(block.get(), length)));
  if (name.isEmpty()) {
    name = stored;
    return DRXH_OK;
  }
  if (name == stored) return DRXH_OK;
  const QByteArray bytes = name.toLatin1();
  // Only a differing name gets here: with "Bob" on type 28 and "Ann Tester" stored, the 3 bytes of
  // "Bob" are written, without a terminator.
  return DRXHCredentialAttrUpdate(handle, copyId, kAttributeUserName, -1,
                                  reinterpret_cast<const uint8_t*>(bytes.constData()),
                                  static_cast<uint32_t>(bytes.size()));
}
