// Card-data items this module leaves for the card modules of every process:
// the selected applet (for both module families) and the v1 applet list.
#include <vector>

#include "edgeid.h"

namespace tl::edge {
namespace {

using namespace tl::gsc;

// Kinds of the v1 applet list's entries.
constexpr uint8_t kV1CardManager = 0x06;
constexpr uint8_t kV1AccessControl = 0x03;

void StoreSelected(DRXCARDContext* ctx, uint32_t id, const uint8_t* aid, uint32_t length) {
  if (ctx->dataCacheHandle == DRXCARD_NO_CACHE_HANDLE) return;
  // An empty AID clears the item. A handle problem renews the handle; the
  // write is not repeated.
  (void)CacheWriteItem(ctx, kCardData, id, aid, aid == nullptr ? 0 : length);
}

void AppendEntry(std::vector<uint8_t>* list, const CAid& aid, uint8_t kind) {
  list->push_back(static_cast<uint8_t>(aid.Length()));
  list->insert(list->end(), aid.Bytes(), aid.Bytes() + aid.Length());
  list->insert(list->end(), {0x00, kind, 0x01});
}

}  // namespace

void V2StoreSelectedApplet(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length) {
  StoreSelected(ctx, CACHE_ID_SELECTED_APPLET, aid, length);
}

void V1StoreSelectedApplet(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length) {
  StoreSelected(ctx, CACHE_ID_V1_SELECTED_APPLET, aid, length);
}

void WriteV1AppletListInCache(DRXCARDContext* ctx, const CAid& cardManager, const CAid& aca) {
  if (!PlausibleAid(cardManager.Length())) return;
  const bool withAca = PlausibleAid(aca.Length());
  std::vector<uint8_t> list{static_cast<uint8_t>(withAca ? 2 : 1)};
  AppendEntry(&list, cardManager, kV1CardManager);
  if (withAca) AppendEntry(&list, aca, kV1AccessControl);
  const int32_t rc =
      CacheWriteItem(ctx, kCardData, CACHE_ID_V1_APPLET_LIST, list.data(), static_cast<uint32_t>(list.size()));
  // Once more after the handle was renewed.
  if (rc == kCacheUnknownError || rc == kCacheClientError || rc == kCacheBadHandle)
    (void)CacheWriteItem(ctx, kCardData, CACHE_ID_V1_APPLET_LIST, list.data(), static_cast<uint32_t>(list.size()));
}

}  // namespace tl::edge
