#include "keychain_wait.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>
#include <memory>

#include "tl/session.h"

std::atomic<bool> g_bActivateTempo{false};
std::atomic<int> g_iKeychainCallback{1};

namespace {
QMutex g_keychainMutex;  // guards the change count, the waiters, the desktop and the status's changes
QWaitCondition g_cond;
quint64 g_keychainChanges = 0;
int g_waiters = 0;
std::unique_ptr<tl::session::KeychainWatch> g_keychainWatch;  // GUI thread
tl::session::Desktop* g_desktop = nullptr;                     // the watch's, while registered

// Whether the token daemon is still to add or drop the reader's token.
bool ChangeToCome(tl::session::Desktop& desktop, const std::string& reader,
                  const std::function<bool()>& cardPresent) {
  const tl::session::ReaderKeychain keychain = desktop.KeychainOfReader(reader);
  return keychain.served && keychain.listed != cardPresent();
}
}  // namespace

void KeychainChanged() {
  QMutexLocker lock(&g_keychainMutex);
  ++g_keychainChanges;
  g_cond.wakeAll();
}

void WaitForKeychainChange(const std::string& reader, const std::function<bool()>& cardPresent, int timeoutMs) {
  if (g_iKeychainCallback.load() != 0 || !g_bActivateTempo.load()) return;
  QDeadlineTimer deadline(timeoutMs);
  QMutexLocker lock(&g_keychainMutex);
  // Counted before the daemon's files are read: a change while they are
  // read ends the wait at once.
  const quint64 seen = g_keychainChanges;
  tl::session::Desktop* desktop = g_desktop;
  lock.unlock();
  if (desktop == nullptr || !ChangeToCome(*desktop, reader, cardPresent)) return;
  lock.relock();
  ++g_waiters;
  while (g_keychainChanges == seen && g_iKeychainCallback.load() == 0) {
    if (!g_cond.wait(&g_keychainMutex, deadline)) break;
  }
  --g_waiters;
}

int KeychainWaiters() {
  QMutexLocker lock(&g_keychainMutex);
  return g_waiters;
}

int RegisterKeychainCallback(tl::session::Desktop& desktop) {
  RemoveKeychainCallback();
  g_keychainWatch = desktop.WatchKeychainList([](const std::string&) { KeychainChanged(); });
  QMutexLocker lock(&g_keychainMutex);
  g_desktop = g_keychainWatch != nullptr ? &desktop : nullptr;
  g_iKeychainCallback.store(g_keychainWatch != nullptr ? 0 : kKeychainWatchFailed);
  return g_iKeychainCallback.load();
}

void RemoveKeychainCallback() {
  g_keychainWatch.reset();
  QMutexLocker lock(&g_keychainMutex);
  g_desktop = nullptr;
  g_iKeychainCallback.store(1);
  g_cond.wakeAll();
}
