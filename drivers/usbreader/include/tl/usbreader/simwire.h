// The link between the driver's simulated USB transport and a simulated CCID
// reader that lives in another process (the test that runs pcscd) or thread.
//
// One UNIX stream socket per opened device. The driver sends a request, the
// reader answers it; nothing else travels. All numbers little-endian.
//
//   request: op u8, three 0 bytes, length u32, time-out ms u32, payload
//   reply:   result u32, length u32, payload
//
//   op        request length / payload          reply payload
//   kOpen     0 / none                          vendor u16, product u16, location u32
//   kBulkOut  n / the transfer                  none
//   kBulkIn   most bytes wanted / none          the bytes received (at most that many;
//                                               none with kOk: a zero-length packet;
//                                               with kTimeout: those that came first)
//   kReset    0 / none                          none
//   kClose    0 / none                          none (the device is free once answered)
//   kClearHalt 1 bulk-in, 0 bulk-out / none     none (the pipe's halt is cleared)
//
// The time-out is the transfer's own (kBulkOut, kBulkIn): the reader may
// wait that long for a reply before it answers kTimeout. kOverflow: a
// packet was longer than the room the transfer had left. Bulk-in packets
// are kPacketSize bytes.
//
// A device that another connection holds answers kOpen with kBusy.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tl::usbreader::simwire {

// Names the simulated devices: a list of socket paths separated by ':'.
// When set, the driver opens these instead of USB devices.
inline constexpr const char* kEnvVariable = "TL_USBREADER_SIM";

enum class Op : uint8_t { kOpen = 1, kBulkOut = 2, kBulkIn = 3, kReset = 4, kClose = 5, kClearHalt = 6 };

enum class Result : uint32_t { kOk = 0, kTimeout = 1, kStall = 2, kIoError = 3, kBusy = 4, kOverflow = 5 };

inline constexpr size_t kRequestHeader = 12;
inline constexpr size_t kReplyHeader = 8;
inline constexpr size_t kOpenReply = 8;
inline constexpr size_t kPacketSize = 64;
// No transfer in either direction is larger.
inline constexpr uint32_t kMaxPayload = 65536;

inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Exact transfers; false on end of stream or error.
inline bool ReadFull(int fd, uint8_t* out, size_t n) {
  while (n > 0) {
    const ssize_t got = recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

inline bool WriteFull(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t put = send(fd, data, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace tl::usbreader::simwire
