// Card-level entry points of the PIV module: binding and identity, card
// properties and production data, the card manager's state and the fixed
// answers of a PIV card (the raw exchange is the shared card exchange's).
#include <cstdio>
#include <cstring>
#include <vector>

#include "entry.h"
#include "gscv2props.h"

using namespace tl::piv;
using tl::piv::entry::Prologue;

namespace tl::piv::entry {

void RenewItems(DRXCARDContext* ctx, tl::gsc::CacheKind kind) {
  uint32_t* handle = tl::gsc::HandleOf(ctx, kind);
  // The sentinel handle has no items to free, so the free is skipped for it. The result of the
  // free is dropped, so the handle is looked up again even when freeing fails.
  if (*handle != DRXCARD_NO_CACHE_HANDLE) (void)tl::gsc::CurrentPorts().cacheFree(handle);
  tl::gsc::RenewHandle(ctx, kind);
}

int32_t CurrentCardURL(DRXCARDContext* ctx, CARD_URL* url) {
  // A zero length means the context names no container. A length above the field size is refused
  // here, before it can be passed on as the length of currentContainer.
  if (ctx->currentContainerLength == 0 || ctx->currentContainerLength > DRXCARD_ID_FIELD_SIZE)
    return DRXCARD_BADAID;
  return tl::gsc::GetCardURLFromAppletAid(ctx, ctx->currentContainer, ctx->currentContainerLength, url);
}

// Works in three steps, each needing the one before: find the URL, select it on the card, then ask
// for the key's reference and algorithm. On success the key's object is left selected, so the
// caller can use the key without another selection.
int32_t SelectKey(DRXCARDContext* ctx, uint32_t credentialId, CARD_URL* url, uint8_t* keyRef, uint8_t* algorithm) {
  // Only a zero length falls back to the credential. An oversized length still goes to
  // CurrentCardURL and ends in DRXCARD_BADAID, so a damaged container name never silently picks
  // another key.
  int32_t rc = ctx->currentContainerLength != 0 ? CurrentCardURL(ctx, url)
                                                : tl::piv::GetCardURLFromCredential(ctx, credentialId, -1, url, nullptr);
  if (rc != 0) return rc;
  if (rc = tl::piv::SelectCardURL(ctx, *url); rc != 0) return rc;
  *keyRef = 0;
  if (rc = tl::piv::GetProperties(ctx, *url, nullptr, nullptr, nullptr, nullptr, nullptr, keyRef, algorithm); rc != 0)
    return rc;
  // The reference was cleared before the query, so zero here means that none was reported and the
  // object cannot serve as a key.
  return *keyRef == 0 ? DRXCARD_NOTSUPPORTED : 0;
}

}  // namespace tl::piv::entry

namespace {

using tl::piv::entry::RenewItems;

// Reads the current capability container, so callers run Prologue first and give up when it fails.
uint8_t DataModel(const DRXCARDContext* ctx) { return tl::gsc::ContextCcc(ctx).Header().dataModel; }

constexpr uint32_t kKeyBitsReported = 1024;

// The properties record: fixed words, then one entry per card URL by its
// application type and the one 5-word entry.
int32_t FillProperties(DRXCARDContext* ctx, DRXCARD_CARD_PROPERTIES* p) {
  // Overwrites the first 32 bytes of the record. The caller's array pointers and counts are read
  // after this copy, so the record's layout must keep them beyond those eight words.
  const uint32_t fixed[8] = {0, 0, 1, 0, 1, 0, 1, 1};
  std::memcpy(p, fixed, sizeof fixed);
  std::vector<CARD_URL> urls;
  uint32_t position = 0;
  for (;;) {
    CARD_URL url{};
    const int32_t rc = tl::gsc::GetNextCardURL(ctx, -1, &position, &url);
    // DRXCARD_BADAID is how the enumeration reports its end, so it closes the list; any other
    // error aborts the fill. The position variable carries the progress between calls.
    if (rc == DRXCARD_BADAID) break;
    if (rc != 0) return rc;
    urls.push_back(url);
  }
  uint32_t keys = 0, data = 0, others = 0;
  // Each comparison adds 0 or 1, and a URL of another type is counted nowhere. The types tested
  // here must stay the same as in the filling loop below, because these totals are what keep its
  // indexes within the caller's arrays.
  for (const CARD_URL& u : urls) {
    keys += u.appType == tl::gsc::kAppTypePkiContainer;
    data += u.appType == tl::gsc::kAppTypeData;
    others += u.appType == tl::gsc::kAppTypeSki;
  }
  // Capacities first: nothing is written when one array is short.
  int32_t result = 0;
  // A null array passes whatever its count, so a caller can ask for the counts alone. With room
  // for 2 entries and 4 needed, the count becomes 4 and the result DRXCARD_BUFFERTOOSMALL. The
  // lambda does not stop at the first short array, so one call reports the needed count of each of
  // them.
  auto check = [&result](const void* array, uint32_t* count, uint32_t needed) {
    if (array != nullptr && *count < needed) {
      *count = needed;
      result = DRXCARD_BUFFERTOOSMALL;
    }
  };
  check(p->pins, &p->pinCount, 1);
  check(p->pki, &p->pkiCount, keys);
  check(p->ski, &p->skiCount, others);
  check(p->data, &p->dataCount, data);
  if (result != 0) return result;
  uint32_t k = 0, d = 0, o = 0;
  for (const CARD_URL& u : urls) {
    int32_t read = 0, update = 0;
    uint32_t maxSize = 0;
    // A failure here leaves the loop with some entries possibly filled, while the counts still
    // hold the caller's values, as they are set only after the loop.
    if (int32_t rc = tl::piv::GetProperties(ctx, u, &read, &update, nullptr, &maxSize, nullptr, nullptr, nullptr); rc != 0)
      return rc;
    if (u.appType == tl::gsc::kAppTypeSki) {
      if (p->ski != nullptr) p->ski[o] = {3, 2, 0};
      ++o;
    } else if (u.appType == tl::gsc::kAppTypePkiContainer) {
      // An update value of 200 or 206 turns on all three trailing words: 206 gives {4, 1, 1, 1},
      // while 0 gives {4, 0, 0, 0}.
      const uint32_t f = update == 200 || update == 206 ? 1 : 0;
      if (p->pki != nullptr) p->pki[k] = {4, f, f, f};
      // The index advances even when the array is null, so the final count is right for a caller
      // that only wants the number.
      ++k;
    } else if (u.appType == tl::gsc::kAppTypeData) {
      if (p->data != nullptr)
        p->data[d] = {0, maxSize, static_cast<uint32_t>(read), static_cast<uint32_t>(update)};
      ++d;
    }
  }
  if (p->pins != nullptr) p->pins[0] = {1, 0, 8, 1, 0};
  p->pinCount = 1;
  p->pkiCount = k;
  p->skiCount = o;
  p->dataCount = d;
  return 0;
}

}  // namespace

extern "C" {

// Uses EnsureHandles instead of Prologue, so the capability container is not loaded here. The
// binding's result is dropped: any non-null context gets 0.
int32_t DRXCARDInitialize(PDRXCARDContext ctx, uint8_t readBlock, uint8_t updateBlock, const char* manufacturer,
                          uint32_t manufacturerLength, const char* model, uint32_t modelLength, uint32_t) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  tl::gsc::EnsureHandles(ctx);
  (void)tl::piv::InitializeDRXCardContext(ctx, readBlock, updateBlock, manufacturer, manufacturerLength, model, modelLength);
  return 0;
}

// The flag depends only on the capability container loading; the data model is not consulted. When
// loading fails, the flag stays untouched and the error is returned.
int32_t DRXCARDIsPIVCard(PDRXCARDContext ctx, uint32_t* flag) {
  if (ctx == nullptr || flag == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  *flag = 1;
  return 0;
}

int32_t DRXCARDIsCACCard(PDRXCARDContext ctx, uint32_t* flag) {
  if (ctx == nullptr || flag == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  *flag = DataModel(ctx) == tl::gsc::kDataModelCac ? 1 : 0;
  return 0;
}

int32_t DRXCARDGetDataModel(PDRXCARDContext ctx, char* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  // A byte prints as at most four characters, such as "0xff", so eight bytes leave room for the
  // terminator.
  char text[8];
  const int n = std::snprintf(text, sizeof text, "0x%x", DataModel(ctx));
  // The length passed includes the terminator: a data model of 0x10 gives n = 4 and an answer of 5
  // bytes.
  return tl::gsc::AnswerBytes(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(n) + 1,
                              reinterpret_cast<uint8_t*>(out), length);
}

int32_t DRXCARDGetDemographicAppletList(PDRXCARDContext ctx, void*, uint32_t* count) {
  if (ctx == nullptr || count == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  *count = 0;
  return 0;
}

int32_t DRXCARDEnumHalvernUsernames(PDRXCARDContext ctx, uint32_t*, uint32_t* count) {
  if (ctx == nullptr || count == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  *count = 0;
  return 0;
}

// Answers an empty name without loading the capability container, so it succeeds even where
// Prologue would fail. The output buffer is not touched.
int32_t DRXCARDHalvernUsernameRead(PDRXCARDContext ctx, uint32_t, int32_t, uint8_t*, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  *length = 0;
  return 0;
}

int32_t DRXCARDGetCardProfileUID(PDRXCARDContext ctx, uint8_t*, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  *length = 0;
  return 0;
}

int32_t DRXCARDGetKeyGenerationMode(PDRXCARDContext ctx, uint32_t* mode) {
  if (ctx == nullptr || mode == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  *mode = 1;
  return 0;
}

// Accepts any mode and stores nothing; DRXCARDGetKeyGenerationMode keeps answering 1.
int32_t DRXCARDSetKeyGenerationMode(PDRXCARDContext ctx, uint8_t) { return ctx == nullptr ? DRXCARD_BADPARAM : 0; }

// Only the cached login and card data are dropped and their handles renewed. The card itself is
// not changed, hence the result DRXCARD_NOTSUPPORTED even after both renewals.
int32_t DRXCARDClearCard(PDRXCARDContext ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  RenewItems(ctx, tl::gsc::kLoginData);
  RenewItems(ctx, tl::gsc::kCardData);
  return DRXCARD_NOTSUPPORTED;
}

int32_t DRXCARDDeleteCredentialList(PDRXCARDContext ctx, int32_t, const uint32_t*, uint32_t) {
  return ctx == nullptr ? DRXCARD_BADPARAM : DRXCARD_NOTSUPPORTED;
}

int32_t DRXCARDCleanPIVRegistry(PDRXCARDContext ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  // Other data models have nothing to clean here, which counts as success.
  if (DataModel(ctx) != tl::gsc::kDataModelPiv) return 0;
  return CleanPKIContainerInRegistry(ctx);
}

int32_t DRXCARDGetCardManagerState(PDRXCARDContext ctx, uint32_t* state) {
  if (ctx == nullptr || state == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  uint8_t cm[kMaxAidLength];
  uint32_t cmLength = sizeof cm;
  if (int32_t rc = tl::piv::GetCardManagerAid(ctx, cm, &cmLength); rc != 0) return rc;
  uint8_t word[4];
  uint32_t wordLength = sizeof word;
  // A cached state saves a selection on the card. It is taken only when it is exactly four bytes
  // long; otherwise the card is asked.
  if (tl::gsc::GetCacheAppletData(ctx, cm, cmLength, tl::gsc::CACHE_ID_APPLET_DATA, kSubAppletState,
                                  tl::gsc::kCardData, word, &wordLength) == 0 &&
      wordLength == sizeof word) {
    std::memcpy(state, word, sizeof word);
    return 0;
  }
  // The selection has to reach the card, because its result code is the answer: DRXCARD_CM_LOCKED
  // is a valid state here, not a failure.
  const int32_t rc = tl::piv::SelectAppletWithoutCache(ctx, cm, cmLength, nullptr, nullptr);
  if (rc != 0 && rc != DRXCARD_CM_LOCKED) return rc;
  // The card manager is now the selected applet, so the cache must say so, or later calls would
  // rely on a stale selection. A failed write renews the handle and does not spoil the answer.
  const int32_t written = tl::gsc::CacheWriteItem(ctx, tl::gsc::kCardData, tl::gsc::CACHE_ID_SELECTED_APPLET, cm,
                                                  cmLength);
  tl::gsc::RenewOnError(ctx, tl::gsc::kCardData, written);
  *state = rc == 0 ? DRXCARD_CM_STATE_OPEN : DRXCARD_CM_STATE_LOCKED;
  return 0;
}

int32_t DRXCARDGetCardProperties(PDRXCARDContext ctx, uint8_t* cuid, uint32_t* cuidLength, void* strings,
                                 void* properties, void* extra1, void* extra2) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  tl::gsc::LocalCacheScope local;
  // Taken before anything can read the identifier, since GetCUID may fill cuidLength and hide that
  // the context started without one.
  const bool fresh = ctx->cuidLength == 0;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  if (cuid != nullptr || cuidLength != nullptr) {
    if (int32_t rc = tl::piv::GetCUID(ctx, cuid, cuidLength); rc != 0) return rc;
    // Reading the identifier of a fresh context selected the card manager
    // while no cache handle was known: what the cache daemon remembers as
    // the selected applet (another process's selection) is no longer so.
    if (fresh && ctx->cuidLength != 0) {
      tl::gsc::EnsureHandles(ctx);
      (void)tl::gsc::CacheWriteItem(ctx, tl::gsc::kCardData, tl::gsc::CACHE_ID_SELECTED_APPLET, nullptr, 0);
    }
  }
  // A caller that wants only the identifier or the key sizes is done here, without the second load
  // and the enumeration of card URLs.
  if (strings == nullptr && properties == nullptr) {
    if (extra1 != nullptr) *static_cast<uint32_t*>(extra1) = kKeyBitsReported;
    if (extra2 != nullptr) *static_cast<uint32_t*>(extra2) = kKeyBitsReported;
    return 0;
  }
  // On a fresh context the identifier just read makes the container loadable.
  if (fresh) {
    if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  }
  if (strings != nullptr) {
    auto* s = static_cast<DRXCARD_CARD_STRINGS*>(strings);
    if (int32_t rc = tl::gsc::FillCardTexts(ctx, s, TableString(2)); rc != 0) return rc;
    // These words are set after FillCardTexts, so they hold whatever it left there. They are
    // constants, and the four sizes are always -1, as none is measured.
    s->word6 = 1;
    s->word7 = 0;
    s->word8 = 1;
    s->word9 = 0;
    s->publicDataSize = s->publicFreeSpace = s->privateDataSize = s->privateFreeSpace = -1;
    s->word14 = 1;
  }
  if (properties != nullptr) {
    if (int32_t rc = FillProperties(ctx, static_cast<DRXCARD_CARD_PROPERTIES*>(properties)); rc != 0) return rc;
  }
  if (extra1 != nullptr) *static_cast<uint32_t*>(extra1) = kKeyBitsReported;
  if (extra2 != nullptr) *static_cast<uint32_t*>(extra2) = kKeyBitsReported;
  return 0;
}

int32_t DRXCARDGetCardUIDData(PDRXCARDContext ctx, void* a1, void* a2, void* a3, void* a4, void* a5) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  // The CPLC data are the card manager's, whatever applet is selected.
  if (ctx->cuidLength != 0) {
    uint8_t cm[kMaxAidLength];
    uint32_t cmLength = sizeof cm;
    if (int32_t rc = tl::piv::GetCardManagerAid(ctx, cm, &cmLength); rc != 0) return rc;
    // A locked card manager is accepted, as the read that follows decides whether the data can be
    // had.
    if (int32_t rc = tl::piv::SelectApplet(ctx, cm, cmLength, nullptr, nullptr); rc != 0 && rc != DRXCARD_CM_LOCKED)
      return rc;
  }
  uint8_t cplc[tl::gsc::kApduBufferSize];
  uint32_t length = sizeof cplc;
  if (int32_t rc = tl::piv::GetCardUIDData(ctx, cplc, &length); rc != 0) return rc;
  // Argument order sets field order: a1 becomes fields[0] and a5 fields[4]. Null arguments stay
  // null in the array.
  DRXCARD_BUFFER* fields[5] = {static_cast<DRXCARD_BUFFER*>(a1), static_cast<DRXCARD_BUFFER*>(a2),
                               static_cast<DRXCARD_BUFFER*>(a3), static_cast<DRXCARD_BUFFER*>(a4),
                               static_cast<DRXCARD_BUFFER*>(a5)};
  return tl::gsc::SplitCplcFields(cplc, length, fields);
}

}
