// APDUs and wall time per signature on the simulated PIV card over pcscd +
// vpcd (the card is served from this process, which counts every command it
// answers):
//   - through the token daemon: tltokend holds the card; this process is a
//     second client that verifies the PIN once and signs SHA-1 digests
//     through the token's socket;
//   - directly: a second process (the signer program) connects, lists, logs
//     in and signs through DRXH* while the daemon holds its connection.
#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "cached_harness.h"
#include "drxh_client.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/paths.h"
#include "tl/test_support.h"
#include "token_client.h"

extern char** environ;

namespace {

namespace drxh = tl::drxh::client;
using Clock = std::chrono::steady_clock;

constexpr int kSignatures = 50;

// A program of the build, from this program's folder (<build>/bench/tokend).
std::string BuiltProgram(const std::string& relative) {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  return dir.substr(0, dir.rfind('/') + 1) + "../../" + relative;
}

// Starts the program; its output to the file when given. The pid, -1 on failure.
pid_t Start(std::vector<std::string> args, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Fail(const char* what) {
  std::fprintf(stderr, "%s failed\n", what);
  return 1;
}

}  // namespace

int main() {
  auto address = tl::e2e::RigAddress();
  if (!address) {
    std::fprintf(stderr, "run under testing/e2e/pcscd-rig.sh\n");
    return 77;
  }
  tl::testing::TempRoot root;
  drxh::SimulatedCard card = drxh::MakeSimulatedCard(drxh::CardKind::kPiv);
  if (!drxh::InstallModules(root.path(), card) ||
      !drxh::WriteRegistry(root.path(), card.registry + drxh::PinCachePolicy(false)) ||
      !tl::cached::testing::InstallPinPrompt(card.pin))
    return Fail("installing");
  tl::cached::testing::DaemonProcess cached;
  if (!cached.ready()) return Fail("starting tlcached");
  tl::e2e::VpcdBridge bridge(card.sim, *address);
  if (!bridge.Insert()) return Fail("inserting the card");

  const pid_t daemon = Start({BuiltProgram("tokend/daemon/tltokend"), "--reader", drxh::RigReader()}, "");
  if (daemon < 0) return Fail("starting tltokend");
  const std::string tokenFile = tl::paths::UserPath("tokens/MR-4090-7861-0123-5049-5631");
  if (!tl::testing::PollUntil([&] { return access(tokenFile.c_str(), F_OK) == 0; })) return Fail("the token file");
  const auto socketPath = tl::tokend::client::SocketOfTokenFile(tokenFile);
  tl::tokend::client::TokenClient client;
  if (!socketPath || !client.Connect(*socketPath)) return Fail("connecting to the token");

  uint64_t before = bridge.Commands();
  auto reply = client.VerifyPin(card.pin);
  if (!reply || reply->status != 0) return Fail("verifying the PIN");
  const double pinApdus = static_cast<double>(bridge.Commands() - before);
  std::vector<uint8_t> digest(SHA_DIGEST_LENGTH, 0x5A);
  before = bridge.Commands();
  auto start = Clock::now();
  for (int i = 0; i < kSignatures; ++i) {
    digest[0] = static_cast<uint8_t>(i);
    reply = client.Sign(1, tl::tokend::client::kDigestSha1, digest);
    if (!reply || reply->status != 0) return Fail("signing through the daemon");
  }
  const double daemonMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kSignatures;
  const double daemonApdus = static_cast<double>(bridge.Commands() - before) / kSignatures;

  // A second process signing directly, while the daemon holds the card.
  const std::string report = root.Path("signer.txt");
  before = bridge.Commands();
  start = Clock::now();
  const pid_t signer = Start({BuiltProgram("cardservice/tl_drxh_signer"), "--count", "1", "--login"}, report);
  int status = -1;
  if (signer < 0 || waitpid(signer, &status, 0) != signer || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Fail("the direct signer");
  const double directMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const double directApdus = static_cast<double>(bridge.Commands() - before);

  kill(daemon, SIGTERM);
  waitpid(daemon, &status, 0);
  std::printf("\nPIV card, RSA 2048, PIN cache off\n");
  std::printf("  %-64s %7s %9s\n", "", "APDUs", "ms");
  std::printf("  %-64s %7.1f %9s\n", "PIN verification through the daemon", pinApdus, "");
  std::printf("  %-64s %7.1f %9.2f\n", "each signature from a second client through tltokend", daemonApdus, daemonMs);
  std::printf("  %-64s %7.1f %9.2f\n", "second process signing directly through DRXH* (connect to sign)", directApdus,
              directMs);
  return 0;
}
