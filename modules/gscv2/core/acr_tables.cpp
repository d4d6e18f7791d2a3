// The access-control applet's rule tables (GET ACR, kept whole in the
// card-data cache) and its properties with every value they carry.
#include <algorithm>
#include <cstring>
#include <string>

#include "gscv2access.h"
#include "regkey.h"

namespace tl::gsc {
namespace {

// An answer ends in a two-byte status word. The code below tells three of them apart: 90 00 ends a
// read, 61 xx announces more data, and 6C xx asks for the command again with length xx.
constexpr uint16_t kSwOk = 0x9000;
constexpr uint8_t kSw1MoreData = 0x61;
constexpr uint8_t kSw1WrongLength = 0x6C;
constexpr uint32_t kSwLength = 2;
// A multi-answer table read gives up after this many answers in a row that
// bring no data (a card that keeps announcing without delivering).
constexpr int kMaxEmptyAnswers = 2;
constexpr uint32_t kPinPropertiesName = 46;

// The header sent again after 6C xx, or GET RESPONSE after 61 xx.
void BuildFollowUp(ApduBuffers* b, const Template& command, uint8_t sw1, uint8_t xx) {
  (void)b->Build(sw1 == kSw1MoreData ? kGetResponse : command, xx, nullptr, 0);
}

// The length is set back to the full buffer before each send, because SendApdu leaves the length
// of the answer in the same variable. A reply shorter than a status word is refused here, so
// ReadManyAnswers can subtract kSwLength without wrapping below zero.
int32_t Exchange(DRXCARDContext* ctx, ApduBuffers* b) {
  b->ansLength = kApduBufferSize;
  if (int32_t rc = SendApdu(ctx, b->cmd, b->cmdLength, b->ans, &b->ansLength); rc != 0) return rc;
  if (b->ansLength < kSwLength || b->ansLength > kApduBufferSize) return DRXCARD_COMMUNICATIONERROR;
  return 0;
}

int32_t ReadOneAnswer(DRXCARDContext* ctx, const Template& command, std::vector<uint8_t>* table) {
  ApduBuffers b;
  (void)b.Build(command, 0, nullptr, 0);
  if (int32_t rc = SendWith61And6C(ctx, &b, command); rc != 0) return rc;
  table->assign(b.ans, b.ans + b.ansLength);  // status word included
  return 0;
}

// Appends the data of one answer after another until 90 00, leaving the status words out. On
// failure the bytes gathered so far stay in the table, and ReadAcrTable wipes them.
int32_t ReadManyAnswers(DRXCARDContext* ctx, const Template& command, std::vector<uint8_t>* table) {
  ApduBuffers b;
  (void)b.Build(command, 0, nullptr, 0);
  int emptyAnswers = 0;
  for (;;) {
    if (int32_t rc = Exchange(ctx, &b); rc != 0) return rc;
    const uint32_t dataLength = b.ansLength - kSwLength;
    // The table starts empty and this test precedes each insert, so its size stays at or below
    // kMaxAcrTable and the unsigned difference cannot wrap.
    if (dataLength > kMaxAcrTable - table->size()) return DRXCARD_CORRUPTEDCARD;
    table->insert(table->end(), b.ans, b.ans + dataLength);
    const uint16_t sw = b.Sw();
    if (sw == kSwOk) return 0;
    if (b.Sw1() != kSw1MoreData && b.Sw1() != kSw1WrongLength) return STATUSGetReturnCode(sw);
    // Data resets the count. Two empty answers in a row are still followed up; the third brings
    // the count to 3 and ends the read, which keeps the loop finite on a card that sends only 61
    // or 6C.
    emptyAnswers = dataLength == 0 ? emptyAnswers + 1 : 0;
    if (emptyAnswers > kMaxEmptyAnswers) return DRXCARD_CORRUPTEDCARD;
    // The low status byte becomes the length asked for: 61 10 leads to GET RESPONSE for 16 bytes,
    // 6C 20 to the same command again for 32.
    BuildFollowUp(&b, command, b.Sw1(), static_cast<uint8_t>(sw));
  }
}

bool ReadPinPropertiesCopy(DRXCARDContext* ctx, uint8_t* answer, uint32_t* length) {
  std::string path;
  if (PerCardKeyPath(ctx, &path) != 0) return false;
  RegKey key;
  uint32_t type = 0;
  uint32_t size = *length;
  // A value of another type, or one shorter than a status word, counts as no copy, since
  // GetACAProperties subtracts the status word from the size. length changes only on success.
  if (!key.Open(path) ||
      tlRegQueryValueEx(key.get(), TableString(kPinPropertiesName).c_str(), nullptr, &type, answer, &size) !=
          ERROR_SUCCESS ||
      type != REG_BINARY || size < kSwLength || size > *length)
    return false;
  *length = size;
  return true;
}

void WritePinPropertiesCopy(DRXCARDContext* ctx, const uint8_t* answer, uint32_t length) {
  std::string path;
  if (PerCardKeyPath(ctx, &path) != 0) return;
  RegKey key;
  if (!key.Create(path)) return;
  (void)tlRegSetValueEx(key.get(), TableString(kPinPropertiesName).c_str(), 0, REG_BINARY, answer, length);
}

void Put(uint32_t* out, uint32_t value) {
  if (out != nullptr) *out = value;
}

// Byte i of an item's value, or nothing when the item is shorter.
void PutByte(uint32_t* out, const uint8_t* value, uint32_t length, uint32_t i) {
  if (out != nullptr && i < length) *out = value[i];
}

}  // namespace

AcrTableData::~AcrTableData() { std::fill(bytes_.begin(), bytes_.end(), 0xFF); }

// Serves the table from the cache, or reads it from the card and caches it. Either way the caller
// gets it without a status word. When selecting or reading fails, the output is left empty.
int32_t ReadAcrTable(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, const AcrTable& table,
                     AcrTableData* out) {
  if (ctx == nullptr || aca == nullptr || acaLength == 0 || out == nullptr) return DRXCARD_BADPARAM;
  std::vector<uint8_t>& bytes = out->bytes();
  std::fill(bytes.begin(), bytes.end(), 0xFF);
  // With the full room reserved up front, the inserts of ReadManyAnswers do not reallocate, which
  // would leave an old copy of the rules behind in freed memory.
  bytes.reserve(kMaxAcrTable + kSwLength);
  bytes.assign(kMaxAcrTable + kSwLength, 0xFF);
  uint32_t cached = static_cast<uint32_t>(bytes.size());
  if (GetCacheAppletData(ctx, aca, acaLength, CACHE_ID_APPLET_DATA, table.subId, kCardData, bytes.data(), &cached) ==
          0 &&
      cached <= bytes.size() && (!table.oneAnswer || cached >= kSwLength)) {
    // A one-answer table is cached with its status word, so 12 cached bytes give a table of 10.
    // The length test above keeps the subtraction from wrapping.
    bytes.resize(table.oneAnswer ? cached - kSwLength : cached);
    return 0;
  }

  bytes.clear();
  if (int32_t rc = SelectApplet(ctx, aca, acaLength, false, false); rc != 0) return rc;
  Template command = kGetAcr;
  command.p1 = table.p1;
  const int32_t rc = table.oneAnswer ? ReadOneAnswer(ctx, command, &bytes) : ReadManyAnswers(ctx, command, &bytes);
  if (rc != 0) {
    std::fill(bytes.begin(), bytes.end(), 0xFF);
    bytes.clear();
    return rc;
  }
  (void)SetCacheAppletData(ctx, aca, acaLength, CACHE_ID_APPLET_DATA, table.subId, kCardData, bytes.data(),
                           static_cast<uint32_t>(bytes.size()));
  if (table.oneAnswer) {
    // Stripped only after caching, because the cache branch above expects the status word in the
    // stored copy.
    std::fill(bytes.end() - kSwLength, bytes.end(), 0xFF);
    bytes.resize(bytes.size() - kSwLength);
  }
  return 0;
}

// Gets the answer first, from the registry copy or the applet, then sets defaults and lets the
// items found overwrite them. kind and version have no default and keep the caller's value when
// item 01 is missing or too short.
int32_t GetACAProperties(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, const AcaPropertyOutputs& out,
                         bool alreadySelected) {
  if (ctx == nullptr || aca == nullptr || acaLength == 0) return DRXCARD_BADPARAM;
  if (out.profileId != nullptr && out.profileIdLength == nullptr) return DRXCARD_BADPARAM;

  // The change-PIN flag changes with the PIN: the cache holds it, never the
  // registry copy.
  bool flagFromCache = false;
  uint32_t flag = 0;
  if (out.changePinFlag != nullptr) {
    uint8_t cachedFlag = 0;
    uint32_t flagLength = 1;
    if (GetCacheAppletData(ctx, aca, acaLength, CACHE_ID_APPLET_DATA, kSubChangePinFlag, kCardData, &cachedFlag,
                           &flagLength) == 0 &&
        flagLength == 1) {
      flagFromCache = true;
      flag = cachedFlag;
    }
  }

  ApduBuffers answer;
  answer.ansLength = kApduBufferSize;
  // The stored answer carries the flag as it was when written, so it may serve only if the flag is
  // not asked for or came from the cache.
  const bool registryServes = out.changePinFlag == nullptr || flagFromCache;
  if (!registryServes || !ReadPinPropertiesCopy(ctx, answer.ans, &answer.ansLength)) {
    if (!alreadySelected) {
      if (int32_t rc = SelectApplet(ctx, aca, acaLength, false, false); rc != 0) return rc;
    }
    answer.ansLength = kApduBufferSize;
    if (int32_t rc = GetAppletProperties(ctx, answer.ans, &answer.ansLength); rc != 0) return rc;
    if (answer.ansLength < kSwLength) return DRXCARD_COMMUNICATIONERROR;
    WritePinPropertiesCopy(ctx, answer.ans, answer.ansLength);
  }

  Put(out.containerProps0, 0);
  Put(out.containerProps1, 0);
  Put(out.pinAttr214, 6);
  Put(out.pinAttr213, 8);
  Put(out.pinAttr212, 0);
  if (!flagFromCache) flag = 0;
  Put(out.pinAttr215, 3);
  Put(out.pinAttr216, 3);
  Put(out.pinAttr211, static_cast<uint32_t>(-1));
  Put(out.item32Byte3, static_cast<uint32_t>(-1));
  Put(out.pinAttr219, 1);
  Put(out.item21, 1);
  Put(out.item25, 1);
  Put(out.pinFieldLength, 8);
  const uint8_t* profile = nullptr;
  uint32_t profileLength = 0;

  // Items up to the status word; an item running past it is not read.
  const uint32_t itemsLength = answer.ansLength - kSwLength;
  // Each item is tag, length, value: 30 01 08 sets pinFieldLength to 8 and moves pos on by 3.
  // Testing pos first keeps the difference from wrapping, and a lone last byte ends the walk.
  for (uint32_t pos = 0; pos < itemsLength && itemsLength - pos >= 2;) {
    const uint8_t tag = answer.ans[pos];
    const uint32_t length = answer.ans[pos + 1];
    if (length > itemsLength - pos - 2) break;
    const uint8_t* v = answer.ans + pos + 2;
    pos += 2 + length;
    switch (tag) {
      case 0x01:
        PutByte(out.kind, v, length, 0);
        if (out.version != nullptr && length >= 5) std::memcpy(out.version, v + 1, 4);
        break;
      case 0x2A:
        PutByte(out.containerProps0, v, length, 0);
        PutByte(out.containerProps1, v, length, 1);
        break;
      case 0x31:
        PutByte(out.pinAttr214, v, length, 0);
        PutByte(out.pinAttr213, v, length, 1);
        PutByte(out.pinAttr212, v, length, 2);
        if (!flagFromCache && length > 3) flag = v[3];
        break;
      case 0x32:
        PutByte(out.pinAttr215, v, length, 0);
        PutByte(out.pinAttr216, v, length, 1);
        PutByte(out.pinAttr211, v, length, 2);
        PutByte(out.item32Byte3, v, length, 3);
        break;
      case 0x20:
        // The value is the item's second byte; a one-byte item keeps the default 1.
        PutByte(out.pinAttr219, v, length, 1);
        break;
      case 0x21:
        PutByte(out.item21, v, length, 0);
        break;
      case 0x25:
        PutByte(out.item25, v, length, 0);
        break;
      case 0x30:
        PutByte(out.pinFieldLength, v, length, 0);
        break;
      case 0x23:
        profile = v;
        profileLength = length;
        break;
      default:
        break;  // skipped by its length
    }
  }

  if (out.changePinFlag != nullptr) {
    *out.changePinFlag = flag;
    if (!flagFromCache) {
      // The flag came from one item byte or is 0, so one byte holds it. Once cached, it lets a
      // later call that asks for the flag use the registry copy.
      const uint8_t stored = static_cast<uint8_t>(flag);
      (void)SetCacheAppletData(ctx, aca, acaLength, CACHE_ID_APPLET_DATA, kSubChangePinFlag, kCardData, &stored, 1);
    }
  }
  if (out.profileIdLength != nullptr) {
    if (out.profileId != nullptr && profileLength > 0) {
      // The needed length is reported and no profile bytes are copied; the other outputs are
      // already filled by now. A null profileId with a length pointer asks for the length alone
      // and succeeds.
      if (*out.profileIdLength < profileLength) {
        *out.profileIdLength = profileLength;
        return DRXCARD_BUFFERTOOSMALL;
      }
      std::memcpy(out.profileId, profile, profileLength);
    }
    *out.profileIdLength = profileLength;
  }
  return 0;
}

}  // namespace tl::gsc
