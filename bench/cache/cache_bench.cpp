// Set-and-get pairs through the cache facade against a real tlcached, from 1
// and from 32 client processes at once, with 100 and with 8,000 items on
// each of the 8 cards the clients use. Target: 50,000 pairs/s or more with
// 32 clients at 8,000 items.
//
// Another uid's bare round trips (connect, a card-data handle, its reply,
// close), timed alone, beside 16 busy loops that do not touch the daemon, and
// during one uid's flood of PIN prompt requests from 16 processes, each
// hung up within 3 ms (cached_flood_client). Target: during the flood, the
// median within 2x of that beside the busy loops, the 95th percentile under
// 20 ms. Needs root (the two uids); run by hand:
//   ./bench/cache/cache_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cached_harness.h"
#include "tl/test_support.h"
#include "tlcache.h"
#include "uxcache.h"

namespace {

constexpr int kPairsPerProcess = 2000;
constexpr int kCards = 8;

std::string CardName(int index) { return "BENCH-CARD-" + std::to_string(index % kCards); }

// Puts `items` items on every card, then closes this process's connection
// (the client processes open their own).
bool Fill(int items) {
  uint8_t value[64] = {};
  for (int c = 0; c < kCards; ++c) {
    const std::string card = CardName(c);
    uint32_t handle = 0;
    if (CacheLookupDataID(reinterpret_cast<const uint8_t*>(card.data()), card.size(), 0, &handle) != 0)
      return false;
    for (int k = 0; k < items; ++k)
      if (CacheSetData(10000 + k, 0, &handle, value, sizeof value) != 0) return false;
  }
  CacheEnd();
  return true;
}

// One client process: its own facade connection, its own item.
int Client(int index) {
  std::string card = CardName(index);
  uint32_t handle = 0;
  if (CacheLookupDataID(reinterpret_cast<const uint8_t*>(card.data()), card.size(), 0, &handle) != 0)
    return 1;
  uint8_t value[64] = {};
  uint8_t back[64];
  for (int k = 0; k < kPairsPerProcess; ++k) {
    value[0] = static_cast<uint8_t>(k);
    if (CacheSetData(100 + index, 0, &handle, value, sizeof value) != 0) return 2;
    uint32_t length = sizeof back;
    if (CacheGetData(100 + index, 0, &handle, back, &length) != 0) return 3;
  }
  CacheEnd();
  return 0;
}

void BM_FacadeSetGet(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  tl::testing::TempRoot root;
  tl::cached::testing::DaemonProcess daemon;
  if (!daemon.ready()) {
    state.SkipWithError("tlcached did not start");
    return;
  }
  if (!Fill(static_cast<int>(state.range(1)))) {
    state.SkipWithError("filling the cards failed");
    return;
  }
  for (auto _ : state) {
    auto statuses = tl::testing::RunInChildren(processes, Client);
    for (int s : statuses)
      if (s != 0) state.SkipWithError("a client failed");
  }
  const double pairs = static_cast<double>(state.iterations()) * processes * kPairsPerProcess;
  state.counters["pairs_per_s"] = benchmark::Counter(pairs, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_FacadeSetGet)
    ->ArgNames({"processes", "items_per_card"})
    ->ArgsProduct({{1, 32}, {100, 8000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Round trips of another user, and what runs beside them.
enum Load { kAlone, kBusyLoops, kFlood };
constexpr int kLoadProcesses = 16;
constexpr int kMaxTrips = 2000;
constexpr auto kTripTime = std::chrono::seconds(5);

// Processes that spin until they are killed, touching nothing.
class BusyLoops {
 public:
  explicit BusyLoops(int n) {
    const pid_t parent = getpid();
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
        volatile unsigned spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// Round trips of uid, for kTripTime or kMaxTrips, whichever ends first: each
// one's time in microseconds; empty when one failed.
std::vector<uint32_t> TimedTrips(uid_t uid) {
  int pipe[2];
  if (::pipe(pipe) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe[0]);
    if (!tl::testing::DropToUser(uid)) _exit(125);
    const uint8_t card[] = {'T', 'R', 'I', 'P'};
    const auto end = std::chrono::steady_clock::now() + kTripTime;
    for (int i = 0; i < kMaxTrips && std::chrono::steady_clock::now() < end; ++i) {
      const auto start = std::chrono::steady_clock::now();
      int s = -1;
      uint32_t handle = 0;
      if (UXCacheConnect(&s) != UXC_OK || UXCacheGetHandle(s, sizeof card, card, UXC_TYPE_CARD, &handle) != UXC_OK)
        _exit(1);
      close(s);
      const uint32_t us = static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
      if (write(pipe[1], &us, sizeof us) != sizeof us) _exit(2);
    }
    _exit(0);
  }
  close(pipe[1]);
  std::vector<uint32_t> trips;
  uint32_t us = 0;
  while (read(pipe[0], &us, sizeof us) == sizeof us) trips.push_back(us);
  close(pipe[0]);
  int status = -1;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return trips;
}

void BM_RoundTripOfAnotherUid(benchmark::State& state) {
  if (!tl::testing::CanSwitchUser()) {
    state.SkipWithError("needs root (two uids)");
    return;
  }
  const Load load = static_cast<Load>(state.range(0));
  tl::testing::TempRoot root;
  // The prompts of the flood, when one starts in time, show no dialog.
  if (!tl::cached::testing::InstallPromptScript("exit 4")) {
    state.SkipWithError("cannot install the prompt program");
    return;
  }
  tl::cached::testing::DaemonProcess daemon;
  if (!daemon.ready()) {
    state.SkipWithError("tlcached did not start");
    return;
  }
  std::unique_ptr<BusyLoops> busy;
  std::unique_ptr<tl::cached::testing::Flood> flood;
  if (load == kBusyLoops) busy = std::make_unique<BusyLoops>(kLoadProcesses);
  if (load == kFlood) {
    flood = std::make_unique<tl::cached::testing::Flood>(tl::testing::kUserUid, kLoadProcesses, ":99");
    if (!flood->started()) {
      state.SkipWithError("the flood did not start");
      return;
    }
  }
  // The load under way before the first trip.
  if (load != kAlone) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<uint32_t> trips;
  for (auto _ : state) trips = TimedTrips(tl::testing::kOtherUid);
  if (trips.empty()) {
    state.SkipWithError("a round trip failed");
    return;
  }
  std::sort(trips.begin(), trips.end());
  const auto ms = [&](double fraction) {
    return trips[std::min(trips.size() - 1, static_cast<size_t>(fraction * trips.size()))] / 1000.0;
  };
  state.counters["median_ms"] = ms(0.5);
  state.counters["p95_ms"] = ms(0.95);
  state.counters["max_ms"] = trips.back() / 1000.0;
  state.counters["trips"] = static_cast<double>(trips.size());
}

BENCHMARK(BM_RoundTripOfAnotherUid)
    ->ArgName("load")
    ->Arg(kAlone)
    ->Arg(kBusyLoops)
    ->Arg(kFlood)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
