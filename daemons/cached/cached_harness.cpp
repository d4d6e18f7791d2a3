/*
 * Runs the real processes that the daemon tests need and writes the prompt scripts that the daemon
 * calls. Scripts, copied programs and the record of prompt runs lie under the install root of
 * tl::paths, so that root must be set up before these helpers are used. DaemonProcess forks the
 * daemon, polls its socket and keeps the pid until the process is reaped. Flood and ProcessAtPid
 * likewise own their children, and their destructors kill and reap them. Constructors report
 * failure through state, not exceptions, so a test has to check ready(), started() or pid().
 */
#include "cached_harness.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "rundir.h"
#include "tl/paths.h"
#include "tl/test_support.h"
#include "uxcache.h"

namespace tl::cached::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The steady clock keeps the bound right when the system time is changed. With a bound of 0 the
// socket isn't tried at all.
bool WaitForSocket(const std::string& path, int boundMs) {
  auto end = Clock::now() + std::chrono::milliseconds(boundMs);
  while (Clock::now() < end) {
    if (DaemonAnswers(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int ConnectClient() {
  int sock = -1;
  return UXCacheConnect(&sock) == UXC_OK ? sock : -1;
}

// Plain system calls: tests that replace the allocator call this too.
bool InstallPromptScript(const std::string& body, mode_t mode) {
  (void)::mkdir(tl::paths::InstallPath("bin").c_str(), 0755);
  const std::string program = tl::paths::InstallPath("bin/tlpinprompt");
  const std::string text = "#!/bin/sh\n" + body + "\n";
  // The mode given here is reduced by the umask and ignored for a file that already exists, which
  // is why chmod sets it again at the end.
  const int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the chain so that the descriptor is released even after a short write.
  return ::close(fd) == 0 && written && ::chmod(program.c_str(), mode) == 0;
}

bool InstallPinPrompt(const std::string& pin, bool cancel) {
  // Each run appends one line, which PromptRuns counts. The PIN stands between single quotes in
  // the script, so it must not contain one; printf's %s prints percent signs and backslashes in it
  // unchanged.
  return InstallPromptScript("echo \"$TOLVANE_PROMPT_PID\" >> '" + tl::paths::InstallPath("prompts") + "'\n" +
                                 (cancel ? std::string("exit 1") : "printf '%s\\n' '" + pin + "'"),
                             0700);
}

bool InstallPinentry(const std::string& body) {
  const std::string folder = tl::paths::InstallPath("pinentry");
  const std::string pinentry = folder + "/pinentry";
  (void)::mkdir(folder.c_str(), 0755);
  std::ofstream out(pinentry, std::ios::trunc);
  out << "#!/bin/sh\n" << body << "\n";
  // Closing flushes the buffer, so a failed write shows in the stream's state only after this.
  out.close();
  if (!out || ::chmod(pinentry.c_str(), 0755) != 0) return false;
  // The prompt runs as the requesting uid, which may not reach the build tree.
  const std::string built = tl::paths::InstallPath("built");
  const std::string program = tl::testing::ReachableCopy(tl::testing::BuiltFile(TLPINPROMPT_PATH), built);
  if (program.empty()) return false;
  // The test's folder leads the PATH, so its pinentry is found before a system one. exec lets the
  // real program take over the shell's process id, and "$@" hands on the arguments unchanged.
  return InstallPromptScript("PATH='" + folder + "':/usr/bin:/bin\nexport PATH\nLD_LIBRARY_PATH='" + built +
                             "'\nexport LD_LIBRARY_PATH\nexec '" + program + "' \"$@\"");
}

std::string InstallPromptRequester() {
  return tl::testing::ReachableCopy(tl::testing::BuiltFile(PROMPT_REQUESTER_PATH), tl::paths::InstallPath("built"));
}

Flood::Flood(uid_t uid, int processes, const std::string& display) {
  const std::string built = tl::paths::InstallPath("built");
  std::string program = tl::testing::ReachableCopy(tl::testing::BuiltFile(FLOOD_CLIENT_PATH), built);
  if (program.empty()) return;
  // Built before the fork: the child calls only what is safe after it.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DISPLAY=" + display, "LD_LIBRARY_PATH=" + built,
                                  "TOLVANE_ROOT=" + tl::paths::InstallRoot(),
                                  "TOLVANE_RUN_DIR=" + tl::paths::RunDir()};
  // These arrays point into program and env, so neither may change between here and the last fork.
  std::vector<char*> argv = {program.data(), nullptr}, envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || setsid() < 0 ||
          !tl::testing::DropToUser(uid))
        _exit(125);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    // Leaves started_ false; the children made so far are in pids_ and the destructor ends them.
    if (pid < 0) return;
    pids_.push_back(pid);
  }
  // The kernel's name of a process is 15 bytes at most.
  const std::string name = std::string("cached_flood_client").substr(0, 15);
  // A forked child carries this program's name until execve succeeds, so a matching name proves
  // that the flood program was really loaded.
  started_ = tl::testing::PollUntil([&] {
    for (pid_t pid : pids_) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string running;
      if (!std::getline(comm, running) || running != name) return false;
    }
    return true;
  });
}

Flood::~Flood() {
  // All are killed before the first wait, so they end together and none goes on flooding while
  // another is reaped.
  for (pid_t pid : pids_) kill(pid, SIGKILL);
  for (pid_t pid : pids_)
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

namespace {

// struct clone_args of clone3 up to set_tid_size (Linux 5.5).
struct CloneArgs {
  // The kernel reads this by position, so order and 64-bit width are fixed. Ten fields make 80
  // bytes, and that size tells the kernel which version of the struct it gets.
  uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid, setTidSize;
};

}  // namespace

// Asks clone3 for the exact pid, then waits for one status byte from the child over a pipe: 0
// ready, 1 namespace refused, 2 setup failed.
ProcessAtPid::ProcessAtPid(pid_t pid, uid_t uid, bool ownNamespace) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    why_ = "no pipe";
    return;
  }
  pid_t wanted = pid;
  CloneArgs args{};
  args.exitSignal = SIGCHLD;
  // Points to a list of pids, one for each nested pid namespace; a size of 1 sets it in the
  // current namespace only. With no stack and no shared memory asked for, the child goes on with a
  // copy of this one, as after fork.
  args.setTid = reinterpret_cast<uint64_t>(&wanted);
  args.setTidSize = 1;
  const pid_t parent = getpid();
  const long child = syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) {
    // A raw clone: the C library does not know this process, so only
    // system calls follow.
    char status = 0;
    // Groups and gid change before the uid, since a process that has given up root may no longer
    // change them. The namespace comes last so that uid owns it.
    if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || syscall(SYS_getppid) != parent ||
        syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        syscall(SYS_setresuid, uid, uid, uid) != 0)
      status = 2;
    else if (ownNamespace && syscall(SYS_unshare, CLONE_NEWUSER) != 0)
      status = 1;
    (void)syscall(SYS_write, ready[1], &status, 1);
    for (;;) syscall(SYS_pause);
  }
  // Without this the read below would never see the end of the pipe if the child died before
  // writing.
  close(ready[1]);
  if (child < 0) {
    why_ = std::string("clone3 with the pid: ") + std::strerror(errno);
    close(ready[0]);
    return;
  }
  // 3 stands for no report at all and is explained like a failed setup.
  char status = 3;
  const bool told = read(ready[0], &status, 1) == 1;
  close(ready[0]);
  if (told && status == 0) {
    pid_ = static_cast<pid_t>(child);
    return;
  }
  why_ = status == 1 ? "no user namespaces here" : "its credentials could not be set";
  // A half-prepared child is killed and reaped, so the pid becomes free again.
  kill(static_cast<pid_t>(child), SIGKILL);
  waitpid(static_cast<pid_t>(child), nullptr, 0);
}

ProcessAtPid::~ProcessAtPid() {
  // Essential guard: kill with -1 would signal every process this one may reach.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int PromptRuns(pid_t requester) {
  std::ifstream in(tl::paths::InstallPath("prompts"));
  const std::string wanted = std::to_string(requester);
  int runs = 0;
  // Whole lines are compared, so 12 doesn't match 123. Requester 0 counts each line, and a missing
  // file gives 0 runs.
  for (std::string line; std::getline(in, line);) runs += requester == 0 || line == wanted;
  return runs;
}

DaemonProcess::DaemonProcess(std::string logPath, std::vector<std::string> args, DescriptorLimit limit,
                             Daemon daemon, std::string subordinateUids) {
  std::vector<std::string> argvStrings = {
      tl::testing::BuiltFile(daemon == Daemon::kFewPlaces ? TLCACHED_FEWPLACES_PATH : TLCACHED_PATH)};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Taken only after the last insert, because a growing vector would move the strings and leave
  // these pointers dangling.
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (logPath.empty()) logPath = "/dev/null";
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Dies with the test: a test that crashes or is killed leaves no daemon
    // behind (one would also keep CTest waiting on the output pipe it holds).
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) dup2(log, STDERR_FILENO);
    // The mounts are made private before the bind mount; otherwise it could spread to the
    // namespace of the test and cover /etc/subuid there as well.
    if (!subordinateUids.empty() &&
        (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         mount(subordinateUids.c_str(), "/etc/subuid", nullptr, MS_BIND, nullptr) != 0))
      _exit(124);
    if (limit.hard != 0) {
      const rlimit wanted{limit.soft, limit.hard};
      if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid_ < 0) return;
  auto end = Clock::now() + std::chrono::seconds(20);
  // Also stops when the daemon has exited, so a failed start doesn't cost the full 20 seconds.
  // ready_ then stays false.
  while (Clock::now() < end && Running()) {
    if (DaemonAnswers(cacheparam_get_cache_socket())) {
      ready_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) Stop(SIGTERM);
}

bool DaemonProcess::Running() const {
  if (pid_ <= 0) return false;
  // Zeroed because waitid also succeeds when no child has ended; si_pid is then 0, which means
  // still running.
  siginfo_t info{};
  // Looks without reaping: an exited child stays waitable for Wait().
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

int DaemonProcess::Stop(int signal) {
  if (pid_ <= 0) return -1000;
  kill(pid_, signal);
  return Wait();
}

// Polls without blocking so that the wait can be bounded; after 20 seconds the daemon is killed,
// reaped and reported as -1000. Once reaped, pid_ becomes -1, so a later Stop can't signal a
// stranger that got the same pid.
int DaemonProcess::Wait() {
  if (pid_ <= 0) return -1000;
  auto end = Clock::now() + std::chrono::seconds(20);
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) break;
    if (got < 0 && errno != EINTR) return -1000;
    if (Clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1000;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A daemon ended by SIGTERM, signal 15, gives -15, which can't be mistaken for an exit status of
  // 0 to 255.
  return WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
}

long DaemonProcess::CpuTicks() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // Fields after the command name in parentheses; utime and stime are the
  // 14th and 15th of the line.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = -1, stime = -1;
  // Counting starts at 3: the pid and the name are fields 1 and 2, and close + 2 skips the
  // parenthesis and the space after it.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

long DaemonProcess::VmRssKb() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // Skips the 6 characters of "VmRSS:"; the stream then passes over the blanks and stops at
      // the unit, so "VmRSS:  5120 kB" gives 5120.
      std::istringstream fields(line.substr(6));
      long kb = -1;
      fields >> kb;
      return kb;
    }
  }
  return -1;
}

}  // namespace tl::cached::testing
