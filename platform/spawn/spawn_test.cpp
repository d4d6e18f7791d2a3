// Every place that starts a program: the child never runs a handler of its
// parent, and the program begins with no signal blocked or ignored.
#include "tl/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "display_env.h"
#include "run_program.h"
#include "tl/pinentry.h"
#include "tl/pinprompt.h"
#include "tl/test_support.h"

namespace {

using tl::pinprompt::MakeProgramBackend;
using tl::pinprompt::Pin;
using tl::pinprompt::Pinentry;

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// The parent's handler: records that it ran, as tlcached's stop handler
// writes to the daemon's pipe.
int gRan[2] = {-1, -1};
void Record(int) {
  const int saved = errno;
  const char byte = '!';
  (void)!write(gRan[1], &byte, 1);
  errno = saved;
}

// The seam, where the caller's code after fork starts: the child tells its
// pid and waits there (a signal cuts the wait short).
int gChild[2] = {-1, -1};
void HoldChild() {
  const pid_t self = getpid();
  (void)!write(gChild[1], &self, sizeof self);
  timespec wait{10, 0};
  nanosleep(&wait, nullptr);
}

tl::pinprompt::Request Me() {
  tl::pinprompt::Request r;
  r.uid = geteuid();
  r.gid = getegid();
  r.requester = tl::pinprompt::ReadRequester(getpid(), r.uid, tl::pinprompt::StartTime(getpid())).value();
  r.timeoutSeconds = 20;
  return r;
}

// A site that starts `program` and waits for it (or for its start).
struct Site {
  const char* name;
  std::function<void(const std::string& program)> run;
};

const Site kForkSites[] = {
    {"prompt backend",
     [](const std::string& program) {
       auto session = MakeProgramBackend(program)->Open(Me());
       ASSERT_NE(session, nullptr);
       Pin pin;
       session->Wait(pin);
     }},
    {"pinentry",
     [](const std::string& program) {
       Pinentry pinentry(NowMs() + 20000);
       pinentry.Start(program.c_str());
     }},
};

const Site kAllSites[] = {
    kForkSites[0],
    kForkSites[1],
    {"SpawnAndWait", [](const std::string& program) { tl::session::SpawnAndWait(program, {}); }},
};

class SpawnTest : public ::testing::Test {
 protected:
  std::string Program(const std::string& body) {
    root_.WriteFile("bin/program", "#!/bin/sh\n" + body + "\n");
    const std::string path = root_.Path("bin/program");
    chmod(path.c_str(), 0755);
    return path;
  }
  tl::testing::TempRoot root_;
};

// A child sent SIGTERM right after the fork, before it reached its exec,
// ends by the signal's default action; the parent's handler for it never
// runs there.
TEST_F(SpawnTest, SurvivesItsClients_SigtermAtOnceNeverRunsTheParentsHandler) {
  ASSERT_EQ(pipe2(gRan, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(pipe2(gChild, O_CLOEXEC), 0);
  struct sigaction record {}, before {};
  record.sa_handler = Record;
  sigemptyset(&record.sa_mask);
  ASSERT_EQ(sigaction(SIGTERM, &record, &before), 0);
  tl::spawn::testing::childSeam = HoldChild;
  // A program that ends at once, so that a child that got past the signal
  // ends the site too.
  const std::string program = Program("exit 0");
  for (const Site& site : kForkSites) {
    std::thread starter([&] { site.run(program); });
    pollfd child = {gChild[0], POLLIN, 0};
    pid_t pid = -1;
    const bool held = poll(&child, 1, 20000) == 1 && read(gChild[0], &pid, sizeof pid) == sizeof pid;
    if (held) kill(pid, SIGTERM);
    starter.join();  // the site has seen its child end
    EXPECT_TRUE(held) << site.name << ": no child reached the seam";
    char byte;
    EXPECT_EQ(read(gRan[0], &byte, 1), -1) << site.name << ": the parent's handler ran in its child";
  }
  tl::spawn::testing::childSeam = nullptr;
  sigaction(SIGTERM, &before, nullptr);
  for (int fd : {gRan[0], gRan[1], gChild[0], gChild[1]}) close(fd);
}

// The program begins with no signal blocked and none ignored, whatever the
// thread that started it blocks and the process ignores.
TEST_F(SpawnTest, SurvivesItsClients_ProgramBeginsWithNoSignalBlockedOrIgnored) {
  const std::string seen = root_.Path("seen");
  const std::string program = Program("grep -E '^Sig(Blk|Ign):' /proc/self/status > " + seen);
  sigset_t term, held;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &before), 0);
  for (const Site& site : kAllSites) {
    unlink(seen.c_str());
    pthread_sigmask(SIG_BLOCK, &term, &held);
    site.run(program);
    pthread_sigmask(SIG_SETMASK, &held, nullptr);
    EXPECT_EQ(root_.ReadFile("seen"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n") << site.name;
  }
  sigaction(SIGUSR2, &before, nullptr);
}

}  // namespace
