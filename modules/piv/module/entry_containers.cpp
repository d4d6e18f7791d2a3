// Container entry points of the PIV module: selection, the container list
// and properties, whole objects and their tags.
#include <cstring>
#include <new>
#include <vector>

#include "entry.h"
#include "gscv2access.h"
#include "gscv2props.h"
#include "tlfmt.h"

using namespace tl::piv;
using tl::piv::entry::Prologue;

namespace {

using Bytes = std::vector<uint8_t>;

// The length test runs first, so memcmp reads no more than the bytes both arrays hold.
bool SameAid(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength) {
  return aLength == bLength && std::memcmp(a, b, aLength) == 0;
}

// The current container's card URL, selected.
int32_t SelectCurrent(DRXCARDContext* ctx, CARD_URL* url) {
  // A failed lookup returns before anything is selected. The URL stays with the caller, which
  // needs it again for the reads and writes that follow the selection.
  if (int32_t rc = tl::piv::entry::CurrentCardURL(ctx, url); rc != 0) return rc;
  return tl::piv::SelectCardURL(ctx, *url);
}

// The whole object of a card URL (a 32768-byte first try, then the size the
// read announces).
int32_t ReadWholeObject(DRXCARDContext* ctx, const CARD_URL& url, Bytes* out) {
  // Both buffer fills sit inside the try, so a failed allocation becomes a return code and does
  // not leave through the extern "C" entry points as an exception.
  try {
    out->assign(kGatherSize, 0);
    uint32_t n = kGatherSize;
    int32_t rc = tl::piv::ReadStaticBuffer(ctx, &url, out->data(), &n);
    // n carries the room in and the length out. If the first try finds an object of 40000 bytes,
    // the buffer grows to that size and the read runs once more. There is no third try: a second
    // DRXCARD_BUFFERTOOSMALL goes back to the caller.
    if (rc == DRXCARD_BUFFERTOOSMALL) {
      out->assign(n, 0);
      rc = tl::piv::ReadStaticBuffer(ctx, &url, out->data(), &n);
    }
    if (rc != 0) return rc;
    // Callers take the object's length from size(), so the unused tail has to go: a 1200-byte
    // object leaves a vector of 1200, not 32768.
    out->resize(n);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
  return 0;
}

// A tag/value length pair bounded to 16 bits both ways.
uint16_t Room16(const uint32_t* length) { return static_cast<uint16_t>(*length > 0xFFFF ? 0xFFFF : *length); }

// The TLV code 3, a buffer too short, is mapped here so that callers can retry with a larger one;
// the other codes take the general translation.
int32_t TlvCode(int rc) { return rc == 3 ? DRXCARD_BUFFERTOOSMALL : tl::gsc::TLVGetReturnCode(rc); }

// R, U, K (201 when the service gives none), the maximum size and the key
// size of the current container, selected.
struct ContainerRights {
  CARD_URL url{};
  int32_t read = 201, update = 201, key = 201;
  uint32_t maxSize = 0;
  // Stays 0 when the algorithm is none of the three that CurrentRights knows.
  uint32_t keyBytes = 0;
};

// Fills c in a fixed order: the empty container is refused before any other work, Prologue comes
// next, then the container is selected, and last its properties are read. On an error c may be
// partly filled, so callers drop it.
int32_t CurrentRights(DRXCARDContext* ctx, ContainerRights* c) {
  if (ctx->currentContainerLength == 0) return DRXCARD_BADAID;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  if (int32_t rc = SelectCurrent(ctx, &c->url); rc != 0) return rc;
  // The seed -1 shows which rights the service left out. Those keep the 201 that ContainerRights
  // starts with, so -1 never reaches the rule conversion in A.
  int32_t read = -1, update = -1, key = -1;
  uint8_t algorithm = 0;
  if (int32_t rc = tl::piv::GetProperties(ctx, c->url, &read, &update, &key, &c->maxSize, nullptr, nullptr, &algorithm);
      rc != 0)
    return rc;
  if (read != -1) c->read = read;
  if (update != -1) c->update = update;
  if (key != -1) c->key = key;
  // The size is in bytes: 1024 bits / 8 = 128 and 2048 / 8 = 256. Algorithm 0x05 gives 384 and any
  // other value 0.
  c->keyBytes = algorithm == kAlgRsa1024 ? 128 : algorithm == kAlgRsa2048 ? 256 : algorithm == 0x05 ? 384 : 0;
  return 0;
}

// Turns a right such as 201 into the number the applet uses for access rules, which is what both
// property calls report.
uint32_t A(int32_t right) { return static_cast<uint32_t>(tl::gsc::DRXCARDToApplet_AR(right)); }

}  // namespace

extern "C" {

// Takes one of three ways: no current container selects the card manager, a container equal to the
// card manager's AID selects it through SelectApplet, and any other goes to the PIV applet first.
// The card manager's AID is read up front because the first two ways need it.
int32_t DRXCARDSelectContainer(PDRXCARDContext ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  tl::gsc::EnsureHandles(ctx);
  uint8_t cm[kMaxAidLength];
  uint32_t cmLength = sizeof cm;
  if (int32_t rc = tl::piv::GetCardManagerAid(ctx, cm, &cmLength); rc != 0) return rc;
  if (ctx->currentContainerLength == 0) {
    const int32_t rc = tl::piv::SelectAppletWithoutCache(ctx, cm, cmLength, nullptr, nullptr);
    // A locked card manager still counts as selected for the cache, though the caller gets
    // DRXCARD_CM_LOCKED as the result.
    if (rc == 0 || rc == DRXCARD_CM_LOCKED) {
      // This selection went round the cache, so the selected applet is recorded by hand; otherwise
      // the cached entry would still name the former one. A failed cache write goes to
      // RenewOnError and does not change the result.
      const int32_t w =
          tl::gsc::CacheWriteItem(ctx, tl::gsc::kCardData, tl::gsc::CACHE_ID_SELECTED_APPLET, cm, cmLength);
      tl::gsc::RenewOnError(ctx, tl::gsc::kCardData, w);
    }
    return rc;
  }
  if (int32_t rc = tl::piv::LoadCCCFromCache(ctx); rc != 0) return rc;
  // The stored length has to fit the id field before it is used to compare or select.
  if (ctx->currentContainerLength > DRXCARD_ID_FIELD_SIZE) return DRXCARD_BADAID;
  if (SameAid(ctx->currentContainer, ctx->currentContainerLength, cm, cmLength))
    return tl::piv::SelectApplet(ctx, cm, cmLength, nullptr, nullptr);
  // When the PIV applet cannot be selected, the container is resolved to a card URL and selected
  // that way. Otherwise the container's own bytes serve as the AID, cut to kMaxAidLength.
  if (GetPIVAidAndSelectIt(ctx, nullptr, 0, true) != 0) {
    CARD_URL url{};
    return SelectCurrent(ctx, &url);
  }
  return tl::piv::SelectApplet(ctx, ctx->currentContainer,
                      ctx->currentContainerLength > kMaxAidLength ? kMaxAidLength : ctx->currentContainerLength,
                      nullptr, nullptr);
}

int32_t DRXCARDSelectContainerByService(PDRXCARDContext ctx, int32_t service) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  CARD_URL url{};
  if (int32_t rc = tl::gsc::GetCardURLFromService(ctx, service, &url); rc != 0) return rc;
  // The current container becomes the RID followed by the object id, the same layout
  // DRXCARDGetContainerList hands out. It is stored before the selection, so it stays changed even
  // when SelectCardURL then fails.
  std::memcpy(ctx->currentContainer, url.rid, sizeof url.rid);
  std::memcpy(ctx->currentContainer + sizeof url.rid, url.objectId, sizeof url.objectId);
  ctx->currentContainerLength = sizeof url.rid + sizeof url.objectId;
  return tl::piv::SelectCardURL(ctx, url);
}

int32_t DRXCARDSelectCardApplication(PDRXCARDContext ctx, const uint8_t* aid, uint32_t aidLength, uint8_t* answer,
                                     uint32_t* answerLength) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  // A missing or empty AID is reported as DRXCARD_BADAID, not as a bad parameter.
  if (aid == nullptr || aidLength == 0) return DRXCARD_BADAID;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  return tl::piv::SelectApplet(ctx, aid, aidLength, answer, answerLength);
}

int32_t DRXCARDPIVGetData(PDRXCARDContext ctx, const uint8_t* aid, uint32_t aidLength, uint8_t* out,
                          uint32_t* length) {
  if (ctx == nullptr || aid == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  CARD_URL url{};
  // The AID given here decides the object; the current container is not consulted. The object must
  // be selected before the read, and length carries the room in and the size out.
  if (int32_t rc = tl::gsc::GetCardURLFromAppletAid(ctx, aid, aidLength, &url); rc != 0) return rc;
  if (int32_t rc = tl::piv::SelectCardURL(ctx, url); rc != 0) return rc;
  return tl::piv::ReadStaticBuffer(ctx, &url, out, length);
}

int32_t DRXCARDPIVPutData(PDRXCARDContext ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* data,
                          uint32_t length) {
  if (ctx == nullptr || aid == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  CARD_URL url{};
  if (int32_t rc = tl::gsc::GetCardURLFromAppletAid(ctx, aid, aidLength, &url); rc != 0) return rc;
  if (int32_t rc = tl::piv::SelectCardURL(ctx, url); rc != 0) return rc;
  // The bytes go out as given, whereas DRXCARDSetStaticBuffer first merges separate tag and value
  // buffers into one object.
  return tl::piv::UpdateStaticBuffer(ctx, &url, data, length, false);
}

int32_t DRXCARDGetStaticBuffer(PDRXCARDContext ctx, uint8_t* tags, uint32_t* tagLength, uint8_t* values,
                               uint32_t* valueLength) {
  if (ctx == nullptr || tagLength == nullptr || valueLength == nullptr) return DRXCARD_BADPARAM;
  if (ctx->currentContainerLength == 0) return DRXCARD_BADAID;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  CARD_URL url{};
  if (int32_t rc = SelectCurrent(ctx, &url); rc != 0) return rc;
  Bytes object;
  if (int32_t rc = ReadWholeObject(ctx, url, &object); rc != 0) return rc;
  // The TLV functions take 16-bit lengths. Without this test the cast below would turn an object
  // of 65536 bytes into length 0.
  if (object.size() > 0xFFFF) return DRXCARD_UNKNOWN_ERROR;
  // A caller that states room for 100000 bytes is taken to have 65535; the clamp avoids a cast
  // that would wrap to a smaller number.
  uint16_t t = Room16(tagLength);
  uint16_t v = Room16(valueLength);
  // Both lengths are written back even when the split fails, so the caller sees what the split
  // left in them, such as after a short buffer.
  const int rc = TLFMTBERTLVSplitBuffer(object.data(), static_cast<uint16_t>(object.size()), tags, &t, values, &v);
  *tagLength = t;
  *valueLength = v;
  // The object is wiped before the split's result is examined, so this happens on success and
  // failure alike.
  tl::gsc::WipeSecret(object.data(), object.size());
  return rc == 0 ? 0 : TlvCode(rc);
}

int32_t DRXCARDSetStaticBuffer(PDRXCARDContext ctx, const uint8_t* tags, uint32_t tagLength, const uint8_t* values,
                               uint32_t valueLength) {
  // Null is accepted with length 0, while a length of 1 is refused for either buffer. The upper
  // bound keeps the 16-bit casts below from dropping bits.
  if (ctx == nullptr || (tags == nullptr && tagLength != 0) || (values == nullptr && valueLength != 0) ||
      tagLength == 1 || valueLength == 1 || tagLength > 0xFFFF || valueLength > 0xFFFF)
    return DRXCARD_BADPARAM;
  if (ctx->currentContainerLength == 0) return DRXCARD_BADAID;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  CARD_URL url{};
  if (int32_t rc = SelectCurrent(ctx, &url); rc != 0) return rc;
  Bytes merged;
  try {
    merged.assign(kGatherSize, 0);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
  uint16_t n = static_cast<uint16_t>(kGatherSize);
  int rc = TLFMTBERTLVMergeBuffer(tags, static_cast<uint16_t>(tagLength), values, static_cast<uint16_t>(valueLength),
                                  merged.data(), &n);
  // Code 3 means the merged object did not fit. The size left in n becomes the new buffer size and
  // the merge runs once more.
  if (rc == 3) {
    merged.assign(n, 0);
    rc = TLFMTBERTLVMergeBuffer(tags, static_cast<uint16_t>(tagLength), values, static_cast<uint16_t>(valueLength),
                                merged.data(), &n);
  }
  if (rc != 0) return tl::gsc::TLVGetReturnCode(rc);
  // Just the n merged bytes are written, not the whole buffer. The wipe that follows covers all of
  // it, whether or not the write succeeded.
  const int32_t result = tl::piv::UpdateStaticBuffer(ctx, &url, merged.data(), n, true);
  tl::gsc::WipeSecret(merged.data(), merged.size());
  return result;
}

int32_t DRXCARDReadTagList(PDRXCARDContext ctx, uint8_t* tags, uint32_t* count) {
  if (ctx == nullptr || count == nullptr) return DRXCARD_BADPARAM;
  if (ctx->currentContainerLength == 0) return DRXCARD_BADAID;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  CARD_URL url{};
  if (int32_t rc = SelectCurrent(ctx, &url); rc != 0) return rc;
  Bytes object;
  if (int32_t rc = ReadWholeObject(ctx, url, &object); rc != 0) return rc;
  if (object.size() > 0xFFFF) return DRXCARD_UNKNOWN_ERROR;
  uint16_t n = Room16(count);
  // The tag list comes from the whole object, so this call costs a full read even when few tags
  // are wanted. The count is the room on entry and the result on return, also after an error.
  const int rc = TLFMTBERTLVGetTagList(tags, &n, object.data(), static_cast<uint16_t>(object.size()));
  *count = n;
  return rc == 0 ? 0 : TlvCode(rc);
}

int32_t DRXCARDReadValue(PDRXCARDContext ctx, uint8_t tag, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (ctx->currentContainerLength == 0) return DRXCARD_BADAID;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  CARD_URL url{};
  if (int32_t rc = SelectCurrent(ctx, &url); rc != 0) return rc;
  return tl::piv::ReadStaticValue(ctx, &url, tag, out, length);
}

int32_t DRXCARDUpdateValue(PDRXCARDContext ctx, uint8_t tag, const uint8_t* data, uint32_t length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (ctx->currentContainerLength == 0) return DRXCARD_BADAID;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  CARD_URL url{};
  if (int32_t rc = SelectCurrent(ctx, &url); rc != 0) return rc;
  // The final 0 makes this a write; DRXCARDDataDelete passes 1 in the same place.
  return tl::piv::UpdateStaticValue(ctx, &url, tag, data, length, 0);
}

int32_t DRXCARDDataCreate(PDRXCARDContext ctx, uint8_t tag, const uint8_t* data, uint32_t length) {
  // Creating and updating a tag are one operation here, with the same checks and the same result
  // codes.
  return DRXCARDUpdateValue(ctx, tag, data, length);
}

int32_t DRXCARDDataDelete(PDRXCARDContext ctx, uint8_t tag) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (ctx->currentContainerLength == 0) return DRXCARD_BADAID;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  CARD_URL url{};
  if (int32_t rc = SelectCurrent(ctx, &url); rc != 0) return rc;
  // Deletion goes through the update path with null data, length 0 and a final 1.
  return tl::piv::UpdateStaticValue(ctx, &url, tag, nullptr, 0, 1);
}

int32_t DRXCARDGetContainerCertificate(PDRXCARDContext ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (ctx->currentContainerLength == 0) return DRXCARD_BADAID;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  CARD_URL url{};
  if (int32_t rc = SelectCurrent(ctx, &url); rc != 0) return rc;
  // This hands out the tag's bytes as stored and does not look at CertInfo, so a compressed
  // certificate stays compressed. Attribute 102 of DRXCARDDataTypeRead is the way that
  // decompresses it.
  const int32_t rc = tl::piv::ReadStaticValue(ctx, &url, kTagCertificate, out, length);
  if (rc == DRXCARD_UNKNOWNCREDID) {
    *length = 0;
    return DRXCARD_NOCERTIFICATE;
  }
  return rc;
}

// The tag argument is unnamed and ignored: the answer concerns the container as a whole.
int32_t DRXCARDCheckDataPresence(PDRXCARDContext ctx, uint8_t, uint32_t* present, uint32_t* size) {
  if (ctx == nullptr || present == nullptr || size == nullptr) return DRXCARD_BADPARAM;
  *size = 0;
  if (ctx->currentContainerLength == 0) return DRXCARD_BADAID;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  CARD_URL url{};
  if (int32_t rc = SelectCurrent(ctx, &url); rc != 0) return rc;
  Bytes part;
  try {
    part.assign(kGatherSize, 0);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
  uint32_t n = kGatherSize;
  int32_t rc = tl::piv::ReadPartialStaticBuffer(ctx, &url, part.data(), &n, nullptr);
  if (rc == DRXCARD_BUFFERTOOSMALL) {
    part.assign(n, 0);
    rc = tl::piv::ReadPartialStaticBuffer(ctx, &url, part.data(), &n, nullptr);
  }
  *present = rc == 0 && n >= 11 ? 1 : 0;
  // Once the read has been tried, its failure is not reported: the call returns 0 with present and
  // size both 0. A container of 10 bytes gives size 10 but present 0, since presence starts at 11.
  if (rc == 0) *size = n;
  return 0;
}

int32_t DRXCARDGetContainerList(PDRXCARDContext ctx, DRXCARD_CONTAINER_ENTRY* out, uint32_t* count) {
  if (ctx == nullptr || count == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  // The capacity is saved before the count is cleared, so an early error leaves the caller with a
  // count of 0.
  const uint32_t capacity = *count;
  *count = 0;
  std::vector<CARD_URL> urls;
  uint32_t position = 0;
  for (;;) {
    CARD_URL url{};
    // position is the cursor that GetNextCardURL moves on, so it must live outside the loop.
    // DRXCARD_BADAID marks the end of the list and is no error here.
    const int32_t rc = tl::gsc::GetNextCardURL(ctx, -1, &position, &url);
    if (rc == DRXCARD_BADAID) break;
    if (rc != 0) return rc;
    urls.push_back(url);
  }
  // One more than the URLs, because entry 0 is the card manager: three URLs give four entries. A
  // null array makes the call a pure size query.
  const uint32_t total = static_cast<uint32_t>(urls.size()) + 1;
  if (out == nullptr) {
    *count = total;
    return 0;
  }
  // The array's capacity bounds what is written.
  if (capacity < total) {
    *count = total;
    return DRXCARD_BUFFERTOOSMALL;
  }
  out[0].length = 255;
  uint32_t cmLength = kMaxAidLength;
  if (int32_t rc = tl::piv::GetCardManagerAid(ctx, out[0].id, &cmLength); rc != 0) return rc;
  out[0].length = cmLength;
  // URL i goes to entry i + 1, behind the card manager.
  for (size_t i = 0; i < urls.size(); ++i) {
    std::memcpy(out[i + 1].id, urls[i].rid, sizeof urls[i].rid);
    std::memcpy(out[i + 1].id + sizeof urls[i].rid, urls[i].objectId, sizeof urls[i].objectId);
    out[i + 1].length = sizeof urls[i].rid + sizeof urls[i].objectId;
  }
  *count = total;
  return 0;
}

int32_t DRXCARDGetContainerProperties(PDRXCARDContext ctx, uint32_t* family, uint32_t* type, uint32_t* ruleIds,
                                      uint32_t* sizes, uint8_t* version, uint32_t* versionLength, uint32_t* keySize,
                                      uint32_t* counter, uint32_t* bufferKind) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  ContainerRights c;
  if (int32_t rc = CurrentRights(ctx, &c); rc != 0) return rc;
  const uint8_t appType = c.url.appType;
  // 0 stands for SKI, 1 for a PKI container and 2 for everything else. The type below is written
  // for SKI alone; for the others the caller's variable keeps its value.
  if (family != nullptr) *family = appType == tl::gsc::kAppTypeSki ? 0 : appType == tl::gsc::kAppTypePkiContainer ? 1 : 2;
  if (type != nullptr && appType == tl::gsc::kAppTypeSki) *type = 22;
  if (ruleIds != nullptr) {
    const uint32_t u = A(c.update), r = A(c.read);
    // The three rows share their first six slots. SKI puts the read right in slot 6, a PKI
    // container puts the key right in slot 7, and the remaining slots hold 1. The caller's array
    // must have room for nine values.
    const uint32_t ski[9] = {u, u, r, r, u, 0, r, 1, 1};
    const uint32_t key[9] = {u, u, r, r, u, 0, 1, A(c.key), 1};
    const uint32_t data[9] = {u, u, r, r, u, 0, 1, 1, 1};
    std::memcpy(ruleIds, appType == tl::gsc::kAppTypeSki ? ski : appType == tl::gsc::kAppTypePkiContainer ? key : data,
                sizeof ski);
  }
  // Eight bytes, which is two uint32_t values.
  if (sizes != nullptr) std::memset(sizes, 0, 8);
  if (keySize != nullptr && appType == tl::gsc::kAppTypePkiContainer) *keySize = c.keyBytes;
  if (counter != nullptr && appType == tl::gsc::kAppTypeSki) *counter = 0;
  if (bufferKind != nullptr) *bufferKind = 0;
  if (version != nullptr) {
    if (versionLength == nullptr) return DRXCARD_BADPARAM;
    // The version comes last, so the other outputs are already filled when this returns. With a
    // null version the call still reports 4 as the length needed.
    if (*versionLength < 4) {
      *versionLength = 4;
      return DRXCARD_BUFFERTOOSMALL;
    }
    std::memset(version, 0, 4);
  }
  if (versionLength != nullptr) *versionLength = 4;
  return 0;
}

int32_t DRXCARDGetContainerPropertiesEx(PDRXCARDContext ctx, DRXCARD_CONTAINER_PROPERTIES* p) {
  if (ctx == nullptr || p == nullptr) return DRXCARD_BADPARAM;
  if (ctx->currentContainerLength == 0) return DRXCARD_BADAID;
  tl::gsc::EnsureHandles(ctx);
  uint8_t cm[kMaxAidLength];
  uint32_t cmLength = sizeof cm;
  if (int32_t rc = tl::piv::GetCardManagerAid(ctx, cm, &cmLength); rc != 0) return rc;
  // The card manager is answered before CurrentRights, which would try to resolve it as a card
  // URL. Only family is set then; the other fields keep what the caller had in them.
  if (SameAid(ctx->currentContainer, ctx->currentContainerLength, cm, cmLength)) {
    p->family = 6;
    return 0;
  }
  ContainerRights c;
  if (int32_t rc = CurrentRights(ctx, &c); rc != 0) return rc;
  // All three start as 0xFFFFFFFF; usageCounter is set to 0 further down for SKI.
  p->reserved1 = p->reserved2 = p->usageCounter = 0xFFFFFFFFu;
  const uint8_t appType = c.url.appType;
  const bool ski = appType == tl::gsc::kAppTypeSki;
  const bool key = appType == tl::gsc::kAppTypePkiContainer;
  p->family = ski ? 0 : key ? 1 : 2;
  p->accessReadTags = p->accessReadValues = A(c.read);
  p->accessUpdateValues = A(c.update);
  // For SKI the caller's valueBufferSize is left as it was.
  if (!ski) p->valueBufferSize = c.maxSize;
  p->bufferKind = 0;
  // The value 1 fills the access fields that do not apply to this kind of container.
  p->accessGenerateKey = key ? A(c.update) : 1;
  p->accessSign = key ? A(c.key) : 1;
  p->constant = 1;
  p->accessKeyLoad = ski ? A(c.update) : 1;
  p->accessAuthCode = ski ? 6 : 1;
  if (ski) p->usageCounter = 0;
  if (key) {
    p->keySize = c.keyBytes;
    std::memcpy(p->containerId, c.url.rid, sizeof c.url.rid);
    std::memcpy(p->containerId + sizeof c.url.rid, c.url.objectId, sizeof c.url.objectId);
    // Seven is the length of the RID and the object id together. Containers of the other kinds
    // leave both id fields untouched.
    p->containerIdLength = 7;
  }
  // versionLength is an input too and must be at least 4. On a short one the other fields are
  // already valid and the length is set to 4, so repeating the call with the same structure passes
  // this test.
  if (p->versionLength < 4) {
    p->versionLength = 4;
    return DRXCARD_BUFFERTOOSMALL;
  }
  std::memset(p->version, 0, 4);
  p->versionLength = 4;
  return 0;
}

}
