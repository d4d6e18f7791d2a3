// cached_prompt_requester PIN: a test program that asks tlcached for a
// prompted PIN for its own process (command 8) on a connection of its own,
// as the card-service layer does. It is a process of its own so that the
// daemon reads the environment it was started with (its display). Exit
// status: 0 when the PIN came and is PIN; else the reply's status, 100 when
// the answer does not decrypt, 101 when it is another PIN, 102 when the
// daemon cannot be reached, 64 for a wrong use.
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "uxcache.h"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  int connection = -1;
  if (UXCacheConnect(&connection) != UXC_OK) return 102;
  const uint32_t self = static_cast<uint32_t>(getpid());
  uint8_t cipher[160];
  uint32_t length = sizeof cipher;
  const int status = UXCacheGetInfo(connection, 1, self, &length, cipher);
  if (status != UXC_OK) return status;
  uint8_t pin[160];
  uint32_t pinLength = sizeof pin;
  if (UXCPinTransportDecrypt(self, cipher, length, pin, &pinLength) != 0) return 100;
  const bool same = pinLength == std::strlen(argv[1]) && std::memcmp(pin, argv[1], pinLength) == 0;
  explicit_bzero(pin, sizeof pin);
  explicit_bzero(cipher, sizeof cipher);
  return same ? 0 : 101;
}
