// Signatures end to end: the built libdrxhat in signing processes (the signer
// program of test/drxh_signer.cpp, or this test's own process) through real
// pcscd and vpcd, with the card's module bound by ATR, a real tlcached and a
// PIN prompt program at bin/tlpinprompt of the install root that records
// which process it prompted for. Every test ends by searching every log and
// trace file of the run, and the card's command log, for the test PIN. The
// install root holds what a failed run needs: the daemon's log (cached.log),
// each signer's standard error (signer-N.err), the trace log (trace/) and the
// card's APDU log (apdu.log); a failed test keeps it (TempRoot).
// Runs under testing/e2e's rig.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cached_harness.h"
#include "drxh_client.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/pin_in_logs.h"
#include "tl/sim/gscv2_pin.h"
#include "tl/sim/log.h"
#include "tl/sim/sim_card.h"
#include "tl/sim/switches.h"
#include "tl/test_support.h"
#include "uxcache.h"

extern char** environ;

namespace {

namespace client = tl::drxh::client;
using client::CardKind;
using tl::cached::testing::VerifiesUnder;

struct SignerRun {
  pid_t pid = -1;
  int status = -1;  // exit status, -1 when it did not exit
  client::SignerReport report;
};

std::string HexText(const std::string& bytes, const char* separator) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += separator;
    out += digits[static_cast<uint8_t>(bytes[i]) >> 4];
    out += digits[static_cast<uint8_t>(bytes[i]) & 0x0F];
  }
  return out;
}

class SignatureE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = tl::e2e::RigAddress();
    if (!address_) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
  }

  // The install root for the card with the PIN-cache policy, the daemon, the
  // card in the reader.
  void Start(CardKind kind, bool pinCaching) {
    card_ = client::MakeSimulatedCard(kind);
    ASSERT_TRUE(client::InstallModules(root_.path(), card_));
    ASSERT_TRUE(client::WriteRegistry(root_.path(), card_.registry + client::PinCachePolicy(pinCaching)));
    ASSERT_TRUE(tl::cached::testing::InstallPinPrompt(card_.pin));
    root_.EnableTrace();
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>(root_.Path("cached.log"));
    ASSERT_TRUE(daemon_->ready());
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card_.sim, *address_);
    ASSERT_TRUE(bridge_->Insert());
  }

  void TearDown() override {
    if (layer_) (void)layer_->CacheEnd();
    if (!bridge_) return;
    root_.WriteFile("apdu.log", tl::sim::FormatLog(card_.sim->Log()));
    ExpectPinInNoLog();
    bridge_.reset();
    daemon_.reset();
  }

  // The PIN prompts for the process so far (every prompt for 0).
  static int Prompts(pid_t pid) { return tl::cached::testing::PromptRuns(pid); }

  // A signer process; its output goes to files of the install root.
  // With seconds > 0 the signer stops once that long has passed (--for).
  pid_t StartSigner(int count, bool login = false, int seconds = 0) {
    const std::string relative = "signer-" + std::to_string(++signers_);
    const std::string name = root_.Path(relative);
    std::vector<std::string> args = {tl::testing::BuiltFile(TL_DRXH_SIGNER_PATH), "--count",
                                     std::to_string(count)};
    if (login) args.push_back("--login");
    if (seconds > 0) {
      args.push_back("--for");
      args.push_back(std::to_string(seconds));
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (name + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, tl::testing::BuiltFile(TL_DRXH_SIGNER_PATH), &actions, nullptr,
                               argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    outputs_[pid] = relative;
    return rc == 0 ? pid : -1;
  }

  // A signer that logs in, signs once, logs out, disconnects and then holds
  // until its standard input ends (drxh_signer.cpp --hold); its report line
  // comes through a pipe.
  struct HeldSigner {
    pid_t pid = -1;
    int input = -1;   // the signer's standard input
    int output = -1;  // its standard output
  };
  HeldSigner StartHeldSigner() {
    HeldSigner held;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return held;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return held;
    }
    std::string program = tl::testing::BuiltFile(TL_DRXH_SIGNER_PATH);
    std::string count = "--count", one = "1", login = "--login", hold = "--hold";
    char* argv[] = {program.data(), count.data(), one.data(), login.data(), hold.data(), nullptr};
    const std::string err = root_.Path("held-signer.err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&held.pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    EXPECT_EQ(rc, 0);
    held.input = in[1];
    held.output = out[0];
    return held;
  }

  SignerRun Finish(pid_t pid) {
    SignerRun run;
    run.pid = pid;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    std::istringstream out(root_.ReadFile(outputs_[pid] + ".out"));
    std::string line;
    std::getline(out, line);
    EXPECT_TRUE(client::ParseReport(line, &run.report))
        << "signer output: " << line << "\n" << root_.ReadFile(outputs_[pid] + ".err");
    if (run.status != 0)
      std::fprintf(stderr, "signer %d ended with status %d: %s\n%s", static_cast<int>(pid), run.status, line.c_str(),
                   root_.ReadFile(outputs_[pid] + ".err").c_str());
    return run;
  }

  // The layer in this process, connected to the card.
  DRXHCnxHandle ConnectHere() {
    layer_ = std::make_unique<client::Layer>();
    EXPECT_TRUE(layer_->Load(tl::testing::BuiltFile(TL_DRXHAT_PATH))) << layer_->error();
    DRXHCnxHandle handle = DRXH_NO_CONNECTION;
    EXPECT_EQ(client::ConnectWhenPresent(*layer_, client::RigReader(), &handle), DRXH_OK);
    return handle;
  }

  // The test PIN as typed and as the card's PIN field.
  tl::testing::PinForms Pin() const {
    return {card_.pin, tl::sim::GscPinField(client::Bytes(card_.pin.begin(), card_.pin.end()))};
  }

  // The test PIN, as text, as bytes and as the card's PIN field, in no file
  // of the run but the prompt program (every log and trace file, the
  // signers' output, apdu.log read as the APDU log it is) and not in the
  // card's command log.
  void ExpectPinInNoLog() {
    EXPECT_EQ(tl::testing::FindPinInFiles(root_.path(), Pin(), {"bin"}, {"apdu.log"}), "");
    const std::string apdus = tl::sim::FormatLog(card_.sim->Log());
    EXPECT_EQ(tl::testing::FindPinInLog(apdus, tl::testing::LogForm::kApduLog, Pin(), "the APDU log"), "");
  }

  // Whether the cache daemon holds this process's PIN item of the card.
  static bool PinItemHere(const client::Bytes& cuid) {
    const int sock = tl::cached::testing::ConnectClient();
    uint32_t handle = 0;
    const bool held =
        sock >= 0 &&
        UXCacheGetHandle(sock, static_cast<uint32_t>(cuid.size()), cuid.data(), UXC_TYPE_PIN, &handle) == UXC_OK &&
        UXCacheCheckData(sock, handle, client::kCardPin, static_cast<uint32_t>(getpid()), nullptr) == UXC_OK;
    if (sock >= 0) (void)UXCacheDisconnect(sock);
    return held;
  }

  void SignAtOnce(int processes, bool pinCaching);
  void ExpectNoPinLeftAfterLogout(bool pinCaching);

  tl::testing::TempRoot root_;
  std::optional<tl::e2e::VpcdAddress> address_;
  client::SimulatedCard card_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  std::unique_ptr<client::Layer> layer_;
  std::map<pid_t, std::string> outputs_;
  int signers_ = 0;
};

// Where the process's writable memory holds one of the byte strings: one
// "<form index> <mapping>" line per find. Mappings of 1 GiB and more (a
// sanitizer's shadow) are left out.
std::string FindInMemory(pid_t pid, const std::vector<std::string>& forms) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (!maps || mem < 0) return "cannot read the memory of " + std::to_string(pid);
  std::string found, line;
  std::vector<char> bytes;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    const size_t dash = range.find('-');
    const uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - start >= (uint64_t{1} << 30)) continue;
    bytes.resize(end - start);
    const ssize_t got = pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(start));
    if (got <= 0) continue;
    for (size_t i = 0; i < forms.size(); ++i) {
      const auto last = bytes.begin() + got;
      for (auto at = std::search(bytes.begin(), last, forms[i].begin(), forms[i].end()); at != last;
           at = std::search(at + 1, last, forms[i].begin(), forms[i].end())) {
        std::ostringstream place;
        place << "form " << i << " at 0x" << std::hex << start + static_cast<uint64_t>(at - bytes.begin()) << " in "
              << (name.empty() ? "anonymous memory" : name) << "\n";
        // The bytes around it, to tell whose they are.
        const auto from = at - std::min<std::ptrdiff_t>(32, at - bytes.begin());
        const auto to = last - at > 40 ? at + 40 : last;
        place << "  " << HexText(std::string(from, to), " ") << "\n";
        found += place.str();
      }
    }
  }
  close(mem);
  return found;
}

// After the logout and the disconnect, the test PIN, as typed and as the
// card's 8-byte PIN field, is in no memory of the signing process or of the
// cache daemon (and, as after every test here, in no log or trace).
void SignatureE2e::ExpectNoPinLeftAfterLogout(bool pinCaching) {
  ASSERT_NO_FATAL_FAILURE(Start(CardKind::kGsc, pinCaching));
  const HeldSigner signer = StartHeldSigner();
  ASSERT_GT(signer.pid, 0);
  std::string line;
  char c = 0;
  pollfd ready{signer.output, POLLIN, 0};
  while (poll(&ready, 1, 60000) == 1 && read(signer.output, &c, 1) == 1 && c != '\n') line += c;
  client::SignerReport report;
  EXPECT_TRUE(client::ParseReport(line, &report)) << line << root_.ReadFile("held-signer.err");
  EXPECT_EQ(report.signedCount, 1) << line;
  EXPECT_EQ(report.code, DRXH_OK) << line;
  EXPECT_EQ(Prompts(signer.pid), 1);

  const tl::testing::PinForms pin = Pin();
  const std::vector<std::string> forms = {pin.pin, std::string(pin.field.begin(), pin.field.end())};
  EXPECT_EQ(FindInMemory(signer.pid, forms), "") << "the signer";
  EXPECT_EQ(FindInMemory(daemon_->pid(), forms), "") << "the cache daemon";

  close(signer.input);
  close(signer.output);
  int status = 0;
  ASSERT_EQ(waitpid(signer.pid, &status, 0), signer.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(SignatureE2e, PinCachingOff_NoPinLeftInAnyProcessAfterLogout) { ExpectNoPinLeftAfterLogout(false); }
TEST_F(SignatureE2e, PinCachingOn_NoPinLeftInAnyProcessAfterLogout) { ExpectNoPinLeftAfterLogout(true); }

TEST_F(SignatureE2e, PinCachingOn_EachProcessIsPromptedOnceAndNeverForItsLaterSignatures) {
  ASSERT_NO_FATAL_FAILURE(Start(CardKind::kGsc, true));
  // PIN items belong to one process: the second process is prompted too,
  // once.
  for (int process = 0; process < 2; ++process) {
    const SignerRun run = Finish(StartSigner(5));
    EXPECT_EQ(run.status, 0) << client::FormatReport(run.report);
    EXPECT_EQ(run.report.signedCount, 5);
    EXPECT_EQ(Prompts(run.pid), 1) << "process " << process;
  }
  EXPECT_EQ(Prompts(0), 2);
}

TEST_F(SignatureE2e, PinCachingOff_ASecondProcessSignsWithoutAPromptWhileTheCardStaysVerified) {
  ASSERT_NO_FATAL_FAILURE(Start(CardKind::kGsc, false));
  // This process holds the card throughout, so pcscd never powers it down
  // between the signers (it does once the card has been unused a while,
  // which a slow start of the second signer can reach).
  const DRXHCnxHandle held = ConnectHere();
  const SignerRun first = Finish(StartSigner(3));
  EXPECT_EQ(first.status, 0) << client::FormatReport(first.report);
  EXPECT_EQ(Prompts(first.pid), 1);
  const SignerRun second = Finish(StartSigner(3));
  EXPECT_EQ(second.status, 0) << client::FormatReport(second.report);
  EXPECT_EQ(second.report.signedCount, 3);
  EXPECT_EQ(Prompts(second.pid), 0);
  EXPECT_EQ(layer_->Disconnect(held), DRXH_OK);
}

// Signers of up to 200 signatures each on one card at the same time: every
// signature made and verified (each signer checks its own), at most one
// prompt per process. With PIN caching on each process is prompted exactly
// once: only the first to connect finds the card fresh, so no later
// connect's removal notice drops a PIN another process has cached. The
// count follows the machine: a signer makes no new signature after
// kSignSeconds, so a loaded machine makes fewer within the test's time-out,
// and only a signer that hangs reaches it.
constexpr int kSignSeconds = 40;

void SignatureE2e::SignAtOnce(int processes, bool pinCaching) {
  ASSERT_NO_FATAL_FAILURE(Start(CardKind::kGsc, pinCaching));
  std::vector<pid_t> signers;
  for (int i = 0; i < processes; ++i) signers.push_back(StartSigner(200, false, kSignSeconds));
  for (pid_t pid : signers) {
    const SignerRun run = Finish(pid);
    EXPECT_EQ(run.status, 0) << client::FormatReport(run.report);
    EXPECT_GE(run.report.signedCount, 1);
    EXPECT_LE(run.report.signedCount, 200);
    EXPECT_EQ(run.report.failed, 0);
    EXPECT_LE(Prompts(run.pid), 1);
  }
  if (pinCaching) {
    EXPECT_EQ(Prompts(0), processes);
  }
}

TEST_F(SignatureE2e, TwoProcessesSign200TimesOnOneCardAtOnce_PinCachingOff) { SignAtOnce(2, false); }
TEST_F(SignatureE2e, TwoProcessesSign200TimesOnOneCardAtOnce_PinCachingOn) { SignAtOnce(2, true); }
TEST_F(SignatureE2e, FourProcessesSign200TimesOnOneCardAtOnce_PinCachingOn) { SignAtOnce(4, true); }

// One process at a time: a process that connects while no process holds the
// card finds it fresh and drops the card's cached PINs, another process's
// included; while this process holds the card, another's connect leaves
// this process's PIN alone.
TEST_F(SignatureE2e, OneProcessAtATime_TheNextFindsTheCardFreshAndDropsTheCachedPins) {
  ASSERT_NO_FATAL_FAILURE(Start(CardKind::kGsc, true));
  DRXHCnxHandle handle = ConnectHere();
  ASSERT_NE(handle, DRXH_NO_CONNECTION);
  ASSERT_EQ(layer_->Authenticate(handle, 4, client::kCardPin, nullptr, 0, 1), DRXH_OK);
  client::Bytes cuid(64);
  uint32_t cuidLength = static_cast<uint32_t>(cuid.size());
  ASSERT_EQ(layer_->GetCardProperties(handle, cuid.data(), &cuidLength, nullptr, nullptr), DRXH_OK);
  cuid.resize(cuidLength);
  EXPECT_TRUE(PinItemHere(cuid));
  ASSERT_EQ(layer_->Disconnect(handle), DRXH_OK);

  const SignerRun next = Finish(StartSigner(1));
  EXPECT_EQ(next.status, 0) << client::FormatReport(next.report);
  EXPECT_EQ(Prompts(next.pid), 1);
  EXPECT_FALSE(PinItemHere(cuid));

  // Fresh again for this process (no one held the card); its new PIN stays
  // while it holds the card.
  ASSERT_EQ(client::ConnectWhenPresent(*layer_, client::RigReader(), &handle), DRXH_OK);
  ASSERT_EQ(layer_->Authenticate(handle, 4, client::kCardPin, nullptr, 0, 1), DRXH_OK);
  EXPECT_EQ(Prompts(getpid()), 2);
  const SignerRun meanwhile = Finish(StartSigner(1));
  EXPECT_EQ(meanwhile.status, 0) << client::FormatReport(meanwhile.report);
  EXPECT_EQ(Prompts(meanwhile.pid), 1);
  EXPECT_TRUE(PinItemHere(cuid));
  client::SigningKey key;
  ASSERT_EQ(client::FindSigningKey(*layer_, handle, &key), DRXH_OK);
  client::Bytes signature;
  ASSERT_EQ(client::Sign(*layer_, handle, key, "still cached", &signature), DRXH_OK);
  EXPECT_TRUE(VerifiesUnder(key.certificate, "still cached", signature));
  EXPECT_EQ(Prompts(getpid()), 2);
  EXPECT_EQ(layer_->Disconnect(handle), DRXH_OK);
}

// The PIV card through DRXH* alone: the module bound by ATR, credentials
// listed, a login with the prompted PIN, a signature checked with OpenSSL
// against the certificate read through the layer, a message encrypted with
// OpenSSL to that certificate decrypted by the card.
TEST_F(SignatureE2e, PivMainRoad_ConnectListLogInSignAndDecrypt) {
  ASSERT_NO_FATAL_FAILURE(Start(CardKind::kPiv, false));
  const DRXHCnxHandle handle = ConnectHere();
  ASSERT_NE(handle, DRXH_NO_CONNECTION);
  std::vector<client::Credential> all;
  ASSERT_EQ(client::ListCredentials(*layer_, handle, -1, &all), DRXH_OK);
  EXPECT_FALSE(all.empty());
  ASSERT_EQ(layer_->Authenticate(handle, 4, client::kCardPin, nullptr, 0, 1), DRXH_OK);
  EXPECT_EQ(Prompts(getpid()), 1);

  client::SigningKey key;
  ASSERT_EQ(client::FindSigningKey(*layer_, handle, &key), DRXH_OK);
  EXPECT_EQ(key.modulusBytes, 256u);
  client::Bytes signature;
  ASSERT_EQ(client::Sign(*layer_, handle, key, "PIV main road", &signature), DRXH_OK);
  EXPECT_TRUE(VerifiesUnder(key.certificate, "PIV main road", signature));

  // OpenSSL encrypts to the certificate's key (PKCS#1 v1.5); the card
  // decrypts.
  const tl::cached::testing::X509Ptr cert = tl::cached::testing::ParseCertificate(key.certificate);
  ASSERT_NE(cert, nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(cert.get()), nullptr);
  const std::string message = "a secret for the card";
  client::Bytes cryptogram(key.modulusBytes);
  size_t length = cryptogram.size();
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, cryptogram.data(), &length, reinterpret_cast<const uint8_t*>(message.data()),
                             message.size()),
            1);
  EVP_PKEY_CTX_free(ctx);
  client::Bytes plain(key.modulusBytes);
  uint32_t plainLength = static_cast<uint32_t>(plain.size());
  ASSERT_EQ(layer_->RSAPrivateDecrypt(handle, key.id, cryptogram.data(), static_cast<uint32_t>(length), plain.data(),
                                      &plainLength),
            DRXH_OK);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + plainLength), message);
  EXPECT_EQ(Prompts(getpid()), 1);
  EXPECT_EQ(layer_->Disconnect(handle), DRXH_OK);
}

// A run of this fixture as a child test (TL_SIGNATURE_CHILD): "pass" signs
// once; "fail" has the card refuse the signature (6A 86), so the signer
// fails and with it the test. Skipped without the switch.
TEST_F(SignatureE2e, ChildRun_SignsOnceOrFailsOnPurpose) {
  const char* mode = getenv("TL_SIGNATURE_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "a child run of FailedRunIsKeptOnFailure";
  ASSERT_NO_FATAL_FAILURE(Start(CardKind::kGsc, false));
  if (std::string(mode) == "fail")
    card_.sim->AddSwitch(tl::sim::Switch::Of(tl::sim::SwitchKind::kSw).OnIns(0x42).WithSw(0x6A86).Persistent());
  const SignerRun run = Finish(StartSigner(1));
  EXPECT_EQ(run.status, 0) << client::FormatReport(run.report);
  EXPECT_EQ(run.report.signedCount, 1);
}

// This program's ChildRun test with the mode, as a child process under the
// same rig, its roots kept in kept.
tl::testing::ChildTestRun RunChild(const std::string& mode, const std::string& kept, const std::string& outputFile) {
  return tl::testing::RunChildTest("SignatureE2e.ChildRun_SignsOnceOrFailsOnPurpose",
                                   {"TL_SIGNATURE_CHILD=" + mode, "TL_KEPT_ROOTS=" + kept}, outputFile);
}

// The text of every file under folder whose name starts with prefix.
std::string FilesText(const std::string& folder, const std::string& prefix) {
  std::string all;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (!entry.is_regular_file() || entry.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

// A failed run of the fixture leaves its install root in the folder its
// output names, with the daemon's log, the signer's standard error, the
// trace (the refusing status word and the code it became) and the card's
// APDU log; a passing run leaves nothing.
TEST_F(SignatureE2e, FailedRunIsKeptOnFailure_WithDaemonLogStandardErrorTraceAndApduLog) {
  namespace fs = std::filesystem;
  const std::string kept = root_.Path("kept");
  const tl::testing::ChildTestRun failed = RunChild("fail", kept, root_.Path("child-fail.out"));
  EXPECT_NE(failed.status, 0) << failed.output;
  const std::string folder = tl::testing::KeptRootNamedIn(failed.output);
  ASSERT_NE(folder, "") << failed.output;
  EXPECT_EQ(fs::path(folder).parent_path(), fs::path(kept));
  ASSERT_TRUE(fs::is_directory(folder)) << folder;
  EXPECT_TRUE(fs::is_regular_file(folder + "/cached.log"));
  EXPECT_TRUE(fs::is_regular_file(folder + "/signer-1.err"));
  const std::string trace = FilesText(folder + "/trace", "");
  EXPECT_NE(trace.find("card status word 6A86 became -20001 DRXCARD_BADPARAM"), std::string::npos) << trace;
  EXPECT_NE(trace.find("became -18001 DRXH_BAD_PARAM"), std::string::npos) << trace;
  const std::string apdus = FilesText(folder, "apdu.log");
  EXPECT_NE(apdus.find("< 6A86"), std::string::npos) << apdus;
  tl::testing::RemoveTree(kept);

  const tl::testing::ChildTestRun passed = RunChild("pass", kept, root_.Path("child-pass.out"));
  EXPECT_EQ(passed.status, 0) << passed.output;
  EXPECT_EQ(tl::testing::KeptRootNamedIn(passed.output), "") << passed.output;
  EXPECT_TRUE(!fs::exists(kept) || fs::is_empty(kept));
}

}  // namespace
