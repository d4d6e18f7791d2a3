// The static card URL of a data-model service with given rights: the first
// of GetStaticCardURLList. Defined weak, so that the card-URL area's own
// definition takes its place once it is linked in.
#include "gscv2rsa.h"

namespace tl::gsc {

[[nodiscard]] int32_t GetStaticCardURLList(DRXCARDContext* ctx, int32_t service, int32_t r1, int32_t r2, int32_t r3,
                                           int32_t r4, CARD_URL* array, uint32_t* count);

[[gnu::weak]] int32_t GetStaticCardURL(DRXCARDContext* ctx, int32_t service, int32_t r1, int32_t r2, int32_t r3,
                                       int32_t r4, CARD_URL* out) {
  if (ctx == nullptr || out == nullptr) return DRXCARD_BADPARAM;
  CARD_URL first{};
  uint32_t count = 1;
  const int32_t rc = GetStaticCardURLList(ctx, service, r1, r2, r3, r4, &first, &count);
  if (rc == DRXCARD_BUFFERTOOSMALL && count >= 1) {
    *out = first;  // more than one: the first
    return 0;
  }
  if (rc != 0) return rc;
  if (count == 0) {
    *out = CARD_URL{};
    return DRXCARD_BADAID;
  }
  *out = first;
  return 0;
}

}  // namespace tl::gsc
