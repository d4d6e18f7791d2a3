// The System V key of a named object, from its key file.
#pragma once

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>

namespace tl::mutex {

// statx of an open key file, or of a key file's path (a link not followed):
// the fields NamedObjectKey needs.
inline bool KeyFileStat(int fd, struct statx* stx) {
  return statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, stx) == 0;
}
inline bool KeyFileStat(const char* path, struct statx* stx) {
  return statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, stx) == 0;
}

// A 31-bit mix of the key file's device, inode and birth time. ftok keeps
// only 16 bits of the inode and 8 of the device, so the key files of
// different names met on one key; and an inode that is used again for a
// new key file (key files can be cleaned away) must not find the semaphore
// of the file it had before, with that object's state: the birth time
// differs.
inline key_t NamedObjectKey(const struct statx& stx) {
  const uint64_t dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  const uint64_t birth =
      (stx.stx_mask & STATX_BTIME) != 0
          ? static_cast<uint64_t>(stx.stx_btime.tv_sec) * 1000000000ull + stx.stx_btime.tv_nsec
          : 0;
  uint64_t x = dev * 0x9E3779B97F4A7C15ull ^ stx.stx_ino ^ birth * 0xC2B2AE3D27D4EB4Full;
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  key_t key = static_cast<key_t>(x & 0x7FFFFFFF);
  return key == IPC_PRIVATE ? 1 : key;
}

}  // namespace tl::mutex
