// A client of a token daemon's socket: the token file's socket path, one
// connection, one call per request (tokend/protocol.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tokend/protocol.h"

namespace tl::tokend::client {

using Tokend::protocol::Bytes;
using Tokend::protocol::FoundRecord;
using Tokend::protocol::Reply;

// The "socket=" line of a token file (read without following a link).
std::optional<std::string> SocketOfTokenFile(const std::string& tokenFile);

// Starts the token daemon `program` for `reader` with this process's
// environment, its standard error appended to `logPath`; the child's pid, or
// -1 when it could not be started.
pid_t SpawnTokend(const std::string& program, const std::string& reader, const std::string& logPath);

class TokenClient {
 public:
  // Connects to the socket; false when it cannot.
  bool Connect(const std::string& socketPath);
  ~TokenClient();

  // Each answers nullopt when the connection failed, else the reply.
  std::optional<Reply> Call(const Tokend::protocol::Request& request);
  std::optional<std::vector<FoundRecord>> Find(uint32_t recordType, int32_t* status = nullptr);
  std::optional<Reply> VerifyPin(const std::string& pin);  // "PIN1", a password sample
  std::optional<Reply> Lock();                             // authenticate with mode 0x10000
  std::optional<Reply> ChangePin(const std::string& oldPin, const std::string& newPin);
  std::optional<Reply> Sign(uint32_t key, uint32_t digest, const Bytes& input, std::optional<uint32_t> padding = {});
  std::optional<Reply> Decrypt(uint32_t key, const Bytes& cipher);
  std::optional<Reply> PinStatus(uint32_t pin = 1);
  std::optional<Reply> IsLocked();

 private:
  int fd_ = -1;
};

// A reply's status for people: its number and, where the token kit names
// it, the name ("0x8001094A (DeviceError)").
std::string StatusText(int32_t status);

// Digest algorithms of a signature request.
inline constexpr uint32_t kDigestNone = 0, kDigestMd5 = 7, kDigestSha1 = 8;

}  // namespace tl::tokend::client
