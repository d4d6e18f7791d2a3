// logind's sleep signal through the sd-bus backend, on a private bus that
// stands in for the system bus (DBUS_SYSTEM_BUS_ADDRESS).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tl/session.h"
#include "tl/test_support.h"

extern char** environ;

namespace tl::session {
namespace {

using tl::testing::PollUntil;

// A dbus-daemon on a socket under a temporary root, killed at the end.
class PrivateBus {
 public:
  explicit PrivateBus(const testing::TempRoot& root) {
    socket_ = root.Path("bus");
    root.WriteFile("bus.conf",
                   "<busconfig><type>session</type><listen>unix:path=" + socket_ +
                       "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                       "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                       "<allow eavesdrop=\"true\"/></policy></busconfig>\n");
    // The daemon prints its address on descriptor 3 once it accepts
    // connections: that line is the readiness signal.
    int ready[2];
    // Both ends are close-on-exec, so the daemon keeps only the copy on descriptor 3, where dup2
    // leaves the flag clear.
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    std::string config = "--config-file=" + root.Path("bus.conf");
    char* argv[] = {const_cast<char*>("/usr/bin/dbus-daemon"), const_cast<char*>(config.c_str()),
                    const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"),
                    const_cast<char*>("--print-address=3"), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Without this close the parent would hold a write end itself, and WaitForLine would not see
    // end of file if the daemon exited early.
    close(ready[1]);
    if (pid_ > 0) ready_ = WaitForLine(ready[0]);
    close(ready[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the daemon, so it has ended before a temporary root declared earlier is destroyed.
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0 && ready_; }
  std::string address() const { return "unix:path=" + socket_; }

 private:
  // Reads one byte at a time up to the first newline. The 30-second limit applies to each byte,
  // not to the whole line. A timeout, an error, end of file or an empty line gives false.
  static bool WaitForLine(int fd) {
    std::string line;
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 30000) <= 0) return false;
      char c;
      ssize_t n = read(fd, &c, 1);
      if (n <= 0) return false;
      if (c == '\n') return !line.empty();
      line += c;
    }
  }

  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Restores DBUS_SYSTEM_BUS_ADDRESS.
class SystemBusAddress {
 public:
  explicit SystemBusAddress(const std::string& address) {
    if (const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    // sd_bus_open_system takes its address from this variable, so it must be set before
    // MakeLogindPowerNotifications is called.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SystemBusAddress() {
    if (old_.empty())
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    else
      setenv("DBUS_SYSTEM_BUS_ADDRESS", old_.c_str(), 1);
  }

 private:
  std::string old_;
};

// Stands in for logind: owns its name and emits PrepareForSleep.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    if (sd_bus_new(&bus_) < 0) return;
    // As a bus client the connection makes the Hello call that gives it a unique name, which it
    // needs before it can request another.
    if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0)
      return;
    // The backend's match names this sender, so signals from a connection that does not own the
    // name would not reach it.
    ready_ = sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
  }
  ~FakeLogind() { sd_bus_flush_close_unref(bus_); }
  bool ready() const { return ready_; }
  // No event loop runs on this connection, so the flush is what pushes the signal out.
  bool PrepareForSleep(bool sleeping) {
    return sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                              "PrepareForSleep", "b", sleeping ? 1 : 0) >= 0 &&
           sd_bus_flush(bus_) >= 0;
  }

 private:
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
};

TEST(LogindPower, NoSystemBus_RegistrationFails) {
  testing::TempRoot root;
  // Nothing creates this socket, so there is no bus to connect to.
  SystemBusAddress address("unix:path=" + root.Path("no-bus"));
  EXPECT_EQ(MakeLogindPowerNotifications(), nullptr);
}

TEST(LogindPower, PrepareForSleep_DeliveredAsWillSleepAndPoweredOn) {
  testing::TempRoot root;
  PrivateBus bus(root);
  ASSERT_TRUE(bus.started());
  SystemBusAddress address(bus.address());
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.ready());

  std::unique_ptr<PowerNotifications> power = MakeLogindPowerNotifications();
  ASSERT_NE(power, nullptr);
  std::mutex mutex;
  std::vector<PowerMessage> seen;
  std::thread runner([&] {
    power->Run([&](PowerMessage message) {
      std::lock_guard lock(mutex);
      seen.push_back(message);
    });
  });
  auto count = [&] {
    std::lock_guard lock(mutex);
    return seen.size();
  };
  // The runner may not have entered Run yet. The match is already registered, so the signal waits
  // on the backend's connection until it does.
  ASSERT_TRUE(logind.PrepareForSleep(true));
  // Waiting for each message before sending the next ties the first to true and the second to
  // false. Polling is needed because the callback appends on the runner thread.
  ASSERT_TRUE(PollUntil([&] { return count() == 1; }));
  ASSERT_TRUE(logind.PrepareForSleep(false));
  ASSERT_TRUE(PollUntil([&] { return count() == 2; }));
  power->Stop();
  runner.join();
  // Read without the mutex, since the joined thread can no longer append.
  EXPECT_EQ(seen, (std::vector<PowerMessage>{PowerMessage::kWillSleep, PowerMessage::kPoweredOn}));
}

}  // namespace
}  // namespace tl::session
