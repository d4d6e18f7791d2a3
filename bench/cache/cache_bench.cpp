// Set-and-get round trips through the cache facade against a real tlcached,
// from 1 and from 32 client processes at once. Run by hand:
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

// One client process: its own facade connection, its own item.
int Client(int index) {
  std::string card = "BENCH-CARD-" + std::to_string(index % 8);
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
  for (auto _ : state) {
    auto statuses = tl::testing::RunInChildren(processes, Client);
    for (int s : statuses)
      if (s != 0) state.SkipWithError("a client failed");
  }
  const double pairs = static_cast<double>(state.iterations()) * processes * kPairsPerProcess;
  state.counters["round_trips_per_s"] = benchmark::Counter(pairs, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_FacadeSetGet)->ArgName("processes")->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
