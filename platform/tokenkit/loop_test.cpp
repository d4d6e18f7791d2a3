// The parts of SecTokendMain's loop: the reader watch (on the fake PC/SC),
// the published token file and the service of the socket's clients.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <new>
#include <thread>

#include "cached_harness.h"
#include "clients.h"
#include "publication.h"
#include "reader_watch.h"
#include "tl/fakepcsc.h"
#include "tl/paths.h"
#include "tl/test_support.h"
#include "tokend/main.h"
#include "tokend/reader_token.h"
#include "tokend/token_file.h"

namespace {

// A daemon's first flock waits here when the gate is set: it has opened its
// reader's lock file and not locked it yet. It writes a byte to `opened`,
// then locks once a byte comes on `release`.
struct FlockGate {
  int opened = -1;
  int release = -1;
};
FlockGate flockGate;

}  // namespace

// The test program's flock stands in for the C library's (the daemon's loop
// is linked into this program): the C library's, behind the gate.
extern "C" int flock(int fd, int operation) noexcept {
  static const auto real = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "flock"));
  if (flockGate.release >= 0) {
    const FlockGate gate = flockGate;
    flockGate = {};
    char byte = 'o';
    if (write(gate.opened, &byte, 1) != 1 || read(gate.release, &byte, 1) != 1) return -1;
  }
  return real(fd, operation);
}

namespace Tokend {
namespace {

namespace fake = tl::fakepcsc;
using Bytes = std::vector<uint8_t>;

// The bound within which a client must be answered, far above a served
// request and far below the several seconds a stalled loop took.
constexpr timeval kAnswerLimit{1, 0};

// --- reader watch ------------------------------------------------------------

TEST(WatchReports, Table) {
  const uint32_t present = SCARD_STATE_PRESENT, empty = SCARD_STATE_EMPTY;
  const uint32_t inUse = SCARD_STATE_PRESENT | SCARD_STATE_INUSE;
  struct Case {
    const char* name;
    char last;
    uint32_t previous, now;
    std::string reports;
  };
  const Case cases[] = {
      {"first answer, empty", 0, 0, empty | 1u << 16, "E"},
      {"first answer, a card", 0, 0, present | 1u << 16, "P"},
      {"inserted", 'E', empty | 2u << 16, present | 3u << 16, "P"},
      {"removed", 'P', present | 3u << 16, empty | 4u << 16, "E"},
      {"taken into use", 'P', present | 3u << 16, inUse | 3u << 16, ""},
      {"swapped between two answers", 'P', present | 3u << 16, present | 5u << 16, "EP"},
      {"swapped while in use", 'P', inUse | 3u << 16, inUse | 5u << 16, "EP"},
      {"unavailable", 'P', present | 3u << 16, SCARD_STATE_UNAVAILABLE | 3u << 16, "E"},
      {"still empty", 'E', empty | 2u << 16, empty | 2u << 16, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WatchReports(c.last, c.previous, c.now), c.reports) << c.name;
}

class ReaderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
    fake::AddReader("R");
  }
  void TearDown() override {
    close(pipe_[0]);
    close(pipe_[1]);
  }
  // The next report of the watch, 0 when none came within 5 s.
  char Next() {
    pollfd p{pipe_[0], POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 5000) != 1 || read(pipe_[0], &c, 1) != 1) return 0;
    return c;
  }
  fake::Scope scope_;
  int pipe_[2] = {-1, -1};
};

TEST_F(ReaderWatchTest, Start_ReportsTheCardComingAndGoing) {
  ReaderWatch watch;
  ASSERT_TRUE(watch.Start("R", pipe_[1]));
  EXPECT_EQ(Next(), kCardGone);
  fake::InsertCard("R", Bytes{0x3B, 0x00}, [](const Bytes&) { return Bytes{0x90, 0x00}; });
  EXPECT_EQ(Next(), kCardPresent);
  fake::RemoveCard("R");
  EXPECT_EQ(Next(), kCardGone);
  watch.Stop();
  EXPECT_EQ(fake::OpenContexts(), 0);
}

// A cancel that comes before the wait begins is lost, as in pcsc-lite; the
// watch must end all the same.
TEST_F(ReaderWatchTest, Stop_EndsTheWatchWhenTheCancelIsLost) {
  ReaderWatch watch;
  ASSERT_TRUE(watch.Start("R", pipe_[1]));
  EXPECT_EQ(Next(), kCardGone);
  ASSERT_TRUE(fake::WaitForBlockedWaits(1));
  fake::Inject(fake::Fn::Cancel, SCARD_S_SUCCESS);
  auto stopped = std::async(std::launch::async, [&] { watch.Stop(); });
  const bool ended = stopped.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  if (!ended) fake::InsertCard("R", Bytes{0x3B, 0x00}, [](const Bytes&) { return Bytes{0x90, 0x00}; });
  stopped.get();
  EXPECT_TRUE(ended);
}

// PC/SC going away (or the reader) ends the watch for good, and it says so,
// with or without a card in the reader.
TEST_F(ReaderWatchTest, Run_ServiceGoneEndsTheWatchAndSaysSo) {
  for (const long gone : {SCARD_E_NO_SERVICE, SCARD_E_SERVICE_STOPPED, SCARD_E_UNKNOWN_READER}) {
    SCOPED_TRACE(gone);
    ReaderWatch watch;
    ASSERT_TRUE(watch.Start("R", pipe_[1]));
    EXPECT_EQ(Next(), kCardGone);
    ASSERT_TRUE(fake::WaitForBlockedWaits(1));
    fake::Inject(fake::Fn::GetStatusChange, gone);
    EXPECT_EQ(Next(), kWatchEnded);
    watch.Stop();
  }
}

// --- published files ---------------------------------------------------------

TEST(Publication, Publish_ReaderNameCannotForgeTheSocketLine) {
  tl::testing::TempRoot root;
  const std::string folder = root.Path("user/tokens");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string reader = "Evil\nsocket=/tmp/evil";
  {
    Publication publication;
    ASSERT_TRUE(publication.Publish(folder, "card", reader));
    const std::string text = root.ReadFile("user/tokens/card");
    // A reader of the file takes the first "socket=" line.
    const size_t at = text.find("\nsocket=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.substr(at + 8, text.find('\n', at + 8) - at - 8), folder + "/card.sock");
    const std::optional<TokenFile> parsed = ParseTokenFile(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->reader, reader);
    EXPECT_EQ(parsed->socket, folder + "/card.sock");
    struct stat st {};
    ASSERT_EQ(lstat(parsed->socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_NE(access((folder + "/card").c_str(), F_OK), 0);
  EXPECT_NE(access((folder + "/card.sock").c_str(), F_OK), 0);
}

// The files a daemon killed while serving leaves: its token file and the
// socket's path, on which nobody listens any more.
void LeaveKilledPublication(const std::string& folder, const std::string& name, const std::string& reader) {
  const std::string socketPath = folder + "/" + name + ".sock";
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  close(fd);
  const std::string text = FormatTokenFile({reader, socketPath});
  const int file = open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(file);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

TEST(TokenPublicationLive, SigtermUnpublishes_AKilledDaemonsFilesAreNotLive) {
  tl::testing::TempRoot root;
  const std::string folder = root.Path("user/tokens");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  Publication live;
  ASSERT_TRUE(live.Publish(folder, "live", "R"));
  ASSERT_NO_FATAL_FAILURE(LeaveKilledPublication(folder, "killed", "R"));
  root.WriteFile("user/tokens/no-socket", FormatTokenFile({"R", folder + "/missing.sock"}));
  root.WriteFile("user/tokens/malformed", "socket=" + folder + "/live.sock\n");
  ASSERT_EQ(symlink((folder + "/live").c_str(), (folder + "/link").c_str()), 0);
  const struct {
    const char* name;
    bool live;
  } cases[] = {{"live", true}, {"killed", false}, {"no-socket", false}, {"malformed", false},
               {"link", false}, {"absent", false}};
  for (const auto& c : cases) EXPECT_EQ(TokenPublicationLive(folder + "/" + c.name), c.live) << c.name;
  live.Remove();
  EXPECT_FALSE(TokenPublicationLive(folder + "/live"));
}

// --- the user's folder -------------------------------------------------------

class IdleToken : public Token {
 public:
  uint32_t probe(uint32_t, char (&)[512]) override { return 0; }
  void getOwner(AclOwner&) override {}
  void getAcl(const char*, uint32_t& count, const AclEntry*& entries) override {
    count = 0;
    entries = nullptr;
  }
  void changePIN(int32_t, const uint8_t*, size_t, const uint8_t*, size_t) override {}
  uint32_t pinStatus(int32_t) override { return 0; }
  void verifyPIN(int32_t, const uint8_t*, size_t) override {}
  void unverifyPIN(int32_t) override {}
};

// A daemon started without a folder of the user's (no XDG_RUNTIME_DIR, the
// fallback folder not made yet) has tlcached make it and sets up tokens/ in
// it; with no reader listed it then ends with 1.
TEST(SecTokendMain, FallbackUserFolderAskedOfTheCacheDaemon) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  tl::testing::TempRoot root;
  ASSERT_EQ(mkdir(root.Path("run/user").c_str(), 0755), 0);
  ASSERT_EQ(chmod(root.Path("run/user").c_str(), 0755), 0);
  tl::cached::testing::DaemonProcess daemon;
  ASSERT_TRUE(daemon.ready());
  const uid_t uid = tl::testing::kUserUid;
  EXPECT_EQ(tl::testing::RunAsUser(uid, [] {
              unsetenv("TOLVANE_USER_DIR");
              unsetenv("XDG_RUNTIME_DIR");
              if (tl::paths::PrepareUserDir().status != tl::paths::UserDirStatus::kNotMade) return 10;
              IdleToken idle;
              token = &idle;
              char program[] = "tltokend";
              char* argv[] = {program, nullptr};
              const int rc = SecTokendMain(1, argv, DefaultCallbacks(), nullptr);
              token = nullptr;
              return rc;
            }),
            1);
  struct stat info {};
  ASSERT_EQ(lstat((tl::paths::SharedUserDir(uid) + "/tokens").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, uid);
}

// A token that claims every card as "card".
class ClaimingToken : public IdleToken {
 public:
  uint32_t probe(uint32_t, char (&uid)[512]) override {
    std::strcpy(uid, "card");
    return 100;
  }
};

// The daemons between their probe and didDisconnect: those that serve.
struct Serving {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
};
static_assert(std::atomic<int>::is_always_lock_free);

// Serving in memory shared with every daemon this program forks.
Serving* SharedServing() {
  static void* const shared =
      mmap(nullptr, sizeof(Serving), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return shared == MAP_FAILED ? nullptr : static_cast<Serving*>(shared);
}

// Claims every card and counts itself in SharedServing while it serves.
class CountingToken : public ClaimingToken {
 public:
  uint32_t probe(uint32_t flags, char (&uid)[512]) override {
    Serving& serving = *SharedServing();
    const int now = ++serving.now;
    for (int most = serving.most; now > most && !serving.most.compare_exchange_weak(most, now);) {
    }
    return ClaimingToken::probe(flags, uid);
  }
  void didDisconnect() override { --SharedServing()->now; }
};

// SecTokendMain on reader "R" with the token in a forked child; `before`
// runs in the child first.
pid_t ForkDaemon(Token& daemonToken, const std::function<void()>& before = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (before) before();
    token = &daemonToken;
    char program[] = "tltokend", option[] = "--reader", reader[] = "R";
    char* argv[] = {program, option, reader, nullptr};
    _exit(SecTokendMain(3, argv, DefaultCallbacks(), nullptr));
  }
  return pid;
}

// SecTokendMain on reader "R" (its card inserted beforehand) in a forked
// child, the kit's own way to hear signals; the test signals it.
class DaemonOfReader : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::AddReader("R");
    fake::InsertCard("R", Bytes{0x3B, 0x00}, [](const Bytes&) { return Bytes{0x90, 0x00}; });
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    serving_ = SharedServing();
    ASSERT_NE(serving_, nullptr);
    new (serving_) Serving;
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Start() {
    pid_ = ForkDaemon(counting_);
    ASSERT_GE(pid_, 0);
  }
  // True when the daemon ended within 2 s with status 0.
  bool EndsCleanly() {
    int status = -1;
    if (!tl::testing::PollUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(2)))
      return false;
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  CountingToken counting_;
  Serving* serving_ = nullptr;
  fake::Scope scope_;
  tl::testing::TempRoot root_;
  const std::string folder_ = root_.Path("user/tokens");
  const std::string file_ = folder_ + "/card";
  pid_t pid_ = -1;
};

TEST_F(DaemonOfReader, SigtermUnpublishes_EachStopSignalWithdrawsTheToken) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(tl::testing::PollUntil([&] { return TokenPublicationLive(file_); }));
    ASSERT_EQ(kill(pid_, signal), 0);
    EXPECT_TRUE(EndsCleanly());
    EXPECT_FALSE(Exists(file_));
    EXPECT_FALSE(Exists(file_ + ".sock"));
  }
}

// A daemon of R killed while serving left "card" and "old"; R's next daemon
// removes both and publishes "card" anew. A killed daemon's token of another
// reader is that reader's daemon's to remove.
TEST_F(DaemonOfReader, SigtermUnpublishes_NextDaemonReplacesAKilledDaemonsToken) {
  ASSERT_NO_FATAL_FAILURE(LeaveKilledPublication(folder_, "card", "R"));
  ASSERT_NO_FATAL_FAILURE(LeaveKilledPublication(folder_, "old", "R"));
  ASSERT_NO_FATAL_FAILURE(LeaveKilledPublication(folder_, "other", "Other reader"));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(tl::testing::PollUntil([&] { return TokenPublicationLive(file_); }));
  EXPECT_FALSE(Exists(folder_ + "/old"));
  EXPECT_FALSE(Exists(folder_ + "/old.sock"));
  EXPECT_TRUE(Exists(folder_ + "/other"));
  EXPECT_TRUE(Exists(folder_ + "/other.sock"));
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_TRUE(EndsCleanly());
  EXPECT_FALSE(Exists(file_));
}

// pcscd stopped: the daemon lets go of the reader (and its lock) instead of
// living on blind to the next card, with status 1 when the reader was empty;
// a token it published is withdrawn: the token hears didDisconnect and the
// files go.
TEST_F(DaemonOfReader, ServiceGone_EndsTheDaemonAndWithdrawsItsToken) {
  const struct {
    const char* name;
    bool published;
  } cases[] = {{"token published", true}, {"reader empty", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new (serving_) Serving;
    if (!c.published) fake::RemoveCard("R");
    // The daemon's watch loses the service once the test writes to `lose`.
    int lose[2];
    ASSERT_EQ(pipe2(lose, O_CLOEXEC), 0);
    pid_ = ForkDaemon(counting_, [&] {
      std::thread([fd = lose[0]] {
        char byte = 0;
        if (read(fd, &byte, 1) == 1 && fake::WaitForBlockedWaits(1))
          fake::Inject(fake::Fn::GetStatusChange, SCARD_E_NO_SERVICE);
      }).detach();
    });
    ASSERT_GE(pid_, 0);
    if (c.published) {
      ASSERT_TRUE(tl::testing::PollUntil([&] { return TokenPublicationLive(file_); }));
      ASSERT_EQ(serving_->now.load(), 1);
    }
    ASSERT_EQ(write(lose[1], "x", 1), 1);
    close(lose[0]);
    close(lose[1]);
    int status = -1;
    ASSERT_TRUE(tl::testing::PollUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                       std::chrono::seconds(5)));
    pid_ = -1;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (!c.published) {
      EXPECT_EQ(WEXITSTATUS(status), 1);
    }
    EXPECT_EQ(serving_->now.load(), 0) << "the token did not hear didDisconnect";
    EXPECT_FALSE(Exists(file_));
    EXPECT_FALSE(Exists(file_ + ".sock"));
  }
}

// DaemonOfReader with contenders, and the console's view of R.
class OneDaemonPerReader : public DaemonOfReader {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonOfReader::SetUp());
    userDir_ = open(root_.Path("user").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(userDir_, 0);
  }
  void TearDown() override {
    for (pid_t pid : contenders_) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    DaemonOfReader::TearDown();
    if (userDir_ >= 0) close(userDir_);
  }
  // True when `count` daemons serve within 10 s.
  bool Serve(int count) {
    return tl::testing::PollUntil([&] { return serving_->now == count; }, std::chrono::seconds(10));
  }
  // Waits up to 10 s for all contenders but one to end; answers how many of
  // them ended with kExitReaderServed (which their unit does not restart).
  // The one left, if any, stays a contender.
  int RefusedAllButOne() {
    int refused = 0;
    tl::testing::PollUntil(
        [&] {
          std::erase_if(contenders_, [&](pid_t pid) {
            int status = -1;
            if (waitpid(pid, &status, WNOHANG) != pid) return false;
            refused += WIFEXITED(status) && WEXITSTATUS(status) == kExitReaderServed;
            return true;
          });
          return contenders_.size() <= 1;
        },
        std::chrono::seconds(10));
    return refused;
  }

  int userDir_ = -1;
  std::vector<pid_t> contenders_;
};

// Rounds in which the serving daemon ends while a contender has opened the
// reader's lock file and not locked it yet, and three more start at once;
// the held contender locks either after one of the three serves or before
// they start. One of the four serves, the others are turned away, and the
// console sees the one that serves.
TEST_F(OneDaemonPerReader, Rounds_ContendersOfAnEndingDaemonNeverServeTwice) {
  pid_ = ForkDaemon(counting_);
  ASSERT_TRUE(Serve(1));
  for (int round = 0; round < 6; ++round) {
    const bool lockedAfterTheNextServes = round % 2 == 0;
    SCOPED_TRACE(::testing::Message() << "round " << round << ", held contender locks "
                                    << (lockedAfterTheNextServes ? "after the next serves" : "before they start"));
    int opened[2], release[2];
    ASSERT_EQ(pipe2(opened, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    contenders_.push_back(ForkDaemon(counting_, [&] { flockGate = {opened[1], release[0]}; }));
    pollfd held{opened[0], POLLIN, 0};
    char byte = 0;
    ASSERT_TRUE(poll(&held, 1, 5000) == 1 && read(opened[0], &byte, 1) == 1);

    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    ASSERT_TRUE(EndsCleanly());
    EXPECT_FALSE(DaemonServes(userDir_, "R"));
    if (!lockedAfterTheNextServes) {
      ASSERT_EQ(write(release[1], "x", 1), 1);
    }
    for (int i = 0; i < 3; ++i) contenders_.push_back(ForkDaemon(counting_));
    if (lockedAfterTheNextServes) {
      ASSERT_TRUE(Serve(1));
      ASSERT_EQ(write(release[1], "x", 1), 1);
    }
    for (int fd : {opened[0], opened[1], release[0], release[1]}) close(fd);

    EXPECT_EQ(RefusedAllButOne(), 3);
    EXPECT_EQ(serving_->most.load(), 1) << "daemons that served R at once";
    ASSERT_EQ(contenders_.size(), 1u);
    EXPECT_TRUE(Serve(1));
    EXPECT_TRUE(DaemonServes(userDir_, "R"));
    pid_ = contenders_.front();
    contenders_.clear();
    if (HasFailure()) return;
  }
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_TRUE(EndsCleanly());
  EXPECT_FALSE(DaemonServes(userDir_, "R"));
}

// --- clients -----------------------------------------------------------------

Bytes Frame(const Bytes& payload) {
  Bytes out;
  protocol::PutU32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool SendAll(int fd, const Bytes& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// True when the server closed the connection (a read meets its end).
bool ClosedByServer(int fd) {
  char c = 0;
  return recv(fd, &c, 1, 0) == 0;
}

// A ClientSet served on its own thread as the daemon's loop does, on a socket
// in a temporary folder. The handler echoes a payload; "big" answers 60000
// bytes and "bad" drops the client.
class ServedClients {
 public:
  explicit ServedClients(ClientLimits limits = {}) {
    path_ = root_.Path("t.sock");
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    ok_ = listen_ >= 0 && bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          listen(listen_, 64) == 0 && pipe2(stop_, O_CLOEXEC) == 0;
    if (ok_) thread_ = std::thread([this, limits] { Run(limits); });
  }
  ~ServedClients() {
    if (thread_.joinable()) {
      const char c = 'q';
      EXPECT_EQ(write(stop_[1], &c, 1), 1);
      thread_.join();
    }
    for (int fd : clients_) close(fd);
    if (listen_ >= 0) close(listen_);
    if (stop_[0] >= 0) close(stop_[0]), close(stop_[1]);
  }
  bool ok() const { return ok_; }

  // A connected client whose reads give up after kAnswerLimit; -1 on failure.
  int Connect() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kAnswerLimit, sizeof kAnswerLimit);
    clients_.push_back(fd);
    return fd;
  }

  // Sends the request and answers the reply payload (nullopt when none came).
  static std::optional<Bytes> Ask(int fd, const std::string& request) {
    if (!SendAll(fd, Frame(Bytes(request.begin(), request.end())))) return std::nullopt;
    return protocol::ReceiveMessage(fd);
  }
  static std::string Text(const std::optional<Bytes>& reply) {
    return reply ? std::string(reply->begin(), reply->end()) : std::string("<no reply>");
  }

 private:
  void Run(ClientLimits limits) {
    ClientSet clients(
        [](const Bytes& payload) -> std::optional<Bytes> {
          const std::string text(payload.begin(), payload.end());
          if (text == "bad") return std::nullopt;
          if (text == "big") return Bytes(60000, 0x5A);
          return payload;
        },
        limits);
    for (;;) {
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      clients.AddPollFds(fds);
      if (poll(fds.data(), fds.size(), clients.PollTimeout()) < 0) continue;
      if (fds[0].revents != 0) return;
      clients.Serve(fds.data() + 2, fds.size() - 2);
      if (fds[1].revents & POLLIN) clients.Accept(listen_);
    }
  }

  tl::testing::TempRoot root_;
  std::string path_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::thread thread_;
  std::vector<int> clients_;
};

TEST(ClientSet, Serve_AnswersAtOnceBesideIdleAndHalfSentClients) {
  ServedClients served;
  ASSERT_TRUE(served.ok());
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(served.Connect());
    ASSERT_GE(idle.back(), 0);
  }
  const int half = served.Connect();
  ASSERT_GE(half, 0);
  const Bytes whole = Frame(Bytes{'h', 'a', 'l', 'f'});
  ASSERT_TRUE(SendAll(half, Bytes(whole.begin(), whole.begin() + 6)));

  const int client = served.Connect();
  ASSERT_GE(client, 0);
  EXPECT_EQ(ServedClients::Text(ServedClients::Ask(client, "now")), "now");

  // Nobody was shut out: the half-sent request and every idle client are served.
  ASSERT_TRUE(SendAll(half, Bytes(whole.begin() + 6, whole.end())));
  EXPECT_EQ(ServedClients::Text(protocol::ReceiveMessage(half)), "half");
  for (int fd : idle) EXPECT_EQ(ServedClients::Text(ServedClients::Ask(fd, "later")), "later");
}

TEST(ClientSet, Serve_AnswersOthersWhileAClientLeavesItsRepliesUnread) {
  ServedClients served;
  ASSERT_TRUE(served.ok());
  const int lazy = served.Connect();
  ASSERT_GE(lazy, 0);
  constexpr int kRequests = 12;  // replies far beyond what the socket buffers
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(SendAll(lazy, Frame(Bytes{'b', 'i', 'g'})));

  const int client = served.Connect();
  ASSERT_GE(client, 0);
  EXPECT_EQ(ServedClients::Text(ServedClients::Ask(client, "now")), "now");

  for (int i = 0; i < kRequests; ++i) {
    std::optional<Bytes> reply = protocol::ReceiveMessage(lazy);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(*reply, Bytes(60000, 0x5A));
  }
}

TEST(ClientSet, Serve_ClosesIdleAndHalfSentClientsAfterTheLimit) {
  ServedClients served(ClientLimits{std::chrono::milliseconds(100), 128});
  ASSERT_TRUE(served.ok());
  const int idle = served.Connect(), half = served.Connect(), served_once = served.Connect();
  ASSERT_GE(idle, 0);
  ASSERT_GE(half, 0);
  ASSERT_GE(served_once, 0);
  ASSERT_TRUE(SendAll(half, Bytes{8, 0, 0, 0, 'x'}));
  EXPECT_EQ(ServedClients::Text(ServedClients::Ask(served_once, "one")), "one");
  EXPECT_TRUE(ClosedByServer(idle));
  EXPECT_TRUE(ClosedByServer(half));
  EXPECT_TRUE(ClosedByServer(served_once));
}

TEST(ClientSet, Serve_DropsOnlyTheClientThatSentAnOversizedOrRefusedRequest) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes oversized;
  protocol::PutU32(oversized, static_cast<uint32_t>(protocol::kMaxMessage + 1));
  const Case cases[] = {{"oversized", oversized}, {"refused", Frame(Bytes{'b', 'a', 'd'})}};
  ServedClients served;
  ASSERT_TRUE(served.ok());
  const int other = served.Connect();
  ASSERT_GE(other, 0);
  for (const Case& c : cases) {
    const int fd = served.Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.bytes));
    EXPECT_TRUE(ClosedByServer(fd)) << c.name;
    EXPECT_EQ(ServedClients::Text(ServedClients::Ask(other, "still")), "still") << c.name;
  }
}

TEST(ClientSet, Accept_WhenFullClosesTheLongestIdle) {
  ServedClients served(ClientLimits{std::chrono::seconds(30), 3});
  ASSERT_TRUE(served.ok());
  int fds[3];
  for (int& fd : fds) {
    fd = served.Connect();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ServedClients::Text(ServedClients::Ask(fd, "hello")), "hello");
  }
  const int late = served.Connect();
  ASSERT_GE(late, 0);
  EXPECT_EQ(ServedClients::Text(ServedClients::Ask(late, "late")), "late");
  EXPECT_TRUE(ClosedByServer(fds[0]));
  EXPECT_EQ(ServedClients::Text(ServedClients::Ask(fds[1], "again")), "again");
  EXPECT_EQ(ServedClients::Text(ServedClients::Ask(fds[2], "again")), "again");
}

}  // namespace
}  // namespace Tokend
