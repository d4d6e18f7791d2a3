// The System V key of a named object, from its key file.
#pragma once

#include <sys/ipc.h>
#include <sys/stat.h>

#include <cstdint>

namespace tl::mutex {

// A 31-bit mix of the key file's device and inode. ftok keeps only 16 bits
// of the inode and 8 of the device, so the key files of different names met
// on one key and their objects shared a semaphore.
inline key_t NamedObjectKey(const struct stat& st) {
  uint64_t x = static_cast<uint64_t>(st.st_dev) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(st.st_ino);
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  key_t key = static_cast<key_t>(x & 0x7FFFFFFF);
  return key == IPC_PRIVATE ? 1 : key;
}

}  // namespace tl::mutex
