// The token socket's messages. Every message is a u32 little-endian payload
// length (at most kMaxMessage) and the payload. A request's payload starts
// with its operation; byte strings are a u32 length and the bytes. A reply's
// payload is an i32 status (0: done) and, when done, the operation's result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Tokend::protocol {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kMaxMessage = 64 * 1024;

enum class Op : uint32_t {
  kFind = 1,          // record type -> records
  kSign = 2,          // key handle, digest algorithm, padding, input -> signature
  kDecrypt = 3,       // key handle, cipher text -> clear text
  kAuthenticate = 4,  // mode, tag, sample type, sample -> nothing
  kChangePin = 5,     // tag, old PIN, new PIN -> nothing
  kPinStatus = 6,     // PIN number -> status word
  kIsLocked = 7,      // -> 1 locked, 0 not
};

struct Request {
  Op op = Op::kFind;
  uint32_t recordType = 0;  // kFind
  uint32_t key = 0;         // kSign, kDecrypt: the key's record handle
  uint32_t digest = 0;      // kSign
  std::optional<uint32_t> padding;  // kSign: absent means the default
  uint32_t mode = 0;        // kAuthenticate
  uint32_t number = 0;      // kPinStatus, kAuthenticate's sample type
  std::string tag;          // kAuthenticate, kChangePin
  Bytes data;               // input, cipher text, sample, old PIN
  Bytes second;             // kChangePin: new PIN
  ~Request();               // PIN bytes wiped
};

// One record of a find reply.
struct FoundRecord {
  uint32_t recordType = 0;
  uint32_t handle = 0;  // the record's place in its relation, from 1
  std::string printName;
  Bytes data;           // a certificate's DER; empty for keys
  uint32_t sign = 0, decrypt = 0;
};

// Parses a request payload; nullopt for anything malformed (unknown
// operation, a length past the payload, bytes left over, a text with NUL).
std::optional<Request> ParseRequest(const uint8_t* payload, size_t length);
Bytes EncodeRequest(const Request& request);

Bytes EncodeFound(const std::vector<FoundRecord>& records);
std::optional<std::vector<FoundRecord>> ParseFound(const uint8_t* data, size_t length);

// Reply payloads.
Bytes EncodeReply(int32_t status, const Bytes& result = {});
struct Reply {
  int32_t status = 0;
  Bytes result;
};
std::optional<Reply> ParseReply(const uint8_t* payload, size_t length);

// Writer and reader of the fields.
void PutU32(Bytes& out, uint32_t value);
void PutBytes(Bytes& out, const uint8_t* data, size_t length);
class Reader {
 public:
  Reader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  bool U32(uint32_t* value);
  bool Field(Bytes* value);
  bool Text(std::string* value);
  bool done() const { return offset_ == length_; }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t offset_ = 0;
};

// Whole messages on a connected socket. Send answers false when the socket
// failed; Receive nullopt at the end, on an error or for a length over
// kMaxMessage (the connection is then to be closed).
bool SendMessage(int fd, const Bytes& payload);
std::optional<Bytes> ReceiveMessage(int fd);

}  // namespace Tokend::protocol
