// The applet list of the profile area, as another process or the card-edge
// identifier left it in the cache daemon: byte 0 and 1 give the lengths of
// the two texts before it, the rest is the list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "opmodule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  DRXCARDContext ctx{};
  const std::string manufacturer(data[0], 'm');
  const std::string model(data[1], 'n');
  tl::gsc::InitializeProfileCommon(&ctx, 0, 0, manufacturer.c_str(), data[0], model.c_str(), data[1]);
  const uint32_t at = tl::op::GetIndexOfDrxcardContext(&ctx, tl::op::kFieldAppletCount);
  const size_t n = size - 2 < DRXCARD_PROFILE_SIZE - at ? size - 2 : DRXCARD_PROFILE_SIZE - at;
  std::memcpy(ctx.profile + at, data + 2, n);
  const uint32_t count = tl::op::AppletCount(&ctx);
  if (at + tl::op::GetAppletListLen(&ctx) > DRXCARD_PROFILE_SIZE) __builtin_trap();
  tl::op::AppletListEntry e{};
  for (uint32_t i = 0; i < count; ++i) {
    if (!tl::op::GetContainerInfo(&ctx, i, &e) || e.aidLength == 0 || e.aidLength > 16) __builtin_trap();
    (void)tl::op::FindAppletInList(&ctx, e.aid, e.aidLength);
  }
  e = tl::op::AppletListEntry{};
  e.aidLength = 16;
  (void)tl::op::AppendAppletListEntry(&ctx, e);
  if (at + tl::op::GetAppletListLen(&ctx) > DRXCARD_PROFILE_SIZE) __builtin_trap();
  return 0;
}
