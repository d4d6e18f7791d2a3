// APDUs and wall time per signature through the card-service layer (DRXH*),
// on a simulated card over pcscd + vpcd (the card is served from this
// process, which counts every command it answers), with the PIN cache on or
// off:
//   - cold: the first process, with a new cache daemon that knows nothing of
//     the card: connect (module bound by ATR), list the credentials and read
//     the key's certificate, log in with the prompted PIN, sign;
//   - warm: each further signature in the same process;
//   - second process: connect, list, log in, sign in another process (the
//     signer program) while this one holds its connection, with the card's
//     data already in the cache daemon.
// For the PIV card, OpenSC's pkcs11-tool --sign runs first on the same card
// as the reference (OpenSC needs about 46 APDUs for one signing process);
// targets: cold at most half of OpenSC's count, the second process at most 6
// (the card's own minimum is 5), each further signature only the GENERAL
// AUTHENTICATE exchange; each target row says whether it was met. The
// tables are printed together at the end, apart from pcscd's log lines.
// With "nofolder" the processes have no user folder (run/user missing,
// TOLVANE_USER_DIR and XDG_RUNTIME_DIR unset), as in root's sudo shell or cron.
//   bench_drxh_signature                 every card, PIN cache off and on
//   bench_drxh_signature gsc|piv on|off [nofolder]  one card and setting
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include "cached_harness.h"
#include "drxh_client.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/log.h"
#include "tl/test_support.h"

extern char** environ;

namespace {

namespace client = tl::drxh::client;
using Clock = std::chrono::steady_clock;

constexpr int kWarm = 50;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs the program (found on PATH); its first output line (or, with
// wholeOutput, all of it) into *line when asked, its standard error to
// /dev/null when quiet. The exit status, -1 when it did not exit.
int Run(std::vector<std::string> args, std::string* line, bool quiet = false, bool wholeOutput = false) {
  int fds[2] = {-1, -1};
  if (line != nullptr && pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (line != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  }
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (line != nullptr) {
    close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    *line = wholeOutput ? out : out.substr(0, out.find('\n'));
  }
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A figure below 0 is not known; a row with a target says met or missed.
void Row(const std::string& what, double apdus, double ms, const std::string& target = "",
         std::optional<bool> met = std::nullopt) {
  char a[16] = "", m[16] = "";
  if (apdus >= 0) std::snprintf(a, sizeof a, "%.1f", apdus);
  if (ms >= 0) std::snprintf(m, sizeof m, "%.2f", ms);
  const char* mark = !met ? "" : *met ? " (met)" : " (MISSED)";
  std::printf("  %-60s %7s %9s   %s%s\n", what.c_str(), a, m, target.c_str(), mark);
}

// True when the card's commands from the log position on are GENERAL
// AUTHENTICATE (INS 87, chained or not) and GET RESPONSE (INS C0) alone.
bool OnlyGeneralAuthenticate(const std::vector<tl::sim::LogEntry>& log, size_t from) {
  for (size_t i = from; i < log.size(); ++i)
    if (log[i].command.size() < 2 || (log[i].command[1] != 0x87 && log[i].command[1] != 0xC0)) return false;
  return true;
}

// OpenSC's signing process with the PIV authentication key: its APDUs, -1
// when it failed.
double OpenscApdus(const tl::testing::TempRoot& root, const tl::e2e::VpcdBridge& bridge, const std::string& pin) {
  const client::Bytes block = client::Pkcs1Sha256Block("opensc", 256);
  // The DigestInfo, which pkcs11-tool pads itself.
  const client::Bytes digestInfo(block.end() - 51, block.end());
  root.WriteFile("digest.bin", std::string(digestInfo.begin(), digestInfo.end()));
  const uint64_t before = bridge.Commands();
  std::string out;
  const int rc = Run({"pkcs11-tool", "--login", "--pin", pin, "--sign", "--id", "01", "--mechanism", "RSA-PKCS",
                      "--input-file", root.Path("digest.bin"), "--output-file", root.Path("signature.bin")},
                     &out, true);
  return rc == 0 ? static_cast<double>(bridge.Commands() - before) : -1;
}

int Fail(const char* what, int32_t rc) {
  std::fprintf(stderr, "%s failed: %d\n", what, rc);
  return 1;
}

// One card and PIN-cache setting, from a new install root and cache daemon.
int Bench(client::CardKind kind, bool pinCaching, bool userFolder) {
  auto address = tl::e2e::RigAddress();
  if (!address) {
    std::fprintf(stderr, "run under testing/e2e/pcscd-rig.sh\n");
    return 77;
  }
  tl::testing::TempRoot root;
  // Before any thread starts (the environment is not changed beside one).
  setenv("HOME", root.path().c_str(), 1);  // OpenSC's per-user files stay in the root
  if (!userFolder) {
    unsetenv("TOLVANE_USER_DIR");
    unsetenv("XDG_RUNTIME_DIR");
  }
  client::SimulatedCard card = client::MakeSimulatedCard(kind);
  if (!client::InstallModules(root.path(), card) ||
      !client::WriteRegistry(root.path(), card.registry + client::PinCachePolicy(pinCaching)) ||
      !tl::cached::testing::InstallPinPrompt(card.pin))
    return Fail("installing", 0);
  tl::cached::testing::DaemonProcess daemon;
  if (!daemon.ready()) return Fail("starting tlcached", 0);
  tl::e2e::VpcdBridge bridge(card.sim, *address);
  if (!bridge.Insert()) return Fail("inserting the card", 0);
  client::Layer layer;
  if (!layer.Load(tl::testing::BuiltFile(TL_DRXHAT_PATH))) return Fail(layer.error().c_str(), 0);
  const std::string reader = client::RigReader();
  (void)tl::testing::PollUntil([&] {
    return layer.GetCardStatus(DRXH_NO_CONNECTION, reader.c_str(), static_cast<uint32_t>(reader.size()), nullptr,
                               nullptr) == DRXH_CARD_STATE_PRESENT;
  });
  const double opensc = kind == client::CardKind::kPiv ? OpenscApdus(root, bridge, card.pin) : -1;

  // Cold.
  uint64_t before = bridge.Commands();
  auto start = Clock::now();
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  if (int32_t rc = client::ConnectWhenPresent(layer, reader, &handle); rc != DRXH_OK)
    return Fail("DRXHConnectEx", rc);
  std::vector<client::Credential> credentials;
  client::SigningKey key;
  if (int32_t rc = client::ListCredentials(layer, handle, -1, &credentials); rc != DRXH_OK)
    return Fail("DRXHListCredentials", rc);
  if (int32_t rc = client::FindSigningKey(layer, handle, &key); rc != DRXH_OK) return Fail("finding the key", rc);
  if (int32_t rc = layer.Authenticate(handle, 4, client::kCardPin, nullptr, 0, 1); rc != DRXH_OK)
    return Fail("DRXHAuthenticate", rc);
  const uint64_t beforeSign = bridge.Commands();
  const auto startSign = Clock::now();
  client::Bytes signature;
  if (int32_t rc = client::Sign(layer, handle, key, "cold", &signature); rc != DRXH_OK)
    return Fail("DRXHRSARawPrivateSign", rc);
  const double coldSignMs = MsSince(startSign);
  const double coldSignApdus = static_cast<double>(bridge.Commands() - beforeSign);
  const double coldMs = MsSince(start);
  const double coldApdus = static_cast<double>(bridge.Commands() - before);
  if (!tl::cached::testing::VerifiesUnder(key.certificate, "cold", signature)) return Fail("verifying", 0);

  // Warm.
  const size_t warmLogStart = card.sim->Log().size();
  before = bridge.Commands();
  start = Clock::now();
  for (int i = 0; i < kWarm; ++i)
    if (int32_t rc = client::Sign(layer, handle, key, "warm", &signature); rc != DRXH_OK)
      return Fail("DRXHRSARawPrivateSign", rc);
  const double warmMs = MsSince(start) / kWarm;
  const double warmApdus = static_cast<double>(bridge.Commands() - before) / kWarm;
  const bool warmOnlyGa = OnlyGeneralAuthenticate(card.sim->Log(), warmLogStart);

  // A second process while this one holds its connection.
  before = bridge.Commands();
  std::string line;
  client::SignerReport report;
  if (Run({tl::testing::BuiltFile(TL_DRXH_SIGNER_PATH), "--count", "1", "--login"}, &line) != 0 ||
      !client::ParseReport(line, &report))
    return Fail(("the second process: " + line).c_str(), 0);
  const double secondApdus = static_cast<double>(bridge.Commands() - before);
  const int thisPrompts = tl::cached::testing::PromptRuns(getpid());
  const int allPrompts = tl::cached::testing::PromptRuns(0);
  (void)layer.Disconnect(handle);
  (void)layer.CacheEnd();

  std::printf("\n%s card, RSA %zu, PIN cache %s%s (PIN prompts: %d in this process, %d in the second)\n",
              card.name.c_str(), key.modulusBytes * 8, pinCaching ? "on" : "off",
              userFolder ? "" : ", no user folder", thisPrompts, allPrompts - thisPrompts);
  const bool piv = kind == client::CardKind::kPiv;
  auto target = [piv](const std::string& text) { return piv ? text : std::string(); };
  auto met = [piv](bool yes) { return piv ? std::optional<bool>(yes) : std::nullopt; };
  std::printf("  %-60s %7s %9s   %s\n", "", "APDUs", "ms", piv ? "target" : "");
  if (piv) Row("OpenSC pkcs11-tool --sign (one process)", opensc, -1, "reference");
  Row("cold process: connect, list, log in (prompted PIN), sign", coldApdus, coldMs,
      target(opensc >= 0 ? "at most " + std::to_string(static_cast<int>(opensc / 2)) : "at most half of OpenSC's"),
      opensc >= 0 ? met(coldApdus <= static_cast<int>(opensc / 2)) : std::nullopt);
  Row("  of which the signature", coldSignApdus, coldSignMs);
  Row("warm: each of " + std::to_string(kWarm) + " further signatures in the process", warmApdus, warmMs,
      target("GENERAL AUTHENTICATE only"), met(warmOnlyGa));
  Row("second process: connect, list, log in, sign (data cached)", secondApdus,
      (report.connectUs + report.firstUs) / 1000, target("at most 6"), met(secondApdus <= 6));
  Row("  of which the signature", -1, report.firstUs / 1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 3 || argc == 4) {
    const bool piv = std::strcmp(argv[1], "piv") == 0;
    if (!piv && std::strcmp(argv[1], "gsc") != 0) return 2;
    if (argc == 4 && std::strcmp(argv[3], "nofolder") != 0) return 2;
    return Bench(piv ? client::CardKind::kPiv : client::CardKind::kGsc, std::strcmp(argv[2], "on") == 0, argc == 3);
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [gsc|piv on|off [nofolder]]\n", argv[0]);
    return 2;
  }
  // Each run's table is kept and all are printed at the end, so that the
  // rig's pcscd lines (on the terminal meanwhile) do not break them up.
  int status = 0;
  std::string tables;
  for (const char* card : {"gsc", "piv"})
    for (const char* setting : {"off", "on"}) {
      std::string table;
      const int rc = Run({argv[0], card, setting}, &table, false, true);
      if (rc == 77) return 77;
      if (rc != 0) status = 1;
      tables += table;
    }
  std::printf("\nSignatures through the card-service layer (DRXH*), simulated cards through pcscd + vpcd\n%s",
              tables.c_str());
  return status;
}
