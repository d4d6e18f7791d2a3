// Waiting in a console test: the calling thread's Qt event loop runs until
// a condition holds, so events posted to its objects are delivered meanwhile.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <chrono>
#include <functional>

namespace tl::testing {

// Runs the loop until done() holds; false when it still does not once the
// bound has passed.
inline bool ProcessEventsUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  QDeadlineTimer deadline(bound);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

}  // namespace tl::testing
