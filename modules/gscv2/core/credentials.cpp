// Credentials of the GSC-IS v2 module: listing by family and type, creation,
// deletion, services with their rights, and the single-sign-on records.
#include <algorithm>
#include <cstring>

#include "gscv2access.h"
#include "gscv2buffers.h"
#include "gscv2credentials.h"
#include "gscv2pin.h"
#include "gscv2props.h"
#include "gscv2rsa.h"
#include "tlfmt.h"

namespace tl::gsc {
namespace {

// Right codes share the scale of RightOfAccessNibble, 200 plus the nibble, so nibble 6 in an
// identifier stands for 206, kRightPin.
constexpr int32_t kRightAlways = 200;
constexpr int32_t kRightNever = 201;
constexpr int32_t kRightPin = 206;
// InitStatic accepts and defaults to this code in requests. RightOfAccessNibble does not produce
// it, because nibble 8 becomes 215 there.
constexpr int32_t kRightAny = 208;
constexpr int kAppTypeData = 1;
constexpr int kAppTypeSki = 2;
constexpr int kAppTypePki = 4;
constexpr uint8_t kTagPinRightByte = 0xDC;

// The order matters: GetCredentialProperties fills its rights array position by position to match
// this table, and likewise for the SKI and static tables.
constexpr int32_t kPkiServices[6] = {201, 202, 203, 204, 205, 209};
constexpr int32_t kSkiServices[5] = {100, 101, 102, 103, 104};
constexpr int32_t kStaticServices[4] = {301, 302, 303, 304};
// Index i belongs to service 401 + i, so index 2 gives service 403 the right 200.
constexpr int32_t kPinRights[12] = {201, 201, 200, 200, 201, 200, 201, 200, 200, 201, 201, 200};

// Callers size their services and rights arrays from this count. It must agree with the tables
// above and must not exceed the 12 entries of the local array in GetCredentialProperties. A family
// without a case yields 0.
uint32_t ServiceCount(uint32_t family) {
  switch (family) {
    case DRXCARD_FAMILY_PKI: return 6;
    case DRXCARD_FAMILY_SKI: return 5;
    case DRXCARD_FAMILY_STATIC: return 4;
    case DRXCARD_FAMILY_PIN: return 12;
    default: return 0;
  }
}

struct Aca {
  uint8_t aid[16];
  uint32_t length = sizeof aid;
};

// The length is both input and output: it must hold the capacity on entry, so it is reset here in
// case an earlier call shortened it.
int32_t LoadAca(DRXCARDContext* ctx, Aca* aca) {
  aca->length = sizeof aca->aid;
  return GetACAAppletAid(ctx, aca->aid, &aca->length);
}

// The result is preset to kRightNever before the query, so a caller that looks at it after a
// failed call finds the most restrictive right unless the query itself wrote something else.
int32_t RightOf(DRXCARDContext* ctx, const Aca& aca, const CARD_URL& url, uint32_t command, int32_t* right) {
  *right = kRightNever;
  return GetCardURLAPDUAccessRight(ctx, aca.aid, aca.length, url, command, right);
}

// The identifier's card URL through the context's current container.
int32_t CurrentUrl(DRXCARDContext* ctx, CARD_URL* url) {
  // The recorded length is capped at the field size, so the lookup is not told to read past the
  // identifier field.
  const uint32_t length = std::min<uint32_t>(ctx->currentContainerLength, DRXCARD_ID_FIELD_SIZE);
  return GetCardURLFromAppletAid(ctx, ctx->currentContainer, length, url);
}

// A length of zero means that no container is selected. The Init functions then search for a
// container themselves.
bool HasCurrentContainer(const DRXCARDContext* ctx) { return ctx->currentContainerLength != 0; }

// First key container of an application type that fits the credential.
int32_t ChooseKeyContainer(DRXCARDContext* ctx, int appType, int32_t type, const int32_t* services, int32_t* rights,
                           CARD_URL* out) {
  // A selected container wins outright: no search takes place, and neither the requested services
  // nor the rights are compared or changed here.
  if (HasCurrentContainer(ctx)) return CurrentUrl(ctx, out);
  // GetNextCardURL gets the index by address and moves the walk along. The loop has no bound of
  // its own and ends on a match or on the first nonzero return code.
  for (uint32_t index = 0;;) {
    CARD_URL url{};
    const int32_t rc = GetNextCardURL(ctx, appType, &index, &url);
    // Running out of containers is reported as having no identifier left, which is what a caller
    // creating a credential needs to know. Other errors pass through unchanged.
    if (rc == DRXCARD_BADAID) return DRXCARD_NOMOREID;
    if (rc != 0) return rc;
    // A nonzero result only rules out this candidate, so the walk goes on instead of returning the
    // error. The output is written on a match and otherwise left alone.
    if (GetAppletAidByARConf(ctx, url, static_cast<uint32_t>(appType), static_cast<uint32_t>(type),
                             reinterpret_cast<const uint32_t*>(services), rights) == 0) {
      *out = url;
      return 0;
    }
  }
}

int32_t InitPki(DRXCARDContext* ctx, int32_t type, int32_t* services, int32_t* rights, uint32_t* id) {
  if (IsCacOrPiv(ctx)) return DRXCARD_NOMOREID;
  // Six entries are read unconditionally, so the caller's array must have the size that
  // InitCredential reports in count. They may come in a different order from the table.
  for (int i = 0; i < 6; ++i) {
    if (std::find(std::begin(kPkiServices), std::end(kPkiServices), services[i]) == std::end(kPkiServices))
      return DRXCARD_UNKNOWNAR;
  }
  CARD_URL url{};
  if (int32_t rc = ChooseKeyContainer(ctx, kAppTypePki, type, services, rights, &url); rc != 0) return rc;
  Aca aca;
  if (int32_t rc = LoadAca(ctx, &aca); rc != 0) return rc;
  // The right to import a key is read from the card because the decision on the PIN depends on it
  // as well as on the requested services and rights.
  int32_t keyLoad = kRightNever;
  if (int32_t rc = RightOf(ctx, aca, url, kCommandImportKey, &keyLoad); rc != 0) return rc;
  if (PKIIsPinRequired(services, rights, keyLoad) != 0) {
    // This has to come before the marker is written below, so that a missing PIN verification
    // leaves the container as it was.
    if (int32_t rc = IsPinVerified(ctx, nullptr); rc != 0) return rc;
  }
  // A key credential is identified by the two object id bytes of its container, so the container
  // must be chosen first.
  if (int32_t rc = ComputeCredentialId(DRXCARD_FAMILY_PKI, type, url.objectId[0], url.objectId[1], id); rc != 0)
    return rc;
  // The presence tag with an empty value marks the container as taken. The identifier has already
  // been stored by now, so the caller must go by the return code and not by the identifier.
  return UpdateStaticValue(ctx, url, kTagPkiPresent, nullptr, 0, false);
}

// Follows the path of InitPki without the card type check and the PIN check: validate the
// services, choose a container, derive the identifier, then write the presence tag.
int32_t InitSki(DRXCARDContext* ctx, int32_t type, int32_t* services, int32_t* rights, uint32_t* id) {
  for (int i = 0; i < 5; ++i) {
    if (services[i] < 100 || services[i] > 104) return DRXCARD_UNKNOWNAR;
  }
  CARD_URL url{};
  if (int32_t rc = ChooseKeyContainer(ctx, kAppTypeSki, type, services, rights, &url); rc != 0) return rc;
  if (int32_t rc = ComputeCredentialId(DRXCARD_FAMILY_SKI, type, url.objectId[0], url.objectId[1], id); rc != 0)
    return rc;
  return UpdateStaticValue(ctx, url, kTagSkiPresent, nullptr, 0, false);
}

int32_t InitStatic(DRXCARDContext* ctx, int32_t type, const int32_t* services, int32_t* rights, uint32_t* id) {
  if (IsCacOrPiv(ctx)) return DRXCARD_ACCESSDENIED;
  // StaticTagOfType returns 0 for a type without a table row, which covers the gaps inside the
  // range 10 to 60, such as 11.
  if (type < 10 || type > 60 || StaticTagOfType(type) == 0) return DRXCARD_NOMOREID;
  // Each of the four services once; a list naming one twice lacks another.
  int position[4] = {-1, -1, -1, -1};
  // Records where the caller put each service, so that rights can be looked up by service whatever
  // the order. For the list 302, 301, 304, 303 the positions become 1, 0, 3, 2, and the right for
  // 301 is then found in rights[1].
  for (int i = 0; i < 4; ++i) {
    const int32_t s = services[i];
    if (s < 301 || s > 304 || position[s - 301] != -1) return DRXCARD_BADPARAM;
    position[s - 301] = i;
  }
  const int32_t service = GetV2ServiceFromType(static_cast<uint32_t>(type));
  CARD_URL url{};
  if (HasCurrentContainer(ctx)) {
    if (int32_t rc = CurrentUrl(ctx, &url); rc != 0) return rc;
    // Static data can only go into a data container, so a selected key container is refused before
    // anything is read from it or written to it.
    if (url.appType != kAppTypeData) return DRXCARD_BADAID;
  } else {
    // Defaults in service order 301 to 304, used where the caller passed -1.
    const int32_t defaults[4] = {kRightAlways, kRightAny, kRightAlways, kRightAny};
    for (int s = 0; s < 4; ++s) {
      // The reference points into the caller's array, so the defaults filled in here are visible
      // to the caller afterwards, even if a later step fails.
      int32_t& r = rights[position[s]];
      if (r == -1) r = defaults[s];
      if (r != kRightAlways && r != kRightNever && r != kRightPin && r != kRightAny) return DRXCARD_UNKNOWNAR;
    }
    // Services 301 and 302 stand for read and update. The container is selected by
    // rights[position[1]] as the update right and rights[position[0]] as the read right; the
    // rights given for 303 and 304 are validated above but not used in the search.
    const int32_t rc = GetStaticCardURL(ctx, service, kRightAny, rights[position[1]], -1, rights[position[0]], &url);
    if (rc == DRXCARD_BADAID) return DRXCARD_NOMOREID;
    if (rc != 0) return rc;
  }
  uint8_t tag = StaticTagOfType(type);
  // An object container can hold several items of one type, so the tag starts as a bare high
  // nibble, for example 0xC0 for type 30, and is passed by address to receive the free one. A user
  // container has one fixed tag per type, so a tag that is already present means there is no room
  // for a second.
  if (service == kServiceGcObject) {
    if (int32_t rc = GetStaticCredentialFreeCounter(ctx, url, &tag); rc != 0) return rc;
  } else {
    uint32_t present = 0;
    if (int32_t rc = CheckTagPresence(ctx, url, tag, &present); rc != 0) return rc;
    if (present != 0) return DRXCARD_NOMOREID;
  }
  Aca aca;
  if (int32_t rc = LoadAca(ctx, &aca); rc != 0) return rc;
  // The identifier carries the rights the container really has, not the requested ones.
  // HalvernUsernameRead finds the container again from these codes, so they must match the card.
  int32_t read = kRightNever, update = kRightNever;
  if (int32_t rc = RightOf(ctx, aca, url, kCommandReadValues, &read); rc != 0) return rc;
  if (int32_t rc = RightOf(ctx, aca, url, kCommandUpdateValues, &update); rc != 0) return rc;
  if (int32_t rc = ComputeCredentialId(DRXCARD_FAMILY_STATIC, type, StaticAccessByte(read, update), tag, id); rc != 0)
    return rc;
  return UpdateStaticValue(ctx, url, tag, nullptr, 0, false);
}

// Compares raw bytes, so CARD_URL has to stay a plain structure whose content does not sit behind
// pointers.
bool SameUrl(const CARD_URL& a, const CARD_URL& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Removes tags from one container's buffers and writes each changed buffer
// back from its first changed byte.
int32_t RemoveTags(DRXCARDContext* ctx, const CARD_URL& url, const std::vector<uint8_t>& tags) {
  std::vector<uint8_t> t, v;
  if (int32_t rc = ReadWholeBuffer(ctx, url, kTagBuffer, &t); rc != 0) return rc;
  if (int32_t rc = ReadWholeBuffer(ctx, url, kValueBuffer, &v); rc != 0) return rc;
  // Two bytes of length are added below and the total must fit in 16 bits: 0xFFFD + 2 is 0xFFFF,
  // the largest value possible.
  if (t.size() > 0xFFFD || v.size() > 0xFFFD) return DRXCARD_CORRUPTEDCARD;
  // The TLFMT call works on buffers that start with their own length, low byte first. Five bytes
  // of data become 05 00 followed by the data, seven bytes in all.
  auto prefixed = [](const std::vector<uint8_t>& data) {
    WipedBytes out(data.size() + 2);
    out[0] = static_cast<uint8_t>(data.size());
    out[1] = static_cast<uint8_t>(data.size() >> 8);
    if (!data.empty()) std::memcpy(out.data() + 2, data.data(), data.size());
    return out;
  };
  WipedBytes tb = prefixed(t), vb = prefixed(v);
  uint16_t tLength = static_cast<uint16_t>(tb.size()), vLength = static_cast<uint16_t>(vb.size());
  // Start at the highest offset so that the first removal always replaces them through std::min.
  uint16_t tFirst = 0xFFFF, vFirst = 0xFFFF;
  std::vector<uint8_t> removed;
  for (uint8_t tag : tags) {
    uint16_t entryOffset = 0xFFFF, valueOffset = 0xFFFF;
    // Each call shrinks both lengths in place, so the next tag is searched in the already
    // shortened buffers.
    const int rc = TLFMTAppendBufferEx(&tag, 1, nullptr, 0, tb.data(), &tLength, static_cast<uint16_t>(tb.size()),
                                       vb.data(), &vLength, static_cast<uint16_t>(vb.size()), &entryOffset,
                                       &valueOffset, TLFMT_MODE_REMOVE);
    // A tag that is not there counts as removed already, so deleting it again is not an error.
    if (rc == TLFMT_TAG_ABSENT) continue;
    // Returning here is harmless to the card, because so far only the local copies have changed.
    if (rc == TLFMT_INCONSISTENT || rc == TLFMT_BAD_ARGUMENT) return DRXCARD_CORRUPTEDCARD;
    if (rc != TLFMT_OK) return TLVGetReturnCode(rc);
    removed.push_back(tag);
    // The lowest offset over all removals is kept. Everything after a removed entry moves forward,
    // so the rewrite must begin at the earliest change.
    tFirst = std::min(tFirst, entryOffset);
    vFirst = std::min(vFirst, valueOffset);
  }
  if (removed.empty()) return 0;
  // Offsets count the two length bytes, which are not part of the data on the card. An entry at
  // offset 4 in the local buffer is therefore byte 2 on the card.
  const uint32_t tStart = tFirst >= 2 ? tFirst - 2u : 0u;
  const uint32_t vStart = vFirst >= 2 ? vFirst - 2u : 0u;
  // The data pointer and the length skip the prefix as well. The value buffer is written only if
  // the tag buffer was written successfully.
  int32_t rc = UpdateBufferOnCard(ctx, url, kTagBuffer, tb.data() + 2, tLength - 2u, tStart, false);
  if (rc == 0) rc = UpdateBufferOnCard(ctx, url, kValueBuffer, vb.data() + 2, vLength - 2u, vStart, false);
  // Runs even after a failed write, since the tag buffer may have changed before the value buffer
  // failed, and decoded values could then no longer match the card.
  DropDecodedValues(ctx, url, removed.data(), static_cast<uint32_t>(removed.size()));
  return rc;
}

// Frees the old entry if there is one and the port offers the function, then renews the handle.
// The result of freeing is ignored so that the handle is renewed in either case.
void RenewEntry(DRXCARDContext* ctx, CacheKind kind) {
  uint32_t* handle = HandleOf(ctx, kind);
  if (*handle != DRXCARD_NO_CACHE_HANDLE && CurrentPorts().cacheFree != nullptr)
    (void)CurrentPorts().cacheFree(handle);
  RenewHandle(ctx, kind);
}

int32_t EnumLocked(DRXCARDContext* ctx, int32_t family, int32_t type, uint32_t* ids, int32_t* types,
                   int32_t* families, uint32_t* count) {
  if (int32_t rc = CheckParameter(family, type, nullptr); rc != 0) return rc;
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  std::vector<uint32_t> all;
  // The wildcard -1 covers PKI, static and PIN credentials. SKI credentials are listed only when
  // that family is asked for by name.
  const std::vector<int32_t> wanted =
      family == -1 ? std::vector<int32_t>{DRXCARD_FAMILY_PKI, DRXCARD_FAMILY_STATIC, DRXCARD_FAMILY_PIN}
                   : std::vector<int32_t>{family};
  for (int32_t f : wanted) {
    uint32_t length = 0;
    // The first call asks for the length in bytes, the second fetches the data. An empty family
    // skips the second call.
    if (int32_t rc = GetFamilyCredentialList(ctx, f, nullptr, &length); rc != 0) return rc;
    WipedBytes list(length);
    if (length > 0) {
      if (int32_t rc = GetFamilyCredentialList(ctx, f, list.data(), &length); rc != 0) return rc;
    }
    // The length may be changed by the second call, so it is capped at the size of the buffer that
    // was allocated for the first answer.
    const std::vector<uint32_t> kept = GetCredentialListByType(list.data(), std::min<uint32_t>(length, list.size()), type);
    all.insert(all.end(), kept.begin(), kept.end());
  }
  return AnswerCredentialTabs(all, ids, types, families, count);
}

}  // namespace

int32_t EnumCredentials(DRXCARDContext* ctx, int32_t family, int32_t type, uint32_t* ids, int32_t* types,
                        int32_t* families, uint32_t* count) {
  if (ctx == nullptr || count == nullptr) return DRXCARD_BADPARAM;
  LocalCacheScope scope;
  EnsureHandles(ctx);
  return EnumLocked(ctx, family, type, ids, types, families, count);
}

int32_t InitCredential(DRXCARDContext* ctx, int32_t family, int32_t type, int32_t* services, int32_t* rights,
                       uint32_t* count, uint32_t* id) {
  // The wildcard -1 is valid for listing but not here, because a new credential needs one definite
  // family and type.
  if (ctx == nullptr || count == nullptr || family == -1 || type == -1) return DRXCARD_BADPARAM;
  if (int32_t rc = CheckParameter(family, type, nullptr); rc != 0) return rc;
  EnsureHandles(ctx);
  // Cleared before the card is touched, so the next listing cannot return a list from before the
  // creation, even if the creation fails halfway.
  ClearFamilyList(ctx, family);
  if (family == DRXCARD_FAMILY_PIN) return DRXCARD_BADPARAM;
  *count = ServiceCount(static_cast<uint32_t>(family));
  // With all three arrays null this is a query for the number of services, and count has already
  // been set. A partial set of pointers is refused.
  if (services == nullptr) return rights == nullptr && id == nullptr ? 0 : DRXCARD_BADPARAM;
  if (rights == nullptr || id == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  switch (family) {
    case DRXCARD_FAMILY_PKI: return InitPki(ctx, type, services, rights, id);
    case DRXCARD_FAMILY_SKI: return InitSki(ctx, type, services, rights, id);
    // PIN has returned above, so this serves the static family. A new family needs its own case,
    // or it would be created as static data.
    default: return InitStatic(ctx, type, services, rights, id);
  }
}

// The identifier alone selects the path: the top byte is the family, the next one the type, and
// for static credentials the lowest byte is the tag.
int32_t CredentialDelete(DRXCARDContext* ctx, uint32_t id) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  const uint32_t family = id >> 24;
  const int32_t type = static_cast<int32_t>((id >> 16) & 0xFF);
  if (family == DRXCARD_FAMILY_PIN) return DRXCARD_NOTSUPPORTED;
  // Relies on PIN having the highest family number; a family added above it would be rejected here
  // and in GetCredentialProperties.
  if (family > static_cast<uint32_t>(DRXCARD_FAMILY_PIN)) return DRXCARD_UNKNOWNCREDID;
  EnsureHandles(ctx);
  ClearFamilyList(ctx, static_cast<int32_t>(family));
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  if (family == DRXCARD_FAMILY_PKI && IsCacOrPiv(ctx)) return DRXCARD_NOTSUPPORTED;
  if (family == DRXCARD_FAMILY_STATIC && type == 32 && IsCacOrPiv(ctx)) return DRXCARD_ACCESSDENIED;
  CARD_URL url{};
  if (int32_t rc = GetCardURLFromCredential(ctx, id, -1, &url, nullptr); rc != 0) return rc;
  if (family == DRXCARD_FAMILY_PKI) return RemovePKIObject(ctx, url, type);
  if (family == DRXCARD_FAMILY_SKI) return RemoveSKIObject(ctx, url);
  int32_t rc = UpdateStaticValue(ctx, url, static_cast<uint8_t>(id), nullptr, 0, true);
  // The item is already gone, which is the state the caller asked for, so this counts as success.
  if (rc == DRXCARD_UNKNOWNCREDID) rc = 0;
  // Type 32 has a companion tag, kTagDefaultCert, in the same container. It is removed only after
  // the main item is gone, and its absence is not an error either.
  if (rc == 0 && type == 32) {
    rc = UpdateStaticValue(ctx, url, kTagDefaultCert, nullptr, 0, true);
    if (rc == DRXCARD_UNKNOWNCREDID) rc = 0;
  }
  return rc;
}

int32_t DeleteCredentialList(DRXCARDContext* ctx, int32_t family, const uint32_t* ids, uint32_t count) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (family != DRXCARD_FAMILY_STATIC) return DRXCARD_NOTSUPPORTED;
  if (count > 0 && ids == nullptr) return DRXCARD_BADPARAM;
  EnsureHandles(ctx);
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  int32_t result = 0;
  if (count > 0) {
    // Only the first identifier decides whether the list is refused. Later ones of another family
    // are skipped in the loop below.
    if ((ids[0] >> 24) != DRXCARD_FAMILY_STATIC) return DRXCARD_BADAID;
    // Bits 12 to 15 hold the read right and bits 8 to 11 the update right. Nibble 6 is the PIN
    // right, so for low bytes such as 0x60C1 the PIN must have been verified.
    if (((ids[0] >> 12) & 0x0F) == 6 || ((ids[0] >> 8) & 0x0F) == 6) {
      if (int32_t rc = IsPinVerified(ctx, nullptr); rc != 0) return rc;
    }
    // Each identifier names one container: its service, its access codes
    // and its tag. Items are removed from that container only.
    std::vector<std::pair<CARD_URL, std::vector<uint8_t>>> groups;
    // All containers are resolved before the first removal, so an error in a lookup returns with
    // the card unchanged.
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t id = ids[i];
      if ((id >> 24) != DRXCARD_FAMILY_STATIC) continue;
      const int32_t service = GetV2ServiceFromType((id >> 16) & 0xFF);
      if (service != kServiceGcUser && service != kServiceGcObject) continue;
      CARD_URL url{};
      const int32_t rc = GetCardURLFromCredential(ctx, id, -1, &url, nullptr);
      if (rc == DRXCARD_BADAID) continue;  // no such container: nothing to remove
      if (rc != 0) return rc;
      // Grouping lets RemoveTags read and rewrite a container once for all its tags instead of
      // once for each item.
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return SameUrl(g.first, url); });
      if (it == groups.end()) {
        groups.emplace_back(url, std::vector<uint8_t>{});
        // Adding an element can reallocate the vector and invalidate the iterator, so it is taken
        // again.
        it = groups.end() - 1;
      }
      it->second.push_back(static_cast<uint8_t>(id));
    }
    for (const auto& [url, tags] : groups) {
      if (int32_t rc = RemoveTags(ctx, url, tags); rc != 0) {
        result = rc;
        // Leaves the loop instead of returning, because containers handled earlier may have
        // changed and the cache entries below must still be renewed.
        break;
      }
    }
  }
  RenewEntry(ctx, kCardData);
  if (count > 0) RenewEntry(ctx, kLoginData);
  return result;
}

int32_t GetCredentialProperties(DRXCARDContext* ctx, uint32_t id, int32_t* family, int32_t* type, int32_t* services,
                                int32_t* rights, uint32_t* count, uint32_t* usable) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if ((services != nullptr || rights != nullptr) && count == nullptr) return DRXCARD_BADPARAM;
  LocalCacheScope scope;
  const uint32_t f = id >> 24;
  const int32_t t = static_cast<int32_t>((id >> 16) & 0xFF);
  if (f > static_cast<uint32_t>(DRXCARD_FAMILY_PIN)) return DRXCARD_UNKNOWNCREDID;
  const uint32_t n = ServiceCount(f);
  // These outputs come from the identifier alone and are set before the card is accessed, so they
  // are filled even when a later step fails.
  if (count != nullptr) *count = n;
  if (family != nullptr) *family = static_cast<int32_t>(f);
  if (type != nullptr) *type = t;
  if (usable != nullptr) *usable = 0;
  EnsureHandles(ctx);
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  Aca aca;
  if (int32_t rc = LoadAca(ctx, &aca); rc != 0) return rc;

  // Twelve entries fit the largest family, PIN. Smaller families fill the front, and only the
  // first n are copied out.
  int32_t r[12] = {};
  if (f == DRXCARD_FAMILY_PIN) {
    std::memcpy(r, kPinRights, sizeof kPinRights);
  } else if (f == DRXCARD_FAMILY_STATIC && t == 32 && IsCacOrPiv(ctx)) {
    // For type 32 on these cards the rights are fixed and no container is looked up: service 301
    // is always allowed, the other three never.
    const int32_t fixed[4] = {kRightAlways, kRightNever, kRightNever, kRightNever};
    std::memcpy(r, fixed, sizeof fixed);
  } else {
    CARD_URL url{};
    if (int32_t rc = GetCardURLFromCredential(ctx, id, -1, &url, nullptr); rc != 0) return rc;
    auto right = [&](uint32_t command, int32_t* out) { return RightOf(ctx, aca, url, command, out); };
    int32_t c6 = kRightNever;
    if (int32_t rc = right(kCommandReadValues, &c6); rc != 0) return rc;
    if (f == DRXCARD_FAMILY_PKI) {
      int32_t c0 = 0, c1 = 0, c2 = 0;
      if (int32_t rc = right(kCommandSign, &c0); rc != 0) return rc;
      if (int32_t rc = right(kCommandGenerateKey, &c1); rc != 0) return rc;
      if (int32_t rc = right(kCommandImportKey, &c2); rc != 0) return rc;
      int32_t r204 = c6;
      // The stored byte is read from the card only when the caller wants the rights. If it is
      // missing or not exactly one byte long, service 204 reports the container's read right
      // instead.
      if (rights != nullptr) {
        uint8_t stored[4];
        uint32_t storedLength = sizeof stored;
        if (ReadStaticValue(ctx, url, kTagPinRightByte, stored, &storedLength, false) == 0 && storedLength == 1)
          r204 = stored[0];
      }
      // In table order: 201 and 202 share the signing right, 203 has the key generation right, 205
      // the read right, and 209 is fixed to the PIN.
      const int32_t pki[6] = {c0, c0, c1, r204, c6, kRightPin};
      std::memcpy(r, pki, sizeof pki);
      if (usable != nullptr && (c2 == kRightPin || c2 == kRightAlways)) *usable = 1;
    } else if (f == DRXCARD_FAMILY_SKI) {
      int32_t c3 = 0, c4 = 0, c8 = 0;
      if (int32_t rc = right(kCommandGetCode, &c3); rc != 0) return rc;
      if (int32_t rc = right(kCommandImportSymmetricKey, &c4); rc != 0) return rc;
      if (int32_t rc = right(kCommandUpdateValues, &c8); rc != 0) return rc;
      // In table order 100 to 104; service 102 has no command of its own here and is reported as
      // always allowed.
      const int32_t ski[5] = {c3, c4, kRightAlways, c6, c8};
      std::memcpy(r, ski, sizeof ski);
      if (usable != nullptr && (c4 == kRightPin || c4 == kRightAlways)) *usable = 1;
    } else {
      int32_t c8 = 0;
      if (int32_t rc = right(kCommandUpdateValues, &c8); rc != 0) return rc;
      const int32_t st[4] = {c6, c8, kRightNever, kRightNever};
      std::memcpy(r, st, sizeof st);
      if (usable != nullptr && (c8 == kRightAlways || c8 == kRightPin || c8 == kRightNever)) *usable = 1;
    }
  }
  if (services != nullptr) {
    for (uint32_t i = 0; i < n; ++i) {
      switch (f) {
        case DRXCARD_FAMILY_PKI: services[i] = kPkiServices[i]; break;
        case DRXCARD_FAMILY_SKI: services[i] = kSkiServices[i]; break;
        case DRXCARD_FAMILY_STATIC: services[i] = kStaticServices[i]; break;
        default: services[i] = static_cast<int32_t>(401 + i); break;
      }
    }
  }
  // Copied last, so the caller's rights array stays untouched when one of the card queries fails.
  if (rights != nullptr) std::memcpy(rights, r, n * sizeof(int32_t));
  return 0;
}

// Goes through the matching containers in order and returns the records of the first one that has
// any; later containers are not read. An empty list with return code 0 means that none was found.
int32_t GetHalvernUsernameList(DRXCARDContext* ctx, std::vector<uint32_t>* ids) {
  ids->clear();
  Aca aca;
  if (int32_t rc = LoadAca(ctx, &aca); rc != 0) return rc;
  CARD_URL urls[kMaxStaticContainers];
  uint32_t n = kMaxStaticContainers;
  if (int32_t rc = GetStaticCardURLList(ctx, kServiceGcObject, -1, -1, kRightAlways, kRightAlways, urls, &n); rc != 0)
    return rc;
  for (uint32_t i = 0; i < n; ++i) {
    std::vector<uint8_t> buffer, tags;
    if (int32_t rc = ReadWholeBuffer(ctx, urls[i], kTagBuffer, &buffer); rc != 0) return rc;
    if (int32_t rc = WalkTagBuffer(buffer.data(), static_cast<uint32_t>(buffer.size()), &tags); rc != 0) return rc;
    std::vector<uint8_t> records;
    for (uint8_t tag : tags) {
      // High nibble 7 is the tag range of type 53 in the static type table, so 0x71 is taken and
      // 0x81 is not.
      if ((tag & 0xF0) == 0x70) records.push_back(tag);
    }
    if (records.empty()) continue;
    // The rights are read only for a container that has records, and once for all of them, since
    // they belong to the container and go into each identifier.
    int32_t read = kRightNever, update = kRightNever;
    if (int32_t rc = RightOf(ctx, aca, urls[i], kCommandReadValues, &read); rc != 0) return rc;
    if (int32_t rc = RightOf(ctx, aca, urls[i], kCommandUpdateValues, &update); rc != 0) return rc;
    for (uint8_t tag : records) {
      uint32_t id = 0;
      if (int32_t rc = ComputeCredentialId(DRXCARD_FAMILY_STATIC, 53, StaticAccessByte(read, update), tag, &id); rc != 0)
        return rc;
      ids->push_back(id);
    }
    return 0;
  }
  return 0;
}

int32_t EnumHalvernUsernames(DRXCARDContext* ctx, uint32_t* ids, uint32_t* count) {
  if (ctx == nullptr || count == nullptr) return DRXCARD_BADPARAM;
  LocalCacheScope scope;
  EnsureHandles(ctx);
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  std::vector<uint32_t> list;
  if (int32_t rc = GetHalvernUsernameList(ctx, &list); rc != 0) return rc;
  const uint32_t n = static_cast<uint32_t>(list.size());
  if (ids != nullptr) {
    // The needed size is reported and nothing is copied, so the caller can allocate and call
    // again. With ids null only the size is returned.
    if (n > *count) {
      *count = n;
      return DRXCARD_BUFFERTOOSMALL;
    }
    std::copy(list.begin(), list.end(), ids);
  }
  *count = n;
  return 0;
}

int32_t HalvernUsernameRead(DRXCARDContext* ctx, uint32_t id, int32_t attribute, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  const int32_t family = static_cast<int32_t>(id >> 24);
  const uint32_t type = (id >> 16) & 0xFF;
  if (int32_t rc = CheckParameter(family, static_cast<int32_t>(type), &attribute); rc != 0) return rc;
  LocalCacheScope scope;
  EnsureHandles(ctx);
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  // Unpacks what StaticAccessByte packed. For low bytes 0x6071 the update nibble is 0, the read
  // nibble is 6 and the tag is 0x71.
  const int32_t update = AppletToDRXCARD_AR(static_cast<int32_t>((id >> 8) & 0x0F));
  const int32_t read = AppletToDRXCARD_AR(static_cast<int32_t>((id >> 12) & 0x0F));
  CARD_URL url{};
  if (int32_t rc = GetStaticCardURL(ctx, GetV2ServiceFromType(type), -1, update, -1, read, &url); rc != 0) return rc;
  const int32_t rc = ReadStaticValue(ctx, url, static_cast<uint8_t>(id), out, length, false);
  // A missing record is reported as an empty value with success, so callers must check the length
  // and not only the return code.
  if (rc == DRXCARD_UNKNOWNCREDID) {
    *length = 0;
    return 0;
  }
  return rc;
}

int32_t PreloadHalvernInfo(DRXCARDContext* ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  CARD_URL urls[kMaxStaticContainers];
  uint32_t n = kMaxStaticContainers;
  const int32_t listed = GetStaticCardURLList(ctx, kServiceGcUser, -1, -1, kRightAlways, kRightPin, urls, &n);
  if (listed == DRXCARD_NOTSUPPORTED) return 0;  // no data model configured: no such container
  if (listed != 0) return listed;
  // The bytes are dropped after each read; the only benefit is what ReadWholeBuffer keeps for
  // later calls. The first failed read ends the loop.
  for (uint32_t i = 0; i < n; ++i) {
    std::vector<uint8_t> buffer;
    if (int32_t rc = ReadWholeBuffer(ctx, urls[i], kTagBuffer, &buffer); rc != 0) return rc;
  }
  return 0;
}

}  // namespace tl::gsc
