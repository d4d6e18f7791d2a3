// A pinentry program driven over its Assuan pipe, for the PIN prompt program
// (GETPIN) and the message stand-in (CONFIRM). Every line read is wiped once
// used.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tl::pinprompt {

// A buffer that is wiped when it goes.
struct Secret {
  std::string bytes;
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();
};

// Results of the dialog, as the prompt program's exit status.
enum PinentryResult : int {
  kPinentryOk = 0,
  kPinentryCancelled = 1,
  kPinentryFailed = 2,     // no pinentry could be run, or it broke off
  kPinentryTimedOut = 3,
  kPinentryNoDialog = 4,   // the pinentry could not show its dialog (no display, no usable terminal)
};

// Assuan's escapes of '%', CR and LF.
std::string AssuanEscape(const std::string& text);

class Pinentry {
 public:
  // deadlineMs: CLOCK_MONOTONIC milliseconds after which reads time out.
  explicit Pinentry(int64_t deadlineMs);
  // A pinentry between commands (after BYE, or an answer) is given a second
  // to exit by itself on its input's end. One that stays on, or that broke
  // off mid-command (cancel, deadline, a reply cut short), is ended as a
  // user's interrupt would (SIGTERM: a curses dialog puts its terminal
  // back), SIGKILL after a second. The terminal's modes saved by UseTerminal
  // are put back unless the pinentry exited cleanly (status 0), and only
  // while the terminal's user is still there: on this process's controlling
  // terminal while its group is the foreground group (else SIGTTOU would
  // stop it); on another terminal while the holder given to UseTerminal is
  // on it with its group in the foreground (a shell that took the terminal
  // back keeps its own modes), or always when no holder was given. A
  // pinentry killed while its dialog asked on that terminal cannot leave its
  // screen itself: the terminal is then put back on its main screen, keypad
  // mode off, once (nothing read from it, none of its modes changed).
  ~Pinentry();
  Pinentry(const Pinentry&) = delete;
  Pinentry& operator=(const Pinentry&) = delete;

  // Starts the program (found on PATH) with this process's environment,
  // reads its greeting and tells it this process's locale (OPTION lc-ctype
  // and lc-messages, see PinentryLocale); the program dies with this
  // process.
  int Start(const char* program);
  // Sends a command and waits for its OK; data lines (decoded) go to data.
  // An ERR to GETPIN or CONFIRM answers by its error code (DialogError),
  // to any other command kPinentryFailed; a data total over 126 bytes is a
  // cancel. Once a reply was not read to its end (failed, cancelled, timed
  // out), nothing more is sent: kPinentryFailed.
  int Command(const std::string& command, Secret* data = nullptr);
  // OPTION ttyname (and ttytype when type is not empty); the terminal's
  // modes are saved first. holder: the process the dialog is for, when the
  // terminal is its and not this process's (0: none).
  int UseTerminal(const std::string& tty, const char* type, pid_t holder = 0);
  // A descriptor that, once readable, breaks off the dialog: the command
  // waiting then answers kPinentryCancelled.
  void StopOn(int fd) { stop_ = fd; }

 private:
  bool Send(const std::string& line);
  int Read(Secret* line);
  // Reaps the pinentry as the destructor tells; true when it exited by
  // itself with status 0.
  bool End();

  int64_t deadline_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int stop_ = -1;
  bool pending_ = false;  // a command sent whose reply was not read to its end
  bool asking_ = false;   // that command is GETPIN or CONFIRM: its dialog shows
  bool killed_ = false;   // ended by SIGKILL
  int tty_ = -1;          // the terminal whose modes were saved
  pid_t holder_ = 0;      // whose terminal it is, when not this process's
  termios modes_{};
  std::string buffer_;
};

// The result of a pinentry's "ERR <code> <text>" line to GETPIN or CONFIRM:
// the user's cancel and the pinentry's own time-out by their gpg-error codes
// (the low 16 bits), a line without a code as a cancel, any other code
// kPinentryNoDialog.
int DialogError(const std::string& errLine);

// CLOCK_MONOTONIC in milliseconds.
int64_t MonotonicMs();

// The terminal on standard input, else on standard error; empty for none.
std::string OwnTerminal();

// True when this process's DISPLAY or WAYLAND_DISPLAY is set, not empty.
bool EnvironmentHasDisplay();

// A locale name a pinentry may be told: not empty, at most 64 bytes of
// letters, digits and "._@-".
bool PlainLocale(std::string_view value);

// The locale of a category ("LC_CTYPE" or "LC_MESSAGES") in this process's
// environment: the first of LC_ALL, the category and LANG that is set and
// not empty, when it is plain; else "C.UTF-8".
std::string PinentryLocale(const char* category);

// For a dialog on this process's controlling terminal, waits until the
// process's group is the terminal's foreground group, as a read from the
// terminal does: a group in the background is stopped with SIGTTIN until
// the user brings it to the foreground (fg).
enum class Foreground {
  kHeld,        // in the foreground of its controlling terminal
  kNoTerminal,  // no controlling terminal
  kCannotStop,  // in the background, and it cannot be stopped (why tells)
};
// kCannotStop when SIGTTIN is caught, ignored or blocked in the calling
// thread, or the terminal answers the read with an error (an orphaned
// process group); why is then one line without a newline.
Foreground AwaitForeground(std::string* why);

// True when the terminal at path is this process's controlling terminal
// and its group the foreground group there.
bool HoldsTerminal(const std::string& path);

}  // namespace tl::pinprompt
