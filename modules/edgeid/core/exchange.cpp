// This module's APDU exchange and applet selection: one transmit with the
// 6D 00 re-selection, the 61 xx / 6C xx follow-up, SELECT by AID with the
// shortcuts the card modules share through the cache, and the status-word
// map.
#include <cstring>

#include "edgeid.h"

namespace tl::edge {
namespace {

using namespace tl::gsc;

constexpr uint16_t kSwNoInstruction = 0x6D00;
constexpr uint8_t kSw1MoreData = 0x61;
constexpr uint8_t kSw1WrongLength = 0x6C;
constexpr uint8_t kNotFoundMark = '1';
constexpr uint32_t kCardUrlKeyLength = 9;

bool HasDataHandle(const DRXCARDContext* ctx) { return ctx->dataCacheHandle != DRXCARD_NO_CACHE_HANDLE; }

// Restores the selection remembered in the cache; true when it is back.
bool Reselect(DRXCARDContext* ctx) {
  uint8_t record[18];
  uint32_t length = sizeof record;
  if (CacheReadItem(ctx, kCardData, CACHE_ID_SELECTED_APPLET, record, &length) != 0 || length > sizeof record)
    return false;
  if (length == kCardUrlKeyLength) {
    CARD_URL url{};
    if (GetCardURLFromOID(ctx, record + 7, &url) != 0) return false;
    const bool object = !(url.objectId[0] == 0xFF && url.objectId[1] == 0xFF) &&
                        std::memcmp(url.objectId, url.appId, 2) != 0;
    return SelectCardURLWithoutCache(ctx, url, true, object) == 0;
  }
  // Anything else is an AID, used only with a length a card can have.
  if (!PlausibleAid(length)) return false;
  return SelectAppletWithoutCache(ctx, record, length, false) == 0;
}

}  // namespace

int32_t STATUSGetReturnCode(uint16_t statusWord) {
  // The shared table but for 6D 00, which the card modules read as another
  // card edge and this module as a card that does not answer as expected.
  if (statusWord == kSwNoInstruction) return DRXCARD_COMMUNICATIONERROR;
  return tl::gsc::STATUSGetReturnCode(statusWord);
}

int32_t SendApdu(DRXCARDContext* ctx, const uint8_t* command, uint32_t length, uint8_t* answer,
                 uint32_t* answerLength) {
  if (ctx == nullptr || command == nullptr || answer == nullptr || answerLength == nullptr) return DRXCARD_BADPARAM;
  const uint32_t room = *answerLength;
  if (int32_t rc = TransmitRaw(ctx, command, length, answer, answerLength); rc != 0) return rc;
  if (*answerLength < 2 || answer[0] != 0x6D || answer[1] != 0x00 || !HasDataHandle(ctx)) return 0;
  // The 6D 00 answer stays in the caller's buffer when the selection cannot
  // be restored; otherwise the command is sent once more, and that is final.
  if (!Reselect(ctx)) return 0;
  *answerLength = room;
  return TransmitRaw(ctx, command, length, answer, answerLength);
}

int32_t SendFollowingUp(DRXCARDContext* ctx, ApduBuffers* b, Resend resend, bool* followedUp) {
  if (followedUp != nullptr) *followedUp = false;
  b->ansLength = kApduBufferSize;
  if (int32_t rc = SendApdu(ctx, b->cmd, b->cmdLength, b->ans, &b->ansLength); rc != 0) return rc;
  if (b->ansLength < 2 || b->ansLength > kApduBufferSize) return 0;
  const uint8_t sw1 = b->Sw1();
  const uint8_t xx = b->ans[b->ansLength - 1];
  if (sw1 == kSw1MoreData) {
    (void)b->Build(kGetResponse, xx, nullptr, 0);
  } else if (sw1 == kSw1WrongLength) {
    // The same command asking for xx bytes: its offset and data stay.
    if (resend == Resend::kHeaderLe)
      b->cmd[4] = xx;
    else
      b->cmd[b->cmdLength - 1] = xx;
  } else {
    return 0;
  }
  if (followedUp != nullptr) *followedUp = true;
  b->ansLength = kApduBufferSize;
  return SendApdu(ctx, b->cmd, b->cmdLength, b->ans, &b->ansLength);
}

int32_t SelectAppletWithoutCache(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length, bool check) {
  // The shared SELECT, its GET RESPONSE sent through this module's exchange.
  return tl::gsc::SelectAppletWithoutCache(ctx, aid, length, check, nullptr, SendApdu);
}

int32_t SelectApplet(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length, bool check) {
  if (ctx == nullptr || aid == nullptr || length == 0) return DRXCARD_BADPARAM;
  if (HasDataHandle(ctx)) {
    uint8_t record[18];
    uint32_t recordLength = sizeof record;
    if (CacheReadItem(ctx, kCardData, CACHE_ID_SELECTED_APPLET, record, &recordLength) == 0 &&
        recordLength == length && std::memcmp(record, aid, length) == 0)
      return 0;
    uint8_t mark[4];
    uint32_t markLength = sizeof mark;
    if (GetCacheAppletData(ctx, aid, length, CACHE_ID_APPLET_DATA, kSubAppletNotFound, kCardData, mark,
                           &markLength) == 0)
      return DRXCARD_BADAID;
  }
  const int32_t rc = SelectAppletWithoutCache(ctx, aid, length, check);
  if (rc == 0 && HasDataHandle(ctx)) {
    V2StoreSelectedApplet(ctx, aid, length);
    V1StoreSelectedApplet(ctx, aid, length);
  } else if (rc == DRXCARD_BADAID && HasDataHandle(ctx)) {
    (void)SetCacheAppletData(ctx, aid, length, CACHE_ID_APPLET_DATA, kSubAppletNotFound, kCardData, &kNotFoundMark,
                             1);
  }
  return rc;
}

}  // namespace tl::edge
