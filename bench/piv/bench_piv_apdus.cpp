// APDUs the PIV module sends for a signature, bound and driven as the
// card-service layer drives it, beside OpenSC's pkcs11-tool --sign on the
// same simulated PIV card in the same run (pcscd + vpcd; the card is served
// from this process, which counts every command it answers):
//   - a cold process: connect, list the credentials, log in, sign;
//   - a second process while this one holds its connection (the card is not
//     fresh, so the cache daemon's data stay valid);
//   - 50 signatures in one process (per signature).
// Targets: cold at most half of OpenSC's count; the second process at most
// 6; each further signature only the GENERAL AUTHENTICATE exchange.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cached_harness.h"
#include "piv_module_certs.h"
#include "piv_module_session.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/piv_card.h"
#include "tl/test_support.h"

extern char** environ;

namespace {

using tl::piv::testing::Bytes;

constexpr uint32_t kPivAuthCredential = 0x01150101;
constexpr char kPkcs11Module[] = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
const Bytes kPin{'2', '7', '1', '8', '2', '8'};
constexpr int kRepeated = 50;

std::string Reader() { return tl::e2e::RigReaderName() + " 00 00"; }

// A SHA-256 DigestInfo of a fixed message.
Bytes DigestInfo() {
  Bytes d = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
             0x04, 0x20};
  d.insert(d.end(), 32, 0x5A);
  return d;
}

// Connect, list, log in, sign: 0 when every step succeeded.
int SignOnce(bool freshCard) {
  tl::piv::testing::ModuleSession session;
  if (!session.Open(tl::testing::BuiltFile(TL_PIV_MODULE_PATH), Reader())) return 2;
  std::vector<uint32_t> ids;
  Bytes signature;
  int32_t rc = session.Bind(freshCard);
  if (rc == 0) rc = session.Enum(DRXCARD_FAMILY_PKI, &ids);
  if (rc == 0) rc = session.Login(kPin);
  if (rc == 0) rc = session.KeyOp("DRXCARDRSAPrivateSign", kPivAuthCredential, DigestInfo(), &signature);
  if (rc != 0) std::fprintf(stderr, "connect, list, log in, sign: %d (%zu ids)\n", rc, ids.size());
  return rc == 0 ? 0 : 3;
}

int Spawn(std::vector<std::string> args, bool quiet) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void Row(const char* what, double count, const std::string& target) {
  std::printf("  %-58s %8.1f   %s\n", what, count, target.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--second") == 0) return SignOnce(false);
  auto address = tl::e2e::RigAddress();
  if (!address) {
    std::fprintf(stderr, "run under testing/e2e/pcscd-rig.sh\n");
    return 77;
  }
  tl::testing::TempRoot root;
  setenv("HOME", root.path().c_str(), 1);  // OpenSC's per-user files stay in the root
  tl::piv::testing::PivModuleRegistry().Write(root);
  std::filesystem::create_directories(root.Path("lib"));
  if (::symlink(tl::testing::BuiltFile(TL_CSP_LIBRARY_PATH), root.Path("lib/libtlcsp.so").c_str()) != 0)
    return 1;
  tl::cached::testing::DaemonProcess daemon;
  if (!daemon.ready()) return 1;

  tl::sim::PivCard card = tl::sim::MakePivCard();
  auto key = tl::piv::testing::NewRsaKey(2048);
  card.piv->SetKey(0x9A, key.get());
  card.piv->SetObject(tl::sim::kPivTagPivAuthCert,
                      tl::sim::PivCertificateObject(tl::piv::testing::MakeCertificate(key.get(), {}), 0));
  tl::e2e::VpcdBridge bridge(card.sim, *address);
  if (!bridge.Insert() || !tl::piv::testing::WaitForCard(Reader())) return 1;

  // OpenSC: one signing process with the PIV authentication key.
  const std::string input = root.Path("digest.bin");
  {
    const Bytes d = DigestInfo();
    std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), static_cast<long>(d.size()));
  }
  uint64_t before = bridge.Commands();
  const int opensc = Spawn({"pkcs11-tool", "--module", kPkcs11Module, "--login", "--pin", "271828", "--sign", "--id",
                            "01", "--mechanism", "RSA-PKCS", "--input-file", input, "--output-file",
                            root.Path("signature.bin")},
                           true);
  const double openscCount = static_cast<double>(bridge.Commands() - before);
  if (opensc != 0) std::fprintf(stderr, "pkcs11-tool failed (%d); its count is not meaningful\n", opensc);

  // This process, cold: a new cache daemon and nothing remembered for the card.
  tl::piv::testing::ModuleSession held;
  if (!held.Open(tl::testing::BuiltFile(TL_PIV_MODULE_PATH), Reader())) return 1;
  before = bridge.Commands();
  std::vector<uint32_t> ids;
  Bytes signature;
  if (held.Bind(true) != 0 || held.Enum(DRXCARD_FAMILY_PKI, &ids) != 0 || held.Login(kPin) != 0 ||
      held.KeyOp("DRXCARDRSAPrivateSign", kPivAuthCredential, DigestInfo(), &signature) != 0) {
    std::fprintf(stderr, "the cold signature failed\n");
    return 1;
  }
  const double cold = static_cast<double>(bridge.Commands() - before);

  // A second process while this one holds its connection.
  before = bridge.Commands();
  if (Spawn({argv[0], "--second"}, false) != 0) {
    std::fprintf(stderr, "the second process failed\n");
    return 1;
  }
  const double second = static_cast<double>(bridge.Commands() - before);

  // Further signatures in this process (log in again: the other process's
  // commands may have ended the verified state).
  if (held.Login(kPin) != 0) return 1;
  before = bridge.Commands();
  for (int i = 0; i < kRepeated; ++i) {
    if (held.KeyOp("DRXCARDRSAPrivateSign", kPivAuthCredential, DigestInfo(), &signature) != 0) return 1;
  }
  const double each = static_cast<double>(bridge.Commands() - before) / kRepeated;

  std::printf("APDUs, simulated PIV card through pcscd + vpcd (RSA 2048, PIV authentication key)\n");
  Row("OpenSC pkcs11-tool --sign (one process)", openscCount, "reference");
  Row("module, cold process: connect, list, log in, sign", cold,
      "at most " + std::to_string(static_cast<int>(openscCount / 2)));
  Row("module, second process while another holds the card", second, "at most 6");
  Row("module, each of 50 signatures in one process", each, "GENERAL AUTHENTICATE only");
  return 0;
}
