// APDU transport: command buffers, one exchange on the card handle, and the
// recovery of a lost applet selection (6D 00).
#include <cstring>

#include "gscv2core.h"

namespace tl::gsc {

ApduBuffers::ApduBuffers() {
  std::memset(cmd, 0xFF, sizeof cmd);
  std::memset(ans, 0xFF, sizeof ans);
}

ApduBuffers::~ApduBuffers() {
  std::memset(cmd, 0xFF, sizeof cmd);
  std::memset(ans, 0xFF, sizeof ans);
  cmdLength = 0;
  ansLength = 0;
}

bool ApduBuffers::Build(const Template& t, uint8_t p3, const uint8_t* data, uint32_t dataLength) {
  if (dataLength > kApduBufferSize - 5 || (dataLength > 0 && data == nullptr)) return false;
  cmd[0] = t.cla;
  cmd[1] = t.ins;
  cmd[2] = t.p1;
  cmd[3] = t.p2;
  cmd[4] = p3;
  if (dataLength > 0) std::memcpy(cmd + 5, data, dataLength);
  cmdLength = 5 + dataLength;
  return true;
}

uint16_t ApduBuffers::Sw() const {
  if (ansLength < 2 || ansLength > kApduBufferSize) return 0;
  return static_cast<uint16_t>(ans[ansLength - 2] << 8 | ans[ansLength - 1]);
}

int32_t TransmitRaw(DRXCARDContext* ctx, const uint8_t* command, uint32_t length, uint8_t* answer,
                    uint32_t* answerLength) {
  const uint32_t rc =
      CurrentPorts().transmit(ctx->contextHandle, ctx->cardHandle, command, length, answer, answerLength);
  return DRXCOMGetReturnCode(rc);
}

namespace {

// Restores the remembered selection after a 6D 00; true when it is back.
bool RestoreSelection(DRXCARDContext* ctx) {
  uint8_t record[18];
  uint32_t recordLength = sizeof record;
  if (CacheReadItem(ctx, kCardData, CACHE_ID_SELECTED_APPLET, record, &recordLength) != 0) return false;
  if (recordLength == 0) return false;
  if (recordLength == 9) {
    CARD_URL url{};
    if (GetCardURLFromOID(ctx, record + 7, &url) != 0) return false;
    const bool objectToo = !(url.objectId[0] == 0xFF && url.objectId[1] == 0xFF) &&
                           std::memcmp(url.objectId, url.appId, 2) != 0;
    int32_t rc = SelectCardURLWithoutCache(ctx, url, true, objectToo);
    if (rc == DRXCARD_BADAID) (void)RefreshCardModel(ctx);
    return rc == 0;
  }
  return SelectAppletWithoutCache(ctx, record, recordLength, false) == 0;
}

}  // namespace

int32_t SendApdu(DRXCARDContext* ctx, const uint8_t* command, uint32_t length, uint8_t* answer,
                 uint32_t* answerLength) {
  if (ctx == nullptr || command == nullptr || answer == nullptr || answerLength == nullptr)
    return DRXCARD_BADPARAM;
  const uint32_t room = *answerLength;
  int32_t rc = TransmitRaw(ctx, command, length, answer, answerLength);
  if (rc != 0) return rc;
  if (*answerLength < 2 || answer[0] != 0x6D || answer[1] != 0x00) return 0;
  if (ctx->dataCacheHandle == DRXCARD_NO_CACHE_HANDLE) return 0;

  // The restoring commands use buffers of their own: the 6D 00 answer stays
  // in the caller's buffer when the selection cannot be made.
  if (!RestoreSelection(ctx)) return 0;
  *answerLength = room;
  return TransmitRaw(ctx, command, length, answer, answerLength);
}

}  // namespace tl::gsc
