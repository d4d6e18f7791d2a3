// The signer: one process of a signing application on the built layer, for
// the end-to-end tests and the benchmarks. It connects to the rig's reader,
// finds the card's first RSA key with a certificate, optionally logs in
// (prompted PIN), makes the number of signatures asked for through
// DRXHRSARawPrivateSign, checks each with OpenSSL and prints one report line
// (drxh_client.h). Exit 0 when every signature was made and verified.
// With --hold it logs out (DRXHLogout) before it disconnects, prints the
// report, and then waits for the end of its standard input before it ends,
// so that a test can look at what the process still holds. With --for S it
// makes no further signature once S seconds have passed since it started
// (at least one is made): a count sized to the time a loaded machine gives.
//   tl_drxh_signer [--count N] [--for S] [--login] [--hold]
// The install root comes from the environment (TOLVANE_ROOT ...).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <chrono>

#include "cached_harness.h"
#include "drxh_client.h"
#include "tl/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace client = tl::drxh::client;

double MicrosecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int count = 1;
  double seconds = 0;  // no bound
  bool login = false;
  bool hold = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--for") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--login") == 0) {
      login = true;
    } else if (std::strcmp(argv[i], "--hold") == 0) {
      hold = true;
    } else {
      std::fprintf(stderr, "usage: %s [--count N] [--for S] [--login] [--hold]\n", argv[0]);
      return 2;
    }
  }
  client::Layer layer;
  if (!layer.Load(tl::testing::BuiltFile(TL_DRXHAT_PATH))) {
    std::fprintf(stderr, "loading the layer: %s\n", layer.error().c_str());
    return 2;
  }
  client::SignerReport report;
  auto start = Clock::now();
  const Clock::time_point began = start;
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  report.code = client::ConnectWhenPresent(layer, client::RigReader(), &handle);
  client::SigningKey key;
  if (report.code == DRXH_OK) report.code = client::FindSigningKey(layer, handle, &key);
  if (report.code == DRXH_OK && login)
    report.code = layer.Authenticate(handle, 4, client::kCardPin, nullptr, 0, 1);
  report.connectUs = MicrosecondsSince(start);
  if (report.code != DRXH_OK) report.failed = count;
  const std::string message = "signed by process " + std::to_string(getpid());
  int made = 0;
  for (int i = 0; i < count && report.code == DRXH_OK; ++i) {
    if (i > 0 && seconds > 0 && MicrosecondsSince(began) > seconds * 1e6) break;
    ++made;
    start = Clock::now();
    client::Bytes signature;
    const int32_t rc = client::Sign(layer, handle, key, message, &signature);
    const double us = MicrosecondsSince(start);
    if (i == 0)
      report.firstUs = us;
    else
      report.eachUs += us;
    if (rc == DRXH_OK && tl::cached::testing::VerifiesUnder(key.certificate, message, signature)) {
      ++report.signedCount;
    } else {
      ++report.failed;
      if (report.code == DRXH_OK) report.code = rc != DRXH_OK ? rc : DRXH_ERROR;
    }
  }
  if (made > 1) report.eachUs /= made - 1;
  if (handle != DRXH_NO_CONNECTION) {
    if (hold && report.code == DRXH_OK) report.code = layer.Logout(handle, client::kCardPin);
    (void)layer.Disconnect(handle);
  }
  (void)layer.CacheEnd();
  std::printf("%s\n", client::FormatReport(report).c_str());
  std::fflush(stdout);
  if (hold) {
    char rest[64];
    while (read(STDIN_FILENO, rest, sizeof rest) > 0) {
    }
  }
  return report.failed == 0 && report.signedCount == made && made > 0 && report.code == DRXH_OK ? 0 : 1;
}
