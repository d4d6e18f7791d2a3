// A published token file read from disk, and whether its daemon still
// listens on the socket it names.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tokend/token_file.h"

namespace Tokend {

std::optional<TokenFile> ReadTokenFile(const std::string& path) { return ReadTokenFileAt(AT_FDCWD, path.c_str()); }

std::optional<TokenFile> ReadTokenFileAt(int dir, const char* name) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open from
  // waiting on a FIFO without a writer, which the S_ISREG test then rejects.
  const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // The extra byte tells a file of exactly kMaxTokenFile bytes from a longer one: the longer one
    // fills the buffer, leaves text empty and yields nullopt.
    char buffer[kMaxTokenFile + 1];
    size_t got = 0;
    for (;;) {
      const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == sizeof buffer) break;
    }
    if (got <= kMaxTokenFile) text.assign(buffer, got);
  }
  close(fd);
  if (text.empty()) return std::nullopt;
  return ParseTokenFile(text);
}

bool TokenPublicationLive(const std::string& path) {
  const std::optional<TokenFile> file = ReadTokenFile(path);
  sockaddr_un address{};
  // A path as long as sun_path is refused too, because the copy below takes size() + 1 bytes to
  // include the terminating NUL.
  if (!file || file->socket.empty() || file->socket.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, file->socket.c_str(), file->socket.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // A full backlog answers EAGAIN: someone listens.
  const bool live = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN;
  // Closing comes after live is computed, since close may change the errno that connect left.
  close(fd);
  return live;
}

}  // namespace Tokend
