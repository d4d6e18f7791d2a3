// Applet selection of the PIV module, remembered per card in the cache
// daemon: the selected applet, each applet's SELECT answer, absence and state.
#include <cstring>

#include "gather.h"
#include "opexchange.h"

namespace tl::piv {
namespace {

using tl::gsc::CACHE_ID_APPLET_DATA;
using tl::gsc::CACHE_ID_SELECTED_APPLET;
using tl::gsc::kApduBufferSize;
using tl::gsc::kCardData;

constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwLocked = 0x6283;
constexpr uint32_t kSelectedRoom = 18;
constexpr uint32_t kAbsentRoom = 50;
constexpr uint32_t kStateSelectable = 1;
constexpr uint32_t kStateLocked = 2;
// The content has no meaning: SelectApplet tests whether the entry can be read and does not look
// at its value.
constexpr uint8_t kAbsentMark = '1';

// Both select functions check this first. The upper limit matters because the length is later
// narrowed to the single length byte of the command.
bool ValidAid(const uint8_t* aid, uint32_t length) { return aid != nullptr && length > 0 && length <= kMaxAidLength; }

// Stores the state as the raw bytes of the integer, in the byte order of the machine. Without a
// cache handle nothing is stored.
void StoreState(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length, uint32_t state) {
  if (ctx->dataCacheHandle == DRXCARD_NO_CACHE_HANDLE) return;
  (void)tl::gsc::SetCacheAppletData(ctx, aid, length, CACHE_ID_APPLET_DATA, kSubAppletState, kCardData,
                                    reinterpret_cast<const uint8_t*>(&state), sizeof state);
}

}  // namespace

// Sends SELECT, fetches a waiting answer with one GET RESPONSE, and turns the final status into a
// return code that SelectApplet can act on.
int32_t SelectAppletWithoutCache(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t* out,
                                 uint32_t* length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (!ValidAid(aid, aidLength)) return DRXCARD_BADAID;
  tl::gsc::ApduBuffers b;
  (void)b.Build(tl::gsc::kSelectApplet, static_cast<uint8_t>(aidLength), aid, aidLength);
  b.ansLength = kApduBufferSize;
  if (int32_t rc = tl::op::SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  uint16_t sw = b.Sw();
  if (b.Sw1() == 0x61) {
    // The low status byte is the number of bytes waiting: 0x611A announces 26. It is saved before
    // the same buffers are used for the follow-up command.
    const uint8_t xx = static_cast<uint8_t>(sw);
    (void)b.Build(tl::gsc::kGetResponse, xx, nullptr, 0);
    b.ansLength = FollowUpRoom(xx);
    if (int32_t rc = tl::op::SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
    if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
    sw = b.Sw();
  }
  // A locked applet exists, so it gets a code of its own. As DRXCARD_BADAID it would be remembered
  // as absent.
  if (sw == kSwLocked) {
    StoreState(ctx, aid, aidLength, kStateLocked);
    return DRXCARD_CM_LOCKED;
  }
  // Every other status counts as absence. Transport failures have returned their own codes above,
  // so they leave no absence mark.
  if (sw != kSwOk) return DRXCARD_BADAID;
  if (length != nullptr) {
    // The last two bytes are the status word and are not part of the answer.
    if (int32_t rc = tl::gsc::AnswerBytes(b.ans, b.ansLength - 2, out, length); rc != 0) return rc;
  }
  StoreState(ctx, aid, aidLength, kStateSelectable);
  return 0;
}

// Skips the card when the cache says that the applet is already selected and still has its answer,
// or that the card lacks it. Otherwise it selects and records the outcome.
int32_t SelectApplet(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (!ValidAid(aid, aidLength)) return DRXCARD_BADAID;
  uint8_t answer[kApduBufferSize];
  uint32_t answerLength = sizeof answer;
  bool cached = false;
  if (ctx->dataCacheHandle != DRXCARD_NO_CACHE_HANDLE) {
    uint8_t selected[kSelectedRoom];
    uint32_t selectedLength = sizeof selected;
    // Length and bytes must both match, so an identifier that merely begins like the selected one
    // does not count as selected.
    const bool current = tl::gsc::CacheReadItem(ctx, kCardData, CACHE_ID_SELECTED_APPLET, selected,
                                                &selectedLength) == 0 &&
                         selectedLength == aidLength && std::memcmp(selected, aid, aidLength) == 0;
    if (current) {
      // If the stored answer is gone, cached stays false and the applet is selected again to
      // obtain it.
      cached = tl::gsc::GetCacheAppletData(ctx, aid, aidLength, CACHE_ID_APPLET_DATA, kSubSelectAnswer, kCardData,
                                           answer, &answerLength) == 0;
    } else {
      uint8_t mark[kAbsentRoom];
      uint32_t markLength = sizeof mark;
      if (tl::gsc::GetCacheAppletData(ctx, aid, aidLength, CACHE_ID_APPLET_DATA, kSubAbsent, kCardData, mark,
                                      &markLength) == 0)
        return DRXCARD_BADAID;
    }
  }
  if (!cached) {
    // The cache read may have changed the length, so the full room is restored.
    answerLength = sizeof answer;
    const int32_t rc = SelectAppletWithoutCache(ctx, aid, aidLength, answer, &answerLength);
    if (ctx->dataCacheHandle != DRXCARD_NO_CACHE_HANDLE) {
      // Absence and success are remembered. Other failures, a locked applet among them, are not,
      // so the next call asks the card again.
      if (rc == DRXCARD_BADAID) {
        (void)tl::gsc::SetCacheAppletData(ctx, aid, aidLength, CACHE_ID_APPLET_DATA, kSubAbsent, kCardData,
                                          &kAbsentMark, 1);
      } else if (rc == 0) {
        (void)tl::gsc::CacheWriteItem(ctx, kCardData, CACHE_ID_SELECTED_APPLET, aid, aidLength);
        (void)tl::gsc::SetCacheAppletData(ctx, aid, aidLength, CACHE_ID_APPLET_DATA, kSubSelectAnswer, kCardData,
                                          answer, answerLength);
      }
    }
    if (rc != 0) return rc;
  }
  if (length == nullptr) return 0;
  return tl::gsc::AnswerBytes(answer, answerLength, out, length);
}

}  // namespace tl::piv
