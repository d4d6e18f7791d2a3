#include "tl/e2e/rig_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace tl::e2e {

namespace {

// How long a request may take (pcscd's stop and start are bounded by the
// rig at 5 s and 10 s).
constexpr int kRequestTimeoutMs = 30000;

bool Fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return false;
}

// Sends "<verb> <reply fifo>" to the rig's control FIFO and reads the answer
// line from a reply FIFO of our own inside the rig's folder.
bool Request(const char* verb, std::string* error) {
  const char* control = std::getenv("TL_RIG_CONTROL");
  const char* dir = std::getenv("TL_RIG_DIR");
  if (!control || !*control || !dir || !*dir) {
    return Fail(error, "not under pcscd-rig.sh --restartable");
  }
  static std::atomic<unsigned> counter{0};
  const std::string reply = std::string(dir) + "/reply." + std::to_string(getpid()) + "." +
                            std::to_string(counter++);
  if (mkfifo(reply.c_str(), 0600) != 0) return Fail(error, "cannot make " + reply);
  // Open read-write before asking so the rig's answer never waits for us.
  const int in = open(reply.c_str(), O_RDWR | O_CLOEXEC);
  if (in < 0) {
    unlink(reply.c_str());
    return Fail(error, "cannot open " + reply);
  }
  std::string answer;
  bool sent = false;
  const int out = open(control, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (out >= 0) {
    // One write below PIPE_BUF: requests of several processes never mix.
    const std::string line = std::string(verb) + " " + reply + "\n";
    sent = write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(out);
  }
  while (sent && (answer.empty() || answer.back() != '\n')) {
    pollfd pfd{in, POLLIN, 0};
    const int ready = poll(&pfd, 1, kRequestTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[128];
    const ssize_t got = read(in, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.append(buf, static_cast<size_t>(got));
  }
  close(in);
  unlink(reply.c_str());
  if (!sent) return Fail(error, std::string("cannot reach the rig at ") + control);
  if (answer.empty() || answer.back() != '\n') return Fail(error, "no answer from the rig");
  answer.pop_back();
  if (answer != "ok") return Fail(error, answer);
  return true;
}

}  // namespace

bool StopRigPcscd(std::string* error) { return Request("stop", error); }
bool StartRigPcscd(std::string* error) { return Request("start", error); }
bool RestartRigPcscd(std::string* error) { return Request("restart", error); }

}  // namespace tl::e2e
