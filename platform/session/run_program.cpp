/*
 * Runs one program with posix_spawn and blocks until it ends. SpawnAndWait prepares the file
 * actions, the argument vector and, for a capture, a pipe, then spawns, reads the pipe to its end
 * and lets WaitFor reap the child. Reading comes before waiting, because a child with much output
 * would block on a full pipe and never exit.
 */
#include "run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tl/spawn.h"

extern char** environ;

namespace tl::session {

namespace {

// posix_spawn file actions, destroyed on every path.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

std::optional<SpawnResult> SpawnAndWait(const std::string& program,
                                        const std::vector<std::string>& args,
                                        size_t captureBytes) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  FileActions actions;
  if (!actions.ok()) return std::nullopt;
  if (posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0)
    return std::nullopt;
  int pipeFds[2] = {-1, -1};
  if (captureBytes > 0) {
    // Close-on-exec keeps both ends out of the new program, while the copy that dup2 puts on
    // descriptor 1 stays open there.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    if (posix_spawn_file_actions_adddup2(actions.get(), pipeFds[1], 1) != 0 ||
        posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) != 0) {
      close(pipeFds[0]);
      close(pipeFds[1]);
      return std::nullopt;
    }
  }

  const tl::spawn::Attributes attributes;
  pid_t pid = 0;
  int rc = attributes.get() == nullptr
               ? ENOMEM
               : posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  // The read loop sees the end only once no writer is left, so the parent's own write end must go
  // first.
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  if (rc != 0) {
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    return std::nullopt;
  }

  SpawnResult result;
  if (pipeFds[0] >= 0) {
    char buffer[256];
    for (;;) {
      ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // With captureBytes 300, a first read of 256 bytes leaves room for 44; once room is 0, reads
      // go on and append nothing.
      size_t room = captureBytes - result.output.size();
      result.output.append(buffer, std::min(room, static_cast<size_t>(n)));
    }
    close(pipeFds[0]);
  }
  result.status = WaitFor(pid);
  return result;
}

bool ExitedWithZero(const std::optional<SpawnResult>& result) {
  // A failed wait leaves status at -1, and a child ended by a signal has no exit code, so both
  // give false.
  return result && result->status >= 0 && WIFEXITED(result->status) && WEXITSTATUS(result->status) == 0;
}

}  // namespace tl::session
