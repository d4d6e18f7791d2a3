// PIN prompt stand-in of the cache daemon: asks the user at the requesting
// process's session for a PIN. The daemon sees only this interface; the
// program backend runs a configured prompt program, the scripted backend
// answers from a script for tests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tl::pinprompt {

// What a prompt takes of its requesting process, read from /proc once,
// before the prompt is opened (ReadRequester in display_env.h).
struct Requester {
  pid_t pid = 0;
  uint64_t start = 0;                // its start time (field 22 of its stat)
  std::vector<std::string> display;  // "NAME=value": DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR
  std::vector<std::string> locale;   // "NAME=value": LC_ALL, LC_CTYPE, LC_MESSAGES, LANG
  std::string terminal;              // its controlling terminal when the requesting user's; empty: none
  std::string term;                  // "TERM=<type>" with the terminal; empty: none
  uint64_t tty = 0;                  // the terminal's tty_nr (field 7 of its stat)
};

// Texts and limits of one prompt.
struct Request {
  uid_t uid = 0;          // the requesting user (the program runs as this user)
  gid_t gid = 0;
  Requester requester;    // the requesting process
  // The requester's connection to the daemon, -1 for none: no prompt
  // program is started once it has hung up (poll's POLLHUP).
  int connection = -1;
  std::string title = "Tolvane";
  std::string label = "Please enter your PIN :";
  std::string cancelLabel = "Cancel";
  int timeoutSeconds = 60;
};

enum class Outcome {
  kEntered,      // the user confirmed a PIN
  kCancelled,    // the user cancelled, or Cancel() was called
  kTimedOut,
  kFailed,       // the prompt answered nonsense (a PIN too long)
  kUnavailable,  // no prompt could be shown (no display or terminal, no pinentry)
};
const char* OutcomeName(Outcome outcome);

// An entered PIN: at most 126 bytes, wiped when destroyed.
struct Pin {
  static constexpr size_t kMax = 126;
  uint8_t bytes[kMax + 1] = {};
  size_t length = 0;
  Pin() = default;
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
  ~Pin();
};

// One open prompt.
class Session {
 public:
  virtual ~Session() = default;
  // Blocks until the user answers, Cancel() is called or the time runs out.
  // Fills pin only for kEntered.
  virtual Outcome Wait(Pin& pin) = 0;
  // Ends the prompt; Wait() then answers kCancelled. Safe from any thread,
  // before, during or after Wait().
  virtual void Cancel() = 0;
  // After Wait() answered kUnavailable: why, one line for the daemon's log.
  virtual std::string Why() const { return ""; }
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Shows a prompt; nullptr when it cannot be shown. Never blocks, and
  // reads nothing of the requester but request.requester.
  virtual std::unique_ptr<Session> Open(const Request& request) = 0;
};

// Runs `program` without a shell, with argv {program, "--title", title,
// "--label", label, "--cancel", cancelLabel, "--timeout", seconds} and a
// minimal environment (PATH, TOLVANE_PROMPT_PID = requester, the requester's
// display variables and its LC_ALL, LC_CTYPE, LC_MESSAGES and LANG when
// plain, as read in Request::requester). Open does not block: the program is
// started by Wait. A requester with a terminal adds {"--tty", terminal} and
// its TERM, so that the prompt is asked on that terminal when the requester
// has no display or the display's dialog cannot be shown, but only while the
// requester, still the process that started at its start time and still on
// that terminal (its tty_nr), has its process group as the terminal's
// foreground group: with a display, a requester in the background is asked on the
// display alone; without one, Wait waits (within the time-out, Cancel ends
// it) until the requester is in the foreground, then starts the program
// with what is left of the time-out. No program is started for a requester
// whose connection (Request::connection) has hung up: Wait answers
// kCancelled. A requester that leaves the foreground
// while its prompt was given the terminal ends that program at once and is
// asked anew as from the start (with what is left of the time-out). When
// the caller is root the program runs as the requesting uid/gid with no
// supplementary groups; a caller that is not root refuses to prompt for
// another uid. The PIN is the program's standard output (one trailing
// newline dropped) when it exits with status 0; an empty answer is a
// cancel, a longer one than 126 bytes kFailed. Other exits (tlpinprompt's
// statuses): 3 kTimedOut; 2 (no pinentry), 4 (no dialog could be shown) and
// 127 (the program could not be run) kUnavailable; any other a cancel.
// Cancel and time-out end the program with SIGTERM (tlpinprompt then ends
// its pinentry so that a terminal is put back), SIGKILL after 3 s.
std::unique_ptr<Backend> MakeProgramBackend(std::string program);

// Answers prompts from a script, in order; an empty script fails every
// prompt. A step with hold = true keeps the prompt open until it is
// cancelled or its time runs out.
class ScriptedBackend : public Backend {
 public:
  struct Step {
    Outcome outcome = Outcome::kEntered;
    std::string pin;
    bool hold = false;
  };
  void Push(Step step);
  // Prompts opened so far, and those currently open.
  int opened() const;
  int open() const;
  std::unique_ptr<Session> Open(const Request& request) override;

 private:
  friend class ScriptedSession;
  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  int opened_ = 0;
  int open_ = 0;
};

}  // namespace tl::pinprompt
