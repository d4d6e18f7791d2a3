/*
 * Passes one int at a time from the thread calling exit to the worker blocked in enter, and keeps
 * a process-wide set of live traps for CloseAll. Where both locks are held, the set's mutex is
 * taken before mutex_.
 */
#include "gui_trap.h"

#include <QMutexLocker>
#include <mutex>
#include <set>

namespace {

std::mutex& TrapsMutex() {
  static std::mutex m;
  return m;
}
std::set<TLGUITrap*>& Traps() {
  static std::set<TLGUITrap*> traps;
  return traps;
}

}  // namespace

TLGUITrap::TLGUITrap() {
  std::lock_guard lock(TrapsMutex());
  Traps().insert(this);
}

TLGUITrap::~TLGUITrap() {
  {
    // Leaving the set under its lock keeps CloseAll from reaching a trap being destroyed.
    std::lock_guard lock(TrapsMutex());
    Traps().erase(this);
  }
  close(-18000);
}

quint64 TLGUITrap::begin() {
  QMutexLocker lock(&mutex_);
  if (closed_) return 0;
  // Numbers start at 1, which leaves 0 to mean no request.
  pending_ = ++lastRequest_;
  hasAnswer_ = false;
  return pending_;
}

int TLGUITrap::enter(quint64 request) {
  QMutexLocker lock(&mutex_);
  while (!closed_ && request != 0 && request == pending_ && !hasAnswer_) answered_.wait(&mutex_);
  // Checked before the closing answer, so an earlier answer wins: after exit(3, 7) and close(-1),
  // enter(3) returns 7.
  if (request != 0 && request == pending_ && hasAnswer_) {
    pending_ = 0;
    return answer_;
  }
  if (request == pending_) pending_ = 0;
  return closedAnswer_;
}

void TLGUITrap::exit(quint64 request, int answer) {
  QMutexLocker lock(&mutex_);
  if (request == 0 || request != pending_ || closed_) return;
  answer_ = answer;
  hasAnswer_ = true;
  answered_.wakeAll();
}

void TLGUITrap::close(int answer) {
  QMutexLocker lock(&mutex_);
  // The first closing answer stays, so the destructor's -18000 counts only for a trap still open.
  if (closed_) return;
  closed_ = true;
  closedAnswer_ = answer;
  answered_.wakeAll();
}

bool TLGUITrap::isClosed() const {
  QMutexLocker lock(&mutex_);
  return closed_;
}

void TLGUITrap::CloseAll(int answer) {
  std::lock_guard lock(TrapsMutex());
  for (TLGUITrap* trap : Traps()) trap->close(answer);
}
