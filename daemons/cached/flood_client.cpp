// cached_flood_client: a test program that floods tlcached as one hostile
// local user may: again and again until it is killed, it connects, asks for a
// PIN prompt for its own process (command 8) and hangs up as soon as the
// reply came or 3 ms passed. It is a process of its own so that the daemon
// reads the environment it was started with (a display named there).
#include <poll.h>
#include <unistd.h>

#include <cstdint>

#include "uxcache.h"

int main() {
  const uint32_t id[UXC_ID_WORDS] = {1, static_cast<uint32_t>(getpid())};
  uint8_t request[UXC_HEADER_SIZE];
  for (uint32_t number = 1;; ++number) {
    int connection = -1;
    if (UXCacheConnect(&connection) != UXC_OK) continue;
    UXCFillHeaderPacket(request, UXC_DIR_CLIENT, number, UXC_CMD_PIN_PROMPT, 0, id, 0, 160);
    if (writen(connection, request, sizeof request) == static_cast<ssize_t>(sizeof request)) {
      pollfd reply{connection, POLLIN, 0};
      (void)poll(&reply, 1, 3);
    }
    close(connection);
  }
}
