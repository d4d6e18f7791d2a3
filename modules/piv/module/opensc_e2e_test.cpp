// End-to-end: a standard PIV client (OpenSC's pkcs15-tool and pkcs11-tool)
// lists the certificates of the simulated PIV card through real pcscd and its
// vpcd reader (runs under testing/e2e's rig).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drxcom.h"
#include "piv_certs.h"
#include "pivcore.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/piv_card.h"
#include "tl/test_support.h"

// Handed to posix_spawnp, so the child sees the HOME that SetUp changes with setenv.
extern char** environ;

namespace {

using tl::sim::Bytes;

constexpr char kPkcs11Module[] = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";

// The status stays -1 when the pipe or the spawn fails or when a signal ends the program, so a
// test for 0 covers those cases too.
struct Output {
  int status = -1;
  std::string text;
};

// Runs a program with a fixed argument vector, its standard output and
// error captured.
Output RunProgram(std::vector<std::string> args) {
  Output out;
  int fds[2];
  if (pipe(fds) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both standard streams go to the one pipe, so error messages land in the text that the
  // assertions print on failure.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which the function owns by value, so they stay
  // valid and writable through the spawn. The array must end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its copy of the write end, or the read loop below would never see end
  // of file.
  close(fds[1]);
  char buffer[4096];
  // The output is drained before waitpid. Waiting first could hang, since a child that fills the
  // pipe blocks until someone reads.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  // posix_spawnp returns an error number instead of setting errno. After a failure there is no
  // child to wait for.
  if (spawned != 0) return out;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

// Looks in three fixed directories and not in PATH, which RunProgram searches.
bool Installed(const char* program) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

class OpenScE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    auto address = tl::e2e::RigAddress();
    if (!address) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
    if (!Installed("pkcs15-tool") || !Installed("pkcs11-tool")) GTEST_SKIP() << "OpenSC is not installed";
    // Changes the environment of the whole test process, and has to come before RunProgram starts
    // a tool.
    setenv("HOME", root_.path().c_str(), 1);  // OpenSC's per-user files stay in the test root
    card_ = tl::sim::MakePivCard();
    auto auth = std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EVP_PKEY_free);
    auto sign = std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(1024), EVP_PKEY_free);
    card_.piv->SetKey(0x9A, auth.get());
    card_.piv->SetKey(0x9C, sign.get());
    card_.piv->SetObject(tl::sim::kPivTagKeyPresence, {0x45, 0x02, 0x44, 0x00});
    card_.piv->SetObject(tl::sim::kPivTagChuid, Chuid());
    card_.piv->SetObject(tl::sim::kPivTagPivAuthCert,
                         tl::sim::PivCertificateObject(tl::piv::testing::SelfSignedCertificate(auth.get(), "Ann Tester"), 0));
    // The signature certificate as a gzip member written by the module's own
    // compressor (flag 01).
    const Bytes signCert = tl::piv::testing::SelfSignedCertificate(sign.get(), "Ann Tester Signature", 2);
    // Gzip adds a header and a trailer and may not shrink a small certificate, hence 100 spare
    // bytes. The length goes in as the capacity and comes back as the size written, to which the
    // buffer is then cut.
    Bytes member(signCert.size() + 100);
    uint32_t length = static_cast<uint32_t>(member.size());
    ASSERT_EQ(tl::piv::compressgz(member.data(), &length, signCert.data(), static_cast<uint32_t>(signCert.size())), 0);
    member.resize(length);
    card_.piv->SetObject(tl::sim::kPivTagSignCert, tl::sim::PivCertificateObject(member, 1));

    // The card goes into the reader after its keys and objects are set, so no client can read a
    // half-filled card.
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card_.sim, *address);
    ASSERT_TRUE(bridge_->Insert());
    WaitForCard();
  }

  static Bytes Chuid() {
    Bytes chuid{0x30, 0x19, 0xD4, 0x32, 0x10, 0xD8, 0x21, 0x0C, 0x2C, 0x19, 0xA0, 0x84, 0x6D, 0x83, 0x68, 0x5A,
                0x10, 0x82, 0x10, 0x8C, 0xE7, 0x39, 0x84, 0x10, 0x8C, 0xA3, 0xFC, 0x34, 0x10};
    // The table above ends in 0x34, 0x10, a tag and a length of 16, and this loop supplies those
    // 16 bytes, 0xA0 to 0xAF. Changing the count means changing that length byte.
    for (int i = 0; i < 16; ++i) chuid.push_back(static_cast<uint8_t>(0xA0 + i));
    const char* expiry = "20301231";
    // The length 0x08 must match the eight characters of the date copied next.
    chuid.insert(chuid.end(), {0x35, 0x08});
    chuid.insert(chuid.end(), expiry, expiry + 8);
    chuid.insert(chuid.end(), {0x3E, 0x00, 0xFE, 0x00});
    return chuid;
  }

  // The reader reports the card a moment after the bridge connects.
  void WaitForCard() {
    DRXCOMCONTEXT context = -1;
    ASSERT_EQ(drxcomEstablishContext(&context), 0u);
    const std::string reader = tl::e2e::RigReaderName() + " 00 00";
    uint32_t state = DRXCOM_STATE_UNAWARE;
    // A timeout of 0 asks for the present state without waiting, and the loop then waits for a
    // change from it.
    ASSERT_EQ(drxcomGetCardState(context, 0, reader.c_str(), &state), 0u);
    for (int round = 0; !(state & DRXCOM_STATE_BITS & DRXCOM_STATE_PRESENT); ++round) {
      // At most 20 waits are made. A failed ASSERT returns from this helper alone, but as it is
      // the last step of SetUp, the recorded failure still keeps the test body from running.
      ASSERT_LT(round, 20);
      ASSERT_EQ(drxcomGetCardState(context, 10000, reader.c_str(), &state), 0u);
    }
    (void)drxcomReleaseContext(context);
  }

  tl::testing::TempRoot root_;
  tl::sim::PivCard card_;
  // Declared after card_, so it is destroyed first and stops serving the card before the card goes
  // away.
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
};

TEST_F(OpenScE2e, Pkcs15ToolListsTheCertificates) {
  const Output out = RunProgram({"pkcs15-tool", "--reader", "0", "--list-certificates"});
  ASSERT_EQ(out.status, 0) << out.text;
  EXPECT_NE(out.text.find("Certificate for PIV Authentication"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("Certificate for Digital Signature"), std::string::npos) << out.text;
  // The serial numbers come from the certificates themselves: the second one
  // was decompressed from its gzip member.
  EXPECT_NE(out.text.find("Encoded serial : 02 01 01"), std::string::npos) << out.text;
  // The certificate with serial 2 is the compressed one, so finding this text shows that OpenSC
  // could unpack the module's gzip output.
  EXPECT_NE(out.text.find("Encoded serial : 02 01 02"), std::string::npos) << out.text;
}

TEST_F(OpenScE2e, Pkcs11ToolListsTheCertificateObjects) {
  // No PIN is passed, so the certificates have to be listed without a login.
  const Output out = RunProgram({"pkcs11-tool", "--module", kPkcs11Module, "--list-objects"});
  ASSERT_EQ(out.status, 0) << out.text;
  EXPECT_NE(out.text.find("Certificate Object"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("Certificate for PIV Authentication"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("Certificate for Digital Signature"), std::string::npos) << out.text;
}

}  // namespace
