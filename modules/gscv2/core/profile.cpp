// The profile area: packed fields whose positions follow from the lengths
// stored before them.
#include <cstring>

#include "gscv2core.h"

namespace tl::gsc {
namespace {

constexpr uint8_t kDefaultReadBlock = 100;
constexpr uint8_t kDefaultUpdateBlock = 150;
constexpr char kNotReported[] = "Not Reported";

// Writes one length byte and the text, and returns the position just after them, where the next
// field starts. Text beyond kMaxProfileText is cut. The fallback string is declared outside the
// branch because text may point into it until the copy is done.
uint32_t PutText(uint8_t* area, uint32_t pos, const char* text, uint32_t length, uint32_t defaultId) {
  std::string fallback;
  if (length == 0 || text == nullptr) {
    fallback = TableString(defaultId);
    if (fallback.empty()) fallback = kNotReported;
    text = fallback.c_str();
    length = static_cast<uint32_t>(fallback.size());
  }
  if (length > kMaxProfileText) length = kMaxProfileText;
  area[pos] = static_cast<uint8_t>(length);
  std::memcpy(area + pos + 1, text, length);
  return pos + 1 + length;
}

}  // namespace

// Finds a field by adding up the lengths stored before it. With n = 4 and m = 5 the model length
// is at 7, the model at 8 and the AID length at 15. A bad argument gives 0, which is also a
// position inside the area, so callers cannot use it to detect an error.
uint32_t GetIndexOfDrxcardContext(const DRXCARDContext* ctx, int index) {
  if (ctx == nullptr || index < 0 || index > kCardCcc) return 0;
  const uint8_t* p = ctx->profile;
  const uint32_t n = p[2];
  const uint32_t m = p[n + 3];
  switch (index) {
    case kReadBlockSize:
    case kUpdateBlockSize:
    case kManufacturerLength:
    case kManufacturer:
      return static_cast<uint32_t>(index);
    case kModelLength: return n + 3;
    case kModel: return n + 4;
    case kPinFieldLength: return n + m + 4;
    case kDefaultCertPending: return n + m + 5;
    case kCardManagerAidLength: return n + m + 6;
    case kCardManagerAid: return n + m + 7;
    default: break;
  }
  // Field 8 is bounded when stored; a corrupt length is capped so that the
  // container never starts past the room its header needs.
  uint32_t k = p[n + m + 6];
  if (k > kMaxCardManagerAid) k = kMaxCardManagerAid;
  return n + m + 7 + k;
}

void InitializeProfileCommon(DRXCARDContext* ctx, uint8_t readBlock, uint8_t updateBlock,
                             const char* manufacturer, uint32_t manufacturerLength, const char* model,
                             uint32_t modelLength) {
  uint8_t* p = ctx->profile;
  // Zeroing also sets the AID length to 0, so the container starts right after that length byte.
  std::memset(p, 0, DRXCARD_PROFILE_SIZE);
  p[kReadBlockSize] = readBlock == 0 ? kDefaultReadBlock : readBlock;
  p[kUpdateBlockSize] = updateBlock == 0 ? kDefaultUpdateBlock : updateBlock;
  // 2 + (1 + 255) * 2 + 3 + 16 + 80 stays below 1024, so both texts always fit.
  uint32_t pos = PutText(p, kManufacturerLength, manufacturer, manufacturerLength, 0);
  PutText(p, pos, model, modelLength, 1);
}

uint32_t ReadBlockSize(const DRXCARDContext* ctx) {
  const uint8_t b = ctx->profile[kReadBlockSize];
  return b == 0 ? kDefaultReadBlock : b;
}

// Refuses an AID that is too long, or null with a length, before anything is changed.
bool StoreCardManagerAid(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length) {
  if (length > kMaxCardManagerAid || (length > 0 && aid == nullptr)) return false;
  uint8_t* p = ctx->profile;
  const uint32_t lenPos = GetIndexOfDrxcardContext(ctx, kCardManagerAidLength);
  const uint32_t aidPos = lenPos + 1;
  // Must be taken before the new length is stored, since it is worked out from the old one.
  const uint32_t oldCcc = GetIndexOfDrxcardContext(ctx, kCardCcc);
  const uint32_t newCcc = aidPos + length;
  // Keep the parsed container with the area: move it along with the AID.
  const uint32_t keep = DRXCARD_PROFILE_SIZE - (oldCcc > newCcc ? oldCcc : newCcc);
  // Runs before the AID is copied, because a longer AID would overwrite the start of the
  // container. Going from 7 to 8 bytes moves it up by one and drops the last byte of the area; a
  // shorter AID moves it down, and the freed tail is zeroed.
  std::memmove(p + newCcc, p + oldCcc, keep);
  if (newCcc < oldCcc) std::memset(p + newCcc + keep, 0, oldCcc - newCcc);
  std::memcpy(p + aidPos, aid, length);
  p[lenPos] = static_cast<uint8_t>(length);
  return true;
}

// Shrinks as the AID grows, so the room and pointers from CccArea must be fetched again after
// StoreCardManagerAid.
uint32_t CccRoom(const DRXCARDContext* ctx) {
  return DRXCARD_PROFILE_SIZE - GetIndexOfDrxcardContext(ctx, kCardCcc);
}

uint8_t* CccArea(DRXCARDContext* ctx) { return ctx->profile + GetIndexOfDrxcardContext(ctx, kCardCcc); }

const uint8_t* CccArea(const DRXCARDContext* ctx) {
  return ctx->profile + GetIndexOfDrxcardContext(ctx, kCardCcc);
}

}  // namespace tl::gsc
