// Demonstration of the user console: tlconsole on the simulated PIV card.
// Runs under testing/e2e/pcscd-rig.sh (private pcscd with a vpcd reader):
// makes a temporary install root (registry with the card table naming the
// card's manufacturer and model, the PIV module and certificate shim),
// starts the cache daemon, serves the card (signed CHUID, JPEG 2000 photo,
// fingerprints, a logon certificate) to the reader and runs the built
// tlconsole in that root. Without --interactive the console shows the card's
// "Smart Card Info", saves its main window as a PNG and quits
// (TOLVANE_CONSOLE_SCREENSHOT); without a display it runs under xvfb-run.
// With --interactive it stays until the user closes it.
//
//   tlconsoledemo [--interactive] [--screenshot FILE]
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "console_card.h"
#include "tl/test_support.h"

extern char** environ;

namespace {

namespace card = tl::console::testing;

// The console quits by itself after its screenshot (or its own 60 s bound);
// this bounds a console that hangs.
constexpr auto kConsoleBound = std::chrono::seconds(180);

void Line(const char* label, const std::string& text) { std::printf("  %-22s %s\n", label, text.c_str()); }

// Width and height from a PNG's header; false when the file is not one.
bool PngSize(const std::string& path, unsigned* width, unsigned* height) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[24] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (std::memcmp(header, kSignature, sizeof kSignature) != 0) return false;
  auto be32 = [&](int at) {
    return (unsigned{header[at]} << 24) | (unsigned{header[at + 1]} << 16) | (unsigned{header[at + 2]} << 8) |
           header[at + 3];
  };
  *width = be32(16);
  *height = be32(20);
  return true;
}

// Starts argv in a process group of its own and waits for it within the
// bound; the group is ended when the bound passes. The exit status, or -1.
// This program's environment with the NAME=value entries of set in place
// of those names and the names of unset left out: the console's, while
// this program's own stays as it is (its card bridge's thread reads it).
std::vector<std::string> ConsoleEnvironment(const std::vector<std::string>& set, const std::vector<std::string>& unset) {
  std::vector<std::string> all = set;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    const auto named = [&](const std::string& other) { return other == name || other.rfind(name + "=", 0) == 0; };
    if (std::none_of(set.begin(), set.end(), named) && std::none_of(unset.begin(), unset.end(), named))
      all.push_back(entry);
  }
  return all;
}

int RunConsole(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    std::printf("  starting %s failed: %s\n", argv[0], std::strerror(rc));
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + kConsoleBound;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      std::printf("  the console did not end within %lld s: stopping it\n",
                  static_cast<long long>(kConsoleBound.count()));
      (void)kill(-pid, SIGTERM);
      (void)waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Run(bool interactive, const std::string& screenshot) {
  std::printf("Installation and card\n");
  card::ConsoleCardRig rig;
  std::string error;
  if (!rig.Start(&error, "")) {
    std::printf("  %s\n", error.c_str());
    return false;
  }
  Line("install root:", rig.root().path());
  Line("", "lib/" + rig.card().moduleFile + ", lib/libtlcsp.so, reg/tlregdef.reg");
  Line("card table:", std::string("\"Tolvane Sim PIV T=1\" by ATR -> libtljscpiv, ") + card::kCardManufacturer +
                          " " + card::kCardModel);
  Line("cache daemon:", "tlcached, run dir in the install root");
  Line("reader:", "\"" + rig.reader() + "\" (pcscd, vpcd driver)");
  Line("simulated card:", "PIV card: signed CHUID, JPEG 2000 photo, fingerprints, printed information,");
  Line("", std::string("PIV authentication key with a logon certificate for \"") + card::kCardUserName + "\"");

  std::printf("\nUser console\n");
  // Qt's own run-time folder (the console's user folder is TOLVANE_USER_DIR).
  const std::string runtime = rig.root().Path("xdg");
  std::vector<std::string> set, unset;
  if (::mkdir(runtime.c_str(), 0700) == 0) set.push_back("XDG_RUNTIME_DIR=" + runtime);
  std::vector<std::string> args;
  const bool display = std::getenv("DISPLAY") != nullptr && *std::getenv("DISPLAY") != '\0';
  if (!display) {
    if (interactive) {
      std::printf("  --interactive needs a display (DISPLAY is not set)\n");
      return false;
    }
    args = {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24"};
  }
  args.push_back(tl::testing::BuiltFile(TL_DEMO_CONSOLE));
  if (interactive) {
    unset.push_back("TOLVANE_CONSOLE_SCREENSHOT");
    Line("tlconsole:", "running on " + std::string(std::getenv("DISPLAY")) + " until you quit it");
    Line("PIN:", rig.card().pin + " (the simulated card's test PIN)");
  } else {
    (void)unlink(screenshot.c_str());
    set.push_back("TOLVANE_CONSOLE_SCREENSHOT=" + screenshot);
    Line("tlconsole:", display ? "on this display, quits after its screenshot"
                               : "under xvfb-run (virtual X server), quits after its screenshot");
  }
  const int status = RunConsole(args, ConsoleEnvironment(set, unset));
  Line("tlconsole ended:", "status " + std::to_string(status));
  if (interactive) return status == 0;

  unsigned width = 0, height = 0;
  if (!PngSize(screenshot, &width, &height)) {
    Line("screenshot:", "NOT WRITTEN");
    return false;
  }
  Line("screenshot:", screenshot + " (" + std::to_string(width) + " x " + std::to_string(height) + ")");
  Line("it shows:", "the reader tree (the vpcd reader with \"Smart Card Info\" and \"My Personal Info\")");
  Line("", std::string("and \"Smart Card Info\": user ") + card::kCardUserName + ", " + card::kCardManufacturer + " " +
               card::kCardModel + ", serial " + card::kCardSerial);
  return status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool interactive = false;
  std::string screenshot = std::string(tl::testing::BuiltFile(TL_DEMO_DIR)) + "/tlconsole-demo.png";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--interactive") {
      interactive = true;
    } else if (arg == "--screenshot" && i + 1 < argc) {
      screenshot = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tlconsoledemo [--interactive] [--screenshot FILE]\n");
      return 2;
    }
  }
  std::printf("Tolvane console demonstration: tlconsole on a simulated PIV card through PC/SC\n\n");
  const bool ok = Run(interactive, screenshot);
  std::printf("\n%s\n", ok ? "console demonstration complete" : "CONSOLE DEMONSTRATION FAILED");
  return ok ? 0 : 1;
}
