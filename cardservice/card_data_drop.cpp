// Dropping what the module holds for a card: the raw pass-through command
// (the module forgets the card and the content counts as modified first) and
// the cache clear by connection or by reader name.
#include <cstring>
#include <new>
#include <string>

#include "frame.h"

namespace tl::drxh {
namespace {

// The module's CardRemoval on the held transaction's context, mapped.
int32_t ForgetCard(int32_t cnx, DRXCARDContext* dc) {
  const DRXCARDFunc* module = ModuleOf(cnx);
  if (module == nullptr) return DRXH_ERROR;
  return DRXCodeRet(Invoke<&ModuleEntries::DRXCARDCardRemoval>(*module, dc));
}

}  // namespace
}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

DRXH_API int32_t DRXHPassThru(DRXHCnxHandle handle, const uint8_t* command, uint32_t length, uint8_t* response,
                              uint32_t* responseLength) {
  if (!L().ready) return DRXH_ERROR;
  if (command == nullptr || length == 0 || responseLength == nullptr)
    return Traced("DRXHPassThru", DRXH_BAD_PARAM);
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return Traced("DRXHPassThru", rc);
  HeldTransaction t(handle, cnx);
  if (int32_t rc = t.Begin(); rc != 0) return Traced("DRXHPassThru", rc);
  if (int32_t rc = ForgetCard(cnx, t.context()); rc != 0) return Traced("DRXHPassThru", rc);
  if (int32_t rc = CardContentModified(cnx); rc != 0) return Traced("DRXHPassThru", rc);
  // The single byte 0x00 only drops the module's card data.
  if (length == 1 && command[0] == 0x00) return DRXH_OK;
  const DRXCARDFunc* module = ModuleOf(cnx);
  if (module == nullptr) return Traced("DRXHPassThru", DRXH_ERROR);
  return Traced("DRXHPassThru", DRXCodeRet(Invoke<&ModuleEntries::DRXCARDPassThru>(
                                    *module, t.context(), command, length, response, responseLength)));
}

DRXH_API int32_t DRXHClearCache(DRXHCnxHandle handle, const char* reader, uint32_t readerLength) {
  if (!L().ready) return DRXH_ERROR;
  int32_t cnx = -1;
  if (handle != DRXH_NO_CONNECTION) {
    if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return Traced("DRXHClearCache", rc);
  } else {
    if (reader == nullptr) return Traced("DRXHClearCache", DRXH_BAD_PARAM);
    std::string name;
    try {
      name.assign(reader, strnlen(reader, readerLength));
    } catch (const std::bad_alloc&) {
      return Traced("DRXHClearCache", DRXH_NO_MEMORY);
    }
    if (int32_t rc = SearchCnx(DRXH_NO_CONNECTION, name.c_str(), &cnx); rc != 0) return Traced("DRXHClearCache", rc);
  }
  const auto found = static_cast<uint32_t>(cnx);
  HeldTransaction t(found, cnx);
  if (int32_t rc = t.Begin(); rc != 0) return Traced("DRXHClearCache", rc);
  if (int32_t rc = ForgetCard(cnx, t.context()); rc != 0) return Traced("DRXHClearCache", rc);
  return Traced("DRXHClearCache", CardContentModified(cnx));
}

}  // extern "C"
