// Cost of one APDU round trip through drxcomCardTransmit against a raw
// SCardTransmit, both on the rig's pcscd + vpcd reader with a simulated card
// served in this process. Prints the ratio drxcom / raw at the end (goal:
// at most 1.05).
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drxcom.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/models.h"

namespace {

// The last byte asks for 0x2D = 45 bytes of data; with the two status bytes a full answer is 47
// bytes, the length both loops check.
const tl::sim::Bytes kGetCplc = {0x80, 0xCA, 0x9F, 0x7F, 0x2D};

// The constructor returns early on any failure and leaves ok false, which makes both benchmarks
// skip instead of measuring without a card.
struct Rig {
  std::shared_ptr<tl::sim::SimCard> card = tl::sim::MakeCardManagerCard();
  std::unique_ptr<tl::e2e::VpcdBridge> bridge;
  std::string reader = tl::e2e::RigReaderName() + " 00 00";
  bool ok = false;

  Rig() {
    auto address = tl::e2e::RigAddress();
    if (!address) return;
    bridge = std::make_unique<tl::e2e::VpcdBridge>(card, *address);
    if (!bridge->Insert()) return;
    // Wait (bounded) until pcscd sees the card.
    SCARDCONTEXT ctx;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return;
    SCARD_READERSTATE rs{};
    rs.szReader = reader.c_str();
    // The first pass hands in state 0 (unaware), so pcscd answers at once with the current state.
    // Later passes hand back the last state seen, without the CHANGED flag, and block up to 1 s
    // for a change: about 20 s at most.
    for (int i = 0; i < 20 && !(rs.dwEventState & SCARD_STATE_PRESENT); ++i) {
      rs.dwCurrentState = rs.dwEventState & ~SCARD_STATE_CHANGED;
      if (SCardGetStatusChange(ctx, 1000, &rs, 1) == SCARD_E_NO_SERVICE) break;
    }
    ok = (rs.dwEventState & SCARD_STATE_PRESENT) != 0;
    SCardReleaseContext(ctx);
  }
};

// Built on the first call and kept until exit, so both benchmarks talk to the same inserted card.
Rig& TheRig() {
  static Rig rig;
  return rig;
}

void BM_RawSCardTransmit(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) return state.SkipWithError("run under testing/e2e/pcscd-rig.sh");
  SCARDCONTEXT ctx;
  SCARDHANDLE h;
  DWORD protocol;
  SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
  if (SCardConnect(ctx, rig.reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &protocol) !=
      SCARD_S_SUCCESS) {
    SCardReleaseContext(ctx);
    return state.SkipWithError("SCardConnect failed");
  }
  uint8_t answer[300];
  for (auto _ : state) {
    // In: the buffer's capacity; out: the answer's length. Left at 47 from the previous round, it
    // would understate the room.
    DWORD len = sizeof answer;
    if (SCardTransmit(h, SCARD_PCI_T1, kGetCplc.data(), kGetCplc.size(), nullptr, answer, &len) !=
            SCARD_S_SUCCESS ||
        len != 47) {
      state.SkipWithError("SCardTransmit failed");
      break;
    }
  }
  // Leaves the card without a reset, so the next run finds it as it was.
  SCardDisconnect(h, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
}
// Real time, because much of a round trip is spent waiting for pcscd, which this thread's CPU time
// would not show.
BENCHMARK(BM_RawSCardTransmit)->UseRealTime()->MinTime(1.0);

// Mirrors the raw benchmark in reader, share mode, protocol, command and length check, so that the
// difference in time is the cost of the drxcom layer.
void BM_DrxcomCardTransmit(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) return state.SkipWithError("run under testing/e2e/pcscd-rig.sh");
  DRXCOMCONTEXT ctx;
  VirtualCardDataID card;
  drxcomEstablishContext(&ctx);
  if (drxcomCardConnectProtocol(ctx, &card, DRXCOM_SHARE_SHARED, DRXCOM_PROTOCOL_T1,
                                rig.reader.c_str()) != DRXCOM_SUCCESS) {
    drxcomReleaseContext(ctx);
    return state.SkipWithError("drxcomCardConnectProtocol failed");
  }
  uint8_t answer[300];
  for (auto _ : state) {
    uint32_t len = sizeof answer;
    if (drxcomCardTransmit(ctx, card, kGetCplc.data(), kGetCplc.size(), answer, &len) !=
            DRXCOM_SUCCESS ||
        len != 47) {
      state.SkipWithError("drxcomCardTransmit failed");
      break;
    }
  }
  drxcomCardDisconnect(ctx, card);
  drxcomReleaseContext(ctx);
}
BENCHMARK(BM_DrxcomCardTransmit)->UseRealTime()->MinTime(1.0);

// Console output plus the ratio of the two round trips (medians over the
// repetitions; --benchmark_repetitions=N --benchmark_enable_random_interleaving
// spreads both over the same stretch of machine load).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keeps single measurements only: aggregate rows (mean, median) and skipped runs would distort
    // the median. The key is the bare function name, without suffixes such as the minimum time,
    // which is what Finalize looks up.
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
        times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
    ConsoleReporter::ReportRuns(runs);
  }
  // Runs after the last report. If either benchmark was skipped or filtered out its median is 0
  // and no ratio is printed, which also avoids dividing by zero.
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double raw = Median("BM_RawSCardTransmit");
    const double drx = Median("BM_DrxcomCardTransmit");
    if (raw > 0 && drx > 0)
      std::printf("round trip ratio drxcom / raw = %.3f (goal <= 1.05)\n", drx / raw);
  }

 private:
  // Sorts a copy and returns 0 when nothing was recorded. An even count averages the middle two:
  // 1, 2, 4, 8 gives (2 + 4) / 2 = 3.
  double Median(const std::string& name) {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

// Written out in place of BENCHMARK_MAIN so that RatioReporter can be passed in.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
