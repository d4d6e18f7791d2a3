// logind's PrepareForSleep signal on the system bus through sd-bus.
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "tl/session.h"

namespace tl::session {

namespace {

// Owns the bus connection and the eventfd. Messages are processed on the Run thread, and Stop only
// writes to the eventfd, because an sd-bus connection must not be used by two threads at once.
class LogindPower : public PowerNotifications {
 public:
  LogindPower(sd_bus* bus, int stopFd) : bus_(bus), stopFd_(stopFd) {}
  ~LogindPower() override {
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
    close(stopFd_);
  }

  bool Register() {
    return sd_bus_match_signal(bus_, &slot_, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "PrepareForSleep", &LogindPower::OnSignal,
                               this) >= 0;
  }

  void Run(const std::function<void(PowerMessage)>& callback) override {
    callback_ = &callback;
    for (;;) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) break;  // the bus went away: no more messages
      // Poll only once sd_bus_process reports nothing left: messages already read into the bus
      // queue would not make the descriptor readable again.
      if (r > 0) continue;
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {stopFd_, POLLIN, 0}};
      uint64_t usec = 0;
      int timeout = -1;
      // usec is an absolute time. Instead of converting it, the loop wakes after one second and
      // lets sd_bus_process look again.
      if (sd_bus_get_timeout(bus_, &usec) >= 0 && usec != UINT64_MAX) timeout = 1000;
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
      // The eventfd is never read, so a Stop made before Run still ends it.
      if (fds[1].revents != 0) break;
    }
    callback_ = nullptr;
  }

  void Stop() override {
    uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
  }

 private:
  static int OnSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindPower*>(userdata);
    // sd-bus stores a boolean as an int, so a bool here would be overrun.
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) < 0 || self->callback_ == nullptr) return 0;
    (*self->callback_)(sleeping ? PowerMessage::kWillSleep : PowerMessage::kPoweredOn);
    return 0;
  }

  sd_bus* bus_;
  sd_bus_slot* slot_ = nullptr;
  int stopFd_;
  const std::function<void(PowerMessage)>* callback_ = nullptr;
};

}  // namespace

std::unique_ptr<PowerNotifications> MakeLogindPowerNotifications() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  auto power = std::make_unique<LogindPower>(bus, stopFd);
  // The object owns the bus and the eventfd by now, so dropping it releases both.
  if (!power->Register()) return nullptr;
  return power;
}

}  // namespace tl::session
