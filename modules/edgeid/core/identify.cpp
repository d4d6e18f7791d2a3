// Card-edge identification: the edge from the cache, else from the per-card
// registry record, else by probing the card's applets; the result recorded
// for the card modules of every process.
#include <cstring>

#include "edgeid.h"

namespace tl::edge {
namespace {

using namespace tl::gsc;

constexpr uint8_t kDefaultReadBlock = 100;
constexpr uint8_t kDefaultUpdateBlock = 150;
constexpr uint32_t kPivPreferred = 1;
constexpr char kCmLockedValue[] = "CMLocked";

// The working set of one call; every buffer owns its bytes.
struct Probe {
  CAid cm, aca, ccc, piv, cccTags, cccValues;
};

struct Card {
  uint8_t cuid[DRXCARD_ID_FIELD_SIZE];
  uint32_t length = sizeof cuid;
};

bool Selects(int32_t rc) { return rc == 0; }

// The edge the cache holds; only 0, 1 and 2 count (any local user can write
// the cache).
bool CachedEdge(DRXCARDContext* ctx, uint32_t* edge) {
  RenewHandle(ctx, kCardData);
  uint32_t value = 0;
  uint32_t length = sizeof value;
  if (CacheReadItem(ctx, kCardData, CACHE_ID_CARD_EDGE, reinterpret_cast<uint8_t*>(&value), &length) != 0 ||
      length != sizeof value || value > kEdgePiv)
    return false;
  *edge = value;
  return true;
}

void WriteEdge(DRXCARDContext* ctx, uint32_t edge) {
  (void)CacheWriteItem(ctx, kCardData, CACHE_ID_CARD_EDGE, reinterpret_cast<const uint8_t*>(&edge), sizeof edge);
}

void RecordSelected(DRXCARDContext* ctx, const CAid& aid) {
  V2StoreSelectedApplet(ctx, aid.Bytes(), aid.Length());
  V1StoreSelectedApplet(ctx, aid.Bytes(), aid.Length());
}

void DropCachedItems(DRXCARDContext* ctx, const Card& card) {
  for (CacheKind kind : {kLoginData, kCardData}) {
    uint32_t* handle = HandleOf(ctx, kind);
    if (CurrentPorts().cacheLookup(card.cuid, card.length, kind, handle) != 0) *handle = DRXCARD_NO_CACHE_HANDLE;
    if (*handle != DRXCARD_NO_CACHE_HANDLE) (void)CurrentPorts().cacheFree(handle);
    *handle = DRXCARD_NO_CACHE_HANDLE;
  }
}

// Step 7: the per-card record, when it can be kept. False: probe.
bool FromRegistry(DRXCARDContext* ctx, const Card& card, uint32_t* edge) {
  uint32_t cmLocked = 0;
  uint32_t profile = 0;
  if (!FindVersionInRegistry(card.cuid, card.length, edge, &cmLocked, &profile)) return false;
  CAid cm;
  (void)GetCardAidFromRegistry(card.cuid, card.length, &cm, kCardManager);
  RecordSelected(ctx, cm);
  bool keep = false;
  if (cmLocked != 0) {
    // The SELECT is answered from the cache (the AID was just recorded as
    // selected): the record stays while the cache says "locked".
    keep = !cm.Empty() && MySelectApplet(ctx, cm.Bytes(), cm.Length(), true) == DRXCARD_CM_LOCKED;
  } else {
    keep = *edge == kEdgeV2 || *edge == kEdgePiv || profile != 0;
  }
  if (!keep) {
    (void)DeleteCardKey(card.cuid, card.length);
    *edge = kEdgeV1;
    return false;
  }
  WriteEdge(ctx, *edge);
  if (*edge == kEdgeV1) WriteV1AppletListInCache(ctx, cm, CAid());
  return true;
}

// Steps 8.2.2 / 8.3.1: the ACA answered; the CCC list decides whether the
// properties are asked (result 0, edge left to step 8.4) or the card is v1.
enum class Next { kDecideByAca, kDone };
int32_t AfterAca(DRXCARDContext* ctx, const Card& card, Probe* p, uint32_t* edge, Next* next) {
  *next = Next::kDone;
  *edge = kEdgeV1;
  if (!Selects(SelectAnyAid(ctx, kCcc, &p->ccc))) return 0;
  const int32_t rc = LoadCCCFromCacheEx(ctx, p->ccc, &p->cccTags, &p->cccValues);
  if (rc == DRXCARD_COMMUNICATIONERROR) {
    (void)SetUnknownCard(card.cuid, card.length);
    return DRXCARD_NOTSUPPORTED;
  }
  if (rc == 0) *next = Next::kDecideByAca;
  return 0;
}

// Steps 8.2.3 / 8.3.2: no ACA answered; a CCC naming one in the context's
// container decides, else the card is v1.
int32_t WithoutAca(DRXCARDContext* ctx, const Card& card, Probe* p, uint32_t* edge, Next* next) {
  *next = Next::kDone;
  *edge = kEdgeV1;
  if (!Selects(SelectAnyAid(ctx, kCcc, &p->ccc))) return 0;
  if (GetACAAppletAidFromCCC(ctx, &p->aca) != 0) return SetUnknownCard(card.cuid, card.length);
  *next = Next::kDecideByAca;
  return 0;
}

// Step 8: the probe. 0 with the edge, or the unknown-card result.
int32_t ProbeCard(DRXCARDContext* ctx, const Card& card, Probe* p, uint32_t* edge) {
  // 8.1 The card manager, with its lock check.
  const int32_t cm = SelectAnyAid(ctx, kCardManager, &p->cm);
  if (cm == DRXCARD_CM_LOCKED) {
    (void)UpdateBooleanValueInRegistry(card.cuid, card.length, kCmLockedValue, 1);
    *edge = kEdgeV1;
    return 0;
  }
  if (cm != 0) return SetUnknownCard(card.cuid, card.length);
  (void)UpdateBooleanValueInRegistry(card.cuid, card.length, kCmLockedValue, 0);

  // Probe order: with DefaultCardEdge 1 the PIV applet first; otherwise the
  // ACA decides and PIV is tried only when no ACA answered. The CCC comes
  // only after the ACA question is settled.
  const bool pivFirst = GetDefaultCardEdgeFromRegistry() == kPivPreferred;
  if (pivFirst && Selects(SelectAnyAid(ctx, kPiv, &p->piv))) {
    *edge = kEdgePiv;
    return 0;
  }
  Next next = Next::kDone;
  int32_t rc = 0;
  if (Selects(SelectAnyAid(ctx, kAca, &p->aca))) {
    rc = AfterAca(ctx, card, p, edge, &next);
  } else if (!pivFirst && Selects(SelectAnyAid(ctx, kPiv, &p->piv))) {
    *edge = kEdgePiv;
    return 0;
  } else {
    rc = WithoutAca(ctx, card, p, edge, &next);
  }
  if (rc != 0) return rc;
  // 8.4 v1 or v2, by the access-control applet's property 25.
  if (next == Next::kDecideByAca) (void)DetectV1orV2CardEdge(ctx, p->aca, edge);
  return 0;
}

// Step 9: the result for the card modules of every process.
void Record(DRXCARDContext* ctx, const Card& card, const Probe& p, uint32_t edge) {
  WriteEdge(ctx, edge);
  CString path;
  if (!GetCardRegistryPath(card.cuid, card.length, &path)) return;
  // Results of the registry and cache writes are not checked: a value the
  // registry refuses (a capability container too large for one line) leaves
  // the others in place.
  (void)SetCardEdgeValueInReg(path, edge);
  (void)SetCardAidFromRegistry(card.cuid, card.length, p.cm, kCardManager);
  (void)SetCardAidFromRegistry(card.cuid, card.length, p.aca, kAca);
  (void)SetCardAidFromRegistry(card.cuid, card.length, p.ccc, kCcc);
  if (edge == kEdgeV1) WriteV1AppletListInCache(ctx, p.cm, p.aca);
  if (edge == kEdgePiv) (void)SetCardAidFromRegistry(card.cuid, card.length, p.piv, kPiv);
  if (edge == kEdgeV2) {
    (void)SetCardAidFromRegistry(card.cuid, card.length, p.cccTags, kCccTagBuffer);
    (void)SetCardAidFromRegistry(card.cuid, card.length, p.cccValues, kCccValueBuffer);
  }
}

}  // namespace

int32_t CardEdgeIdentifier(DRXCARDContext* ctx, bool dropCache, bool forceProbe, uint32_t* edge) {
  (void)InitializeCardManagerList();
  if (edge == nullptr || ctx == nullptr) return DRXCARD_BADPARAM;
  if (ctx->profile[kReadBlockSize] == 0) ctx->profile[kReadBlockSize] = kDefaultReadBlock;
  if (ctx->profile[kUpdateBlockSize] == 0) ctx->profile[kUpdateBlockSize] = kDefaultUpdateBlock;
  *edge = kEdgeV1;

  Card card;
  if (GetCUID(ctx, card.cuid, &card.length) != 0) return DRXCARD_NOSN;
  if (dropCache) DropCachedItems(ctx, card);

  uint32_t found = kEdgeV1;
  if (CachedEdge(ctx, &found)) {
    CAid cm;
    if (GetCardAidFromRegistry(card.cuid, card.length, &cm, kCardManager) == 0) {
      RecordSelected(ctx, cm);
      *edge = found;
      return 0;
    }
    (void)DeleteCardKey(card.cuid, card.length);
  } else if (forceProbe) {
    (void)DeleteCardKey(card.cuid, card.length);
  } else if (FromRegistry(ctx, card, &found)) {
    *edge = found;
    return 0;
  }

  Probe p;
  uint32_t probed = kEdgeV1;
  if (int32_t rc = ProbeCard(ctx, card, &p, &probed); rc != 0) return rc;
  Record(ctx, card, p, probed);
  *edge = probed;
  return 0;
}

}  // namespace tl::edge
