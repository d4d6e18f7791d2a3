// Card-module binding: each (Card_Type, card edge) pair's module and each
// library's chooser opened once by name and kept loaded for the life of the
// process, with the 78 entry points resolved in binding order.
#include <memory>

#include "layer.h"

namespace tl::drxh {
namespace {

// The first 47 entry points are mandatory.
constexpr int kMandatory = DRXCARD_MANDATORY_ENTRY_POINTS;

// Libraries opened by the layer. Never destroyed: destroying a Library
// unloads it, and bound modules stay loaded for good.
std::deque<tl::Library>& OpenLibraries() {
  static auto* libraries = new std::deque<tl::Library>();
  return *libraries;
}

const CardLibStruct* LibraryOf(uint32_t cardType) {
  for (const CardLibStruct& lib : CardLibraries())
    if (lib.cardType == cardType) return &lib;
  return nullptr;
}

// Resolves every entry point into the record; false when a mandatory one is
// missing.
bool Resolve(tl::Library& library, ModuleEntries* entries) {
  ModuleEntries resolved;
#define TL_RESOLVE(position, name)                                                  \
  resolved.name = library.Function<decltype(resolved.name)>(#name);                \
  if (resolved.name == nullptr && (position) <= kMandatory) return false;
  TL_DRXCARD_ENTRY_POINTS(TL_RESOLVE)
#undef TL_RESOLVE
  *entries = resolved;
  return true;
}

}  // namespace

void InitializeDRXCARDFunc(uint32_t index) {
  DRXCARDFunc& f = L().modules[index];
  f.cardType = UINT32_MAX;
  f.moduleIndex = UINT32_MAX;
  f.library = nullptr;
}

void InitializeDRXCARDChooserFunc(uint32_t index) {
  DRXCARDChooserFunc& f = L().choosers[index];
  f.cardType = UINT32_MAX;
  f.library = nullptr;
}

int32_t LoadDRXCARDLibrary(uint32_t cardType, uint32_t moduleIndex, int32_t* index) {
  if (index == nullptr) return DRXH_BAD_PARAM;
  *index = -1;
  std::lock_guard lock(L().connectLock);
  auto& modules = L().modules;
  for (size_t i = 0; i < modules.size(); ++i) {
    if (modules[i].library != nullptr && modules[i].cardType == cardType &&
        modules[i].moduleIndex == moduleIndex) {
      *index = static_cast<int32_t>(i);
      return DRXH_OK;
    }
  }
  const CardLibStruct* lib = LibraryOf(cardType);
  if (lib == nullptr || moduleIndex >= lib->moduleCount) return DRXH_LOAD_LIB_FAILED;
  size_t slot = 0;
  while (slot < modules.size() && modules[slot].library != nullptr) ++slot;
  if (slot == modules.size()) return DRXH_LOAD_LIB_FAILED;
  tl::Library library = tl::Library::Open(lib->moduleNames[moduleIndex]);
  if (!library) return DRXH_LOAD_LIB_FAILED;
  ModuleEntries entries;
  if (!Resolve(library, &entries)) return DRXH_LOAD_LIB_FAILED;
  OpenLibraries().push_back(std::move(library));
  DRXCARDFunc& f = modules[slot];
  f.entries = entries;
  f.library = &OpenLibraries().back();
  f.cardType = cardType;
  f.moduleIndex = moduleIndex;
  *index = static_cast<int32_t>(slot);
  return DRXH_OK;
}

int32_t LoadDRXCARDChooserLibrary(uint32_t cardType, int32_t* index) {
  if (index == nullptr) return DRXH_BAD_PARAM;
  *index = -1;
  std::lock_guard lock(L().connectLock);
  auto& choosers = L().choosers;
  for (size_t i = 0; i < choosers.size(); ++i) {
    if (choosers[i].library != nullptr && choosers[i].cardType == cardType) {
      *index = static_cast<int32_t>(i);
      return DRXH_OK;
    }
  }
  const CardLibStruct* lib = LibraryOf(cardType);
  if (lib == nullptr || lib->chooserName[0] == '\0') return DRXH_LOAD_LIB_FAILED;
  size_t slot = 0;
  while (slot < choosers.size() && choosers[slot].library != nullptr) ++slot;
  if (slot == choosers.size()) return DRXH_LOAD_LIB_FAILED;
  tl::Library library = tl::Library::Open(lib->chooserName);
  if (!library) return DRXH_LOAD_LIB_FAILED;
  auto identify = library.Function<CardEdgeIdentifierFn>("DRXCARDCardEdgeIdentifier");
  auto cacheEnd = library.Function<CacheEndFn>("DRXCARDCacheEnd");
  if (identify == nullptr || cacheEnd == nullptr) return DRXH_LOAD_LIB_FAILED;
  OpenLibraries().push_back(std::move(library));
  DRXCARDChooserFunc& f = choosers[slot];
  f.library = &OpenLibraries().back();
  f.identify = identify;
  f.cacheEnd = cacheEnd;
  f.cardType = cardType;
  *index = static_cast<int32_t>(slot);
  return DRXH_OK;
}

}  // namespace tl::drxh
