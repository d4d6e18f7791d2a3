/*
 * Turns requests, lists of found records and replies into bytes and back, and carries those bytes
 * over a stream socket. Each parser reads its fields in the order the matching encoder wrote them,
 * so the two must change together. A parser that meets a bad field gives nullopt, not a partly
 * filled result. SendMessage puts a four-byte length before the payload, which tells
 * ReceiveMessage where the message ends.
 */
#include "tokend/protocol.h"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Tokend::protocol {

Request::~Request() {
  // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
  // optimized away.
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
  if (!second.empty()) OPENSSL_cleanse(second.data(), second.size());
}

void PutU32(Bytes& out, uint32_t value) {
  // Least significant byte first on any host: 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutBytes(Bytes& out, const uint8_t* data, size_t length) {
  PutU32(out, static_cast<uint32_t>(length));
  if (length != 0) out.insert(out.end(), data, data + length);
}

bool Reader::U32(uint32_t* value) {
  // Here and in Field offset_ moves only after a check, so it stays within length_ and the
  // subtraction cannot wrap.
  if (length_ - offset_ < 4) return false;
  const uint8_t* p = data_ + offset_;
  *value = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  offset_ += 4;
  return true;
}

bool Reader::Field(Bytes* value) {
  uint32_t n = 0;
  // Comparing n with what is left, rather than adding it to offset_, means a huge n cannot
  // overflow the sum.
  if (!U32(&n) || n > length_ - offset_) return false;
  value->assign(data_ + offset_, data_ + offset_ + n);
  offset_ += n;
  return true;
}

bool Reader::Text(std::string* value) {
  Bytes bytes;
  // A zero byte is refused, since code using c_str() would see the text cut short there.
  if (!Field(&bytes) || (!bytes.empty() && std::memchr(bytes.data(), 0, bytes.size()) != nullptr)) return false;
  value->assign(bytes.begin(), bytes.end());
  return true;
}

std::optional<Request> ParseRequest(const uint8_t* payload, size_t length) {
  if (payload == nullptr || length > kMaxMessage) return std::nullopt;
  Reader in(payload, length);
  Request r;
  uint32_t op = 0;
  if (!in.U32(&op)) return std::nullopt;
  bool ok = false;
  switch (static_cast<Op>(op)) {
    case Op::kFind: ok = in.U32(&r.recordType); break;
    case Op::kSign: {
      uint32_t hasPadding = 0, padding = 0;
      // Both padding words are on the wire even without padding, which keeps the layout fixed.
      // With hasPadding 0 the second is read and dropped; a flag above 1 fails the request.
      ok = in.U32(&r.key) && in.U32(&r.digest) && in.U32(&hasPadding) && in.U32(&padding) && hasPadding <= 1 &&
           in.Field(&r.data);
      if (hasPadding == 1) r.padding = padding;
      break;
    }
    case Op::kDecrypt: ok = in.U32(&r.key) && in.Field(&r.data); break;
    case Op::kAuthenticate: ok = in.U32(&r.mode) && in.Text(&r.tag) && in.U32(&r.number) && in.Field(&r.data); break;
    case Op::kChangePin: ok = in.Text(&r.tag) && in.Field(&r.data) && in.Field(&r.second); break;
    case Op::kPinStatus: ok = in.U32(&r.number); break;
    case Op::kIsLocked: ok = true; break;
    default: return std::nullopt;
  }
  if (!ok || !in.done()) return std::nullopt;
  r.op = static_cast<Op>(op);
  return r;
}

Bytes EncodeRequest(const Request& r) {
  Bytes out;
  PutU32(out, static_cast<uint32_t>(r.op));
  switch (r.op) {
    case Op::kFind: PutU32(out, r.recordType); break;
    case Op::kSign:
      PutU32(out, r.key);
      PutU32(out, r.digest);
      PutU32(out, r.padding ? 1 : 0);
      PutU32(out, r.padding.value_or(0));
      PutBytes(out, r.data.data(), r.data.size());
      break;
    case Op::kDecrypt:
      PutU32(out, r.key);
      PutBytes(out, r.data.data(), r.data.size());
      break;
    case Op::kAuthenticate:
      PutU32(out, r.mode);
      PutBytes(out, reinterpret_cast<const uint8_t*>(r.tag.data()), r.tag.size());
      PutU32(out, r.number);
      PutBytes(out, r.data.data(), r.data.size());
      break;
    case Op::kChangePin:
      PutBytes(out, reinterpret_cast<const uint8_t*>(r.tag.data()), r.tag.size());
      PutBytes(out, r.data.data(), r.data.size());
      PutBytes(out, r.second.data(), r.second.size());
      break;
    case Op::kPinStatus: PutU32(out, r.number); break;
    case Op::kIsLocked: break;
  }
  return out;
}

Bytes EncodeFound(const std::vector<FoundRecord>& records) {
  Bytes out;
  PutU32(out, static_cast<uint32_t>(records.size()));
  for (const FoundRecord& f : records) {
    PutU32(out, f.recordType);
    PutU32(out, f.handle);
    PutBytes(out, reinterpret_cast<const uint8_t*>(f.printName.data()), f.printName.size());
    PutBytes(out, f.data.data(), f.data.size());
    PutU32(out, f.sign);
    PutU32(out, f.decrypt);
  }
  return out;
}

std::optional<std::vector<FoundRecord>> ParseFound(const uint8_t* data, size_t length) {
  Reader in(data, length);
  uint32_t count = 0;
  // A record takes at least 24 bytes: four numbers and two length words. Checking this first keeps
  // a short message from causing a huge allocation; 52 bytes allow at most 52 / 24 = 2 records.
  if (!in.U32(&count) || count > length / 24) return std::nullopt;
  std::vector<FoundRecord> records(count);
  for (FoundRecord& f : records)
    if (!in.U32(&f.recordType) || !in.U32(&f.handle) || !in.Text(&f.printName) || !in.Field(&f.data) ||
        !in.U32(&f.sign) || !in.U32(&f.decrypt))
      return std::nullopt;
  if (!in.done()) return std::nullopt;
  return records;
}

Bytes EncodeReply(int32_t status, const Bytes& result) {
  Bytes out;
  PutU32(out, static_cast<uint32_t>(status));
  out.insert(out.end(), result.begin(), result.end());
  return out;
}

std::optional<Reply> ParseReply(const uint8_t* payload, size_t length) {
  Reader in(payload, length);
  uint32_t status = 0;
  if (!in.U32(&status)) return std::nullopt;
  // U32 succeeded, so length is at least 4 and payload + 4 is in range; at exactly 4 the result is
  // empty.
  return Reply{static_cast<int32_t>(status), Bytes(payload + 4, payload + length)};
}

namespace {

bool WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE, which by default ends the process.
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = recv(fd, data, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool SendMessage(int fd, const Bytes& payload) {
  if (payload.size() > kMaxMessage) return false;
  Bytes header;
  PutU32(header, static_cast<uint32_t>(payload.size()));
  return WriteAll(fd, header.data(), header.size()) && WriteAll(fd, payload.data(), payload.size());
}

std::optional<Bytes> ReceiveMessage(int fd) {
  uint8_t header[4];
  if (!ReadAll(fd, header, sizeof header)) return std::nullopt;
  uint32_t length = 0;
  Reader(header, 4).U32(&length);
  // The length comes from the peer, so it is checked before memory is allocated for it.
  if (length > kMaxMessage) return std::nullopt;
  Bytes payload(length);
  if (length != 0 && !ReadAll(fd, payload.data(), length)) return std::nullopt;
  return payload;
}

}  // namespace Tokend::protocol
