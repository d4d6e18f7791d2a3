/*
 * Reads a card container through one object whose lifetime brackets the work: the constructor
 * checks the session and sets silent mode, a selection picks the container, and the destructor
 * ends both. Reads ask for a size first, then fetch the bytes into a block of that size. A status
 * set at construction makes the selections and reads return at once without calling the layer. The
 * silent flag is a reference to the caller's variable, so a cancelled prompt carries over to the
 * next reader built on it.
 */
#include "data_object.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "card_management.h"
#include "drxhat.h"
#include "load_string.h"

namespace {

struct FreeBlock {
  // The blocks come from calloc and must go back through free; the default deleter would use
  // delete[].
  void operator()(uint8_t* block) const { std::free(block); }
};
using Block = std::unique_ptr<uint8_t[], FreeBlock>;

}  // namespace

QString ProtectedText() { return LoadString(QStringLiteral("<protected>")); }

TLDataObjectReader::TLDataObjectReader(TLCardManagement& session, bool& silent) : session_(session), silent_(silent) {
  if (!session_.isConnected()) {
    status_ = DRXH_ERROR;
    return;
  }
  (void)DRXHSetSilentMode(session_.handle(), silent_ ? 1 : 0);
}

TLDataObjectReader::~TLDataObjectReader() {
  // Asked for again here, since the session may have lost its connection after construction.
  const DRXHCnxHandle handle = session_.handle();
  if (handle == DRXH_NO_CONNECTION) return;
  (void)DRXHSetSilentMode(handle, 0);
  (void)DRXHSelectContainerEx(handle, nullptr, 0, 1);
}

int TLDataObjectReader::SelectByAid(const TLByteArray& aid) {
  if (status_ != 0) return status_;
  return DRXHSelectContainer(session_.handle(), aid.GetValue(), aid.GetLen());
}

int TLDataObjectReader::SelectByService(int32_t service) {
  if (status_ != 0) return status_;
  return DRXHSelectContainerByService(session_.handle(), service);
}

int TLDataObjectReader::ReadValue(uint8_t tag, TLByteArray* value, Outcome* outcome) {
  // Set ahead of the check, so an unconnected reader reports its status here and not an older
  // answer.
  lastSizeQuery_ = status_;
  if (status_ != 0) return status_;
  value->Empty();
  uint32_t length = 0;
  const int32_t rc = DRXHReadValue(session_.handle(), tag, nullptr, &length);
  lastSizeQuery_ = rc;
  switch (rc) {
    case DRXH_OK: break;
    case DRXH_CANCELLED:
      // No later read of this task prompts again.
      silent_ = true;
      (void)DRXHSetSilentMode(session_.handle(), 1);
      *outcome = Outcome::kProtected;
      return DRXH_OK;
    case DRXH_NOT_AUTHENTICATED: *outcome = Outcome::kProtected; return DRXH_OK;
    case DRXH_UNKNOWN_ID: *outcome = Outcome::kUnknownId; return DRXH_OK;
    default: return rc;
  }
  if (length == 0) {
    *outcome = Outcome::kEmpty;
    return DRXH_OK;
  }
  if (length == UINT32_MAX) return DRXH_NO_MEMORY;  // no room for the terminating zero
  // One spare byte for the zero: a length of 10 gives 11 bytes, and index 10 is the last that may
  // be written.
  Block block(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(length) + 1, 1)));
  if (!block) return DRXH_NO_MEMORY;
  uint32_t got = length;
  if (int32_t read = DRXHReadValue(session_.handle(), tag, block.get(), &got); read != DRXH_OK) return read;
  got = std::min(got, length);  // never past the block
  block[got] = 0;
  // The length passed leaves out the added zero.
  value->SetValue(block.get(), got);
  *outcome = got > 0 ? Outcome::kValue : Outcome::kEmpty;
  return DRXH_OK;
}

int TLDataObjectReader::CheckPresence(uint8_t tag, bool* present) {
  *present = false;
  if (status_ != 0) return status_;
  uint32_t flag = 0, cached = 0;
  const int32_t rc = DRXHCheckDataPresence(session_.handle(), tag, &flag, &cached);
  if (rc == DRXH_CANCELLED) {
    silent_ = true;
    (void)DRXHSetSilentMode(session_.handle(), 1);
  }
  *present = flag != 0;
  return rc;
}

int TLDataObjectReader::ReadTagList(TLByteArray* tags) {
  if (status_ != 0) return status_;
  tags->Empty();
  uint32_t count = 0;
  if (int32_t rc = DRXHReadTagList(session_.handle(), nullptr, &count); rc != DRXH_OK) return rc;
  if (count == 0) return DRXH_OK;
  Block block(static_cast<uint8_t*>(std::calloc(count, 1)));
  if (!block) return DRXH_NO_MEMORY;
  uint32_t got = count;
  if (int32_t rc = DRXHReadTagList(session_.handle(), block.get(), &got); rc != DRXH_OK) return rc;
  tags->SetValue(block.get(), std::min(got, count));
  return DRXH_OK;
}

QString TLDataObjectReader::Text(const TLByteArray& value) {
  const char* bytes = reinterpret_cast<const char*>(value.GetValue());
  if (bytes == nullptr) return {};
  // Bounded by the length, since a value need not hold a zero. The bytes 41 6E 00 78 give "An".
  return QString::fromLatin1(bytes, static_cast<qsizetype>(strnlen(bytes, value.GetLen())));
}
