// The PIV handle list: numbers from a process-wide counter mapped to
// card-service connections, under one mutex held for the list alone.
#include <mutex>
#include <new>

#include "pivapi.h"

namespace tl::pivapi {

namespace {

// Keeps a linked list, newest entry first, that ties each handle number to its connection. Adding,
// looking up and removing each take the mutex for the list work alone, so a connection returned by
// IsValidHandle can be removed by another thread while it is in use.
struct PivConnectionNode {
  uint32_t pivHandle = 0;
  DRXHCnxHandle cnx = DRXH_NO_CONNECTION;
  PivConnectionNode* next = nullptr;
};

// The list lives for the process; its entries go with the library.
struct HandleList {
  std::mutex mutex;
  uint32_t g_HandleCounter = 1;
  PivConnectionNode* pConnectionHandleList = nullptr;
  ~HandleList() {
    while (PivConnectionNode* node = pConnectionHandleList) {
      pConnectionHandleList = node->next;
      delete node;
    }
  }
};

HandleList& List() {
  // Built on first use, which C++ guarantees happens once even with several threads.
  static HandleList list;
  return list;
}

}  // namespace

int IsValidHandle(uint32_t pivHandle, DRXHCnxHandle* cnx) {
  HandleList& list = List();
  std::lock_guard<std::mutex> lock(list.mutex);
  for (const PivConnectionNode* node = list.pConnectionHandleList; node != nullptr; node = node->next) {
    if (node->pivHandle == pivHandle) {
      *cnx = node->cnx;
      return PIV_OK;
    }
  }
  return PIV_INVALID_CARD_HANDLE;
}

int AddPivConnectionHandle(DRXHCnxHandle cnx, uint32_t* pivHandle) {
  // Allocated before the lock is taken, so a failed allocation uses up no number.
  auto* node = new (std::nothrow) PivConnectionNode;
  if (node == nullptr) return PIV_CONNECTION_FAILURE;
  HandleList& list = List();
  std::lock_guard<std::mutex> lock(list.mutex);
  node->pivHandle = list.g_HandleCounter++;
  node->cnx = cnx;
  node->next = list.pConnectionHandleList;
  list.pConnectionHandleList = node;
  *pivHandle = node->pivHandle;
  return PIV_OK;
}

void RemovePivConnectionHandle(uint32_t pivHandle) {
  HandleList& list = List();
  PivConnectionNode* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(list.mutex);
    // Walks the pointers that lead to the nodes, so removing the head needs no special case.
    for (PivConnectionNode** link = &list.pConnectionHandleList; *link != nullptr; link = &(*link)->next) {
      if ((*link)->pivHandle == pivHandle) {
        found = *link;
        *link = found->next;
        break;
      }
    }
  }
  // Freed outside the lock; for an unknown handle this deletes null, which does nothing.
  delete found;
}

}  // namespace tl::pivapi
