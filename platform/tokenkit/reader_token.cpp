/*
 * Answers from the file system whether a reader already has a daemon or a published token. The
 * reader's name is hashed into a fixed-length lock file name; DaemonServes finds that file's
 * device and inode and looks for them in the kernel's lock list, while TokenPublished searches the
 * token files for the reader's name.
 */
#include "tokend/reader_token.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "tokend/main.h"
#include "tokend/token_file.h"

namespace Tokend {
namespace {

// A line of /proc/locks: "<n>: FLOCK  ADVISORY  WRITE <pid> <maj>:<min>:<ino> <start> <end>";
// a waiter's line has "->" after the number and holds nothing.
bool HoldsFlock(const std::string& line, unsigned major, unsigned minor, unsigned long long inode) {
  std::istringstream fields(line);
  std::string number, kind, mode, access, pid, file;
  if (!(fields >> number >> kind) || kind != "FLOCK") return false;
  if (!(fields >> mode >> access >> pid >> file)) return false;
  unsigned lockMajor = 0, lockMinor = 0;
  unsigned long long lockInode = 0;
  char end = 0;
  // Device numbers are hexadecimal and the inode decimal: "fd:01:77" gives 253, 1 and 77. The
  // extra %c must not match, so trailing characters make the count 4 and are refused.
  if (std::sscanf(file.c_str(), "%x:%x:%llu%c", &lockMajor, &lockMinor, &lockInode, &end) != 3) return false;
  return lockMajor == major && lockMinor == minor && lockInode == inode;
}

}  // namespace

std::string ReaderDigest(const std::string& reader) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(reader.data()), reader.size(), digest);
  char hex[33];
  // Half of the 32 digest bytes are used, giving 32 characters. Each call's terminating zero is
  // overwritten by the next; the last lands in hex[32].
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 32);
}

std::string DaemonLockName(const std::string& reader) { return "tltokend-" + ReaderDigest(reader) + ".pid"; }

bool DaemonServes(int userDir, const std::string& reader) {
  struct stat st {};
  if (fstatat(userDir, DaemonLockName(reader).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  // The file existing proves nothing, as it can outlast its daemon; the lock ends with its holder.
  // Reading the list avoids taking the lock here.
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (HoldsFlock(line, major(st.st_dev), minor(st.st_dev), st.st_ino)) return true;
  }
  return false;
}

bool TokenPublished(int tokensDir, const std::string& reader) {
  // A fresh descriptor is opened because closedir closes the one it is given; tokensDir stays open
  // for the caller.
  const int fd = openat(tokensDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool published = false;
  while (!published) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (!TokenNameAcceptable(entry->d_name)) continue;
    const std::optional<TokenFile> file = ReadTokenFileAt(dirfd(dir), entry->d_name);
    published = file && file->reader == reader;
  }
  closedir(dir);
  return published;
}

}  // namespace Tokend
