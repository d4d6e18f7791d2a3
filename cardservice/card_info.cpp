// The card's version against the version the layer requires, whether the
// card needs an update, and the device type of the bound card library.
#include <cstdlib>
#include <string>

#include "frame.h"

namespace tl::drxh {
namespace {

constexpr uint32_t kIdRequiredVersion1 = 25;
constexpr uint32_t kIdRequiredVersion2 = 26;

// Device type per Card_Type of a card library (-1: none).
constexpr int32_t kCardTypeToDeviceType[16] = {-1, 161, -1, -1, 201, 201, 201, 160,
                                               -1, 201, -1, 201, 160, 201, 201, 201};

uint32_t Number(uint32_t id) {
  return static_cast<uint32_t>(std::strtoul(String(id).c_str(), nullptr, 10));
}

}  // namespace
}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

DRXH_API int32_t DRXHCheckCardVersion(DRXHCnxHandle handle, uint32_t* cardVersion, uint32_t* required) {
  if (!L().ready) return DRXH_ERROR;
  if (cardVersion == nullptr || required == nullptr) return Traced("DRXHCheckCardVersion", DRXH_BAD_PARAM);
  required[0] = Number(kIdRequiredVersion1);
  required[1] = Number(kIdRequiredVersion2);
  CardOperation op;
  op.frame = Frame::kPlain;
  // The module's entry takes the context only: the card version output is
  // the caller's as it was.
  op.call = [](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDGetCardVersion>(m, dc);
  };
  return Traced("DRXHCheckCardVersion", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHUpdateCardNeeded(DRXHCnxHandle handle, uint32_t value, uint8_t* needed) {
  if (!L().ready) return DRXH_ERROR;
  if (needed == nullptr) return Traced("DRXHUpdateCardNeeded", DRXH_BAD_PARAM);
  uint32_t version[2] = {0, 0};
  CardOperation op;
  op.frame = Frame::kPlain;
  op.call = [](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDGetCardVersion>(m, dc);
  };
  // The second module call, with a card-edge recovery of its own.
  op.after = [&](int32_t cnx, DRXCARDContext* dc) {
    return CallModule(cnx, dc, 1, [&](const DRXCARDFunc& m, DRXCARDContext* c) {
             return Invoke<&ModuleEntries::DRXCARDUpdateCardNeeded>(m, c, value, version[0], version[1], needed);
           })
        .Mapped();
  };
  return Traced("DRXHUpdateCardNeeded", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHGetCardInfo(DRXHCnxHandle handle, int32_t* deviceType) {
  if (deviceType == nullptr) return DRXH_OK;
  *deviceType = -1;
  if (!L().ready) return DRXH_ERROR;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return Traced("DRXHGetCardInfo", rc);
  if (int32_t rc = BeginTransaction(handle); rc != 0) return Traced("DRXHGetCardInfo", rc);
  const DRXCARDFunc* module = ModuleOf(cnx);
  const uint32_t cardType = module != nullptr ? module->cardType : UINT32_MAX;
  if (int32_t rc = EndTransaction(handle, 1); rc != 0) return Traced("DRXHGetCardInfo", rc);
  if (cardType < std::size(kCardTypeToDeviceType)) *deviceType = kCardTypeToDeviceType[cardType];
  return DRXH_OK;
}

}  // extern "C"
