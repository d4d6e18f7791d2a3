// The monitor on the rig's real pcscd and its vpcd reader: a removal locks,
// and after a pcscd restart under the running monitor the next removal
// still locks; tlcardmonitor itself refuses a second monitor of its user and
// says when it has no session to lock or end.
#include <gtest/gtest.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>
#include <thread>

#include "monitor.h"
#include "program_process.h"
#include "tl/e2e/rig_control.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/session.h"
#include "tl/sim/models.h"
#include "tl/test_support.h"

namespace tl::cardmonitor {
namespace {

using namespace std::chrono_literals;
using tl::testing::PollUntil;

// Waits until pcscd reports a card in the rig's first reader.
bool CardSeenByPcscd() {
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
  const std::string reader = e2e::RigReaderName() + " 00 00";
  SCARD_READERSTATE state = {};
  state.szReader = reader.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  bool present = false;
  for (int round = 0; round < 20 && !present; ++round) {
    if (SCardGetStatusChange(context, round == 0 ? 0 : 1000, &state, 1) == SCARD_S_SUCCESS)
      present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    state.dwCurrentState = state.dwEventState;
  }
  SCardReleaseContext(context);
  return present;
}

// Stops the monitor and its card loop on every way out of the test.
struct Running {
  Monitor& monitor;
  std::thread loop;
  ~Running() {
    monitor.Stop();
    if (loop.joinable()) loop.join();
  }
};

TEST(CardMonitorE2e, RemovalLocks_AndStillLocksAfterPcscdRestart) {
  auto address = e2e::RigAddress();
  if (!address) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh --restartable";
  testing::TempRoot root;
  root.WriteFile("reg/tlregadmin.reg",
                 "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Admin]\n"
                 "\"CardRemovalBehavior\"=dword:00000001\n");
  const std::string keychain = root.Path("user/tokens/card");
  root.WriteFile("user/tokens/card", "");
  const std::string auth = "user/AUTH." + std::to_string(getuid());

  session::FakeDesktop desktop;
  desktop.Set([&](session::FakeDesktop::Settings& s) {
    s.asksForPassword = true;
    s.keychains = std::vector<std::string>{keychain};
  });
  e2e::VpcdBridge bridge(sim::MakeCardManagerCard({}), *address);
  ASSERT_TRUE(bridge.Insert());
  ASSERT_TRUE(CardSeenByPcscd());
  root.WriteFile(auth, keychain + "\n");

  // The program's own timing.
  Monitor monitor(desktop);
  monitor.Start(nullptr);
  Running running{monitor, std::thread([&] { monitor.RunCardLoop(); })};
  ASSERT_TRUE(PollUntil([&] { return monitor.flags().authenticationWithCard && monitor.armed(); }));

  auto removed = std::chrono::steady_clock::now();
  bridge.Remove();
  // Seen by the blocked wait itself, long before its 5-second time-out.
  ASSERT_TRUE(PollUntil([&] { return desktop.screenSaverStarts() == 1; }, 4s));
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - removed);
  std::printf("[cardmonitor] lock backend called %lld ms after the removal\n",
              static_cast<long long>(latency.count()));

  std::string error;
  ASSERT_TRUE(e2e::RestartRigPcscd(&error)) << error;
  ASSERT_TRUE(bridge.Insert());
  ASSERT_TRUE(CardSeenByPcscd());
  root.WriteFile(auth, keychain + "\n");
  ASSERT_TRUE(PollUntil([&] { return monitor.flags().authenticationWithCard && monitor.armed(); }));
  bridge.Remove();
  EXPECT_TRUE(PollUntil([&] { return desktop.screenSaverStarts() == 2; }, 4s));
}

// tlcardmonitor as installed, without a logind session (the rig has none):
// it says at start that a removal can neither lock nor log out, a second
// one of the same user is refused, and the removal of the log-on card is
// said again while the first monitor runs on.
TEST(CardMonitorE2e, SecondMonitorRefused_AndNoSessionSaid) {
  auto address = e2e::RigAddress();
  if (!address) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh --restartable";
  char* id = nullptr;
  const bool inSession = sd_pid_get_session(0, &id) >= 0 || sd_uid_get_display(getuid(), &id) >= 0;
  free(id);
  if (inSession) GTEST_SKIP() << "runs in a logind session of this user";
  testing::TempRoot root;
  root.WriteFile("reg/tlregadmin.reg",
                 "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Admin]\n"
                 "\"CardRemovalBehavior\"=dword:00000002\n");
  e2e::VpcdBridge bridge(sim::MakeCardManagerCard({}), *address);
  ASSERT_TRUE(bridge.Insert());
  ASSERT_TRUE(CardSeenByPcscd());
  root.WriteFile("user/AUTH." + std::to_string(getuid()), "/kc/card\n");

  const std::string program = testing::BuiltFile(TL_CARDMONITOR);
  ProgramProcess first(program);
  ASSERT_TRUE(first.WaitForBanner()) << first.errors();
  EXPECT_TRUE(first.WaitForText("tlcardmonitor: no login session of this user to lock or end", 10s))
      << first.errors();
  ProgramProcess second(program);
  EXPECT_EQ(second.ExitStatus(), kExitAlreadyRunning);
  EXPECT_NE(second.errors().find("runs already"), std::string::npos) << second.errors();

  // The marker read and the card loop waiting on the card: the removal.
  ASSERT_TRUE(PollUntil(
      [&] { return access(root.Path("user/AUTH." + std::to_string(getuid())).c_str(), F_OK) != 0; }));
  bridge.Remove();
  EXPECT_TRUE(first.WaitForText("the card was removed, but there is no login session of this user", 10s))
      << first.errors();
  EXPECT_EQ(waitpid(first.pid(), nullptr, WNOHANG), 0);  // runs on
  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  const int status = first.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tl::cardmonitor
