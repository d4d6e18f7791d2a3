/*
 * Carries requests to a token daemon over a Unix stream socket and reads the replies. Connect
 * stores the socket in fd_, which the later calls share and the destructor closes. The named
 * operations fill in a protocol request and hand it to Call, which does the sending, receiving and
 * parsing; Find also unpacks the records. Free functions beside the class find the socket path,
 * start a daemon and format a status.
 */
#include "token_client.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tokend/errors.h"
#include "tokend/token_file.h"

// POSIX leaves this declaration to the program; SpawnTokend passes the variable on to the child.
extern char** environ;

namespace tl::tokend::client {

namespace protocol = Tokend::protocol;

std::optional<std::string> SocketOfTokenFile(const std::string& tokenFile) {
  const std::optional<Tokend::TokenFile> file = Tokend::ReadTokenFile(tokenFile);
  if (!file) return std::nullopt;
  return file->socket;
}

// The caller owns the returned child and must reap it with waitpid.
pid_t SpawnTokend(const std::string& program, const std::string& reader, const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending lets several daemons share one log without overwriting each other's lines; mode 0600
  // matters only when the file is created.
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--reader"), const_cast<char*>(reader.c_str()),
                  nullptr};
  pid_t pid = -1;
  // posix_spawn returns an error number and may leave pid unspecified on failure, hence the reset
  // to -1.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Call it once per object, before any request, as fd_ holds a single descriptor.
bool TokenClient::Connect(const std::string& socketPath) {
  sockaddr_un address{};
  // The path must leave room for its terminating zero, which the memcpy below copies too: a
  // 108-byte sun_path takes at most 107 characters.
  if (socketPath.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

TokenClient::~TokenClient() {
  if (fd_ >= 0) close(fd_);
}

// Blocks until the reply arrives. Each request is followed by one receive on the same stream,
// which keeps replies paired with their requests.
std::optional<Reply> TokenClient::Call(const protocol::Request& request) {
  if (fd_ < 0 || !protocol::SendMessage(fd_, protocol::EncodeRequest(request))) return std::nullopt;
  std::optional<Bytes> payload = protocol::ReceiveMessage(fd_);
  if (!payload) return std::nullopt;
  return protocol::ParseReply(payload->data(), payload->size());
}

// *status is written only once a reply has been parsed, so set it beforehand. A refusal gives an
// empty list, not nullopt; only the status tells it from a search without matches.
std::optional<std::vector<FoundRecord>> TokenClient::Find(uint32_t recordType, int32_t* status) {
  protocol::Request r;
  r.op = protocol::Op::kFind;
  r.recordType = recordType;
  std::optional<Reply> reply = Call(r);
  if (!reply) return std::nullopt;
  if (status != nullptr) *status = reply->status;
  if (reply->status != 0) return std::vector<FoundRecord>{};
  return protocol::ParseFound(reply->result.data(), reply->result.size());
}

std::optional<Reply> TokenClient::VerifyPin(const std::string& pin) {
  protocol::Request r;
  r.op = protocol::Op::kAuthenticate;
  r.tag = "PIN1";
  r.number = 79;
  r.data.assign(pin.begin(), pin.end());
  return Call(r);
}

// Shares the operation of VerifyPin; the mode sets it apart, and no tag or PIN is filled in.
std::optional<Reply> TokenClient::Lock() {
  protocol::Request r;
  r.op = protocol::Op::kAuthenticate;
  r.mode = 0x10000;
  return Call(r);
}

// The old PIN travels in data and the new one in second.
std::optional<Reply> TokenClient::ChangePin(const std::string& oldPin, const std::string& newPin) {
  protocol::Request r;
  r.op = protocol::Op::kChangePin;
  r.tag = "PIN1";
  r.data.assign(oldPin.begin(), oldPin.end());
  r.second.assign(newPin.begin(), newPin.end());
  return Call(r);
}

std::optional<Reply> TokenClient::Sign(uint32_t key, uint32_t digest, const Bytes& input,
                                       std::optional<uint32_t> padding) {
  protocol::Request r;
  r.op = protocol::Op::kSign;
  r.key = key;
  r.digest = digest;
  r.padding = padding;
  r.data = input;
  return Call(r);
}

std::optional<Reply> TokenClient::Decrypt(uint32_t key, const Bytes& cipher) {
  protocol::Request r;
  r.op = protocol::Op::kDecrypt;
  r.key = key;
  r.data = cipher;
  return Call(r);
}

std::optional<Reply> TokenClient::PinStatus(uint32_t pin) {
  protocol::Request r;
  r.op = protocol::Op::kPinStatus;
  r.number = pin;
  return Call(r);
}

std::optional<Reply> TokenClient::IsLocked() {
  protocol::Request r;
  r.op = protocol::Op::kIsLocked;
  return Call(r);
}

// The cast shows a negative status as its 32-bit pattern: -2147415734 becomes 0x8001094A. That
// text needs 11 bytes with its terminator, so 16 are enough.
std::string StatusText(int32_t status) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%08X", static_cast<uint32_t>(status));
  const std::string name = Tokend::StatusName(status);
  return name.empty() ? number : std::string(number) + " (" + name + ")";
}

}  // namespace tl::tokend::client
