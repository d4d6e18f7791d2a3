// The card-service layer without a per-user folder, as in root's sudo shell,
// a cron job or ssh without a session: run/user missing under the install
// root and neither TOLVANE_USER_DIR nor XDG_RUNTIME_DIR set. Signing
// processes of the built libdrxhat (the signer program) through pcscd + vpcd
// with a real tlcached, their APDUs counted at the simulated card, against
// the same install with the folder; and the PIV card bound through the
// installed catch-all card table and its card-edge identifier.
#include <PCSC/winscard.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cached_harness.h"
#include "drxh_client.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/paths.h"
#include "tl/test_support.h"

extern char** environ;

namespace {

namespace client = tl::drxh::client;
using client::CardKind;

// The user's folder gone for as long as the object lives: the variables
// that name one unset (TempRoot makes no run/user).
class NoUserFolder {
 public:
  NoUserFolder() {
    for (auto& [name, value] : saved_) {
      if (const char* v = std::getenv(name)) value = v;
      unsetenv(name);
    }
  }
  ~NoUserFolder() {
    for (const auto& [name, value] : saved_)
      if (value) setenv(name, value->c_str(), 1);
  }

 private:
  std::pair<const char*, std::optional<std::string>> saved_[2] = {{"TOLVANE_USER_DIR", {}},
                                                                  {"XDG_RUNTIME_DIR", {}}};
};

// Waits up to 10 s until the rig's reader shows a card, or shows none: a
// card put back before vpcd saw it go would meet the old connection.
bool WaitForReader(bool cardPresent) {
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
  const std::string reader = client::RigReader();
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool reached = false;
  while (!reached && std::chrono::steady_clock::now() < deadline) {
    const LONG rc = SCardGetStatusChange(context, 1000, &state, 1);
    if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) break;
    reached = ((state.dwEventState & 0xFFFF & SCARD_STATE_PRESENT) != 0) == cardPresent;
    state.dwCurrentState = state.dwEventState;
  }
  (void)SCardReleaseContext(context);
  return reached;
}

// One signer process (connect, find the key, log in with the prompted PIN,
// sign once); its exit status, and its output in *out.
int RunSigner(const tl::testing::TempRoot& root, std::string* out) {
  std::string program = tl::testing::BuiltFile(TL_DRXH_SIGNER_PATH);
  std::string count = "--count", one = "1", login = "--login";
  char* argv[] = {program.data(), count.data(), one.data(), login.data(), nullptr};
  const std::string file = root.Path("signer.out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  *out = root.ReadFile("signer.out");
  return WEXITSTATUS(status);
}

struct SigningApdus {
  uint64_t cold = 0;    // the first process, with a new cache daemon
  uint64_t second = 0;  // the next process
};

// Two signing processes one after the other on a new install root, cache
// daemon and card. Failures are reported and leave the figures at 0.
SigningApdus CountSigningApdus(const tl::e2e::VpcdAddress& address, CardKind kind, bool userFolder) {
  SigningApdus figures;
  tl::testing::TempRoot root;
  std::optional<NoUserFolder> noFolder;
  if (!userFolder) noFolder.emplace();
  const client::SimulatedCard card = client::MakeSimulatedCard(kind);
  EXPECT_TRUE(client::InstallModules(root.path(), card));
  EXPECT_TRUE(client::WriteRegistry(root.path(), card.registry + client::PinCachePolicy(false)));
  EXPECT_TRUE(tl::cached::testing::InstallPinPrompt(card.pin));
  tl::cached::testing::DaemonProcess daemon(root.Path("cached.log"));
  EXPECT_TRUE(daemon.ready());
  EXPECT_TRUE(WaitForReader(false));
  tl::e2e::VpcdBridge bridge(card.sim, address);
  EXPECT_TRUE(bridge.Insert());
  EXPECT_TRUE(WaitForReader(true));
  for (uint64_t* figure : {&figures.cold, &figures.second}) {
    const uint64_t before = bridge.Commands();
    std::string out;
    EXPECT_EQ(RunSigner(root, &out), 0) << out;
    *figure = bridge.Commands() - before;
  }
  // The folder stayed missing, so nothing could have been kept there.
  EXPECT_EQ(std::filesystem::exists(root.Path("run/user")), false);
  return figures;
}

class NoUserFolderE2e : public ::testing::TestWithParam<CardKind> {
 protected:
  void SetUp() override {
    address_ = tl::e2e::RigAddress();
    if (!address_) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
  }
  std::optional<tl::e2e::VpcdAddress> address_;
};

// What the modules learn about the card is kept for the process when the
// card file cannot be had: a cold process needs no more APDUs than with the
// folder, and the next process no more than the cold one.
TEST_P(NoUserFolderE2e, DRXHRSARawPrivateSign_NoMoreApdusWithoutTheUserFolder) {
  const SigningApdus with = CountSigningApdus(*address_, GetParam(), true);
  const SigningApdus without = CountSigningApdus(*address_, GetParam(), false);
  std::printf("APDUs with the user folder: cold %llu, second %llu; without: cold %llu, second %llu\n",
              static_cast<unsigned long long>(with.cold), static_cast<unsigned long long>(with.second),
              static_cast<unsigned long long>(without.cold), static_cast<unsigned long long>(without.second));
  ASSERT_GT(with.cold, 0u);
  ASSERT_GT(without.second, 0u);
  EXPECT_LE(without.cold, with.cold);
  EXPECT_LE(without.second, without.cold);
}

INSTANTIATE_TEST_SUITE_P(Cards, NoUserFolderE2e, ::testing::Values(CardKind::kPiv, CardKind::kGsc),
                         [](const auto& info) { return info.param == CardKind::kPiv ? "Piv" : "GscIsV2"; });

// The PIV card bound as an installation binds any card: the installed card
// table's catch-all entries, whose chooser (the card-edge identifier) names
// the PIV module. Without the user's folder every PKI credential's
// certificate reads whole or answers an error, never as 0 bytes with
// success, the card signs, and the trace log says once why the folder was
// refused.
TEST(NoUserFolderCardEdge, DRXHCredentialAttrRead_PivThroughTheCardEdgeReadsWholeCertificatesAndSigns) {
  const std::optional<tl::e2e::VpcdAddress> address = tl::e2e::RigAddress();
  if (!address) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
  tl::testing::TempRoot root;
  NoUserFolder noFolder;
  const client::SimulatedCard card = client::MakeSimulatedCard(CardKind::kPiv);
  ASSERT_TRUE(client::InstallModules(root.path(), card));
  for (const auto& [name, built] : {std::pair<const char*, const char*>{"libtljscrfs.so", TL_CHOOSER_PATH},
                                    {"libtljvscv2.so", TL_GSCV2_MODULE_PATH},
                                    {"libtljavasc.so", TL_JAVASC_MODULE_PATH}})
    ASSERT_EQ(::symlink(tl::testing::BuiltFile(built), root.Path(std::string("lib/") + name).c_str()), 0);
  std::ifstream installed(tl::testing::BuiltFile(TL_INSTALLED_REGISTRY));
  std::stringstream registry;
  registry << installed.rdbuf();
  ASSERT_NE(registry.str().find("Dll_Name_Chooser"), std::string::npos);
  ASSERT_TRUE(client::WriteRegistry(root.path(), registry.str() + "\n" + client::PinCachePolicy(false)));
  ASSERT_TRUE(tl::cached::testing::InstallPinPrompt(card.pin));
  root.EnableTrace();
  tl::cached::testing::DaemonProcess daemon(root.Path("cached.log"));
  ASSERT_TRUE(daemon.ready());
  tl::e2e::VpcdBridge bridge(card.sim, *address);
  ASSERT_TRUE(bridge.Insert());

  client::Layer layer;
  ASSERT_TRUE(layer.Load(tl::testing::BuiltFile(TL_DRXHAT_PATH))) << layer.error();
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  ASSERT_EQ(client::ConnectWhenPresent(layer, client::RigReader(), &handle), DRXH_OK);
  std::vector<client::Credential> pki;
  ASSERT_EQ(client::ListCredentials(layer, handle, client::kFamilyPki, &pki), DRXH_OK);
  ASSERT_FALSE(pki.empty());
  int certificates = 0;
  for (const client::Credential& credential : pki) {
    SCOPED_TRACE(credential.id);
    client::Bytes der;
    const int32_t rc = client::ReadAttribute(layer, handle, credential.id, client::kAttributeCertificate, &der);
    if (rc != DRXH_OK) continue;
    EXPECT_FALSE(der.empty());
    if (der.empty()) continue;
    const uint8_t* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(cert, nullptr);
    EXPECT_EQ(p, der.data() + der.size());
    X509_free(cert);
    ++certificates;
  }
  EXPECT_GE(certificates, 1);

  ASSERT_EQ(layer.Authenticate(handle, 4, client::kCardPin, nullptr, 0, 1), DRXH_OK);
  client::SigningKey key;
  ASSERT_EQ(client::FindSigningKey(layer, handle, &key), DRXH_OK);
  client::Bytes signature;
  ASSERT_EQ(client::Sign(layer, handle, key, "through the card edge", &signature), DRXH_OK);
  EXPECT_TRUE(tl::cached::testing::VerifiesUnder(key.certificate, "through the card edge", signature));
  EXPECT_EQ(layer.Disconnect(handle), DRXH_OK);
  ASSERT_EQ(client::ConnectWhenPresent(layer, client::RigReader(), &handle), DRXH_OK);
  EXPECT_EQ(layer.Disconnect(handle), DRXH_OK);
  (void)layer.CacheEnd();
  EXPECT_FALSE(std::filesystem::exists(root.Path("run/user")));

  // The trace log says why, once for the process's two connections.
  const std::string reason = tl::paths::UserDirStatusName(tl::paths::UserDirStatus::kUnsafeParent);
  int notes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root.Path("trace"))) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      notes += line.find("refused (" + reason + ")") != std::string::npos;
  }
  EXPECT_EQ(notes, 1);
}

}  // namespace
