// Set-and-get pairs through the cache facade against a real tlcached, from 1
// and from 32 client processes at once, with 100 and with 8,000 items on
// each of the 8 cards the clients use. Target: 50,000 pairs/s or more with
// 32 clients at 8,000 items. Run by hand:
//   ./bench/cache/cache_bench
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cached_harness.h"
#include "tl/test_support.h"
#include "tlcache.h"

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

}  // namespace

BENCHMARK_MAIN();
