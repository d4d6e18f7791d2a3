// The keychain wait: after a card change the card-properties task gives the
// token daemon up to a time-out to update the keychain list before it opens
// the card. The wait is armed by the monitor thread and only when a keychain
// watch is registered, and it is made only while the daemon is still to
// change the reader's keychain.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace tl::session {
class Desktop;
}

// Set by the monitor thread at the first card removal, empty reader or ended
// reader wait; never cleared.
extern std::atomic<bool> g_bActivateTempo;
// 1 until the keychain watch is registered, then the registration's status
// (0: registered, kKeychainWatchFailed: the list cannot be watched); 1 again
// once removed.
extern std::atomic<int> g_iKeychainCallback;
inline constexpr int kKeychainWatchFailed = -1;

// The keychain callback: wakes every thread in WaitForKeychainChange.
void KeychainChanged();
// Waits for the next keychain change or the time-out, when the watch is
// registered, the wait armed and a change is to come for the reader: a
// token daemon serves it (the registered desktop's KeychainOfReader) and
// its token is not yet as the card is (published for a card in the reader,
// gone for an empty one; cardPresent is asked only then). Returns at once
// otherwise. A change before the call does not end it; one during the call
// does, and so does removing the watch.
void WaitForKeychainChange(const std::string& reader, const std::function<bool()>& cardPresent, int timeoutMs);
// Threads in WaitForKeychainChange now.
int KeychainWaiters();

// Watches the desktop's keychain list with KeychainChanged (replacing an
// earlier watch) and stores the status in g_iKeychainCallback; answers it.
// Fails when the list cannot be watched (no token folder): then no task
// waits. The desktop, which also tells each wait whether a change is to
// come, outlives the registration.
int RegisterKeychainCallback(tl::session::Desktop& desktop);
// Ends the watch and releases every waiting task.
void RemoveKeychainCallback();
