// SecTokendMain: the reader watch, the token's files in the user's own
// folder and the socket's request loop.
#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <winscard.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "reader_watch.h"
#include "tl/paths.h"
#include "tokend/main.h"
#include "tokend/token_file.h"

namespace Tokend {
namespace {

using protocol::Bytes;

constexpr size_t kMaxClients = 32;

void Log(const std::string& text) { std::fprintf(stderr, "tltokend: %s\n", text.c_str()); }

std::string HexDigest(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 32);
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

// The token's published files.
class Publication {
 public:
  ~Publication() { Remove(); }
  // Writes the token file (temp + rename) and opens the socket beside it.
  bool Publish(const std::string& folder, const std::string& name, const std::string& reader) {
    file_ = folder + "/" + name;
    socket_ = file_ + ".sock";
    sockaddr_un address{};
    if (socket_.size() >= sizeof address.sun_path) {
      Log("socket path too long: " + socket_);
      return false;
    }
    struct stat st {};
    if (lstat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(socket_.c_str());
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
    const mode_t old = umask(0177);
    const int bound = bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(old);
    if (bound != 0 || chmod(socket_.c_str(), 0600) != 0 || listen(listen_, 8) != 0) {
      Log("cannot open the socket " + socket_ + ": " + std::strerror(errno));
      return false;
    }
    socketMade_ = true;
    const std::string content = FormatTokenFile({reader, socket_});
    const std::string temp = folder + "/.new-" + name;
    unlink(temp.c_str());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (close(fd) != 0 || !written || rename(temp.c_str(), file_.c_str()) != 0) {
      unlink(temp.c_str());
      return false;
    }
    fileMade_ = true;
    return true;
  }
  void Remove() {
    if (listen_ >= 0) close(listen_);
    listen_ = -1;
    if (socketMade_) unlink(socket_.c_str());
    if (fileMade_) unlink(file_.c_str());
    socketMade_ = fileMade_ = false;
  }
  int listenFd() const { return listen_; }
  const std::string& file() const { return file_; }

 private:
  std::string file_, socket_;
  int listen_ = -1;
  bool socketMade_ = false, fileMade_ = false;
};

// True when the peer runs as this daemon's user or as root.
bool PeerAllowed(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
  return peer.uid == geteuid() || peer.uid == 0;
}

// Answers one request of a client; false when the client is to be dropped
// (closed, malformed, too slow to send the rest of a message it began).
bool ServeOne(int fd, Token& token, const SecTokendCallbacks& callbacks) {
  std::optional<Bytes> payload = protocol::ReceiveMessage(fd);
  if (!payload) return false;
  std::optional<protocol::Request> request = protocol::ParseRequest(payload->data(), payload->size());
  OPENSSL_cleanse(payload->data(), payload->size());
  if (!request) return false;
  Bytes reply = callbacks.dispatch(token, *request);
  const bool sent = protocol::SendMessage(fd, reply);
  OPENSSL_cleanse(reply.data(), reply.size());
  return sent;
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

}  // namespace

int SecTokendMain(int argc, char* argv[], const SecTokendCallbacks* callbacks, const SecTokendSupport* support) {
  if (token == nullptr || callbacks == nullptr || callbacks->dispatch == nullptr) return 1;
  if (support != nullptr && support->initial != nullptr) support->initial();
  const tl::paths::UserDirResult dir = tl::paths::PrepareUserDir();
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
  const std::string lockPath = tl::paths::UserPath("tltokend-" + HexDigest(*reader) + ".pid");
  const int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) return 1;
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    Log("a token daemon already serves " + *reader);
    close(lockFd);
    return 0;
  }

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return 1;
  const int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify >= 0) inotify_add_watch(inotify, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  int result = 0;
  {
    ReaderWatch watch;
    Publication publication;
    if (!watch.Start(*reader, pipeFds[1])) {
      Log("no PC/SC service");
      result = 1;
    }
    std::vector<int> clients;
    bool claimed = false, done = result != 0;
    while (!done) {
      std::vector<pollfd> fds = {{pipeFds[0], POLLIN, 0}, {publication.listenFd(), POLLIN, 0}, {inotify, POLLIN, 0}};
      for (int client : clients) fds.push_back({client, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        result = 1;
        break;
      }
      if (fds[0].revents & POLLIN) {
        char event = 0;
        if (read(pipeFds[0], &event, 1) != 1) break;
        if (event == kCardGone && claimed) {
          token->didDisconnect();
          for (int client : clients) close(client);
          clients.clear();
          publication.Remove();
          done = true;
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
          if (!TokenNameAcceptable(tokenName)) tokenName = "reader-" + HexDigest(*reader);
          if (!publication.Publish(folder, tokenName, *reader)) Log("cannot publish the token " + tokenName);
          ConsumeLockRequest(publication.file(), *token);
        }
      }
      if (done) break;
      if (fds[1].revents & POLLIN) {
        const int client = accept4(publication.listenFd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          const timeval limit{5, 0};
          setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
          if (PeerAllowed(client) && clients.size() < kMaxClients)
            clients.push_back(client);
          else
            close(client);
        }
      }
      for (size_t i = 3; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if ((fds[i].revents & POLLIN) && ServeOne(fds[i].fd, *token, *callbacks)) continue;
        close(fds[i].fd);
        clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
      }
      if (fds[2].revents & POLLIN) {
        char events[4096];
        while (read(inotify, events, sizeof events) > 0) {
        }
        if (!publication.file().empty()) ConsumeLockRequest(publication.file(), *token);
      }
    }
    for (int client : clients) close(client);
  }
  if (inotify >= 0) close(inotify);
  close(pipeFds[0]);
  close(pipeFds[1]);
  if (support != nullptr && support->terminate != nullptr) support->terminate();
  unlink(lockPath.c_str());
  close(lockFd);
  return result;
}

}  // namespace Tokend
