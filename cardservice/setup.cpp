// Library set-up and tear-down (table sizes from the registry, card table,
// "MonitorMutex", the tables, monitor slots), the card transaction pair with
// its one reconnection after an invalid handle, and the small exports that
// belong with them.
#include <sys/select.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "layer.h"
#include "tlcache.h"
#include "tlmutex.h"

namespace tl::drxh {
namespace {

uint32_t TableSize(uint32_t id, uint32_t fallback) {
  uint32_t value = fallback;
  // The fallback is set again after a failed read, which may have left something else in value.
  if (ReadRegistryDWordValue(id, &value) != 0) value = fallback;
  return std::min(value, kTableCap);  // a present value as it is, 0 included, within a sane cap
}

}  // namespace

int32_t Setup() {
  Layer& layer = L();
  // ready goes down first and up last. The exports test it, so they refuse calls while the tables
  // are rebuilt and after an early return.
  layer.ready = false;
  const uint32_t instances = TableSize(kIdMaxInstance, 255);
  const uint32_t connections = TableSize(kIdMaxCnx, 255);
  const uint32_t modules = TableSize(kIdMaxLib, 20);
  // A card table that is already loaded is kept, so a second Setup does not load it again.
  if (CardLibraries().empty()) {
    if (int32_t rc = InitCardStruct(); rc != 0) return rc;
  }
  if (int32_t rc = InitializeSharedMemory(); rc != 0) return rc;
  try {
    layer.instances.assign(instances, DRXInstance{});
    layer.cnx.assign(connections, DRXCnx{});
    layer.modules.assign(modules, DRXCARDFunc{});
    // The choosers run parallel to the modules, index by index, and so have the same size.
    layer.choosers.assign(modules, DRXCARDChooserFunc{});
  } catch (const std::bad_alloc&) {
    return DRXH_NO_MEMORY;
  }
  for (uint32_t i = 0; i < instances; ++i) InitializeDRXInstance(i);
  for (uint32_t i = 0; i < connections; ++i) InitializeDRXCnx(i);
  for (uint32_t i = 0; i < modules; ++i) {
    InitializeDRXCARDFunc(i);
    InitializeDRXCARDChooserFunc(i);
  }
  {
    std::lock_guard lock(layer.monitorLock);
    for (MonitorContext& m : layer.monitors) m = MonitorContext{};
    layer.unslottedMonitors.clear();
  }
  layer.ready = true;
  return DRXH_OK;
}

void Teardown() {
  Layer& layer = L();
  layer.ready = false;
  (void)CacheEnd();
  (void)ReleaseCardStruct();
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<DRXCARDFunc>().swap(layer.modules);
  std::vector<DRXCARDChooserFunc>().swap(layer.choosers);
  std::vector<DRXCnx>().swap(layer.cnx);
  std::vector<DRXInstance>().swap(layer.instances);
  if (layer.monitorMutex != nullptr) {
    (void)CloseHandle(layer.monitorMutex);
    // Nulling the handle keeps a second Teardown from closing it twice.
    layer.monitorMutex = nullptr;
  }
}

int msSleep(int32_t milliseconds) {
  // select without descriptors just waits. The split keeps the microseconds under one million:
  // 1500 ms become 1 second and 500000 microseconds. The result is 0 after the full wait and -1
  // when a signal cuts it short.
  timeval tv{milliseconds / 1000, static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
  return select(0, nullptr, nullptr, nullptr, &tv);
}

int32_t BeginTransaction(uint32_t handle) {
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  DRXCARDContext context;
  if (int32_t rc = GetDRXCARDContext(cnx, &context); rc != 0) return rc;
  auto ctx = static_cast<DRXCOMCONTEXT>(context.contextHandle);
  auto card = static_cast<VirtualCardDataID>(context.cardHandle);
  int32_t rc = DRXCodeRet(drxcomCardBeginTransaction(ctx, card));
  // Only an invalid handle leads to the rebuild; other errors are returned further down.
  if (rc == DRXH_INVALID_HANDLE) {
    // The connection is rebuilt once, under the connect lock: no other thread
    // changes the tables meanwhile.
    std::lock_guard lock(L().connectLock);
    // The lookup is repeated because the record may have changed while this thread waited for the
    // lock.
    if (int32_t again = SearchCnx(handle, nullptr, &cnx); again != 0) return again;
    DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
    ClearUnusedStrucTableByReader(cnx, c.reader, c.readerLength, 0);
    if (GetDRXCARDContext(cnx, &context) != 0) return DRXH_INVALID_HANDLE;
    (void)drxcomCardDisconnect(static_cast<DRXCOMCONTEXT>(context.contextHandle),
                               static_cast<VirtualCardDataID>(context.cardHandle));
    (void)drxcomReleaseContext(static_cast<DRXCOMCONTEXT>(context.contextHandle));
    DRXCOMCONTEXT fresh = 0;
    if (uint32_t e = drxcomEstablishContext(&fresh); e != 0) return DRXCodeRet(e);
    char reader[kReaderField + 1] = {};
    std::memcpy(reader, c.reader, std::min<uint32_t>(c.readerLength, kReaderField));
    VirtualCardDataID newCard = -1;
    // Share mode and protocols come from the record, so the new connection is asked for on the
    // terms stored there.
    if (uint32_t e = drxcomCardConnectProtocol(fresh, &newCard,
                                               c.shared != 0 ? DRXCOM_SHARE_SHARED : DRXCOM_SHARE_EXCLUSIVE,
                                               c.protocols, reader);
        e != 0) {
      (void)drxcomReleaseContext(fresh);
      return DRXCodeRet(e);
    }
    // The context is kept in the instance record and the card handle in the connection record, so
    // both are updated, and only after the connect succeeded. A negative instance means there is
    // none to update.
    if (c.instance >= 0) L().instances[static_cast<size_t>(c.instance)].context = fresh;
    c.cardHandle = static_cast<uint32_t>(newCard);
    // The code of this second attempt is final; there is no further rebuild.
    return DRXCodeRet(drxcomCardBeginTransaction(fresh, newCard));
  }
  if (rc != 0) return rc;
  // The record is checked again once the transaction began: another thread
  // may have freed or rebuilt it meanwhile.
  int32_t again = -1;
  // The transaction was begun on the handles copied earlier. If the record now holds another card
  // handle, the transaction is ended on those same copies and the caller gets DRXH_INVALID_HANDLE.
  if (SearchCnx(handle, nullptr, &again) != 0 || L().cnx[static_cast<size_t>(cnx)].cardHandle != context.cardHandle) {
    (void)drxcomCardEndTransaction(ctx, card);
    return DRXH_INVALID_HANDLE;
  }
  return DRXH_OK;
}

int32_t EndTransaction(uint32_t handle, int forgetApplet) {
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  DRXCARDContext context;
  if (int32_t rc = GetDRXCARDContext(cnx, &context); rc != 0) return rc;
  if (forgetApplet != 0) {
    // A registry value that cannot be read counts as 1. The module is told to forget its applet
    // only when the value is 0, and before the transaction ends.
    uint32_t caching = 1;
    if (ReadRegistryDWordValue(kIdSelectedAppletCaching, &caching) != 0) caching = 1;
    DRXCARDFunc* module = ModuleOf(cnx);
    if (caching == 0 && module != nullptr && module->entries.DRXCARDForgetSelectedApplet != nullptr)
      (void)module->entries.DRXCARDForgetSelectedApplet(&context);
  }
  return DRXCodeRet(drxcomCardEndTransaction(static_cast<DRXCOMCONTEXT>(context.contextHandle),
                                             static_cast<VirtualCardDataID>(context.cardHandle)));
}

}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

DRXH_API int32_t DRXHSetSilentMode(DRXHCnxHandle handle, uint32_t silent) {
  if (!L().ready) return DRXH_ERROR;
  int32_t cnx = -1;
  int32_t rc = SearchCnx(handle, nullptr, &cnx);
  if (rc == 0) L().cnx[static_cast<size_t>(cnx)].silent = silent;
  TraceError("DRXHSetSilentMode", rc);
  return rc;
}

DRXH_API int32_t DRXHBeginTransaction(DRXHCnxHandle handle) {
  if (!L().ready) return DRXH_ERROR;
  const int32_t rc = BeginTransaction(handle);
  TraceError("DRXHBeginTransaction", rc);
  return rc;
}

DRXH_API int32_t DRXHEndTransaction(DRXHCnxHandle handle) {
  if (!L().ready) return DRXH_ERROR;
  // The 1 lets the module forget the selected applet, which ReaderProperties rules out by passing
  // 0 for its own transaction.
  const int32_t rc = EndTransaction(handle, 1);
  TraceError("DRXHEndTransaction", rc);
  return rc;
}

}
