// The caller's BER-TLV input: value copies, tag lists, the connection
// description and the authenticator templates. Every read is bounded by the
// length given with its buffer (the checked TLFMT forms).
#include <openssl/crypto.h>

#include <new>

#include "pivapi.h"
#include "tlfmt.h"

namespace tl::pivapi {

namespace {
// Turns the caller's TLV bytes into a reader name or into PINs. CValueBERTLV copies out the value
// of one tag and wipes it, while CBufferBERTLV lists the tags of a buffer it does not copy; both
// ask TLFMT for the size first and fetch second. ParseAuthenticator only splits its input into
// templates that point into the caller's bytes, and TemplatePin reads them later, so those bytes
// must stay in place until the last PIN is taken.
constexpr uint8_t kTagDescription = 0x21;  // the one-byte item at byte 1 of 7F 21
constexpr uint8_t kTagReaderName = 0x81;
constexpr uint8_t kTagIgnored = 0x90;
constexpr uint8_t kTagAuthenticator = 0x67;
constexpr uint8_t kTagPin = 0x81;
constexpr uint8_t kTagKeyReference = 0x83;
constexpr uint8_t kPivApplicationPin = 0x80;
constexpr int kNoMemory = 3;

// Tags of the description that name other ways to reach a card.
bool IsRefusedDescriptionTag(uint8_t tag) {
  return (tag >= 0x82 && tag <= 0x86) || (tag >= 0x91 && tag <= 0x93);
}
}  // namespace

CValueBERTLV::~CValueBERTLV() { Wipe(); }

void CValueBERTLV::Wipe() {
  // Must come before clear(), which sets the size to 0. OPENSSL_cleanse is used because a plain
  // memset of memory about to be dropped may be optimised away, and the value can be a PIN.
  if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
  value_.clear();
}

int CValueBERTLV::GetValue(uint8_t tag, const uint8_t* buffer, uint16_t length) {
  // Wiping first means a failed lookup leaves the object empty instead of holding the previous
  // value.
  Wipe();
  uint16_t size = 0;
  if (int rc = TLFMTBERTLVGetBufferEx(tag, nullptr, &size, buffer, length); rc != 0) return rc;
  try {
    value_.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  uint16_t room = size;
  if (int rc = TLFMTBERTLVGetBufferEx(tag, value_.data(), &room, buffer, length); rc != 0) {
    Wipe();
    return rc;
  }
  return 0;
}

int CBufferBERTLV::SetBuffer(const uint8_t* buffer, uint16_t length) {
  tags_.clear();
  buffer_ = buffer;
  length_ = length;
  uint16_t count = 0;
  status_ = TLFMTBERTLVGetTagList(nullptr, &count, buffer, length);
  if (status_ != 0) return status_;
  try {
    tags_.assign(count, 0);
  } catch (const std::bad_alloc&) {
    return status_ = kNoMemory;
  }
  status_ = TLFMTBERTLVGetTagList(tags_.data(), &count, buffer, length);
  // After a failure no tags remain, so GetTag refuses every position.
  if (status_ != 0) tags_.clear();
  return status_;
}

bool CBufferBERTLV::GetTag(uint16_t position, uint8_t* tag) const {
  if (position >= tags_.size()) return false;
  *tag = tags_[position];
  return true;
}

int ParseConnectionDescription(const uint8_t* description, uint32_t length, CValueBERTLV* readerName) {
  constexpr int kMalformed = PIV_CONNECTION_DESCRIPTION_MALFORMED;
  // The upper limit keeps the uint16_t cast below from dropping bits: 0x10007 would turn into 7.
  if (description == nullptr || length < 7 || length > 0xFFFF) return kMalformed;
  if (description[0] != 0x7F || description[1] != kTagDescription) return kMalformed;
  // The template's extent from its own length; bytes after it are not read.
  const auto room = static_cast<uint16_t>(length);
  uint16_t valueLength = 0, fieldSize = 0;
  if (TLFMTBERTLVGetValueLengthEx(description, room, 2, &valueLength, &fieldSize) != 0) return kMalformed;
  // For 7F 21 0A and ten bytes, fieldSize is 1 and valueLength 10, so the extent is 13. The sum is
  // made in 32 bits so that it cannot wrap before the comparison with room.
  const uint32_t extent = 2u + fieldSize + valueLength;
  if (extent > room) return kMalformed;
  CValueBERTLV value;
  // Starting at byte 1 lets the two-byte tag 7F 21 be read as the one-byte tag 21; the extent
  // shrinks by that one byte.
  if (value.GetValue(kTagDescription, description + 1, static_cast<uint16_t>(extent - 1)) != 0) return kMalformed;
  CBufferBERTLV items;
  if (items.SetBuffer(value.data(), value.size()) != 0 || items.count() != 2) return kMalformed;
  bool named = false;
  for (uint16_t i = 0; i < items.count() && !named; ++i) {
    uint8_t tag = 0;
    (void)items.GetTag(i, &tag);
    if (tag == kTagIgnored) continue;
    if (IsRefusedDescriptionTag(tag)) return PIV_CONNECTION_FAILURE;
    if (tag != kTagReaderName) return kMalformed;
    named = true;  // the first 81 decides; a tag after it is not examined
  }
  // Reached when both items carry the ignored tag.
  if (!named) return kMalformed;
  if (readerName->GetValue(kTagReaderName, value.data(), value.size()) != 0) return kMalformed;
  return PIV_OK;
}

int ParseAuthenticator(const uint8_t* authenticator, uint32_t length,
                       std::vector<AuthenticatorTemplate>* templates) {
  constexpr int kMalformed = PIV_AUTHENTICATOR_MALFORMED;
  if (authenticator == nullptr || length == 0 || length > 0xFFFF) return kMalformed;
  // Templates found before a later error stay in the vector, so a caller must look at the status
  // first.
  templates->clear();
  uint32_t offset = 0;
  while (offset < length) {
    if (authenticator[offset++] != kTagAuthenticator) return kMalformed;
    if (offset >= length) return kMalformed;
    // 81 n, 82 nn, or the byte itself (80 and 83..FF included) is the length.
    uint32_t valueLength = authenticator[offset++];
    if (valueLength == 0x81 || valueLength == 0x82) {
      const uint32_t bytes = valueLength - 0x80;
      // Checked before the length bytes are read; offset is at most length here, so the
      // subtraction cannot wrap. For 82 01 05 bytes is 2 and the value length 1 << 8 | 5 = 261;
      // for 81 C8 it is 200.
      if (bytes > length - offset) return kMalformed;
      valueLength = bytes == 1 ? authenticator[offset] : (authenticator[offset] << 8 | authenticator[offset + 1]);
      offset += bytes;
    }
    if (offset >= length || valueLength > length - offset) return kMalformed;
    CBufferBERTLV items;
    // Only the number of items is checked here; TemplatePin judges which tags they are.
    if (items.SetBuffer(authenticator + offset, static_cast<uint16_t>(valueLength)) != 0 || items.count() != 2)
      return kMalformed;
    try {
      templates->push_back({authenticator + offset, static_cast<uint16_t>(valueLength)});
    } catch (const std::bad_alloc&) {
      return PIV_FAILURE;
    }
    offset += valueLength;
  }
  return PIV_OK;
}

int TemplatePin(const AuthenticatorTemplate& entry, CValueBERTLV* pin) {
  constexpr int kMalformed = PIV_AUTHENTICATOR_MALFORMED;
  CBufferBERTLV items;
  if (items.SetBuffer(entry.value, entry.length) != 0) return kMalformed;
  bool havePin = false, haveReference = false;
  for (uint16_t i = 0; i < items.count(); ++i) {
    uint8_t tag = 0;
    (void)items.GetTag(i, &tag);
    if (tag == kTagPin) {
      if (pin->GetValue(kTagPin, entry.value, entry.length) != 0 || pin->size() == 0) return kMalformed;
      havePin = true;
    } else if (tag == kTagKeyReference) {
      CValueBERTLV reference;
      if (reference.GetValue(kTagKeyReference, entry.value, entry.length) != 0 || reference.size() != 1)
        return kMalformed;
      // Returned as soon as it is met: if this item comes first, the PIN beside it is not
      // examined.
      if (reference.data()[0] != kPivApplicationPin) return PIV_AUTHENTICATION_FAILURE;
      haveReference = true;
    } else {
      return kMalformed;
    }
  }
  // With the two items ParseAuthenticator insists on, needing both flags also rules out two PINs
  // or two references.
  return havePin && haveReference ? PIV_OK : kMalformed;
}

}  // namespace tl::pivapi
