#include "keychain_wait.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

std::atomic<bool> g_bActivateTempo{false};
std::atomic<int> g_iKeychainCallback{1};

namespace {
QMutex g_keychainMutex;
QWaitCondition g_cond;
quint64 g_keychainChanges = 0;
}  // namespace

void KeychainChanged() {
  QMutexLocker lock(&g_keychainMutex);
  ++g_keychainChanges;
  g_cond.wakeAll();
}

void WaitForKeychainChange(int timeoutMs) {
  if (g_iKeychainCallback.load() != 0 || !g_bActivateTempo.load()) return;
  QDeadlineTimer deadline(timeoutMs);
  QMutexLocker lock(&g_keychainMutex);
  const quint64 seen = g_keychainChanges;
  while (g_keychainChanges == seen) {
    if (!g_cond.wait(&g_keychainMutex, deadline)) return;
  }
}
