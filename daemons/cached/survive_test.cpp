// The real tlcached, with the real tlpinprompt and a stand-in pinentry,
// against one uid's clients that ask for PIN prompts and hang up at once or
// in the middle of a request: the daemon goes on serving, and keeps no
// thread or child of theirs (its own: the main thread and the server's).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cached_harness.h"
#include "server.h"
#include "tl/test_support.h"
#include "uxcache.h"

namespace {

using tl::cached::testing::ConnectClient;
using tl::cached::testing::DaemonProcess;

constexpr int kClients = 8;

// A pinentry that greets, says OK to every option and never answers the
// PIN question: each prompt stays open until its requester goes.
constexpr const char* kSilentPinentry = R"sh(echo 'OK Pleased to meet you'
while read -r command rest; do
  case "$command" in
    GETPIN) read -r never; exit 1 ;;
    BYE) echo OK; exit 0 ;;
    *) echo OK ;;
  esac
done)sh";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The daemon's threads, and the processes any of them started that are
// still its children.
std::vector<std::string> Threads(pid_t pid) {
  std::vector<std::string> tids;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return tids;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') tids.push_back(entry->d_name);
  closedir(dir);
  return tids;
}
std::string Children(pid_t pid) {
  std::string children;
  for (const std::string& tid : Threads(pid))
    children += ReadAll("/proc/" + std::to_string(pid) + "/task/" + tid + "/children");
  return children;
}

// Two prompt requests of this process, back to back (128 bytes).
std::vector<uint8_t> TwoPromptRequests() {
  const uint32_t id[UXC_ID_WORDS] = {1, static_cast<uint32_t>(getpid())};
  std::vector<uint8_t> bytes(2 * UXC_HEADER_SIZE);
  for (int i = 0; i < 2; ++i)
    UXCFillHeaderPacket(bytes.data() + i * UXC_HEADER_SIZE, UXC_DIR_CLIENT, i + 1, UXC_CMD_PIN_PROMPT, 0, id, 0,
                        160);
  return bytes;
}

class TlcachedSurvivesItsClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(tl::cached::testing::InstallPinentry(kSilentPinentry));
    daemon_ = std::make_unique<DaemonProcess>(root_.Path("cached.log"));
    ASSERT_TRUE(daemon_->ready()) << ReadAll(root_.Path("cached.log"));
  }

  // kClients processes of one uid, each in a session of its own (no
  // terminal), with DISPLAY set when display is not empty, send the first
  // cut bytes of two prompt requests and hang up, for every cut in turn,
  // rounds times. Each answers how many connections it could not make.
  std::vector<int> Storm(const std::string& display, const std::vector<size_t>& cuts, int rounds) {
    return tl::testing::RunInChildren(kClients, [&](int) {
      if (setsid() < 0 || !tl::testing::DropToUser(tl::testing::kUserUid)) return 125;
      if (display.empty()) {
        unsetenv("DISPLAY");
      } else {
        setenv("DISPLAY", display.c_str(), 1);
      }
      unsetenv("WAYLAND_DISPLAY");
      const std::vector<uint8_t> requests = TwoPromptRequests();
      int failed = 0;
      for (int round = 0; round < rounds; ++round) {
        for (size_t cut : cuts) {
          const int s = ConnectClient();
          if (s < 0) {
            ++failed;
            continue;
          }
          (void)writen(s, requests.data(), cut);
          close(s);
        }
      }
      return failed > 100 ? 100 : failed;
    });
  }

  // The daemon still runs and answers a client of another uid, and in the
  // end holds its main thread and the server's alone (-NoCardMonitor, no
  // prompt asked) and no child.
  void ExpectServingAndClean() {
    ASSERT_TRUE(daemon_->Running()) << ReadAll(root_.Path("cached.log"));
    EXPECT_EQ(tl::testing::RunAsUser(tl::testing::kOtherUid,
                                     [] {
                                       const int s = ConnectClient();
                                       uint32_t handle = 0;
                                       const uint8_t card[] = {'C', 'A', 'R', 'D'};
                                       return UXCacheGetHandle(s, sizeof card, card, UXC_TYPE_CARD, &handle);
                                     }),
              UXC_OK);
    const pid_t pid = daemon_->pid();
    EXPECT_TRUE(tl::testing::PollUntil(
        [&] { return Threads(pid).size() == 1 + tl::cached::kServerThreads && Children(pid).empty(); },
        std::chrono::seconds(60)))
        << Threads(pid).size() << " threads, children: " << Children(pid);
    EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << ReadAll(root_.Path("cached.log"));
  }

  tl::testing::TempRoot root_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// 1,000 prompt requests with a display named, each hung up at once.
TEST_F(TlcachedSurvivesItsClients, PromptRequestsHungUpAtOnce) {
  constexpr int kRequests = 1000;
  const std::vector<size_t> whole = {UXC_HEADER_SIZE};
  for (int failed : Storm(":99", whole, kRequests / kClients))
    EXPECT_EQ(failed, 0) << ReadAll(root_.Path("cached.log"));
  ExpectServingAndClean();
}

// Requests cut short at chosen bytes, without a display: within the first
// header, right after it (one whole prompt request), and within the second.
TEST_F(TlcachedSurvivesItsClients, PromptRequestsCutShortAtChosenBytes) {
  const std::vector<size_t> cuts = {1, 4, 12, 16, 52, 63, 64, 65, 76, 100, 127, 128};
  for (int failed : Storm("", cuts, 10)) EXPECT_EQ(failed, 0) << ReadAll(root_.Path("cached.log"));
  ExpectServingAndClean();
}

}  // namespace
