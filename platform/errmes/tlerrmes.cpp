// The message stand-in: answers from the scripted setting, in call order, or
// else shows the message through pinentry (a confirm dialog: "Try again" or
// "Cancel") on the process's display, or on its terminal while it is in the
// foreground there.
#include "tlerrmes.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "tl/pinentry.h"
#include "tlregistry.h"

namespace {

constexpr const char* kKey = "SOFTWARE\\Marrowby\\Tolvane\\ErrMes";
constexpr const char* kValue = "Answers";
constexpr uint32_t kMaxText = 1024;
constexpr int kDialogSeconds = 120;

std::mutex g_mutex;
size_t g_calls = 0;  // calls answered by this process

// The setting's answer at a position: 0 past its end; none without it.
std::optional<int32_t> ScriptedAnswer(size_t position) {
  HKEY key = nullptr;
  if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  char text[kMaxText + 1] = {};
  uint32_t type = 0, size = kMaxText;
  const bool read = tlRegQueryValueEx(key, kValue, nullptr, &type, text, &size) == ERROR_SUCCESS && type == REG_SZ;
  (void)tlRegCloseKey(key);
  if (!read) return std::nullopt;
  size_t index = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ',') {
      ++index;
      continue;
    }
    if (index == position && (*p == '0' || *p == '1')) return *p - '0';
  }
  return 0;
}

// What the layer's codes tell the user (the codes after which it offers to
// try again, and a fallback).
const char* MessageOf(int32_t code) {
  switch (code) {
    case -18003: return "The PIN is not correct.";
    case -18057: return "The card is locked: too many wrong PINs.";
    case -18060: return "This PIN is too weak.";
    case -18061: return "The PIN does not have an allowed length.";
    case -18076: return "The PIN may not contain letters.";
    case -18048: return "The card was removed.";
    default: return "The card operation failed.";
  }
}

// 1 when the user chose to try again; 0 on cancel or when nothing can show.
int32_t Confirm(int32_t code) {
  using namespace tl::pinprompt;
  // The terminal is told to a desktop pinentry too: without a dialog on the
  // display (pinentry-curses, or a desktop one that falls back), it asks
  // there. A terminal is used only while this process is in its foreground:
  // without a display, one in the background waits for that as a read from
  // the terminal does (stopped until fg).
  const bool display = EnvironmentHasDisplay();
  std::string tty = OwnTerminal();
  if (!display && !tty.empty()) {
    std::string why;
    if (AwaitForeground(&why) == Foreground::kCannotStop) {
      std::fprintf(stderr, "libtlerrmes: no dialog: %s\n", why.c_str());
      return 0;
    }
  }
  if (!tty.empty() && !HoldsTerminal(tty)) tty.clear();
  if (!display && tty.empty()) return 0;
  Pinentry pinentry(MonotonicMs() + kDialogSeconds * 1000);
  if (pinentry.Start(display ? "pinentry" : "pinentry-curses") != kPinentryOk) return 0;
  if (!tty.empty() && pinentry.UseTerminal(tty, std::getenv("TERM")) != kPinentryOk) return 0;
  char description[160];
  std::snprintf(description, sizeof description, "%s (%d)", MessageOf(code), code);
  for (const std::string& command : {std::string("SETTITLE Tolvane"), "SETDESC " + AssuanEscape(description),
                                     std::string("SETOK Try again"), std::string("SETCANCEL Cancel")}) {
    if (pinentry.Command(command) != kPinentryOk) return 0;
  }
  const int answer = pinentry.Command("CONFIRM");
  (void)pinentry.Command("BYE");
  return answer == kPinentryOk ? 1 : 0;
}

}  // namespace

extern "C" int32_t TLErrMesDisplayEx(int32_t code, int32_t parent, int32_t buttons, int32_t icon, int32_t flags) {
  (void)parent;
  (void)buttons;
  (void)icon;
  (void)flags;
  std::lock_guard lock(g_mutex);
  if (std::optional<int32_t> scripted = ScriptedAnswer(g_calls++)) return *scripted;
  return Confirm(code);
}
