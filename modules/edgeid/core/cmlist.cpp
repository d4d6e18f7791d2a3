// The card manager list g_oCMList: the configured card manager AIDs, read
// once per process at the first identification.
#include <mutex>
#include <new>

#include "edgeid.h"
#include "regkey.h"

namespace tl::edge {
namespace {

// Never destroyed: the module's finaliser frees the entries and the array's
// storage, and no static destructor may run before it. The object itself
// lives in the module's static storage, so that unloading the module loses
// no memory.
alignas(CPtrArray) unsigned char g_listStorage[sizeof(CPtrArray)];
CPtrArray& g_oCMList = *new (g_listStorage) CPtrArray;
std::mutex g_mutex;
bool g_built = false;
int32_t g_buildResult = 0;

void Build() {
  CString path;
  path.LoadString(kIdCardManagerList);
  tl::gsc::RegKey key;
  if (!key.Open(path.Text())) {
    g_buildResult = DRXCARD_UNKNOWN_ERROR;
    return;
  }
  for (unsigned long n = 1;; ++n) {
    CString name;
    name.Format(kIdValueName, n);
    auto* aid = new CAid;
    if (ReadAid(key.get(), name.Text(), aid) != 0) {
      delete aid;
      break;
    }
    if (aid->Empty() || g_oCMList.Add(aid) < 0) delete aid;
  }
}

}  // namespace

int32_t InitializeCardManagerList() {
  // Built exactly once; threads arriving meanwhile wait for the first. The
  // mark is set first: a list key that cannot be opened leaves the list
  // empty for the life of the process.
  std::lock_guard lock(g_mutex);
  if (!g_built) {
    g_built = true;
    g_buildResult = 0;
    Build();
  }
  return g_buildResult;
}

void FreeCardManagerList() {
  std::lock_guard lock(g_mutex);
  for (int i = 0; i < g_oCMList.GetSize(); ++i) delete static_cast<CAid*>(g_oCMList.GetAt(i));
  g_oCMList.RemoveAll();
}

void ForgetCardManagerList() {
  FreeCardManagerList();
  std::lock_guard lock(g_mutex);
  g_built = false;
}

const CPtrArray& CardManagerList() { return g_oCMList; }

}  // namespace tl::edge
