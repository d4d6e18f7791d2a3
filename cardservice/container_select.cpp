// Container selection: the connection's selected-container field (what the
// module sees as the current container through the context), set by
// identifier or by service.
#include <cstring>

#include "frame.h"

namespace tl::drxh {
namespace {

void ForgetContainer(int32_t cnx) {
  DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  std::memset(c.container, 0, kContainerField);
  c.containerLength = 0;
}

}  // namespace
}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

DRXH_API int32_t DRXHSelectContainerEx(DRXHCnxHandle handle, const uint8_t* id, uint32_t length, int32_t logout) {
  if (!L().ready) return DRXH_ERROR;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return Traced("DRXHSelectContainerEx", rc);
  // The field holds 40 bytes: a longer identifier is refused before the
  // field changes.
  if (id != nullptr && length > kContainerField) return Traced("DRXHSelectContainerEx", DRXH_BAD_PARAM);
  ForgetContainer(cnx);
  if (id == nullptr || length == 0) {
    const int32_t rc = logout != 0 ? Drivers().logout(static_cast<int32_t>(handle), kCardPin, kUsageOther, 1) : 0;
    return Traced("DRXHSelectContainerEx", rc);
  }
  DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  std::memcpy(c.container, id, length);
  c.containerLength = length;

  HeldTransaction t(handle, cnx);
  if (int32_t rc = t.Begin(); rc != 0) return Traced("DRXHSelectContainerEx", rc);
  const ModuleAnswer answer = CallModule(cnx, t.context(), 1, [](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDSelectContainer>(m, dc);
  });
  const int32_t rc = answer.Mapped();
  if (rc != DRXH_OK) t.Keep();  // a failed refresh leaves the identifier in the field
  if (rc != DRXH_OK && !answer.refreshFailed) ForgetContainer(cnx);
  return Traced("DRXHSelectContainerEx", rc);
}

DRXH_API int32_t DRXHSelectContainer(DRXHCnxHandle handle, const uint8_t* id, uint32_t length) {
  return DRXHSelectContainerEx(handle, id, length, 0);
}

DRXH_API int32_t DRXHSelectContainerByService(DRXHCnxHandle handle, int32_t service) {
  if (!L().ready) return DRXH_ERROR;
  const int32_t moduleService = DrxhToDRXCARDContainerService(service);
  bool called = false;
  CardOperation op;
  op.frame = Frame::kPlain;
  op.before = Requires<&ModuleEntries::DRXCARDSelectContainerByService>(DRXH_INVALID_ID);
  op.storeOnSuccessOnly = true;
  op.call = [&](const DRXCARDFunc& m, DRXCARDContext* dc) {
    called = true;
    return Invoke<&ModuleEntries::DRXCARDSelectContainerByService>(m, dc, moduleService);
  };
  const int32_t rc = RunCardOperation(handle, op);
  if (rc != DRXH_OK && called) ForgetContainer(static_cast<int32_t>(handle));
  return Traced("DRXHSelectContainerByService", rc);
}

}  // extern "C"
