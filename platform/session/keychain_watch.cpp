/*
 * Turns inotify events on one folder into callbacks that name the changed entry. WatchTokensFolder
 * opens an inotify descriptor and an eventfd and hands both to an object whose thread polls them
 * together. Events go from read through Dispatch, which drops folders and lock requests, to the
 * callback. A write to the eventfd ends the thread, and the destructor joins it before closing
 * either descriptor.
 */
#include "keychain_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tl::session {

// The size check comes first because substr would throw on a wrapped start. For "a.lock" the start
// is 6 - 5 = 1 and the tail matches.
bool IsLockRequest(std::string_view name) {
  return name.size() >= kLockSuffix.size() && name.substr(name.size() - kLockSuffix.size()) == kLockSuffix;
}

namespace {

// Writes are noticed at close, not at each modification. A rename inside the folder gives two
// events, one for each name.
constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE;

class InotifyWatch : public KeychainWatch {
 public:
  InotifyWatch(int inotify, int stop, std::function<void(const std::string&)> changed)
      : inotify_(inotify), stop_(stop), changed_(std::move(changed)), thread_([this] { Run(); }) {}

  ~InotifyWatch() override {
    const uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
    close(stop_);
    close(inotify_);
  }

 private:
  void Run() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the events, so changes still unread when the watch is destroyed are dropped.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const ssize_t n = read(inotify_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      Dispatch(buffer, static_cast<size_t>(n));
    }
  }

  // Each record is a header and its name's len bytes (NUL-padded); a record
  // running past what was read ends the walk.
  void Dispatch(const char* buffer, size_t size) {
    for (size_t at = 0; size - at >= sizeof(inotify_event);) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const size_t room = size - at - sizeof(inotify_event);
      if (event->len > room) return;
      // With a 16-byte header and a len of 16, the next record starts 32 bytes on.
      at += sizeof(inotify_event) + event->len;
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        changed_(std::string());
        continue;
      }
      if ((event->mask & kChanges) == 0 || (event->mask & IN_ISDIR) != 0) continue;
      const std::string name(event->name, strnlen(event->name, event->len));
      if (name.empty() || IsLockRequest(name)) continue;
      changed_(name);
    }
  }

  int inotify_;
  int stop_;
  std::function<void(const std::string&)> changed_;
  // Declared last so that it is initialised last: Run starts during construction and uses the
  // members above.
  std::thread thread_;
};

}  // namespace

std::unique_ptr<KeychainWatch> WatchTokensFolder(const std::string& folder,
                                                 std::function<void(const std::string& name)> changed) {
  const int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify < 0) return nullptr;
  if (inotify_add_watch(inotify, folder.c_str(), kChanges | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
    close(inotify);
    return nullptr;
  }
  const int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    close(inotify);
    return nullptr;
  }
  return std::make_unique<InotifyWatch>(inotify, stop, std::move(changed));
}

}  // namespace tl::session
