/*
 * Makes a token reachable through a listening socket and a file that names it, and clears away
 * such pairs whose daemon has ended. Publish has the socket listening before the token file
 * appears, so whoever finds the file can already connect. It records what it made, and Remove
 * deletes only that, so a second Remove does nothing.
 */
#include "publication.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "tokend/token_file.h"

namespace Tokend {

bool Publication::Publish(const std::string& folder, const std::string& name, const std::string& reader) {
  file_ = folder + "/" + name;
  socket_ = file_ + ".sock";
  sockaddr_un address{};
  // The >= leaves room for the terminating zero that the memcpy below copies too.
  if (socket_.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "tltokend: socket path too long: %s\n", socket_.c_str());
    return false;
  }
  struct stat st {};
  if (lstat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(socket_.c_str());
  listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_ < 0) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
  // With this mask bind creates the socket as 0600 at once. The mask belongs to the whole process,
  // so it is put back right after.
  const mode_t old = umask(0177);
  const int bound = bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  umask(old);
  if (bound != 0 || chmod(socket_.c_str(), 0600) != 0 || listen(listen_, 64) != 0) {
    std::fprintf(stderr, "tltokend: cannot open the socket %s: %s\n", socket_.c_str(), std::strerror(errno));
    return false;
  }
  socketMade_ = true;
  const std::string content = FormatTokenFile({reader, socket_});
  // The leading dot keeps a half-written file out of RemoveStalePublications; rename then shows
  // the complete file in one step.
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

void Publication::Remove() {
  if (listen_ >= 0) close(listen_);
  listen_ = -1;
  if (socketMade_) unlink(socket_.c_str());
  if (fileMade_) unlink(file_.c_str());
  socketMade_ = fileMade_ = false;
}

void RemoveStalePublications(const std::string& folder, const std::string& reader) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name.empty() || name.front() == '.' || name.ends_with(".sock") || name.ends_with(".lock")) continue;
      names.emplace_back(name);
    }
    closedir(dir);
  }
  // Deleting starts only after the directory scan has closed, so the scan does not run over a
  // changing folder.
  for (const std::string& name : names) {
    const std::string file = folder + "/" + name;
    const std::optional<TokenFile> content = ReadTokenFile(file);
    if (!content || content->reader != reader || TokenPublicationLive(file)) continue;
    const std::string socket = file + ".sock";
    struct stat st {};
    // The socket goes first: if this is interrupted, the token file is still there for a later run
    // to find, whereas a lone .sock would be skipped.
    if (lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(socket.c_str());
    unlink(file.c_str());
    std::fprintf(stderr, "tltokend: removed the token %s left by a daemon that ended\n", name.c_str());
  }
}

}  // namespace Tokend
