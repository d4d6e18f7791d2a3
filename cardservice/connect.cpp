// Connections: connect (identification by ATR, module binding and
// initialisation, the connection record, moving onto the card's shared
// context), disconnect, and the small exports on a connection.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "layer.h"
#include "tlcache.h"

namespace tl::drxh {
namespace {

constexpr uint32_t kChangeItem = 1;

bool ReaderIsPinPad(const char* reader) {
  return std::strstr(reader, String(kIdPinPadWord).c_str()) != nullptr;
}

// A connect's answer for a reader whose state shows no usable card: empty or
// mute, else unusable; DRXH_OK when it shows one.
int32_t NoCardAnswer(uint32_t state) {
  state &= DRXCOM_STATE_BITS;
  if (state & (DRXCOM_STATE_EMPTY | DRXCOM_STATE_MUTE)) return DRXH_CARD_STATE_EMPTY;
  if (!(state & DRXCOM_STATE_PRESENT) &&
      (state == 0 || (state & (DRXCOM_STATE_IGNORE | DRXCOM_STATE_UNKNOWN | DRXCOM_STATE_UNAVAILABLE |
                               DRXCOM_STATE_UNPOWERED))))
    return DRXH_CARD_STATE_UNAVAILABLE;
  return DRXH_OK;
}

// The results of an exchange that reached no card.
constexpr int32_t kNoCardAnswered[] = {
    DRXH_NOT_TRANSACTED,          // the reader's exchange with the card failed
    DRXH_REMOVED_CARD,            // the card has gone
    DRXH_CARD_STATE_UNAVAILABLE,  // the card is unresponsive
};

// True when the card answers an exchange, whatever its status word: GET
// RESPONSE, which changes nothing on the card.
bool CardAnswers(DRXCOMCONTEXT context, VirtualCardDataID card) {
  const uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, 0x00};
  uint8_t answer[258];
  uint32_t length = sizeof answer;
  const int32_t rc = DRXCodeRet(drxcomCardTransmit(context, card, getResponse, sizeof getResponse, answer, &length));
  return std::find(std::begin(kNoCardAnswered), std::end(kNoCardAnswered), rc) == std::end(kNoCardAnswered);
}

// One connect in progress: the PC/SC handles it holds and, once set up, its
// record. Whatever a failing connect holds is released with it.
class Connecting {
 public:
  Connecting(const char* reader, uint32_t readerLength, uint32_t share)
      : readerLength_(readerLength), share_(share) {
    std::memcpy(reader_, reader, readerLength);
  }
  ~Connecting() {
    if (done_) return;
    if (inTransaction_) (void)drxcomCardEndTransaction(context_, card_);
    if (cnx_ >= 0) {
      // A set-up record goes with the failed connect: its instance reference
      // (the shared context at the last one) and its card handle.
      const int32_t instance = L().cnx[static_cast<size_t>(cnx_)].instance;
      const bool shared = instance >= 0 && L().instances[static_cast<size_t>(instance)].context == context_;
      if (card_ >= 0) (void)drxcomCardDisconnect(context_, card_);
      InitializeDRXCnx(static_cast<uint32_t>(cnx_));
      DropInstance(instance);
      if (!shared && ownsContext_) (void)drxcomReleaseContext(context_);
      return;
    }
    if (card_ >= 0) (void)drxcomCardDisconnect(context_, card_);
    if (ownsContext_) (void)drxcomReleaseContext(context_);
  }

  int32_t Establish() {
    if (uint32_t rc = drxcomEstablishContext(&context_); rc != 0) return DRXCodeRet(rc);
    ownsContext_ = true;
    return DRXH_OK;
  }

  // Connects with T=0 or T=1, else T=1.
  int32_t Connect() {
    uint32_t rc = drxcomCardConnectProtocol(context_, &card_, share_, 3, reader_);
    protocols_ = 3;
    if (rc != 0) {
      rc = drxcomCardConnectProtocol(context_, &card_, share_, 2, reader_);
      protocols_ = 2;
    }
    if (rc != 0) card_ = -1;
    return DRXCodeRet(rc);
  }

  int32_t Begin() {
    const int32_t rc = DRXCodeRet(drxcomCardBeginTransaction(context_, card_));
    inTransaction_ = rc == 0;
    return rc;
  }

  // The stale-context recovery: the reader's connections go, then a new
  // context, connection and transaction.
  int32_t Recover() {
    ClearUnusedStrucTableByReader(-1, reader_, readerLength_, 0);
    if (inTransaction_) (void)drxcomCardEndTransaction(context_, card_);
    inTransaction_ = false;
    if (card_ >= 0) (void)drxcomCardDisconnect(context_, card_);
    card_ = -1;
    (void)drxcomReleaseContext(context_);
    ownsContext_ = false;
    if (int32_t rc = Establish(); rc != 0) return rc;
    uint32_t rc = drxcomCardConnectProtocol(context_, &card_, share_, protocols_, reader_);
    if (rc != 0) {
      card_ = -1;
      return DRXCodeRet(rc);
    }
    return Begin();
  }

  // Moves the connection onto the card instance's shared context (step 10).
  int32_t MoveOntoShared() {
    DRXInstance& instance = L().instances[static_cast<size_t>(L().cnx[static_cast<size_t>(cnx_)].instance)];
    if (instance.context == context_) {
      ownsContext_ = false;  // the instance owns it now
      return DRXH_OK;
    }
    if (inTransaction_) (void)drxcomCardEndTransaction(context_, card_);
    inTransaction_ = false;
    VirtualCardDataID moved = -1;
    int32_t rc = DRXCodeRet(drxcomCardConnectProtocol(instance.context, &moved, share_, protocols_, reader_));
    if (rc == DRXH_INVALID_HANDLE || rc == DRXH_BAD_PARAM || rc == DRXH_NO_SERVICE || rc == DRXH_SERVICE_STOPPED) {
      ClearUnusedStrucTable(cnx_, 1);
      (void)drxcomReleaseContext(instance.context);
      DRXCOMCONTEXT fresh = 0;
      if (uint32_t e = drxcomEstablishContext(&fresh); e != 0) return DRXCodeRet(e);
      instance.context = fresh;
      rc = DRXCodeRet(drxcomCardConnectProtocol(fresh, &moved, share_, protocols_, reader_));
    }
    if (rc != 0) return rc;
    (void)drxcomCardDisconnect(context_, card_);
    (void)drxcomReleaseContext(context_);
    ownsContext_ = false;
    context_ = instance.context;
    card_ = moved;
    L().cnx[static_cast<size_t>(cnx_)].cardHandle = static_cast<uint32_t>(moved);
    return Begin();
  }

  // The handles as a set-up or reconnection left them in the context.
  void Follow(const DRXCARDContext& dc) {
    if (static_cast<DRXCOMCONTEXT>(dc.contextHandle) != context_) ownsContext_ = true;
    context_ = static_cast<DRXCOMCONTEXT>(dc.contextHandle);
    card_ = static_cast<VirtualCardDataID>(dc.cardHandle);
  }

  // Success: the transaction is ended and nothing is released.
  void Finish() {
    if (inTransaction_) (void)drxcomCardEndTransaction(context_, card_);
    inTransaction_ = false;
    done_ = true;
  }

  DRXCOMCONTEXT context() const { return context_; }
  VirtualCardDataID card() const { return card_; }
  uint32_t protocols() const { return protocols_; }
  const char* reader() const { return reader_; }
  void SetCnx(int32_t c) { cnx_ = c; }

 private:
  char reader_[kReaderField + 1] = {};
  uint32_t readerLength_;
  uint32_t share_;
  DRXCOMCONTEXT context_ = 0;
  VirtualCardDataID card_ = -1;
  uint32_t protocols_ = 3;
  bool ownsContext_ = false;
  bool inTransaction_ = false;
  bool done_ = false;
  int32_t cnx_ = -1;
};

// The answer of a connect that failed after the reader had shown a card
// (state, as read before connecting). pcscd shows a card present until it
// next looks at the reader, though the card has gone (or been swapped for
// another) since: the card is then connected, and every exchange with it
// fails, which its module may report as a card it cannot read. When the
// reader now shows no card, or shows no change and its card answers no
// exchange at all (no card, as a mute one is), the answer is the reader's.
int32_t CardGoneAnswer(const Connecting& c, uint32_t state, int32_t failure) {
  TempContext context;
  uint32_t now = DRXCOM_STATE_UNAWARE;
  if (context.rc() != 0 || drxcomGetCardState(context.get(), -1, c.reader(), &now) != 0) return failure;
  if (int32_t none = NoCardAnswer(now); none != 0) return none;
  // Bits 16-31 count the reader's card events.
  const bool unchanged = (now & ~DRXCOM_STATE_BITS) == (state & ~DRXCOM_STATE_BITS);
  if (unchanged && c.card() >= 0 && !CardAnswers(c.context(), c.card())) return DRXH_CARD_STATE_EMPTY;
  return failure;
}

// Connects the card the reader showed (fresh: present and in no one's use),
// binds and initialises its module and fills the connection record.
int32_t ConnectShownCard(Connecting& c, std::optional<FreshCardHold>& judging, uint32_t fresh,
                         uint32_t cacheParameter, int32_t shared, DRXHCnxHandle* handle) {
  if (int32_t rc = c.Connect(); rc != 0) return rc;
  if (int32_t rc = c.Begin(); rc == DRXH_INVALID_HANDLE) {
    if (int32_t again = c.Recover(); again != 0) return again;
  } else if (rc != 0) {
    return rc;
  }

  uint8_t atr[100];
  uint32_t atrLength = sizeof atr;
  if (uint32_t rc = drxcomCardGetATR(c.context(), c.card(), atr, &atrLength); rc != 0) return DRXCodeRet(rc);
  DRXCARDContext dc;
  InitDRXCARDContext(c.context(), static_cast<uint32_t>(c.card()), &dc);

  // Identification: the card table read again once for an unknown card, a
  // new connection once when the chooser asks for one.
  uint32_t chooserFlag = fresh, cardType = 0, edge = 0;
  CardStruct card;
  int32_t rc = GetCardType(atr, atrLength, &dc, &cardType, &edge, &card, &chooserFlag);
  if (rc == DRXH_UNKNOWN_CARD) {
    (void)ReleaseCardStruct();
    if (int32_t built = InitCardStruct(); built != 0) return built;
    rc = GetCardType(atr, atrLength, &dc, &cardType, &edge, &card, &chooserFlag);
  } else if (rc == DRXH_INVALID_HANDLE) {
    if (int32_t again = c.Recover(); again != 0) return again;
    InitDRXCARDContext(c.context(), static_cast<uint32_t>(c.card()), &dc);
    rc = GetCardType(atr, atrLength, &dc, &cardType, &edge, &card, &chooserFlag);
  }
  if (rc != 0) return rc;

  int32_t module = -1;
  if (int32_t bound = LoadDRXCARDLibrary(cardType, edge, &module); bound != 0) return bound;
  {
    const DRXCARDFunc& f = L().modules[static_cast<size_t>(module)];
    if (f.entries.DRXCARDConnect == nullptr) return DRXH_ERROR;
    if (int32_t mc = f.entries.DRXCARDConnect(&dc); mc != 0) return DRXCodeRet(mc);
  }

  int32_t cnx = -1;
  rc = InitializeStrucTable(&dc, module, c.reader(), static_cast<uint32_t>(std::strlen(c.reader())), cardType, fresh,
                            c.protocols(), &cnx);
  c.Follow(dc);
  if (rc != 0) return rc;
  c.SetCnx(cnx);
  if (int32_t moved = c.MoveOntoShared(); moved != 0) return moved;
  if (int32_t got = GetDRXCARDContext(cnx, &dc); got != 0) return got;

  if (fresh != 0) {
    (void)AuthCardRemovalNotify(cnx);
    DRXCARDFunc* f = ModuleOf(cnx);
    if (chooserFlag != 0 && f != nullptr && f->entries.DRXCARDCardRemoval != nullptr)
      (void)f->entries.DRXCARDCardRemoval(&dc);
  }
  judging.reset();
  auto initialise = [&]() -> int32_t {
    DRXCARDFunc* f = ModuleOf(cnx);
    if (f == nullptr || f->entries.DRXCARDInitialize == nullptr) return DRXCARD_OK;
    return f->entries.DRXCARDInitialize(&dc, card.maxReadSize, card.maxUpdateSize, card.manufacturer,
                                        card.manufacturerLength, card.model, card.modelLength, 0);
  };
  int32_t init = initialise();
  if (init == DRXCARD_WRONGCARDEDGE) {
    if (int32_t refresh = RefreshCardEdge(cnx, &dc, 0); refresh != 0) return refresh;
    init = initialise();
  }
  if (int32_t mapped = DRXCodeRet(init); mapped != 0 && mapped != DRXH_CM_LOCKED) return mapped;
  if (int32_t stored = SetDRXCARDContext(cnx, &dc); stored != 0) return stored;

  int32_t result = DRXH_OK;
  DRXCnx& record = L().cnx[static_cast<size_t>(cnx)];
  DRXInstance& instance = L().instances[static_cast<size_t>(record.instance)];
  if (instance.readerChecked == 0) {
    if (ReaderIsPinPad(c.reader())) {
      if (DRXHSwitchReaderMode(c.context(), c.card(), 0, 5) != 0) return DRXH_ERROR;
      if (DRXHSynchReader(c.context(), c.card()) != 0) result = DRXH_ERROR;
      if (DRXHSwitchReaderMode(c.context(), c.card(), 0, 4) != 0) return DRXH_ERROR;
    }
    instance.readerChecked = 1;
  }
  record.cacheParameter = cacheParameter;
  record.shared = shared != 0 ? 1 : 0;
  *handle = static_cast<DRXHCnxHandle>(cnx);
  c.Finish();
  ClearUnusedStrucTable(cnx, 1);
  return result;
}

int32_t ConnectToReader(DRXHCnxHandle* handle, const char* readerName, uint32_t nameLength, uint32_t cacheParameter,
                        int32_t shared) {
  const uint32_t share = shared != 0 ? DRXCOM_SHARE_SHARED : DRXCOM_SHARE_EXCLUSIVE;
  // From the state read through the removal notice no other process of the
  // user judges this reader's card; a failed connect lets go of the card
  // before the hold.
  std::optional<FreshCardHold> judging;
  Connecting c(readerName, nameLength, share);
  if (int32_t rc = c.Establish(); rc != 0) return rc;
  std::lock_guard lock(L().connectLock);
  judging.emplace(c.reader());
  uint32_t state = DRXCOM_STATE_UNAWARE;
  if (uint32_t rc = drxcomGetCardState(c.context(), -1, c.reader(), &state); rc != 0) return DRXCodeRet(rc);
  if (int32_t none = NoCardAnswer(state); none != 0) return none;
  const uint32_t fresh = (state & DRXCOM_STATE_PRESENT) && !(state & DRXCOM_STATE_INUSE) ? 1 : 0;
  const int32_t rc = ConnectShownCard(c, judging, fresh, cacheParameter, shared, handle);
  return rc != DRXH_OK && *handle == DRXH_NO_CONNECTION ? CardGoneAnswer(c, state, rc) : rc;
}

}  // namespace
}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

DRXH_API int32_t DRXHConnectEx(DRXHCnxHandle* handle, const char* readerName, uint32_t nameLength,
                               uint32_t cacheParameter, int32_t shared) {
  if (!L().ready) return DRXH_ERROR;
  if (handle == nullptr) return DRXH_BAD_PARAM;
  *handle = DRXH_NO_CONNECTION;
  NoteUserFolder();
  int32_t rc = DRXH_OK;
  if (readerName != nullptr && nameLength != 0) {
    // The name as a text of at most 256 bytes.
    const size_t length = strnlen(readerName, nameLength);
    if (length > kReaderField || length == 0) {
      rc = DRXH_BAD_PARAM;
    } else {
      char reader[kReaderField + 1] = {};
      std::memcpy(reader, readerName, length);
      rc = ConnectToReader(handle, reader, static_cast<uint32_t>(length), cacheParameter, shared);
    }
  } else {
    // No reader named: the cards are registered, then the connect dialog,
    // which this platform does not offer, is asked.
    DRXCOMCONTEXT context = 0;
    rc = DRXCodeRet(drxcomEstablishContext(&context));
    if (rc == 0) {
      std::lock_guard lock(L().connectLock);
      char names[2550];
      uint32_t length = sizeof names;
      rc = IntroduceCard(context, names, &length);
      if (rc == 0) {
        std::vector<std::pair<std::string, uint32_t>> snapshot;
        (void)CheckReadersStates(&snapshot);
        VirtualCardDataID card = -1;
        rc = DRXCodeRet(drxcomCardConnectDialogProtocol(
            context, &card, shared != 0 ? DRXCOM_SHARE_SHARED : DRXCOM_SHARE_EXCLUSIVE, 3, nullptr));
        if (rc == 0) {
          (void)drxcomCardDisconnect(context, card);
          rc = DRXH_ERROR;
        }
      }
      (void)drxcomReleaseContext(context);
    }
  }
  TraceError("DRXHConnectEx", rc);
  return rc;
}

DRXH_API int32_t DRXHConnect(DRXHCnxHandle* handle, const char* readerName, uint32_t nameLength,
                             uint32_t cacheParameter) {
  return DRXHConnectEx(handle, readerName, nameLength, cacheParameter, 1);
}

DRXH_API int32_t DRXHDisconnect(DRXHCnxHandle handle) {
  if (!L().ready) return DRXH_ERROR;
  if (handle == DRXH_NO_CONNECTION) return DRXH_BAD_PARAM;
  std::lock_guard lock(L().connectLock);
  int32_t cnx = -1;
  DRXCARDContext dc;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  bool removed = false;
  if (int32_t rc = BeginTransaction(handle); rc == DRXH_REMOVED_CARD) {
    removed = true;
  } else if (rc != 0) {
    return rc;
  } else if (int32_t end = EndTransaction(handle, 0); end == DRXH_REMOVED_CARD) {
    removed = true;
  } else if (end != 0) {
    (void)EndTransaction(handle, 0);
    return end;
  }
  if (int32_t rc = GetDRXCARDContext(cnx, &dc); rc != 0) return rc;
  const int32_t rc = DRXCodeRet(drxcomCardDisconnect(static_cast<DRXCOMCONTEXT>(dc.contextHandle),
                                                     static_cast<VirtualCardDataID>(dc.cardHandle)));
  DRXCARDFunc* module = ModuleOf(cnx);
  if (rc == DRXH_REMOVED_CARD && module != nullptr && module->entries.DRXCARDCardRemoval != nullptr)
    (void)module->entries.DRXCARDCardRemoval(&dc);
  if (module != nullptr && module->entries.DRXCARDDisconnect != nullptr) (void)module->entries.DRXCARDDisconnect(&dc);
  (void)SetDRXCARDContext(cnx, &dc);
  DropInstance(L().cnx[static_cast<size_t>(cnx)].instance);
  InitializeDRXCnx(static_cast<uint32_t>(cnx));
  const int32_t result = rc == 0 && removed ? DRXH_REMOVED_CARD : rc;
  TraceError("DRXHDisconnect", result);
  return result;
}

DRXH_API int32_t DRXHDisconnectOnExit(DRXHCnxHandle handle) {
  if (!L().ready) return DRXH_ERROR;
  if (handle == DRXH_NO_CONNECTION) return DRXH_BAD_PARAM;
  int32_t cnx = -1;
  DRXCARDContext dc;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  if (int32_t rc = GetDRXCARDContext(cnx, &dc); rc != 0) return rc;
  const int32_t rc = DRXCodeRet(drxcomCardDisconnect(static_cast<DRXCOMCONTEXT>(dc.contextHandle),
                                                     static_cast<VirtualCardDataID>(dc.cardHandle)));
  DropInstance(L().cnx[static_cast<size_t>(cnx)].instance);
  InitializeDRXCnx(static_cast<uint32_t>(cnx));
  return rc;
}

DRXH_API int32_t DRXHCacheEnd(void) {
  if (!L().ready) return DRXH_ERROR;
  (void)CacheEnd();
  std::lock_guard lock(L().connectLock);
  for (const DRXCARDFunc& f : L().modules)
    if (f.library != nullptr && f.entries.DRXCARDCacheEnd != nullptr) (void)f.entries.DRXCARDCacheEnd();
  for (const DRXCARDChooserFunc& f : L().choosers)
    if (f.library != nullptr && f.cacheEnd != nullptr) (void)f.cacheEnd();
  return DRXH_OK;
}

DRXH_API int32_t DRXHGetReaderByHandle(DRXHCnxHandle handle, char* buffer, int32_t* length) {
  if (!L().ready) return DRXH_ERROR;
  if (length == nullptr || handle == DRXH_NO_CONNECTION) return DRXH_BAD_PARAM;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  const DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  const int32_t nameLength = static_cast<int32_t>(c.readerLength);
  if (buffer != nullptr) {
    if (*length < nameLength) return DRXH_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, c.reader, c.readerLength);
  }
  *length = nameLength;
  return DRXH_OK;
}

DRXH_API int32_t DRXHGetDrxcomHandle(DRXHCnxHandle handle, int32_t* card, int32_t* context) {
  if (!L().ready) return DRXH_ERROR;
  if (card == nullptr || context == nullptr || handle == DRXH_NO_CONNECTION) return DRXH_BAD_PARAM;
  int32_t cnx = -1;
  DRXCARDContext dc;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  if (int32_t rc = GetDRXCARDContext(cnx, &dc); rc != 0) return rc;
  *card = static_cast<int32_t>(dc.cardHandle);
  *context = static_cast<int32_t>(dc.contextHandle);
  return DRXH_OK;
}

DRXH_API int32_t DRXHIsCardContentModified(DRXHCnxHandle handle) {
  if (!L().ready) return 1;
  int32_t cnx = -1;
  if (SearchCnx(handle, nullptr, &cnx) != 0) return 0;
  if (BeginTransaction(handle) != 0) return 1;
  DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  int answer = 1;
  uint32_t cacheHandle = UINT32_MAX;
  CardChangeRecord record{};
  uint32_t length = sizeof record;
  if (c.cuidLength >= 0 &&
      CacheLookupDataID(c.cuid, static_cast<uint32_t>(c.cuidLength), CACHE_KIND_CHANGE, &cacheHandle) == CACHE_OK) {
    int rc = CacheGetData(kChangeItem, 0, &cacheHandle, reinterpret_cast<uint8_t*>(&record), &length);
    if (rc == CACHE_NOT_FOUND) {
      const DRXCARDFunc* module = ModuleOf(cnx);
      record = {module != nullptr ? module->cardType : 0, 0, UINT32_MAX, 1, RandomTag()};
      rc = CacheSetData(kChangeItem, 0, &cacheHandle, reinterpret_cast<const uint8_t*>(&record), sizeof record);
    }
    if (rc == CACHE_OK && length == sizeof record) {
      if (record.counter == c.changeCounter && record.tag == c.changeTag) {
        answer = 0;
      } else {
        c.changeCounter = record.counter;
        c.changeTag = record.tag;
      }
    }
  }
  (void)EndTransaction(handle, 0);
  return answer;
}

}
