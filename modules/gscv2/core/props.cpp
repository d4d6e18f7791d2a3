// The card as a whole: its properties and capabilities, production data,
// profile identifier, data model, cardholder-data containers, and the
// erasure of every user key and data container.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "gscv2access.h"
#include "gscv2props.h"

namespace tl::gsc {
namespace {

constexpr int32_t kServiceData = kServiceGcObject;

// Rights the cardholder can exercise: 200 is free and 206 needs a verified PIN, as KeyRightCheck
// applies them. Any other value makes FillProperties report the card as not fully PIN managed.
bool PinRight(int32_t right) { return right == 200 || right == 206; }

uint8_t DataModel(const DRXCARDContext* ctx) { return ContextCcc(ctx).Header().dataModel; }

// A text into a caller buffer: BUFFERTOOSMALL (with the length) when the
// buffer is given and short.
int32_t PutText(DRXCARD_BUFFER* b, const uint8_t* text, uint32_t length) {
  // A null data pointer is a length query: it skips this check and the copy, and just receives the
  // length.
  if (b->data != nullptr && b->length < length) {
    b->length = length;
    return DRXCARD_BUFFERTOOSMALL;
  }
  if (b->data != nullptr && length > 0) std::memcpy(b->data, text, length);
  b->length = length;
  return 0;
}

// Value-buffer size and free space of a static container of service 15.
int32_t DataContainerSizes(DRXCARDContext* ctx, int32_t r2, int32_t r4, bool deniedIsUnknown, int32_t* size,
                           int32_t* free) {
  *size = -1;
  *free = -1;
  CARD_URL url{};
  // A card without such a container is not an error: the call succeeds and both outputs keep their
  // -1, meaning unknown.
  if (GetStaticCardURL(ctx, kServiceData, 208, r2, -1, r4, &url) != 0) return 0;
  uint32_t valueSize = 0;
  CardURLPropertyOutputs outs;
  outs.valueBufferSize = &valueSize;
  if (int32_t rc = GetProperties(ctx, url, outs); rc != 0) return rc;
  *size = static_cast<int32_t>(valueSize);
  uint32_t used = 0;
  // Read without an output buffer, so just the used length comes back. A container of 1000 bytes
  // with 300 used gives a free space of 700.
  const int32_t rc = ReadBufferOnCard(ctx, url, 2, nullptr, &used, 0, false);
  // Without the PIN the private container refuses the read. Its size is already set by then, so
  // just the free space stays at -1 and the caller can go on.
  if (rc == DRXCARD_ACCESSDENIED && deniedIsUnknown) return 0;
  if (rc != 0) return rc;
  *free = static_cast<int32_t>(valueSize) - static_cast<int32_t>(used);
  return 0;
}

// The texts come first, so a short text buffer ends the call before any container is looked up.
// Denied access is tolerated for the private container (206) but is an error for the public one
// (208, 200).
int32_t FillStrings(DRXCARDContext* ctx, DRXCARD_CARD_STRINGS* s) {
  if (int32_t rc = FillCardTexts(ctx, s, TableString(2)); rc != 0) return rc;
  if (int32_t rc = DataContainerSizes(ctx, 208, 200, false, &s->publicDataSize, &s->publicFreeSpace); rc != 0)
    return rc;
  if (int32_t rc = DataContainerSizes(ctx, 206, 206, true, &s->privateDataSize, &s->privateFreeSpace); rc != 0)
    return rc;
  s->word6 = 1;
  s->word7 = 0;
  s->word8 = 1;
  s->word9 = 0;
  s->word14 = 1;
  return 0;
}

// Rights of the listed command numbers of one card URL.
int32_t Rights(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, const CARD_URL& url,
               std::initializer_list<uint32_t> commands, int32_t* rights) {
  // Results are written in the order of the list, one per command, so the caller's array needs at
  // least as many elements as there are commands. On a failure the results before it are already
  // written.
  for (uint32_t command : commands) {
    if (int32_t rc = GetCardURLAPDUAccessRight(ctx, aca, acaLength, url, command, rights); rc != 0) return rc;
    ++rights;
  }
  return 0;
}

// Nothing is written to the entry until the properties are read, so a failed read leaves it as the
// caller passed it and still returns 0. The caller ignores the result anyway, because a missing
// PIN entry must not fail the whole query.
int32_t FillPinEntry(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, DRXCARD_PIN_INFO* pin) {
  uint32_t minLength = 6, maxLength = 8, weak = 0;
  AcaPropertyOutputs outs;
  outs.pinAttr214 = &minLength;
  outs.pinAttr213 = &maxLength;
  outs.pinAttr212 = &weak;
  if (GetACAProperties(ctx, aca, acaLength, outs, false) != 0) return 0;
  uint32_t unlock = 0;
  // Tests for an unlock method by asking the applet for a challenge, which needs the applet
  // selected first. Just a communication error, from either step, gives 0; any other outcome, even
  // another error code, gives 2. A CAC model is not asked and keeps 0.
  if (!IsCacDataModel(DataModel(ctx))) {
    int32_t rc = SelectApplet(ctx, aca, acaLength, false, false);
    if (rc == 0) {
      uint8_t challenge[kApduBufferSize];
      uint32_t n = sizeof challenge;
      rc = GetChallenge(ctx, challenge, &n);
    }
    unlock = rc == DRXCARD_COMMUNICATIONERROR ? 0 : 2;
  }
  pin->one = 1;
  pin->minLength = minLength;
  pin->maxLength = maxLength;
  pin->unlockMethod = unlock;
  pin->weakPinPolicy = weak != 0 ? 1 : 0;
  return 0;
}

// Works in two walks over the card URLs: the first counts the containers by type and compares the
// counts with the caller's array sizes, the second fills the arrays. A short array is thus
// reported before any entry is written. The PKI key sizes are collected on the side for the bit
// range that GetCardProperties computes.
int32_t FillProperties(DRXCARDContext* ctx, DRXCARD_CARD_PROPERTIES* p, std::vector<uint32_t>* keySizes) {
  uint8_t aca[16];
  uint32_t acaLength = sizeof aca;
  if (int32_t rc = GetACAAppletAid(ctx, aca, &acaLength); rc != 0) return rc;
  p->standalone = 0;
  // Starts at 1 and drops to 0 as soon as one container in the second walk has a checked right
  // other than 200 or 206.
  p->pinManaged = 1;
  p->word2 = 1;
  p->word3 = 0;
  p->word4 = 1;
  p->word5 = 0;
  p->word6 = 1;
  p->keyGeneration = 0;

  uint32_t ski = 0, pki = 0, data = 0;
  uint32_t index = 0;
  CARD_URL url{};
  int32_t rc;
  while ((rc = GetNextCardURL(ctx, -1, &index, &url)) == 0) {
    if (url.appType == kAppTypeSki) ++ski;
    if (url.appType == kAppTypePkiContainer) ++pki;
    if (url.appType == kAppTypeData) ++data;
  }
  // DRXCARD_BADAID is how the walk reports its normal end; any other code is a real failure. The
  // other GetNextCardURL loops follow the same rule.
  if (rc != DRXCARD_BADAID) return rc;
  // The counts come in as capacities, and a null array skips its check. The call stops at the
  // first short array and corrects that count alone, so a caller with several short arrays has to
  // repeat the call: with 3 PKI and 2 SKI containers and both capacities 0, the first call sets
  // pkiCount to 3 and the second sets skiCount to 2.
  if (p->pins != nullptr && p->pinCount < 1) {
    p->pinCount = 1;
    return DRXCARD_BUFFERTOOSMALL;
  }
  if (p->pki != nullptr && p->pkiCount < pki) {
    p->pkiCount = pki;
    return DRXCARD_BUFFERTOOSMALL;
  }
  if (p->ski != nullptr && p->skiCount < ski) {
    p->skiCount = ski;
    return DRXCARD_BUFFERTOOSMALL;
  }
  if (p->data != nullptr && p->dataCount < data) {
    p->dataCount = data;
    return DRXCARD_BUFFERTOOSMALL;
  }

  // From here the counts serve as write positions. They cannot pass the capacities, because those
  // were checked against the full number of containers and skipped URLs only lower the result.
  p->pinCount = p->pkiCount = p->skiCount = p->dataCount = 0;
  index = 0;
  while ((rc = GetNextCardURL(ctx, -1, &index, &url)) == 0) {
    uint32_t keySize = 0, keyPresent = 0, tagSize = 0, valueSize = 0, skiFlag0 = 0, skiType = 0;
    CardURLPropertyOutputs outs;
    outs.keySize = &keySize;
    outs.keyPresent = &keyPresent;
    outs.tagBufferSize = &tagSize;
    outs.valueBufferSize = &valueSize;
    outs.skiFlag0 = &skiFlag0;
    if (url.appType == kAppTypeSki) outs.skiKeyType = &skiType;
    // A container whose properties cannot be read is left out of the arrays and of the key sizes,
    // so a final count can be lower than the one from the first walk.
    if (GetProperties(ctx, url, outs) != 0) continue;
    int32_t r[4] = {};
    if (url.appType == kAppTypeSki) {
      if (int32_t e = Rights(ctx, aca, acaLength, url, {kCommandImportSymmetricKey}, r); e != 0) return e;
      if (!PinRight(r[0])) p->pinManaged = 0;
      if (p->ski != nullptr) p->ski[p->skiCount++] = DRXCARD_SKI_KEY_INFO{skiFlag0 != 0 ? 2u : 1u, skiType, 1};
    } else if (url.appType == kAppTypePkiContainer) {
      // r: key generation, private-key operation, value read, key import.
      if (int32_t e = Rights(ctx, aca, acaLength, url,
                             {kCommandGenerateKey, kCommandSign, kCommandReadValues, kCommandImportKey}, r);
          e != 0)
        return e;
      if (!PinRight(r[3])) p->pinManaged = 0;
      // Right 201 on key generation is the one value that does not count; a single container with
      // any other right sets the flag for the whole card.
      if (r[0] != 201) p->keyGeneration = 1;
      if (p->pki != nullptr) {
        DRXCARD_PKI_KEY_INFO& e = p->pki[p->pkiCount++];
        // A key size without a code leaves sizeCode as the caller passed it, so callers should
        // clear the array beforehand.
        if (uint32_t code = PkiKeySizeCode(keySize); code != 0) e.sizeCode = code;
        // importable needs both the right and an empty key slot, while importRight reports the
        // right alone. A container that already has a key can thus show 0 here and 1 there.
        e.importable = PinRight(r[3]) && keyPresent == 0 ? 1 : 0;
        e.importRight = PinRight(r[3]) ? 1 : 0;
        e.generateRight = PinRight(r[0]) ? 1 : 0;
      }
      // Collected even when the caller passed no PKI array, since the bit range depends on it.
      keySizes->push_back(keySize);
    } else if (url.appType == kAppTypeData) {
      if (int32_t e = Rights(ctx, aca, acaLength, url,
                             {kCommandReadTags, kCommandReadValues, kCommandUpdateTags, kCommandUpdateValues}, r);
          e != 0)
        return e;
      // All four rights must be within the PIN's reach, but the entry below keeps just the value
      // rights, r[1] for reading and r[3] for updating.
      if (!PinRight(r[0]) || !PinRight(r[1]) || !PinRight(r[2]) || !PinRight(r[3])) p->pinManaged = 0;
      if (p->data != nullptr)
        p->data[p->dataCount++] = DRXCARD_DATA_CONTAINER_INFO{tagSize, valueSize, static_cast<uint32_t>(r[1]),
                                                              static_cast<uint32_t>(r[3])};
    }
  }
  if (rc != DRXCARD_BADAID) return rc;
  if (p->pins != nullptr) (void)FillPinEntry(ctx, aca, acaLength, &p->pins[0]);
  p->pinCount = 1;
  return 0;
}

// Frees the card's login-data and card-data entries in the cache daemon and
// looks them up again, so that the context holds fresh, empty entries.
void RenewCacheEntries(DRXCARDContext* ctx) {
  // The handle is reset before RenewHandle even if the free failed or the port has no cacheFree,
  // so the renewal starts from no handle instead of the old one.
  for (CacheKind kind : {kLoginData, kCardData}) {
    uint32_t* handle = HandleOf(ctx, kind);
    if (*handle != DRXCARD_NO_CACHE_HANDLE && CurrentPorts().cacheFree != nullptr)
      (void)CurrentPorts().cacheFree(handle);
    *handle = DRXCARD_NO_CACHE_HANDLE;
    RenewHandle(ctx, kind);
  }
}

int32_t FamilyList(DRXCARDContext* ctx, int32_t family, std::vector<uint32_t>* ids) {
  // Asks for the byte length first and fetches the list in a second call. Ids are appended, so a
  // caller that reuses its vector must clear it.
  uint32_t length = 0;
  if (int32_t rc = GetFamilyCredentialList(ctx, family, nullptr, &length); rc != 0) return rc;
  std::vector<uint8_t> bytes(length);
  if (length > 0) {
    if (int32_t rc = GetFamilyCredentialList(ctx, family, bytes.data(), &length); rc != 0) return rc;
  }
  // Ids are stored least significant byte first: 01 00 00 02 becomes 0x02000001. The loop is bound
  // by both the returned length and the buffer, and an incomplete group at the end is ignored, so
  // 10 bytes give 2 ids. The top byte is widened before the shift, because shifting it by 24 as an
  // int could reach the sign bit.
  for (uint32_t i = 0; i + 4 <= length && i + 4 <= bytes.size(); i += 4)
    ids->push_back(static_cast<uint32_t>(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16) |
                   static_cast<uint32_t>(bytes[i + 3]) << 24);
  return 0;
}

// 200 passes, 206 needs the PIN verified, any other right is refused.
int32_t KeyRightCheck(DRXCARDContext* ctx, int32_t right) {
  if (right == 200) return 0;
  if (right == 206) return IsPinVerified(ctx, nullptr);
  return DRXCARD_ACCESSDENIED;
}

// Runs before ClearCardErase so that a missing right or PIN stops the operation while the card is
// still unchanged. Static containers just trigger a PIN check when a right is 206, whereas every
// listed PKI and SKI key must pass KeyRightCheck.
int32_t ClearCardChecks(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength) {
  std::vector<uint32_t> ids;
  if (int32_t rc = FamilyList(ctx, DRXCARD_FAMILY_STATIC, &ids); rc != 0) return rc;
  for (uint32_t id : ids) {
    CARD_URL url{};
    if (int32_t rc = GetCardURLFromCredential(ctx, id, -1, &url, nullptr); rc != 0) return rc;
    int32_t r[4] = {};
    if (int32_t rc = Rights(ctx, aca, acaLength, url,
                            {kCommandReadTags, kCommandReadValues, kCommandUpdateTags, kCommandUpdateValues}, r);
        rc != 0)
      return rc;
    if (r[0] == 206 || r[1] == 206 || r[2] == 206 || r[3] == 206) {
      if (int32_t rc = IsPinVerified(ctx, nullptr); rc != 0) return rc;
      // The PIN state belongs to the whole card, so one successful check covers the remaining
      // containers.
      break;
    }
  }

  // With a CAC model the PKI containers are found by walking the card URLs, otherwise by the PKI
  // credential list. The walk skips a URL whose right cannot be determined; the list treats that
  // as an error.
  if (!IsCacDataModel(DataModel(ctx))) {
    ids.clear();
    if (int32_t rc = FamilyList(ctx, DRXCARD_FAMILY_PKI, &ids); rc != 0) return rc;
    for (uint32_t id : ids) {
      CARD_URL url{};
      if (int32_t rc = GetCardURLFromCredential(ctx, id, -1, &url, nullptr); rc != 0) return rc;
      int32_t right = 0;
      if (int32_t rc = GetCardURLAPDUAccessRight(ctx, aca, acaLength, url, kCommandImportKey, &right); rc != 0)
        return rc;
      if (int32_t rc = KeyRightCheck(ctx, right); rc != 0) return rc;
    }
  } else {
    uint32_t index = 0;
    CARD_URL url{};
    int32_t rc;
    while ((rc = GetNextCardURL(ctx, kAppTypePkiContainer, &index, &url)) == 0) {
      int32_t right = 0;
      if (GetCardURLAPDUAccessRight(ctx, aca, acaLength, url, kCommandImportKey, &right) != 0) continue;
      if (int32_t e = KeyRightCheck(ctx, right); e != 0) return e;
    }
    if (rc != DRXCARD_BADAID) return rc;
  }

  // Cleared because FamilyList appends; old PKI or static ids would otherwise be checked as SKI
  // keys.
  ids.clear();
  if (int32_t rc = FamilyList(ctx, DRXCARD_FAMILY_SKI, &ids); rc != 0) return rc;
  for (uint32_t id : ids) {
    CARD_URL url{};
    if (int32_t rc = GetCardURLFromCredential(ctx, id, -1, &url, nullptr); rc != 0) return rc;
    int32_t right = 0;
    if (int32_t rc = GetCardURLAPDUAccessRight(ctx, aca, acaLength, url, kCommandImportSymmetricKey, &right); rc != 0)
      return rc;
    if (int32_t rc = KeyRightCheck(ctx, right); rc != 0) return rc;
  }
  return 0;
}

// Erases PKI keys, then SKI keys, then the static containers. Results of the key and key-container
// erasures are ignored so that one stubborn key does not keep the others from being erased, but a
// static container that cannot be cleared ends the call with its error.
int32_t ClearCardErase(DRXCARDContext* ctx) {
  uint32_t index = 0;
  CARD_URL url{};
  int32_t rc;
  while ((rc = GetNextCardURL(ctx, kAppTypePkiContainer, &index, &url)) == 0) {
    uint32_t keySize = 0;
    CardURLPropertyOutputs outs;
    outs.keySize = &keySize;
    if (GetProperties(ctx, url, outs) != 0) continue;
    // The key type is derived from the size the card reports. A size without a type gives 0, which
    // is passed on as -1. The null data of length 0 stands for an empty key.
    const int32_t type = PkiTypeOfKeySize(keySize);
    (void)UpdateRSABlob(ctx, url, type == 0 ? static_cast<uint32_t>(-1) : static_cast<uint32_t>(type), nullptr, 0,
                        false);
    (void)ClearCardURLBuffer(ctx, url);
  }
  if (rc != DRXCARD_BADAID) return rc;
  index = 0;
  while ((rc = GetNextCardURL(ctx, kAppTypeSki, &index, &url)) == 0) {
    uint32_t keySize = 0;
    CardURLPropertyOutputs outs;
    outs.keySize = &keySize;
    if (GetProperties(ctx, url, outs) != 0) continue;
    (void)UpdateKey(ctx, 0x83, 1, url, nullptr, 0, false);
    (void)ClearCardURLBuffer(ctx, url);
  }
  if (rc != DRXCARD_BADAID) return rc;
  for (int32_t service : {kServiceGcUser, kServiceData}) {
    CARD_URL list[kMaxStaticContainers];
    // Goes in as the capacity of list and comes back as the number of URLs found. A service
    // without a list is skipped.
    uint32_t count = kMaxStaticContainers;
    if (GetStaticCardURLList(ctx, service, -1, -1, 200, 208, list, &count) != 0) continue;
    for (uint32_t i = 0; i < count; ++i) {
      if (int32_t e = ClearCardURLBuffer(ctx, list[i]); e != 0) return e;
    }
  }
  return 0;
}

}  // namespace

// Texts in the profile are stored as a length byte followed by the characters, so the text starts
// one past the index. For a 3-character name whose length byte is at 2, the text is at 3 to 5. The
// buffers are filled in the order manufacturer, model, product; when one is too short, those
// before it are already written and those after it are untouched.
int32_t FillCardTexts(const DRXCARDContext* ctx, DRXCARD_CARD_STRINGS* s, std::string product) {
  const uint8_t* p = ctx->profile;
  const uint32_t manufacturerAt = GetIndexOfDrxcardContext(ctx, kManufacturerLength);
  const uint32_t modelAt = GetIndexOfDrxcardContext(ctx, kModelLength);
  if (int32_t rc = PutText(&s->manufacturer, p + manufacturerAt + 1, p[manufacturerAt]); rc != 0) return rc;
  if (int32_t rc = PutText(&s->model, p + modelAt + 1, p[modelAt]); rc != 0) return rc;
  if (product.empty()) product = "Marrowby Tolvane";
  return PutText(&s->product, reinterpret_cast<const uint8_t*>(product.data()), static_cast<uint32_t>(product.size()));
}

int32_t SplitCplcFields(const uint8_t* cplc, uint32_t length, DRXCARD_BUFFER* fields[5]) {
  if (length < kCplcLength) return DRXCARD_CORRUPTEDCARD;
  // Field sizes of the five groups, in card order: 10, 8, 8, 8 and 8 bytes, 42 in all. The length
  // check above has to cover that sum. A caller's group array must have 5, 3, 4, 3 or 3 elements
  // to match.
  static const std::vector<uint32_t> kSizes[5] = {{2, 2, 2, 2, 2}, {2, 4, 2}, {2, 2, 2, 2}, {2, 2, 4}, {2, 2, 4}};
  uint32_t pos = 0;
  for (int a = 0; a < 5; ++a) {
    for (size_t i = 0; i < kSizes[a].size(); ++i) {
      const uint32_t n = kSizes[a][i];
      if (fields[a] != nullptr) {
        fields[a][i].length = n;
        // The buffer needs room for n bytes, as its incoming length is replaced and not compared.
        // A null data pointer receives the length alone.
        if (fields[a][i].data != nullptr) std::memcpy(fields[a][i].data, cplc + pos, n);
      }
      // Advances even for a group the caller left out, since later groups depend on it: the second
      // group starts at 10 whether or not the first was wanted.
      pos += n;
    }
  }
  return 0;
}

int32_t GetCardProperties(DRXCARDContext* ctx, uint8_t* cuid, uint32_t* cuidLength, DRXCARD_CARD_STRINGS* strings,
                          DRXCARD_CARD_PROPERTIES* properties, uint32_t* minBits, uint32_t* maxBits) {
  LocalCacheScope local;
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  // Must come first: the data model that later steps read is taken from the CCC held in the
  // context.
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  if (cuid != nullptr || cuidLength != nullptr) {
    if (int32_t rc = GetCUID(ctx, cuid, cuidLength); rc != 0) return rc;
  }
  if (strings != nullptr) {
    if (int32_t rc = FillStrings(ctx, strings); rc != 0) return rc;
  }
  std::vector<uint32_t> keySizes;
  if (properties != nullptr) {
    if (int32_t rc = FillProperties(ctx, properties, &keySizes); rc != 0) return rc;
  }
  if (minBits != nullptr || maxBits != nullptr) {
    // FillProperties has already collected the sizes when properties were requested, so the walk
    // is needed just without them.
    if (properties == nullptr) {
      uint32_t index = 0;
      CARD_URL url{};
      int32_t rc;
      while ((rc = GetNextCardURL(ctx, kAppTypePkiContainer, &index, &url)) == 0) {
        uint32_t keySize = 0;
        CardURLPropertyOutputs outs;
        outs.keySize = &keySize;
        if (GetProperties(ctx, url, outs) == 0) keySizes.push_back(keySize);
      }
      if (rc != DRXCARD_BADAID) return rc;
    }
    // This range is the answer for a card that yields no key sizes. Otherwise sizes in bytes are
    // turned into bits: 128 and 256 give 1024 and 2048.
    uint32_t smallest = 512, largest = 2048;
    if (!keySizes.empty()) {
      smallest = largest = keySizes[0] * 8;
      for (uint32_t k : keySizes) {
        smallest = std::min(smallest, k * 8);
        largest = std::max(largest, k * 8);
      }
    }
    if (minBits != nullptr) *minBits = smallest;
    if (maxBits != nullptr) *maxBits = largest;
  }
  return 0;
}

int32_t GetCardUIDDataFields(DRXCARDContext* ctx, DRXCARD_BUFFER* fields[5]) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  uint8_t cplc[kApduBufferSize];
  // Goes in as the buffer size and comes back as the number of bytes read, which SplitCplcFields
  // checks before it cuts the data.
  uint32_t length = sizeof cplc;
  if (int32_t rc = GetCardUIDData(ctx, cplc, &length); rc != 0) return rc;
  return SplitCplcFields(cplc, length, fields);
}

int32_t GetCardProfileUID(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  uint8_t aca[16];
  uint32_t acaLength = sizeof aca;
  if (int32_t rc = GetACAAppletAid(ctx, aca, &acaLength); rc != 0) return rc;
  AcaPropertyOutputs outs;
  // The caller's buffer and length are handed on directly, so the profile identifier is written
  // without an intermediate copy.
  outs.profileId = out;
  outs.profileIdLength = length;
  return GetACAProperties(ctx, aca, acaLength, outs, true);
}

int32_t IsCardOfModel(DRXCARDContext* ctx, bool piv, uint32_t* flag) {
  if (ctx == nullptr || flag == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  const uint8_t model = DataModel(ctx);
  *flag = (piv ? IsPivDataModel(model) : IsCacDataModel(model)) ? 1 : 0;
  return 0;
}

int32_t GetDataModelText(DRXCARDContext* ctx, char* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  char text[8];
  // The model is one byte, so the longest text is "0xff" and 8 characters are enough. The length
  // counts the terminating zero: model 0x10 gives "0x10" and 5.
  const int n = std::snprintf(text, sizeof text, "0x%x", DataModel(ctx));
  const uint32_t needed = static_cast<uint32_t>(n) + 1;
  if (out != nullptr) {
    if (*length < needed) {
      *length = needed;
      return DRXCARD_BUFFERTOOSMALL;
    }
    std::memcpy(out, text, needed);
  }
  *length = needed;
  return 0;
}

int32_t GetDemographicAppletList(DRXCARDContext* ctx, DRXCARD_DEMOGRAPHIC_APPLET* list, uint32_t* count) {
  if (ctx == nullptr || count == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  // The in-count is the array's capacity: too small answers the needed count
  // and writes nothing.
  const uint32_t capacity = *count;
  *count = 0;
  const DataModelInfo* model = DataModelOf(DataModel(ctx));
  // An unknown data model has no services to list, which is success with a count of 0.
  if (model == nullptr) return 0;
  static const char* const kLabels[] = {"Cardholder information", "Employment information", "Benefits",
                                        "Other Benefits"};
  if (list != nullptr) {
    uint32_t needed = 0;
    for (const ServiceInfo& s : model->services) {
      CARD_URL url{};
      // Must apply the same conditions as the filling loop below, or the capacity check would not
      // match the number of entries written.
      if (s.serviceId >= 3 && s.serviceId <= 6 && GetCardURLFromOID(ctx, s.objectId, &url) == 0) ++needed;
    }
    if (needed > capacity) {
      *count = needed;
      return DRXCARD_BUFFERTOOSMALL;
    }
  }
  for (const ServiceInfo& s : model->services) {
    if (s.serviceId < 3 || s.serviceId > 6) continue;
    CARD_URL url{};
    if (GetCardURLFromOID(ctx, s.objectId, &url) != 0) continue;
    if (list != nullptr) {
      DRXCARD_DEMOGRAPHIC_APPLET& e = list[*count];
      std::memset(&e, 0, sizeof e);
      std::memcpy(e.aid, url.rid, 5);
      // The AID is the 5-byte RID followed by the 2-byte object id, hence the length 7.
      std::memcpy(e.aid + 5, url.objectId, 2);
      e.aidLength = 7;
      // Service ids 3 to 6 map to the labels at 0 to 3; the range check at the top of the loop
      // keeps the index valid. The longest label takes 23 bytes with its terminating zero.
      const char* label = kLabels[s.serviceId - 3];
      std::memcpy(e.label, label, std::strlen(label) + 1);
    }
    // Also counts when list is null, so the same loop serves the size query.
    ++*count;
  }
  return 0;
}

int32_t ClearCard(DRXCARDContext* ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  int32_t rc = LoadCCCFromCache(ctx, false);
  uint8_t aca[16];
  uint32_t acaLength = sizeof aca;
  if (rc == 0) rc = GetACAAppletAid(ctx, aca, &acaLength);
  if (rc == 0) rc = ClearCardChecks(ctx, aca, acaLength);
  if (rc == 0) rc = ClearCardErase(ctx);
  // Runs after a failure too, because the erasure may have stopped halfway and cached values could
  // then describe data that is gone. The first error is still what the caller gets.
  RenewCacheEntries(ctx);
  return rc;
}

}  // namespace tl::gsc
