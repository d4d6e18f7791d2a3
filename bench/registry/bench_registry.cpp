// Registry reads against a default file of 5,000 values in one key.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "tl/test_support.h"
#include "tlregistry.h"

namespace {

constexpr int kValues = 5000;
constexpr const char* kSubkey = "SOFTWARE\\Marrowby\\Tolvane\\Bench";

// Even numbers become dwords and odd ones strings: 4998 gives "Value4998"=dword:00001386, 4999
// gives "Value4999"="text 4999". The benchmarks read Value4998 into a uint32_t, so it must stay
// even.
std::string MakeFile() {
  std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE]\n\n[HKEY_LOCAL_MACHINE\\";
  text += kSubkey;
  text += "]\n";
  for (int i = 0; i < kValues; ++i) {
    // The longest line is a dword entry of 27 characters, so nothing is cut off.
    char line[64];
    if (i % 2 == 0)
      std::snprintf(line, sizeof(line), "\"Value%04d\"=dword:%08x\n", i, i);
    else
      std::snprintf(line, sizeof(line), "\"Value%04d\"=\"text %d\"\n", i, i);
    text += line;
  }
  return text;
}

// The cached case: one query of the last value of the key.
void BM_QueryValueCached(benchmark::State& state) {
  tl::testing::TempRoot root;
  root.WriteFile("reg/tlregdef.reg", MakeFile());
  HKEY key = nullptr;
  // Opened before the timed loop, so loading and parsing the file stay out of the measurement.
  if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, kSubkey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    uint32_t number = 0;
    // Set again on each pass because the call takes the size by pointer.
    uint32_t size = sizeof(number);
    if (tlRegQueryValueEx(key, "Value4998", nullptr, nullptr, &number, &size) != ERROR_SUCCESS)
      state.SkipWithError("query failed");
    benchmark::DoNotOptimize(number);
  }
  tlRegCloseKey(key);
  // Both benchmarks share one process and each has its own root, so no cached values may carry
  // over.
  tlRegClearCache(HKEY_LOCAL_MACHINE);
}
BENCHMARK(BM_QueryValueCached);

// The first touch of the file in a process: load, parse, open, query.
void BM_QueryValueAfterLoad(benchmark::State& state) {
  tl::testing::TempRoot root;
  root.WriteFile("reg/tlregdef.reg", MakeFile());
  for (auto _ : state) {
    HKEY key = nullptr;
    if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, kSubkey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      state.SkipWithError("open failed");
      break;
    }
    uint32_t number = 0;
    uint32_t size = sizeof(number);
    benchmark::DoNotOptimize(
        tlRegQueryValueEx(key, "Value4998", nullptr, nullptr, &number, &size));
    tlRegCloseKey(key);
    // Clearing inside the loop makes the next pass load the file again; the close and the clear
    // are timed too.
    tlRegClearCache(HKEY_LOCAL_MACHINE);
  }
}
BENCHMARK(BM_QueryValueAfterLoad);

}  // namespace

BENCHMARK_MAIN();
