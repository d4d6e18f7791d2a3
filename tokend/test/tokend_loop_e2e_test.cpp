// End to end: the built tltokend's loop on the simulated PIV card through
// real pcscd and vpcd with a real tlcached: it ends after every removal and
// every stop signal, the token a killed daemon left is gone to
// tltokendclient until the next daemon replaces it, and one client is served
// at once while many others sit idle or half-sent. Runs under testing/e2e's
// rig.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "cached_harness.h"
#include "drxh_client.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/paths.h"
#include "tl/test_support.h"
#include "token_client.h"
#include "tokend/protocol.h"
#include "tokend/token_file.h"

extern char** environ;

namespace {

namespace drxh = tl::drxh::client;
namespace protocol = Tokend::protocol;

constexpr char kTokenName[] = "MR-4090-7861-0123-5049-5631";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A client socket connected to path; its reads give up after one second,
// far above a served request and far below the stalls a blocked loop made.
int ConnectWithAnswerLimit(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  const timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

class TokendLoopE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = tl::e2e::RigAddress();
    if (!address_) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
    card_ = drxh::MakeSimulatedCard(drxh::CardKind::kPiv);
    ASSERT_TRUE(drxh::InstallModules(root_.path(), card_));
    ASSERT_TRUE(drxh::WriteRegistry(root_.path(), card_.registry + drxh::PinCachePolicy(false)));
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card_.sim, *address_);
    tokenFile_ = tl::paths::UserPath(std::string("tokens/") + kTokenName);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    for (int fd : fds_) close(fd);
    bridge_.reset();
  }

  // Inserts the card, starts the daemon and waits for its token file.
  void StartServing() {
    ASSERT_TRUE(bridge_->Insert());
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
  }
  // Starts the daemon for the card in the reader; waits for its token.
  void StartDaemon() {
    pid_ = tl::tokend::client::SpawnTokend(tl::testing::BuiltFile(TL_TLTOKEND_PATH), drxh::RigReader(), log_);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(tl::testing::PollUntil([&] { return Tokend::TokenPublicationLive(tokenFile_); })) << ReadFile(log_);
  }

  // True when the daemon ended, with status 0, within 2 s.
  bool EndsCleanly() {
    int status = -1;
    const bool ended = tl::testing::PollUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                              std::chrono::seconds(2));
    if (!ended) return false;
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Removes the card; true when the daemon then ended, with status 0, within 2 s.
  bool RemoveAndSeeTheExit() {
    bridge_->Remove();
    return EndsCleanly();
  }

  // Runs the built tltokendclient on the token file with command; its
  // standard error, and its exit status in *status.
  std::string RunClient(const std::string& command, int* status) {
    const std::string program = tl::testing::BuiltFile(TL_TLTOKENDCLIENT_PATH), err = root_.Path("client.err");
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(tokenFile_.c_str()),
                    const_cast<char*>(command.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    *status = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0 && waitpid(pid, status, 0) == pid)
      *status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    posix_spawn_file_actions_destroy(&actions);
    return ReadFile(err);
  }

  tl::testing::TempRoot root_;
  std::optional<tl::e2e::VpcdAddress> address_;
  drxh::SimulatedCard card_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  std::string tokenFile_;
  std::string log_ = root_.Path("tltokend.log");
  pid_t pid_ = -1;
  std::vector<int> fds_;
};

TEST_F(TokendLoopE2e, Tltokend_EndsWithinTwoSecondsOfEveryRemoval) {
  for (int i = 0; i < 50; ++i) {
    ASSERT_NO_FATAL_FAILURE(StartServing()) << "insertion " << i;
    ASSERT_TRUE(RemoveAndSeeTheExit()) << "removal " << i << "\n" << ReadFile(log_);
    EXPECT_FALSE(FileExists(tokenFile_)) << "removal " << i;
  }
}

TEST_F(TokendLoopE2e, SigtermUnpublishes_EachStopSignalWithdrawsTheTokenWithTheCardIn) {
  ASSERT_TRUE(bridge_->Insert());
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    ASSERT_EQ(kill(pid_, signal), 0);
    EXPECT_TRUE(EndsCleanly()) << ReadFile(log_);
    EXPECT_FALSE(FileExists(tokenFile_));
    EXPECT_FALSE(FileExists(tokenFile_ + ".sock"));
  }
}

TEST_F(TokendLoopE2e, SigtermUnpublishes_AKilledDaemonsTokenIsGoneUntilTheNextDaemonReplacesIt) {
  ASSERT_NO_FATAL_FAILURE(StartServing());
  int status = -1;
  EXPECT_EQ(RunClient("locked", &status), "");
  EXPECT_EQ(status, 0);
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  ASSERT_EQ(waitpid(pid_, nullptr, 0), pid_);
  pid_ = -1;
  ASSERT_TRUE(FileExists(tokenFile_));  // nothing ran to delete it
  const std::string said = RunClient("locked", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(said.find("is gone"), std::string::npos) << said;

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_EQ(RunClient("locked", &status), "");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(RemoveAndSeeTheExit());
}

TEST_F(TokendLoopE2e, Tltokend_ServesAClientBesideIdleAndHalfSentOnes) {
  ASSERT_NO_FATAL_FAILURE(StartServing());
  const std::optional<std::string> socketPath = tl::tokend::client::SocketOfTokenFile(tokenFile_);
  ASSERT_TRUE(socketPath);
  for (int i = 0; i < 40; ++i) {
    fds_.push_back(ConnectWithAnswerLimit(*socketPath));
    ASSERT_GE(fds_.back(), 0) << i;
  }
  const int half = ConnectWithAnswerLimit(*socketPath);
  ASSERT_GE(half, 0);
  fds_.push_back(half);
  protocol::Request isLocked;
  isLocked.op = protocol::Op::kIsLocked;
  protocol::Bytes whole;
  protocol::PutBytes(whole, protocol::EncodeRequest(isLocked).data(), 4);
  ASSERT_EQ(send(half, whole.data(), 6, MSG_NOSIGNAL), 6);

  // Another client is answered at once, and so is root's (this test runs as root).
  const int client = ConnectWithAnswerLimit(*socketPath);
  ASSERT_GE(client, 0);
  fds_.push_back(client);
  ASSERT_TRUE(protocol::SendMessage(client, protocol::EncodeRequest(isLocked)));
  std::optional<protocol::Bytes> reply = protocol::ReceiveMessage(client);
  ASSERT_TRUE(reply);
  std::optional<protocol::Reply> parsed = protocol::ParseReply(reply->data(), reply->size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->status, 0);

  // The half-sent request is answered once whole; the idle clients are served.
  ASSERT_EQ(send(half, whole.data() + 6, whole.size() - 6, MSG_NOSIGNAL), static_cast<ssize_t>(whole.size() - 6));
  reply = protocol::ReceiveMessage(half);
  ASSERT_TRUE(reply);
  for (size_t i = 0; i < 40; ++i) {
    ASSERT_TRUE(protocol::SendMessage(fds_[i], protocol::EncodeRequest(isLocked))) << i;
    EXPECT_TRUE(protocol::ReceiveMessage(fds_[i])) << i;
  }
  EXPECT_TRUE(RemoveAndSeeTheExit());
}

}  // namespace
