// The access-control applet as the context set-up needs it: its AID and the
// PIN field length from its properties. GET PROPERTIES answers are walked
// with bounds on every item.
#include <cstring>

#include "gscv2core.h"
#include "regkey.h"

namespace tl::gsc {
namespace {

// Finds the access-control applet, reads its properties and puts the PIN field length into the
// context's profile. InitializeDRXCardContext drives this once the card manager is known;
// GetACAProperties then uses the answer kept in the card's registry key, or selects the applet,
// asks it and stores what it said. Answers keep their two status bytes at the end, in the registry
// as well, so the list itself is always two bytes shorter than the answer.
constexpr uint16_t kSwOk = 0x9000;
constexpr uint8_t kItemPinFieldLength = 0x30;
constexpr uint8_t kDefaultPinFieldLength = 8;

// One GET PROPERTIES with the given P1, answering 61 xx / 6C xx once
// (twice tells whether it did).
int32_t PropertiesCommand(DRXCARDContext* ctx, uint8_t p1, ApduBuffers* b, bool* twice) {
  // A copy, so that P1 can be set without touching the shared template; the 6C repeat below needs
  // the same P1.
  Template t = kGetProperties;
  t.p1 = p1;
  *twice = false;
  (void)b->Build(t, 0, nullptr, 0);
  b->ansLength = kApduBufferSize;
  if (int32_t rc = SendApdu(ctx, b->cmd, b->cmdLength, b->ans, &b->ansLength); rc != 0) return rc;
  // 61 xx means xx bytes wait for GET RESPONSE; 6C xx means the same command must be sent again
  // asking for xx bytes. With 61 1C, 28 bytes are fetched. This is done once; a second such status
  // goes back to the caller as it is.
  if (b->ansLength == 2 && (b->ans[0] == 0x61 || b->ans[0] == 0x6C)) {
    const uint8_t xx = b->ans[1];
    if (b->ans[0] == 0x61) {
      (void)b->Build(kGetResponse, xx, nullptr, 0);
    } else {
      (void)b->Build(t, xx, nullptr, 0);
    }
    b->ansLength = kApduBufferSize;
    *twice = true;
    if (int32_t rc = SendApdu(ctx, b->cmd, b->cmdLength, b->ans, &b->ansLength); rc != 0) return rc;
  }
  return 0;
}

}  // namespace

// Accepts only tag, length, value items that fill the data exactly. For 30 01 08 the length 1 fits
// the 1 byte left and the walk ends at 3; 30 02 08 fails, as 2 is more than 1. An empty list
// passes.
bool PropertiesWellFormed(const uint8_t* data, uint32_t length) {
  if (data == nullptr) return false;
  uint32_t pos = 0;
  while (pos < length) {
    if (length - pos < 2) return false;
    const uint32_t itemLength = data[pos + 1];
    // Compared with what is left, which cannot wrap below zero because two bytes were just found
    // to be there.
    if (itemLength > length - pos - 2) return false;
    pos += 2 + itemLength;
  }
  return pos == length;
}

// Stops at the first item with the tag, so damage after it goes unnoticed. The value points into
// the caller's data, and the outputs stay untouched when nothing is found.
bool FindPropertiesItem(const uint8_t* data, uint32_t length, uint8_t tag, const uint8_t** value,
                        uint32_t* valueLength) {
  if (data == nullptr) return false;
  for (uint32_t pos = 0; pos + 2 <= length;) {
    const uint32_t itemLength = data[pos + 1];
    if (itemLength > length - pos - 2) return false;
    if (data[pos] == tag) {
      *value = data + pos + 2;
      *valueLength = itemLength;
      return true;
    }
    pos += 2 + itemLength;
  }
  return false;
}

int32_t GetAppletProperties(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || out == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  ApduBuffers b;
  bool twice = false;
  if (int32_t rc = PropertiesCommand(ctx, 0x40, &b, &twice); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  // A refusal after the follow-up command is final; one given directly to P1 40 leads to the
  // second try.
  if (twice && b.Sw() != kSwOk) return STATUSGetReturnCode(b.Sw());
  if (b.Sw() != kSwOk || !PropertiesWellFormed(b.ans, b.ansLength - 2)) {
    // A refusal or a malformed list: asked again with P1 01, taken as it is.
    if (int32_t rc = PropertiesCommand(ctx, 0x01, &b, &twice); rc != 0) return rc;
    if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
    if (b.Sw() != kSwOk) return STATUSGetReturnCode(b.Sw());
  }
  // The length includes the status bytes; when the buffer is too small, the caller learns the size
  // needed and nothing is copied.
  if (b.ansLength > *length) {
    *length = b.ansLength;
    return DRXCARD_BUFFERTOOSMALL;
  }
  std::memcpy(out, b.ans, b.ansLength);
  *length = b.ansLength;
  return 0;
}

int32_t GetACAAppletAid(DRXCARDContext* ctx, uint8_t* aid, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  uint8_t found[16];
  uint32_t foundLength = 0;
  // Sources go from cheap to costly: the capability container, the registry record, then selecting
  // the configured AIDs in turn. A hit by selection is recorded for later calls.
  if (!CccAcaAid(ctx, found, &foundLength)) {
    AidRecord rec{};
    if (ReadACAContainerFromRegistry(ctx, &rec) == 0 && rec.length <= sizeof found) {
      std::memcpy(found, rec.aid, rec.length);
      foundLength = rec.length;
    }
  }
  if (foundLength == 0) {
    for (const AidRecord& rec : Config().acaAids) {
      if (rec.length == 0 || rec.length > sizeof found) continue;
      const int32_t rc = SelectApplet(ctx, rec.aid, rec.length, false, true);
      // This AID is not on the card, so the next is tried; any other error ends the search.
      if (rc == DRXCARD_BADAID) continue;
      if (rc != 0) return rc;
      std::memcpy(found, rec.aid, rec.length);
      foundLength = rec.length;
      (void)WriteACAContainerInRegistry(ctx, rec);
      break;
    }
  }
  if (foundLength == 0) return DRXCARD_BADAID;
  return AnswerBytes(found, foundLength, aid, length);
}

int32_t GetACAProperties(DRXCARDContext* ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  uint8_t answer[kApduBufferSize];
  uint32_t answerLength = 0;
  std::string path;
  if (PerCardKeyPath(ctx, &path) == 0) {
    RegKey key;
    uint32_t type = 0;
    uint32_t size = sizeof answer;
    // At least two bytes are required because the status length is subtracted below, and an
    // unsigned length would wrap.
    if (key.Open(path) &&
        tlRegQueryValueEx(key.get(), TableString(46).c_str(), nullptr, &type, answer, &size) == ERROR_SUCCESS &&
        type == REG_BINARY && size >= 2 && size <= sizeof answer)
      answerLength = size;
  }
  if (answerLength == 0) {
    uint8_t aca[16];
    uint32_t acaLength = sizeof aca;
    if (int32_t rc = GetACAAppletAid(ctx, aca, &acaLength); rc != 0) return rc;
    // The AID may have come from the container or the registry without any SELECT, so the applet
    // is selected before it is asked.
    if (int32_t rc = SelectApplet(ctx, aca, acaLength, false, false); rc != 0) return rc;
    answerLength = sizeof answer;
    if (int32_t rc = GetAppletProperties(ctx, answer, &answerLength); rc != 0) return rc;
    if (PerCardKeyPath(ctx, &path) == 0) {
      RegKey key;
      if (key.Create(path)) {
        (void)tlRegDeleteValue(key.get(), TableString(46).c_str());
        (void)tlRegSetValueEx(key.get(), TableString(46).c_str(), 0, REG_BINARY, answer, answerLength);
      }
    }
  }
  uint8_t pinLength = kDefaultPinFieldLength;
  const uint8_t* value = nullptr;
  uint32_t valueLength = 0;
  // An absent or empty item leaves the default of 8; an item 30 01 0C gives 12.
  if (FindPropertiesItem(answer, answerLength - 2, kItemPinFieldLength, &value, &valueLength) && valueLength >= 1)
    pinLength = value[0];
  ctx->profile[GetIndexOfDrxcardContext(ctx, kPinFieldLength)] = pinLength;
  return 0;
}

int32_t InitializeDRXCardContext(DRXCARDContext* ctx, uint8_t readBlock, uint8_t updateBlock, const char* manufacturer,
                                 uint32_t manufacturerLength, const char* model, uint32_t modelLength) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  InitializeProfileCommon(ctx, readBlock, updateBlock, manufacturer, manufacturerLength, model, modelLength);
  EnsureHandles(ctx);
  uint8_t cm[kMaxCardManagerAid];
  uint32_t cmLength = sizeof cm;
  // Without a card manager the set-up ends successfully with just the common profile.
  if (GetCardManagerAid(ctx, cm, &cmLength) != 0) return 0;
  const int32_t ccc = LoadCCCFromCache(ctx, false);
  uint8_t aca[16];
  uint32_t acaLength = sizeof aca;
  // The container's result counts only when no applet is found; otherwise the properties decide.
  if (GetACAAppletAid(ctx, aca, &acaLength) != 0) return ccc;
  return GetACAProperties(ctx);
}

}  // namespace tl::gsc
