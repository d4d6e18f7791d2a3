// TLGUITrap: the rendezvous between a worker that waits for the user and the
// GUI thread that answers it. Every dialog that workers drive holds one.
//
// Requests are numbered: the worker begins a request, posts it with its
// number and waits; the GUI answers that number. An answer to a number that
// is not pending (a second reject, a late answer) is dropped. Once the trap
// is closed (its dialog was cancelled or is going away, or the console shuts
// down) the pending request and every later one are answered at once with
// the closing answer, so no worker waits on a dialog nobody will answer.
#pragma once

#include <QMutex>
#include <QWaitCondition>
#include <QtGlobal>

class TLGUITrap {
 public:
  TLGUITrap();
  ~TLGUITrap();  // closes the trap; its dialog must outlive the task that drives it
  TLGUITrap(const TLGUITrap&) = delete;
  TLGUITrap& operator=(const TLGUITrap&) = delete;

  // Worker: starts a request and answers its number; 0 when the trap is
  // closed (enter(0) then answers the closing answer at once).
  quint64 begin();
  // Worker: waits for the answer to the request; an answer given before the
  // wait is returned at once.
  int enter(quint64 request);
  // GUI thread: answers the request; dropped unless it is the pending one.
  void exit(quint64 request, int answer);
  // GUI thread: answers the pending request, and every later one at once.
  void close(int answer);
  bool isClosed() const;

  // Shutdown: closes every trap of the process with the answer.
  static void CloseAll(int answer);

 private:
  mutable QMutex mutex_;
  QWaitCondition answered_;
  quint64 lastRequest_ = 0;
  quint64 pending_ = 0;  // the request waiting for its answer, 0 for none
  bool hasAnswer_ = false;
  int answer_ = 0;
  bool closed_ = false;
  int closedAnswer_ = 0;
};
