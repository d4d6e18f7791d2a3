// The connection, card-instance and bound-module tables: look-up of a
// handle, the copy between a connection and the module's DRXCARDContext, the
// set-up of a connection record, the clean-up of connections whose card is
// gone, and the per-card change record in the cache daemon.
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "layer.h"
#include "tlcache.h"
#include "tlmutex.h"
#include "tlregistry.h"

namespace tl::drxh {
namespace {

constexpr uint32_t kChangeItem = 1;

// A slot is free exactly when cuidLength is -1, so DRXCnx{} has to start with that value for a
// reset to free the slot. A length of 0 is a taken slot whose card has no identifier.
bool InUse(const DRXCnx& c) { return c.cuidLength != -1; }

// Reads the card's change record; false when it does not exist or cannot be read.
int ReadChangeRecord(uint32_t* handle, CardChangeRecord* record) {
  // Holds the room in the record. The cache code is passed back as it is, so callers can tell
  // CACHE_NOT_FOUND from other failures.
  uint32_t length = sizeof *record;
  return CacheGetData(kChangeItem, 0, handle, reinterpret_cast<uint8_t*>(record), &length);
}

int WriteChangeRecord(uint32_t* handle, const CardChangeRecord& record) {
  return CacheSetData(kChangeItem, 0, handle, reinterpret_cast<const uint8_t*>(&record), sizeof record);
}

// The drxcom code of the presence check that frees a record.
bool FreedByPresence(uint32_t rc, bool byReader) {
  // The first three codes say that the card or its handle is gone, which frees a record in both
  // kinds of clean-up. A missing or stopped service frees it just in the clean-up by card; the one
  // by reader keeps it.
  switch (rc) {
    case DRXCOM_BAD_PARAM:
    case DRXCOM_INVALID_HANDLE:
    case DRXCOM_CARD_REMOVED:
      return true;
    case DRXCOM_NO_SERVICE:
    case DRXCOM_SERVICE_STOPPED:
      return !byReader;
    default:
      return false;
  }
}

DRXCOMCONTEXT ContextOf(const DRXCnx& c) {
  return c.instance >= 0 ? L().instances[static_cast<size_t>(c.instance)].context : 0;
}

}  // namespace

Layer& L() {
  static Layer* layer = new Layer();  // outlives every static destructor
  return *layer;
}

uint32_t RandomTag() {
  uint32_t tag = 0;
  // Draws again after a failure as well as after a 0, so 0 is never handed out as a tag.
  while (RAND_bytes(reinterpret_cast<unsigned char*>(&tag), sizeof tag) != 1 || tag == 0) {
  }
  return tag;
}

void InitializeDRXInstance(uint32_t index) { L().instances[index] = DRXInstance{}; }

// Closes nothing: the card handle and the share in an instance must be given up or handed on
// before, because their numbers are wiped here.
void InitializeDRXCnx(uint32_t index) {
  DRXCnx& c = L().cnx[index];
  const uint32_t parameter = c.cacheParameter;  // not touched by a reset
  c = DRXCnx{};
  c.cacheParameter = parameter;
}

void InitDRXCARDContext(DRXCOMCONTEXT context, uint32_t card, DRXCARDContext* out) {
  std::memset(out, 0, sizeof *out);
  out->cardHandle = card;
  out->contextHandle = static_cast<uint32_t>(context);
  out->dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  out->loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  out->layerFlag = -1;
}

// Copies a connection out for a module call; SetDRXCARDContext brings the module's changes back.
// The PC/SC context comes from the card's instance, which several connections can share.
int32_t GetDRXCARDContext(int32_t cnx, DRXCARDContext* out) {
  if (cnx < 0 || static_cast<size_t>(cnx) >= L().cnx.size() || out == nullptr) return DRXH_BAD_PARAM;
  const DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  std::memset(out, 0, sizeof *out);
  out->cardHandle = c.cardHandle;
  out->contextHandle = static_cast<uint32_t>(ContextOf(c));
  out->dataCacheHandle = c.dataCacheHandle;
  out->loginCacheHandle = c.loginCacheHandle;
  // Container and identifier are cut to the size of their fields, so a bad length in the record
  // cannot run past them, and the cut length is the one passed on.
  const uint32_t containerLength = std::min(c.containerLength, kContainerField);
  std::memcpy(out->currentContainer, c.container, containerLength);
  out->currentContainerLength = containerLength;
  std::memcpy(out->profile, c.profile, DRXCARD_PROFILE_SIZE);
  const uint32_t cuidLength =
      c.cuidLength < 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(c.cuidLength), DRXCARD_ID_FIELD_SIZE);
  std::memcpy(out->cuid, c.cuid, cuidLength);
  out->cuidLength = cuidLength;
  out->layerFlag = static_cast<int8_t>(c.flag);
  return DRXH_OK;
}

// Takes back the handles, flag, profile and container, which a module may have changed. The PC/SC
// context and the card identifier are not read back, so the record keeps its own.
int32_t SetDRXCARDContext(int32_t cnx, const DRXCARDContext* in) {
  if (cnx < 0 || static_cast<size_t>(cnx) >= L().cnx.size() || in == nullptr) return DRXH_BAD_PARAM;
  DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  c.cardHandle = in->cardHandle;
  c.dataCacheHandle = in->dataCacheHandle;
  c.loginCacheHandle = in->loginCacheHandle;
  c.flag = static_cast<uint8_t>(in->layerFlag);
  std::memcpy(c.profile, in->profile, DRXCARD_PROFILE_SIZE);
  // The record keeps 40 bytes of container identifier: a longer one is not
  // taken into it.
  std::memset(c.container, 0, kContainerField);
  // By now the other fields are already stored; just the container is refused, and the record is
  // left with an empty one. Exactly 40 bytes still fit.
  if (in->currentContainerLength > kContainerField) {
    c.containerLength = 0;
    return DRXH_BAD_PARAM;
  }
  std::memcpy(c.container, in->currentContainer, in->currentContainerLength);
  c.containerLength = in->currentContainerLength;
  return DRXH_OK;
}

// Looks a connection up by handle or, for DRXH_NO_CONNECTION, by reader name. A handle is simply
// the slot number: 3 gives index 3, provided that slot is taken and has a card.
int32_t SearchCnx(uint32_t handle, const char* reader, int32_t* index) {
  if (index == nullptr) return DRXH_BAD_PARAM;
  *index = -1;
  auto& table = L().cnx;
  if (handle != DRXH_NO_CONNECTION) {
    if (handle >= table.size()) return DRXH_INVALID_HANDLE;
    *index = static_cast<int32_t>(handle);
    // A taken slot can lack a card handle while ReconnectForSetup is at work, so both conditions
    // are tested.
    if (table[handle].cardHandle == UINT32_MAX || !InUse(table[handle])) {
      *index = -1;
      return DRXH_INVALID_HANDLE;
    }
    return DRXH_OK;
  }
  if (reader == nullptr) return DRXH_BAD_PARAM;
  for (size_t i = 0; i < table.size(); ++i) {
    // The strncmp stops after kReaderField characters, so the length test rules out a longer name
    // that merely begins the same. With several matches the lowest slot wins.
    if (InUse(table[i]) && std::strncmp(table[i].reader, reader, kReaderField) == 0 &&
        std::strlen(reader) <= kReaderField) {
      *index = static_cast<int32_t>(i);
      return DRXH_OK;
    }
  }
  return DRXH_INVALID_HANDLE;
}

DRXCARDFunc* ModuleOf(int32_t cnx) {
  if (cnx < 0 || static_cast<size_t>(cnx) >= L().cnx.size()) return nullptr;
  const int32_t m = L().cnx[static_cast<size_t>(cnx)].module;
  if (m < 0 || static_cast<size_t>(m) >= L().modules.size() || L().modules[static_cast<size_t>(m)].library == nullptr)
    return nullptr;
  return &L().modules[static_cast<size_t>(m)];
}

// Gives up one connection's share in a card. With two connections the count goes from 2 to 1 and
// the context stays open; the second drop makes it 0, releases the context and frees the slot. An
// index of -1, from a connection that did not join, does nothing.
void DropInstance(int32_t instance) {
  if (instance < 0 || static_cast<size_t>(instance) >= L().instances.size()) return;
  DRXInstance& in = L().instances[static_cast<size_t>(instance)];
  if (in.references > 0) --in.references;
  if (in.references == 0) {
    (void)drxcomReleaseContext(in.context);
    InitializeDRXInstance(static_cast<uint32_t>(instance));
  }
}

// Ends a connection without telling its module or freeing the change record; CheckIfCardAbsent
// does both. The index is not checked here, so it must be valid.
void FreeCnx(int32_t cnx) {
  // The two clean-up functions already hold this lock when they call here, so it has to be one
  // that the same thread can take again.
  std::lock_guard lock(L().connectLock);
  DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  // The card is disconnected before DropInstance, because ContextOf takes the context from the
  // instance, which the drop may wipe.
  if (c.cardHandle != UINT32_MAX)
    (void)drxcomCardDisconnect(ContextOf(c), static_cast<VirtualCardDataID>(c.cardHandle));
  DropInstance(c.instance);
  InitializeDRXCnx(static_cast<uint32_t>(cnx));
}

namespace {

// Fills the record's card identifier through the module, refreshing the card
// edge once on -20042.
int32_t ReadCardIdentifier(int32_t cnx, DRXCARDContext* context) {
  DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  auto ask = [&]() -> int32_t {
    DRXCARDFunc* module = ModuleOf(cnx);
    if (module == nullptr || module->entries.DRXCARDGetCardProperties == nullptr) return DRXH_ERROR;
    // Room in the field on the way in, length of the identifier on the way out. A failed call does
    // not touch cuidLength, so the slot stays taken.
    uint32_t length = DRXCARD_ID_FIELD_SIZE;
    const int32_t rc =
        module->entries.DRXCARDGetCardProperties(context, c.cuid, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == 0) {
      if (length > DRXCARD_ID_FIELD_SIZE) return DRXH_BAD_PARAM;  // never beyond the field
      c.cuidLength = static_cast<int32_t>(length);
    }
    return rc;
  };
  int32_t rc = ask();
  if (rc == DRXCARD_WRONGCARDEDGE) {
    // There is one refresh and one more try; a second DRXCARD_WRONGCARDEDGE goes back to the
    // caller, so this cannot loop.
    if (int32_t refresh = RefreshCardEdge(cnx, context, 0); refresh != 0) return refresh;
    rc = ask();
  }
  return rc;
}

// Reconnects the new connection's card on a fresh context (setup step 5).
int32_t ReconnectForSetup(int32_t cnx, DRXCARDContext* context) {
  DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  // Other connections on this reader are freed without a presence check. The new one is spared, as
  // FreeCnx would reset the record being filled.
  ClearUnusedStrucTableByReader(cnx, c.reader, c.readerLength, 0);
  auto ctx = static_cast<DRXCOMCONTEXT>(context->contextHandle);
  auto card = static_cast<VirtualCardDataID>(context->cardHandle);
  (void)drxcomCardEndTransaction(ctx, card);
  (void)drxcomCardDisconnect(ctx, card);
  (void)drxcomReleaseContext(ctx);
  // Both copies of the handle are marked as gone before the next step can fail, so an early return
  // cannot leave the number of a disconnected card.
  context->cardHandle = UINT32_MAX;
  c.cardHandle = UINT32_MAX;
  DRXCOMCONTEXT fresh = 0;
  if (uint32_t rc = drxcomEstablishContext(&fresh); rc != 0) return DRXCodeRet(rc);
  context->contextHandle = static_cast<uint32_t>(fresh);
  VirtualCardDataID newCard = -1;
  if (uint32_t rc = drxcomCardConnectProtocol(fresh, &newCard, DRXCOM_SHARE_SHARED, c.protocols, c.reader); rc != 0)
    return DRXCodeRet(rc);
  context->cardHandle = static_cast<uint32_t>(newCard);
  c.cardHandle = static_cast<uint32_t>(newCard);
  if (uint32_t rc = drxcomCardBeginTransaction(fresh, newCard); rc != 0) return DRXCodeRet(rc);
  return DRXH_OK;
}

// Setup steps 6 to 8 once the identifier is known.
int32_t JoinCard(int32_t cnx, DRXCARDContext* context, uint32_t cardType, uint32_t freshCard) {
  DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  const uint32_t cuidLength = static_cast<uint32_t>(c.cuidLength);
  uint32_t handle = UINT32_MAX;
  if (CacheLookupDataID(c.cuid, cuidLength, CACHE_KIND_CHANGE, &handle) == CACHE_OK) {
    // A fresh card must not inherit old counts, so its entry is freed and looked up again. A
    // failure of this second look-up ends the set-up, while a failure of the first just skips the
    // record.
    if (freshCard != 0) {
      (void)CacheFree(&handle);
      if (int rc = CacheLookupDataID(c.cuid, cuidLength, CACHE_KIND_CHANGE, &handle); rc != CACHE_OK)
        return DRXCodeRet(rc);
    }
    CardChangeRecord record{};
    // A new record starts with a set-up count of 0, which the step below makes 1; an existing
    // count of 4 becomes 5.
    if (int rc = ReadChangeRecord(&handle, &record); rc == CACHE_NOT_FOUND) {
      record = {cardType, 0, UINT32_MAX, 0, RandomTag()};
    } else if (rc != CACHE_OK) {
      return DRXCodeRet(rc);
    }
    ++record.setupCount;
    if (int rc = WriteChangeRecord(&handle, record); rc != CACHE_OK) return DRXCodeRet(rc);
  }
  if (CacheLookupDataID(c.cuid, cuidLength, CACHE_KIND_CARD_DATA, &c.dataCacheHandle) != CACHE_OK)
    c.dataCacheHandle = UINT32_MAX;
  if (CacheLookupDataID(c.cuid, cuidLength, CACHE_KIND_LOGIN_DATA, &c.loginCacheHandle) != CACHE_OK)
    c.loginCacheHandle = UINT32_MAX;
  context->dataCacheHandle = c.dataCacheHandle;
  context->loginCacheHandle = c.loginCacheHandle;
  // The card's instance: one per identifier (all cards without one share one).
  auto& instances = L().instances;
  // A free slot cannot match, because its length is -1 and the new connection's is 0 or more. For
  // length 0 the memcmp compares nothing and reports equal.
  int32_t found = -1;
  for (size_t i = 0; i < instances.size() && found < 0; ++i)
    if (instances[i].cuidLength == c.cuidLength && std::memcmp(instances[i].cuid, c.cuid, cuidLength) == 0)
      found = static_cast<int32_t>(i);
  if (found < 0) {
    for (size_t i = 0; i < instances.size() && found < 0; ++i)
      if (instances[i].cuidLength == -1) found = static_cast<int32_t>(i);
    if (found < 0) return DRXH_NO_MORE_ID;
    DRXInstance& in = instances[static_cast<size_t>(found)];
    std::memcpy(in.cuid, c.cuid, cuidLength);
    in.cuidLength = c.cuidLength;
    in.context = static_cast<DRXCOMCONTEXT>(context->contextHandle);
  }
  // Counted after the last point of failure, so an error return leaves no share behind.
  // DropInstance takes this one back.
  ++instances[static_cast<size_t>(found)].references;
  c.instance = found;
  return DRXH_OK;
}

}  // namespace

// Takes a slot, reads the card's identifier through the module and joins the connection to its
// card's caches and instance. If the first reading fails, the card is reconnected on a new context
// and read once more. The handles in context can therefore change, and the caller must go by their
// values on return.
int32_t InitializeStrucTable(DRXCARDContext* context, int32_t module, const char* reader, uint32_t readerLength,
                             uint32_t cardType, uint32_t freshCard, uint32_t protocols, int32_t* index) {
  if (index != nullptr) *index = -1;
  if (context == nullptr || reader == nullptr || index == nullptr) return DRXH_BAD_PARAM;
  if (readerLength >= kReaderField) return DRXH_BAD_PARAM;
  std::lock_guard lock(L().connectLock);
  auto& table = L().cnx;
  int32_t cnx = -1;
  for (size_t i = 0; i < table.size() && cnx < 0; ++i)
    if (!InUse(table[i])) cnx = static_cast<int32_t>(i);
  if (cnx < 0) return DRXH_NO_MORE_ID;
  InitializeDRXCnx(static_cast<uint32_t>(cnx));
  DRXCnx& c = table[static_cast<size_t>(cnx)];
  c.module = module;
  c.cardHandle = context->cardHandle;
  c.changeTag = RandomTag();
  std::memcpy(c.profile, context->profile, DRXCARD_PROFILE_SIZE);
  std::memcpy(c.reader, reader, readerLength);
  c.readerLength = readerLength;
  // The real length is not known yet; a value other than -1 keeps the slot from being given out
  // while the module is asked.
  c.cuidLength = DRXCARD_ID_FIELD_SIZE;  // taken
  c.protocols = protocols;

  int32_t rc = ReadCardIdentifier(cnx, context);
  if (rc != 0) {
    rc = ReconnectForSetup(cnx, context);
    if (rc == 0) {
      rc = ReadCardIdentifier(cnx, context);
      // DRXCARD_NOSN is accepted just after the reconnect; from the first reading it counts as a
      // failure. The connection then goes on with an identifier of length 0.
      if (rc == DRXCARD_NOSN) {
        c.cuidLength = 0;
        rc = 0;
      }
    }
    rc = AsLayerCode(rc);
  }
  if (rc == 0) rc = JoinCard(cnx, context, cardType, freshCard);
  if (rc != 0) {
    // No record stays taken: its card handle goes back to the caller.
    InitializeDRXCnx(static_cast<uint32_t>(cnx));
    return rc;
  }
  *index = cnx;
  return DRXH_OK;
}

// With a valid cnx this frees the other connections to the same card; with -1 it goes through the
// whole table. A presenceCheck of 0 frees them unasked, otherwise drxcomCardIsPresent decides.
void ClearUnusedStrucTable(int32_t cnx, int presenceCheck) {
  std::lock_guard lock(L().connectLock);
  auto& table = L().cnx;
  const DRXCnx* given = cnx >= 0 && static_cast<size_t>(cnx) < table.size() ? &table[static_cast<size_t>(cnx)] : nullptr;
  for (size_t i = 0; i < table.size(); ++i) {
    if (static_cast<int32_t>(i) == cnx || !InUse(table[i]) || table[i].cardHandle == UINT32_MAX) continue;
    if (given != nullptr) {
      const uint32_t n = given->cuidLength < 0 ? 0 : static_cast<uint32_t>(given->cuidLength);
      if (table[i].cuidLength != given->cuidLength || std::memcmp(table[i].cuid, given->cuid, n) != 0) continue;
    }
    if (presenceCheck != 0 &&
        !FreedByPresence(drxcomCardIsPresent(ContextOf(table[i]), static_cast<VirtualCardDataID>(table[i].cardHandle)),
                         false))
      continue;
    FreeCnx(static_cast<int32_t>(i));
  }
}

void ClearUnusedStrucTableByReader(int32_t spare, const char* reader, uint32_t readerLength, int presenceCheck) {
  if (reader == nullptr) return;
  std::lock_guard lock(L().connectLock);
  auto& table = L().cnx;
  for (size_t i = 0; i < table.size(); ++i) {
    DRXCnx& c = table[i];
    if (static_cast<int32_t>(i) == spare || !InUse(c) || c.cardHandle == UINT32_MAX) continue;
    if (c.readerLength != readerLength || std::memcmp(c.reader, reader, readerLength) != 0) continue;
    if (presenceCheck != 0 &&
        !FreedByPresence(drxcomCardIsPresent(ContextOf(c), static_cast<VirtualCardDataID>(c.cardHandle)), true))
      continue;
    FreeCnx(static_cast<int32_t>(i));
  }
}

// A code that is not one of the six for a removed or reset card comes back unchanged. For those
// six the connection is cleaned up and the code is still returned, so callers can pass a result
// through here on their way out.
int32_t CheckIfCardAbsent(int32_t code, int32_t cnx) {
  switch (code) {
    case DRXH_REMOVED_CARD:
    case DRXH_RESET_CARD:
    case DRXCARD_REMOVEDCARD:
    case DRXCARD_RESETCARD:
    case DRXCOM_CARD_REMOVED:
    case DRXCOM_CARD_RESET:
      break;
    default:
      return code;
  }
  if (cnx < 0 || static_cast<size_t>(cnx) >= L().cnx.size()) return DRXH_BAD_PARAM;
  std::lock_guard lock(L().connectLock);
  DRXCARDContext context;
  int32_t result = GetDRXCARDContext(cnx, &context);
  if (result == 0) {
    if (DRXCARDFunc* module = ModuleOf(cnx); module != nullptr && module->entries.DRXCARDCardRemoval != nullptr)
      (void)module->entries.DRXCARDCardRemoval(&context);
    (void)SetDRXCARDContext(cnx, &context);
  }
  DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  // Disconnect, drop the instance, free the change record, and reset last: the earlier steps need
  // the context and the identifier that the later ones wipe.
  if (c.cardHandle != UINT32_MAX)
    (void)drxcomCardDisconnect(ContextOf(c), static_cast<VirtualCardDataID>(c.cardHandle));
  DropInstance(c.instance);
  uint32_t handle = UINT32_MAX;
  if (c.cuidLength > 0 &&
      CacheLookupDataID(c.cuid, static_cast<uint32_t>(c.cuidLength), CACHE_KIND_CHANGE, &handle) == CACHE_OK)
    (void)CacheFree(&handle);
  InitializeDRXCnx(static_cast<uint32_t>(cnx));
  return result != 0 ? result : code;
}

int32_t CardContentModified(int32_t cnx) {
  if (cnx < 0 || static_cast<size_t>(cnx) >= L().cnx.size()) return DRXH_BAD_PARAM;
  DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  uint32_t handle = UINT32_MAX;
  if (c.cuidLength < 0 ||
      CacheLookupDataID(c.cuid, static_cast<uint32_t>(c.cuidLength), CACHE_KIND_CHANGE, &handle) != CACHE_OK)
    return DRXH_OK;
  CardChangeRecord record{};
  if (ReadChangeRecord(&handle, &record) == CACHE_NOT_FOUND) {
    const DRXCARDFunc* module = ModuleOf(cnx);
    record = {module != nullptr ? module->cardType : 0, 0, UINT32_MAX, 1, 0};
  }
  // The counter is the connection's own, not the one read from the record. Slot numbers are
  // reused, so the tag drawn at set-up tells this connection from an earlier one in the same slot.
  ++c.changeCounter;
  record.counter = c.changeCounter;
  record.connection = static_cast<uint32_t>(cnx);
  record.tag = c.changeTag;
  if (int rc = WriteChangeRecord(&handle, record); rc != CACHE_OK) return DRXCodeRet(rc);
  return DRXH_OK;
}

int32_t CheckReadersStates(std::vector<std::pair<std::string, uint32_t>>* states) {
  DRXCOMCONTEXT context = 0;
  if (uint32_t rc = drxcomEstablishContext(&context); rc != 0) return DRXCodeRet(rc);
  int32_t result = DRXH_OK;
  uint32_t size = 0;
  if (uint32_t rc = drxcomListReaders(context, nullptr, nullptr, &size); rc != 0) {
    result = DRXCodeRet(rc);
  } else if (size > 1) {
    std::vector<char> names(size + 1, 0);
    if (uint32_t rc = drxcomListReaders(context, nullptr, names.data(), &size); rc != 0) {
      result = DRXCodeRet(rc);
    } else {
      // The names lie one after another and an empty one ends the list. For A, zero, B, C, zero,
      // zero the size is 6 and p moves from 0 to 2 to 5, where it stops.
      for (const char* p = names.data(); *p != '\0' && p < names.data() + size; p += std::strlen(p) + 1) {
        uint32_t state = DRXCOM_STATE_UNAWARE;
        if (uint32_t rc = drxcomGetCardState(context, -1, p, &state); rc != 0) {
          // A failing reader is left out and the walk goes on. The result is that of the last
          // reader asked, so a failure followed by a success ends as DRXH_OK.
          result = DRXCodeRet(rc);
          continue;
        }
        result = DRXH_OK;
        if (states != nullptr) states->emplace_back(p, state);
      }
    }
  }
  (void)drxcomReleaseContext(context);
  return result;
}

uint32_t GetPreviousReaderState(const std::vector<std::pair<std::string, uint32_t>>& states, const char* reader) {
  if (reader == nullptr) return 0;
  for (const auto& [name, state] : states)
    if (std::strncmp(name.c_str(), reader, name.size()) == 0) return state;
  return 0;
}

int IsPinCachingAllowed() {
  // Worked out on the first call and kept for the life of the process, so a later change of the
  // policy has no effect until a restart.
  static const int allowed = [] {
    RegKey key;
    uint32_t type = 0, value = 0, size = sizeof value;
    if (!key.Open(String(kIdPinPolicyKey)) ||
        tlRegQueryValueEx(key.get(), String(kIdAllow).c_str(), nullptr, &type, &value, &size) != 0 ||
        type != REG_DWORD)
      return 0;
    return value != 0 ? 1 : 0;
  }();
  return allowed;
}

int32_t InitializeSharedMemory() {
  L().monitorMutex = CreateMutex(nullptr, 0, "MonitorMutex");
  return L().monitorMutex != nullptr ? DRXH_OK : DRXH_NO_MEMORY;
}

}  // namespace tl::drxh
