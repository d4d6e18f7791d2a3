// cached_prompt_requester PIN [MARK]: a test program that asks tlcached for a
// prompted PIN for its own process (command 8) on a connection of its own,
// as the card-service layer does. It is a process of its own so that the
// daemon reads the environment it was started with (its display). With
// MARK, that file is made once the daemon has read the whole request: the
// asking thread waits for the reply in read on the connection, and nothing
// it sent is left unread (SIOCOUTQ 0). Exit status: 0 when the PIN came and
// is PIN; else the reply's status, 100 when the answer does not decrypt, 101
// when it is another PIN, 102 when the daemon cannot be reached, 103 when
// MARK cannot be made, 64 for a wrong use.
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "uxcache.h"

namespace {

// Whether thread tid of this process waits in read on fd.
bool ReadingFrom(pid_t tid, int fd) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string first;
  if (!(in >> number >> first)) return false;
  return number == SYS_read && std::stol(first, nullptr, 16) == fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 64;
  int connection = -1;
  if (UXCacheConnect(&connection) != UXC_OK) return 102;
  const uint32_t self = static_cast<uint32_t>(getpid());
  uint8_t cipher[160];
  uint32_t length = sizeof cipher;
  std::atomic<pid_t> asking{0};
  std::atomic<bool> answered{false};
  int status = UXC_IO_ERROR;
  std::thread ask([&] {
    asking = gettid();
    status = UXCacheGetInfo(connection, 1, self, &length, cipher);
    answered = true;
  });
  bool marked = argc == 2;
  while (!marked && !answered) {
    int unread = -1;
    if (asking != 0 && ReadingFrom(asking, connection) && ioctl(connection, SIOCOUTQ, &unread) == 0 &&
        unread == 0) {
      const int mark = open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (mark >= 0) close(mark);
      marked = mark >= 0;
      if (!marked) break;
    }
    usleep(5000);
  }
  ask.join();
  if (!marked) return status != UXC_OK ? status : 103;
  if (status != UXC_OK) return status;
  uint8_t pin[160];
  uint32_t pinLength = sizeof pin;
  if (UXCPinTransportDecrypt(self, cipher, length, pin, &pinLength) != 0) return 100;
  const bool same = pinLength == std::strlen(argv[1]) && std::memcmp(pin, argv[1], pinLength) == 0;
  explicit_bzero(pin, sizeof pin);
  explicit_bzero(cipher, sizeof cipher);
  return same ? 0 : 101;
}
