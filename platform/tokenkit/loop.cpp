// SecTokendMain: the reader watch, the token's files in the user's own
// folder and the socket's request loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <winscard.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "clients.h"
#include "publication.h"
#include "reader_watch.h"
#include "tl/lock_file.h"
#include "tl/paths.h"
#include "tokend/main.h"
#include "tokend/reader_token.h"
#include "uxcache.h"

namespace Tokend {
namespace {

using protocol::Bytes;

void Log(const std::string& text) { std::fprintf(stderr, "tltokend: %s\n", text.c_str()); }

// The user's own folder; a fallback folder not made yet is asked of tlcached,
// the only one that makes it.
tl::paths::UserDirResult PrepareOwnFolder() {
  tl::paths::UserDirResult dir = tl::paths::PrepareUserDir();
  if (dir.status == tl::paths::UserDirStatus::kNotMade && UXCacheRequestUserDir(nullptr) == UXC_OK)
    dir = tl::paths::PrepareUserDir();
  return dir;
}

// The reader named by "--reader NAME", else the first one pcsc-lite lists.
std::optional<std::string> ChooseReader(int argc, char* argv[]) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--reader") == 0) return std::string(argv[i + 1]);
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return std::nullopt;
  std::optional<std::string> first;
  char readers[4096];
  DWORD size = sizeof readers;
  if (SCardListReaders(context, nullptr, readers, &size) == SCARD_S_SUCCESS && size > 1 && readers[0] != '\0')
    first = std::string(readers);
  SCardReleaseContext(context);
  return first;
}

// A request's reply; nullopt drops the client (a malformed request).
std::optional<Bytes> Answer(const Bytes& payload, Token& token, const SecTokendCallbacks& callbacks) {
  std::optional<protocol::Request> request = protocol::ParseRequest(payload.data(), payload.size());
  if (!request) return std::nullopt;
  return callbacks.dispatch(token, *request);
}

// Consumes a lock request beside the token file: logs the card out.
void ConsumeLockRequest(const std::string& file, Token& token) {
  const std::string request = file + ".lock";
  struct stat st {};
  if (lstat(request.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  try {
    token.authenticate(kAccessUnlock, nullptr);
  } catch (const std::exception& e) {
    Log(std::string("log-out on a lock request failed: ") + e.what());
  }
  unlink(request.c_str());
}

// The stop signals: each writes its number to a non-blocking pipe that the
// loop polls, and the loop withdraws the token as on a removal.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
volatile sig_atomic_t stopWriteFd = -1;

void OnStopSignal(int number) {
  const int saved = errno;
  const char byte = static_cast<char>(number);
  if (stopWriteFd >= 0 && write(stopWriteFd, &byte, 1) < 0) {
    // A full pipe already holds a stop.
  }
  errno = saved;
}

// Installs the stop handlers for its life, then puts back what was there.
class StopSignals {
 public:
  explicit StopSignals(int writeFd) {
    stopWriteFd = writeFd;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &action, &previous_[i]);
  }
  ~StopSignals() {
    for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &previous_[i], nullptr);
    stopWriteFd = -1;
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction previous_[std::size(kStopSignals)] {};
};

}  // namespace

int SecTokendMain(int argc, char* argv[], const SecTokendCallbacks* callbacks, const SecTokendSupport* support) {
  if (token == nullptr || callbacks == nullptr || callbacks->dispatch == nullptr) return 1;
  if (support != nullptr && support->initial != nullptr) support->initial();
  const tl::paths::UserDirResult dir = PrepareOwnFolder();
  if (!dir.ok()) {
    Log(std::string("user folder refused (") + tl::paths::UserDirStatusName(dir.status) + "): " + dir.path);
    return 1;
  }
  const std::string folder = tl::paths::UserPath("tokens");
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return 1;
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    Log("tokens folder refused: " + folder);
    return 1;
  }
  const std::optional<std::string> reader = ChooseReader(argc, argv);
  if (!reader) {
    Log("no reader");
    return 1;
  }
  token->setReaderName(*reader);

  // One daemon per reader.
  const std::string lockPath = tl::paths::UserPath(DaemonLockName(*reader));
  int lockFd = -1;
  const tl::paths::LockFileStatus lock = tl::paths::TakeLockFile(AT_FDCWD, lockPath, &lockFd);
  if (lock == tl::paths::LockFileStatus::kFailed) {
    Log("reader lock file refused: " + lockPath);
    return 1;
  }
  if (lock == tl::paths::LockFileStatus::kBusy) {
    Log("a token daemon already serves " + *reader + "; this one ends");
    close(lockFd);
    return kExitReaderServed;
  }

  // What a killed daemon of this reader left is not a token any more.
  RemoveStalePublications(folder, *reader);

  int pipeFds[2], stopFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return 1;
  if (pipe2(stopFds, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  const int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify >= 0) inotify_add_watch(inotify, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  int result = 0;
  {
    StopSignals stopSignals(stopFds[1]);
    ReaderWatch watch;
    Publication publication;
    ClientSet clients([&](const Bytes& payload) { return Answer(payload, *token, *callbacks); });
    if (!watch.Start(*reader, pipeFds[1])) {
      Log("no PC/SC service");
      result = 1;
    }
    bool claimed = false, done = result != 0;
    // Withdraws the token: the card hears of it, its clients and files go.
    auto unpublish = [&] {
      if (claimed) token->didDisconnect();
      clients.CloseAll();
      publication.Remove();
      done = true;
    };
    while (!done) {
      std::vector<pollfd> fds = {{pipeFds[0], POLLIN, 0},
                                 {publication.listenFd(), POLLIN, 0},
                                 {inotify, POLLIN, 0},
                                 {stopFds[0], POLLIN, 0}};
      constexpr size_t kOwnFds = 4;
      clients.AddPollFds(fds);
      if (poll(fds.data(), fds.size(), clients.PollTimeout()) < 0) {
        if (errno == EINTR) continue;
        result = 1;
        break;
      }
      if (fds[3].revents & POLLIN) {
        char number = 0;
        if (read(stopFds[0], &number, 1) == 1) Log("ended by signal " + std::to_string(number));
        unpublish();
        break;
      }
      if (fds[0].revents & POLLIN) {
        char event = 0;
        if (read(pipeFds[0], &event, 1) != 1) break;
        if (event == kWatchEnded) {
          // PC/SC or the reader went away: a daemon that stayed would hold
          // the reader's lock and never see its next card.
          Log("the watch of " + *reader + " ended: no PC/SC service or no such reader");
          unpublish();
          result = 1;
        } else if (event == kCardGone && claimed) {
          unpublish();
        } else if (event == kCardPresent && !claimed) {
          claimed = true;  // this card is probed once; the daemon ends with it
          char uid[512] = {};
          const uint32_t score = token->probe(0, uid);
          Log("probe of " + *reader + ": score " + std::to_string(score));
          if (score == 0) {
            Log("card declined");
            continue;
          }
          char name[512] = {};
          std::memcpy(name, uid, sizeof name);
          try {
            token->establish(folder.c_str(), name);
          } catch (const std::exception& e) {
            Log(std::string("establish failed: ") + e.what());
            continue;
          }
          name[sizeof name - 1] = '\0';
          std::string tokenName = name;
          if (!TokenNameAcceptable(tokenName)) tokenName = "reader-" + ReaderDigest(*reader);
          if (!publication.Publish(folder, tokenName, *reader)) Log("cannot publish the token " + tokenName);
          ConsumeLockRequest(publication.file(), *token);
        }
      }
      if (done) break;
      clients.Serve(fds.data() + kOwnFds, fds.size() - kOwnFds);
      if (fds[1].revents & POLLIN) clients.Accept(publication.listenFd());
      if (fds[2].revents & POLLIN) {
        char events[4096];
        while (read(inotify, events, sizeof events) > 0) {
        }
        if (!publication.file().empty()) ConsumeLockRequest(publication.file(), *token);
      }
    }
  }
  if (inotify >= 0) close(inotify);
  for (int fd : {pipeFds[0], pipeFds[1], stopFds[0], stopFds[1]}) close(fd);
  if (support != nullptr && support->terminate != nullptr) support->terminate();
  // Deleted while still locked: a daemon that opened it before then finds
  // that the path no longer names it.
  tl::paths::ReleaseLockFile(AT_FDCWD, lockPath, lockFd);
  return result;
}

}  // namespace Tokend
