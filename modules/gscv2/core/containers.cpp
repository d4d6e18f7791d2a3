// Containers of the GSC-IS v2 module: the card manager, the access-control
// applet and the card-URL containers of the capability container; their
// list, selection and properties.
#include <algorithm>
#include <cstring>

#include "gscv2access.h"
#include "gscv2buffers.h"
#include "gscv2credentials.h"
#include "gscv2rsa.h"

namespace tl::gsc {
namespace {

// Marks a property without a value for the container at hand, for example the usage counter of a
// container that is not SKI.
constexpr uint32_t kNotSet = 0xFFFFFFFFu;
constexpr uint32_t kVersionLength = 4;
constexpr uint32_t kCardUrlIdLength = 7;
// Application types are compared as whole values, not as bits: a type of 5 would match none of the
// three.
constexpr int kAppTypeData = 1;
constexpr int kAppTypeSki = 2;
constexpr int kAppTypePki = 4;

// An AID with its length. The length starts as the capacity because the getters take it as room
// and return the actual size in it.
struct Aid {
  uint8_t bytes[16];
  uint32_t length = sizeof bytes;
  bool Equals(const uint8_t* other, uint32_t otherLength) const {
    // The lengths are compared first, so memcmp reads no further than the bytes both sides have.
    return otherLength == length && std::memcmp(bytes, other, length) == 0;
  }
};

int32_t LoadAca(DRXCARDContext* ctx, Aid* aca) {
  // Restores the capacity, so that an Aid that was filled before can be loaded again.
  aca->length = sizeof aca->bytes;
  return GetACAAppletAid(ctx, aca->bytes, &aca->length);
}

int32_t LoadCardManager(DRXCARDContext* ctx, Aid* cm) {
  cm->length = sizeof cm->bytes;
  return GetCardManagerAid(ctx, cm->bytes, &cm->length);
}

uint32_t CurrentLength(const DRXCARDContext* ctx) {
  // The stored length is cut to the field size, which bounds the reads of currentContainer that
  // use it.
  return std::min<uint32_t>(ctx->currentContainerLength, DRXCARD_ID_FIELD_SIZE);
}

// The 7-byte identifier of a card URL: RID, then object id.
void CardUrlId(const CARD_URL& url, uint8_t out[kCardUrlIdLength]) {
  std::memcpy(out, url.rid, 5);
  std::memcpy(out + 5, url.objectId, 2);
}

// Looks up the access right of one command on the card URL and converts it to the code kept in the
// record. On failure the output is left alone.
int32_t AccessCode(DRXCARDContext* ctx, const Aid& aca, const CARD_URL& url, uint32_t command, uint32_t* out) {
  int32_t right = 201;
  if (int32_t rc = GetCardURLAPDUAccessRight(ctx, aca.bytes, aca.length, url, command, &right); rc != 0) return rc;
  *out = static_cast<uint32_t>(DRXCARDToApplet_AR(right));
  return 0;
}

// Kinds 0 and 1 pass through; another value, such as 2 or an unset kind, becomes kNotSet.
uint32_t BufferKind(uint32_t kind) { return kind == 0 || kind == 1 ? kind : kNotSet; }

// The version bytes and length of a properties record: too small a capacity
// answers DRXCARD_BUFFERTOOSMALL with length 4.
int32_t WriteVersion(uint32_t version, DRXCARD_CONTAINER_PROPERTIES* r) {
  // versionLength is capacity on entry and length on return, so the capacity has to be read before
  // it is overwritten.
  const uint32_t capacity = r->versionLength;
  r->versionLength = kVersionLength;
  if (capacity < kVersionLength) return DRXCARD_BUFFERTOOSMALL;
  // Copied in memory order: on a little-endian machine version 1 becomes 01 00 00 00.
  std::memcpy(r->version, &version, kVersionLength);
  return 0;
}

// Selects the applet and lets GetACAProperties write the PIN policy straight into the record, so a
// later error leaves the record partly filled.
int32_t AcaRecord(DRXCARDContext* ctx, const Aid& aca, DRXCARD_CONTAINER_PROPERTIES* r) {
  if (int32_t rc = SelectApplet(ctx, aca.bytes, aca.length, false, false); rc != 0) return rc;
  uint32_t version = 0;
  AcaPropertyOutputs out;
  out.version = &version;
  out.containerProps0 = &r->containerProps0;
  out.containerProps1 = &r->containerProps1;
  out.pinAttr214 = &r->pinMinLength;
  out.pinAttr213 = &r->pinMaxLength;
  out.pinAttr212 = &r->pinWeakCheck;
  out.pinFieldLength = &r->pinFieldLength;
  out.pinAttr219 = &r->flags;
  if (int32_t rc = GetACAProperties(ctx, aca.bytes, aca.length, out, true); rc != 0) return rc;
  r->reserved1 = kNotSet;
  r->reserved2 = kNotSet;
  r->usageCounter = kNotSet;
  // Runs before the family is set: a record refused for its version capacity keeps the caller's
  // family.
  if (int32_t rc = WriteVersion(version, r); rc != 0) return rc;
  r->family = 3;
  return 0;
}

// Resolves the current container to its card URL, selects it, reads the properties and then
// translates the access rule of each command that matters for the application type. Fields the
// type does not have keep what the caller put there, and an error midway leaves the fields filled
// so far.
int32_t CardUrlRecord(DRXCARDContext* ctx, const Aid& aca, DRXCARD_CONTAINER_PROPERTIES* r) {
  CARD_URL url{};
  if (int32_t rc = GetCardURLFromAppletAid(ctx, ctx->currentContainer, CurrentLength(ctx), &url); rc != 0) return rc;
  if (int32_t rc = SelectCardURL(ctx, url); rc != 0) return rc;
  uint32_t version = 0, kind = kNotSet;
  CardURLPropertyOutputs out;
  out.appletVersion = &version;
  out.containerId = r->ruleHolderId;
  out.containerIdLength = &r->ruleHolderIdLength;
  // GetProperties takes this length as its room, so it must be cut to the field size before the
  // call; a preset of all ones would otherwise allow writing past ruleHolderId.
  if (r->ruleHolderIdLength > sizeof r->ruleHolderId) r->ruleHolderIdLength = sizeof r->ruleHolderId;
  out.tagBufferSize = &r->tagBufferSize;
  out.valueBufferSize = &r->valueBufferSize;
  // Read into a local because the raw value still has to pass through BufferKind.
  out.firstBufferProperty = &kind;
  out.keySize = &r->keySize;
  out.keyPresent = &r->keyPresent;
  // Asked for with SKI containers alone; for the other types r->flags keeps the caller's value.
  if (url.appType == kAppTypeSki) out.skiFlag0 = &r->flags;
  if (int32_t rc = GetProperties(ctx, url, out); rc != 0) return rc;
  r->bufferKind = BufferKind(kind);
  r->reserved1 = kNotSet;
  r->reserved2 = kNotSet;
  r->usageCounter = kNotSet;
  // These three access codes are read for every application type; the switch below adds those
  // specific to one.
  if (int32_t rc = AccessCode(ctx, aca, url, kCommandReadTags, &r->accessReadTags); rc != 0) return rc;
  if (int32_t rc = AccessCode(ctx, aca, url, kCommandReadValues, &r->accessReadValues); rc != 0) return rc;
  if (int32_t rc = AccessCode(ctx, aca, url, kCommandUpdateValues, &r->accessUpdateValues); rc != 0) return rc;
  switch (url.appType) {
    case kAppTypePki:
      if (int32_t rc = AccessCode(ctx, aca, url, kCommandGenerateKey, &r->accessGenerateKey); rc != 0) return rc;
      if (int32_t rc = AccessCode(ctx, aca, url, kCommandSign, &r->accessSign); rc != 0) return rc;
      if (int32_t rc = AccessCode(ctx, aca, url, kCommandImportKey, &r->accessKeyLoad); rc != 0) return rc;
      // Access fields that are not looked up for a type receive the fixed code 1.
      r->constant = 1;
      r->accessAuthCode = 1;
      r->family = 1;
      // The PKI case alone writes the container's own identifier; in the other cases containerId
      // and its length stay as the caller set them.
      CardUrlId(url, r->containerId);
      r->containerIdLength = kCardUrlIdLength;
      break;
    case kAppTypeData:
      r->accessGenerateKey = r->accessSign = r->constant = r->accessKeyLoad = r->accessAuthCode = 1;
      r->family = 2;
      break;
    case kAppTypeSki: {
      if (int32_t rc = AccessCode(ctx, aca, url, kCommandGetCode, &r->accessAuthCode); rc != 0) return rc;
      if (int32_t rc = AccessCode(ctx, aca, url, kCommandImportSymmetricKey, &r->accessKeyLoad); rc != 0) return rc;
      r->accessGenerateKey = r->accessSign = r->constant = 1;
      uint8_t counter[8];
      uint32_t counterLength = sizeof counter;
      // Reads the counter as bytes, most significant first: 00 00 01 02 becomes 258. With another
      // length than 4 the usage counter keeps the kNotSet assigned above.
      if (int32_t rc = ReadCounter(ctx, url, counter, &counterLength); rc != 0) return rc;
      if (counterLength == 4)  // else the card lists no counter for the key
        r->usageCounter = static_cast<uint32_t>(counter[0]) << 24 | static_cast<uint32_t>(counter[1]) << 16 |
                        static_cast<uint32_t>(counter[2]) << 8 | counter[3];
      r->family = 0;
      break;
    }
    // An unknown type keeps the caller's family but still gets its version.
    default:
      break;
  }
  // Comes last, so a version capacity that is too small is reported after the other fields have
  // been filled.
  return WriteVersion(version, r);
}

// A null `out` turns the call into a length query, and with both pointers null it succeeds without
// output. A capacity of 3 is raised to 4 and answered with DRXCARD_BUFFERTOOSMALL.
int32_t VersionOutput(uint32_t version, uint8_t* out, uint32_t* length) {
  if (out == nullptr) {
    if (length != nullptr) *length = kVersionLength;
    return 0;
  }
  if (length == nullptr) return DRXCARD_BADPARAM;
  if (*length < kVersionLength) {
    *length = kVersionLength;
    return DRXCARD_BUFFERTOOSMALL;
  }
  std::memcpy(out, &version, kVersionLength);
  *length = kVersionLength;
  return 0;
}

void Put(uint32_t* out, uint32_t value) {
  if (out != nullptr) *out = value;
}

}  // namespace

// Goes through GetProperties and so profits from its cached answer. Either output may be null, and
// one for which the card has no item keeps its value.
int32_t ReadKeyProperties(DRXCARDContext* ctx, const CARD_URL& url, uint32_t* keyBytes, uint32_t* skiFlag) {
  CardURLPropertyOutputs out;
  out.keySize = keyBytes;
  out.skiFlag0 = skiFlag;
  return GetProperties(ctx, url, out);
}

// Selects whatever the context names as current: the card manager when it is empty, otherwise the
// card manager, the access-control applet or a card URL, tried in that order.
int32_t SelectContainer(DRXCARDContext* ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  EnsureHandles(ctx);
  Aid cm;
  if (int32_t rc = LoadCardManager(ctx, &cm); rc != 0) return rc;
  if (ctx->currentContainerLength == 0) {
    uint32_t state = 0;
    // Goes past the cache because the card manager's state has to come from the card itself.
    int32_t rc = SelectAppletWithoutCache(ctx, cm.bytes, cm.length, true, &state);
    // A select that succeeds on a locked card is still reported as DRXCARD_CM_LOCKED.
    if (rc == 0 && state == DRXCARD_CM_STATE_LOCKED) rc = DRXCARD_CM_LOCKED;
    // The lock does not undo the selection, so the card manager is recorded as the selected applet
    // in both cases. The result of the cache writes is ignored and the caller gets that of the
    // select.
    if (rc == 0 || rc == DRXCARD_CM_LOCKED) {
      // A lost card-data entry is opened again and the record written once more.
      if (CacheWriteItem(ctx, kCardData, CACHE_ID_SELECTED_APPLET, cm.bytes, cm.length) != 0)
        (void)CacheWriteItem(ctx, kCardData, CACHE_ID_SELECTED_APPLET, cm.bytes, cm.length);
    }
    return rc;
  }
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  Aid aca;
  if (int32_t rc = LoadAca(ctx, &aca); rc != 0) return rc;
  const uint32_t length = CurrentLength(ctx);
  // Both fixed applets are compared before the card URLs are searched, each with its own arguments
  // to SelectApplet.
  if (cm.Equals(ctx->currentContainer, length)) return SelectApplet(ctx, cm.bytes, cm.length, true, false);
  if (aca.Equals(ctx->currentContainer, length)) return SelectApplet(ctx, aca.bytes, aca.length, false, false);
  CARD_URL url{};
  // Whatever the reason of the failed lookup, the caller sees DRXCARD_WRONGCARDEDGE.
  if (GetCardURLFromAppletAid(ctx, ctx->currentContainer, length, &url) != 0) return DRXCARD_WRONGCARDEDGE;
  return SelectCardURL(ctx, url);
}

int32_t SelectContainerByService(DRXCARDContext* ctx, int32_t service) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  EnsureHandles(ctx);
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  CARD_URL url{};
  if (int32_t rc = GetCardURLFromService(ctx, service, &url); rc != 0) return rc;
  // The context is changed before the selection, so it names the new container even if the select
  // fails. A service that cannot be resolved leaves the old one in place.
  CardUrlId(url, ctx->currentContainer);
  ctx->currentContainerLength = kCardUrlIdLength;
  return SelectCardURL(ctx, url);
}

// Answers from the context without asking the card. A null `out` queries the length, and without a
// current container the length is 0.
int32_t GetCurrentContainer(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  const uint32_t current = CurrentLength(ctx);
  if (out != nullptr) {
    if (*length < current) {
      *length = current;
      return DRXCARD_BUFFERTOOSMALL;
    }
    if (current > 0) std::memcpy(out, ctx->currentContainer, current);
  }
  *length = current;
  return 0;
}

// Meant to be called twice: with a null `out` for the count, then with an array of that many
// entries. The order is the card manager, the card URLs as enumerated, then the access-control
// applet.
int32_t GetContainerList(DRXCARDContext* ctx, DRXCARD_CONTAINER_ENTRY* out, uint32_t* count) {
  if (ctx == nullptr || count == nullptr) return DRXCARD_BADPARAM;
  EnsureHandles(ctx);
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  Aid aca;
  if (int32_t rc = LoadAca(ctx, &aca); rc != 0) return rc;
  std::vector<CARD_URL> urls;
  // GetNextCardURL moves the index on. DRXCARD_BADAID marks the end of the enumeration; another
  // error aborts the call.
  for (uint32_t index = 0;;) {
    CARD_URL url{};
    const int32_t rc = GetNextCardURL(ctx, -1, &index, &url);
    if (rc == DRXCARD_BADAID) break;
    if (rc != 0) return rc;
    urls.push_back(url);
  }
  // Two entries more than there are card URLs, for the card manager and the access-control applet:
  // eight URLs need 10.
  const uint32_t needed = 2 + static_cast<uint32_t>(urls.size());
  if (out == nullptr) {
    *count = needed;
    return 0;
  }
  // Checked before the first entry is touched, so a short array stays unchanged.
  if (*count < needed) {
    *count = needed;
    return DRXCARD_BUFFERTOOSMALL;
  }
  DRXCARD_CONTAINER_ENTRY& cm = out[0];
  // Clears the bytes behind the AID, which the caller's array may hold in an undefined state.
  std::memset(cm.id, 0, sizeof cm.id);
  // Passed in as capacity and replaced by the AID's length; it must be set here because the
  // caller's entry may hold anything.
  cm.length = 255;
  if (int32_t rc = GetCardManagerAid(ctx, cm.id, &cm.length); rc != 0) return rc;
  for (size_t i = 0; i < urls.size(); ++i) {
    DRXCARD_CONTAINER_ENTRY& e = out[1 + i];
    std::memset(e.id, 0, sizeof e.id);
    CardUrlId(urls[i], e.id);
    e.length = kCardUrlIdLength;
  }
  DRXCARD_CONTAINER_ENTRY& last = out[needed - 1];
  std::memset(last.id, 0, sizeof last.id);
  std::memcpy(last.id, aca.bytes, aca.length);
  last.length = aca.length;
  *count = needed;
  return 0;
}

// Compares the current container with the two fixed AIDs and hands over to the function that fills
// the matching record. An empty current container is an error here, whereas SelectContainer takes
// it for the card manager.
int32_t GetContainerPropertiesEx(DRXCARDContext* ctx, DRXCARD_CONTAINER_PROPERTIES* r) {
  if (ctx == nullptr || r == nullptr) return DRXCARD_BADPARAM;
  if (ctx->currentContainerLength == 0) return DRXCARD_BADAID;
  EnsureHandles(ctx);
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  Aid aca, cm;
  if (int32_t rc = LoadAca(ctx, &aca); rc != 0) return rc;
  if (int32_t rc = LoadCardManager(ctx, &cm); rc != 0) return rc;
  const uint32_t length = CurrentLength(ctx);
  // Answered without selecting the card manager; the family is the one field written.
  if (cm.Equals(ctx->currentContainer, length)) {
    r->family = 6;
    return 0;
  }
  if (aca.Equals(ctx->currentContainer, length)) return AcaRecord(ctx, aca, r);
  return CardUrlRecord(ctx, aca, r);
}

// Gives the properties as separate values, and outputs left null are skipped. The version is
// handled last, so when its buffer is too small the other outputs have already been stored.
int32_t GetContainerProperties(DRXCARDContext* ctx, const ContainerPropertyOutputs& out) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (ctx->currentContainerLength == 0) return DRXCARD_BADAID;
  EnsureHandles(ctx);
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  Aid aca;
  if (int32_t rc = LoadAca(ctx, &aca); rc != 0) return rc;
  uint32_t version = 0;
  // For the access-control applet just the family and the version are set; the remaining outputs
  // are not touched.
  if (aca.Equals(ctx->currentContainer, CurrentLength(ctx))) {
    AcaPropertyOutputs a;
    a.version = &version;
    if (int32_t rc = GetACAProperties(ctx, aca.bytes, aca.length, a, true); rc != 0) return rc;
    Put(out.family, 3);
    return VersionOutput(version, out.version, out.versionLength);
  }
  CARD_URL url{};
  if (int32_t rc = GetCardURLFromAppletAid(ctx, ctx->currentContainer, CurrentLength(ctx), &url); rc != 0) return rc;
  if (int32_t rc = SelectCardURL(ctx, url); rc != 0) return rc;
  // Held in locals because the caller receives values derived from them; the key size goes out
  // directly.
  uint32_t tagSize = 0, valueSize = 0, kind = kNotSet, skiBit = 0;
  CardURLPropertyOutputs p;
  p.appletVersion = &version;
  p.keySize = out.keySize;
  p.tagBufferSize = &tagSize;
  p.valueBufferSize = &valueSize;
  p.firstBufferProperty = &kind;
  p.skiFlag0 = &skiBit;
  if (int32_t rc = GetProperties(ctx, url, p); rc != 0) return rc;
  if (out.ruleIds != nullptr) {
    // Commands whose rules fill slots 0 to 4; the update command's rule appears in slots 0, 1 and
    // 4.
    const uint32_t commands[5] = {kCommandUpdateValues, kCommandUpdateValues, kCommandReadTags, kCommandReadValues,
                                  kCommandUpdateValues};
    for (int i = 0; i < 5; ++i) {
      uint8_t id = 0;
      if (int32_t rc = GetCardURLAPDUACRID(ctx, aca.bytes, aca.length, url, commands[i], &id); rc != 0) return rc;
      out.ruleIds[i] = id;
    }
    // Slots 5 to 8 start with fixed values. An SKI container then replaces slot 6 with its
    // get-code rule and a PKI container slot 7 with its sign rule, so these lines must come first.
    out.ruleIds[5] = 0;
    out.ruleIds[6] = 1;
    out.ruleIds[7] = 1;
    out.ruleIds[8] = 1;
    uint8_t id = 0;
    if (url.appType == kAppTypeSki) {
      if (int32_t rc = GetCardURLAPDUACRID(ctx, aca.bytes, aca.length, url, kCommandGetCode, &id); rc != 0) return rc;
      out.ruleIds[6] = id;
    } else if (url.appType == kAppTypePki) {
      if (int32_t rc = GetCardURLAPDUACRID(ctx, aca.bytes, aca.length, url, kCommandSign, &id); rc != 0) return rc;
      out.ruleIds[7] = id;
    }
  }
  // An unknown type ends here with its rule ids, key size and version, but without family, sizes
  // or buffer kind.
  if (url.appType != kAppTypeSki && url.appType != kAppTypePki && url.appType != kAppTypeData)
    return VersionOutput(version, out.version, out.versionLength);
  if (url.appType == kAppTypeSki) {
    // The counter is read only when it is wanted.
    if (out.counter != nullptr) {
      uint8_t counter[8];
      uint32_t counterLength = sizeof counter;
      if (int32_t rc = ReadCounter(ctx, url, counter, &counterLength); rc != 0) return rc;
      if (counterLength == 4)
        *out.counter = static_cast<uint32_t>(counter[0]) << 24 | static_cast<uint32_t>(counter[1]) << 16 |
                     static_cast<uint32_t>(counter[2]) << 8 | counter[3];
    }
    Put(out.type, skiBit != 0 ? 23 : 22);
    Put(out.family, 0);
  } else {
    Put(out.family, url.appType == kAppTypePki ? 1 : 2);
  }
  if (out.sizes != nullptr) {
    // Two bytes are taken off the tag buffer and the rest counts two per entry: 0x100 gives 127.
    // The test for 2 keeps a smaller size from wrapping around.
    out.sizes[0] = tagSize >= 2 ? (tagSize - 2) / 2 : 0;
    out.sizes[1] = valueSize;
  }
  Put(out.bufferKind, BufferKind(kind));
  return VersionOutput(version, out.version, out.versionLength);
}

}  // namespace tl::gsc
