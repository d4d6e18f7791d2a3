// The CCID exchange discipline that every IFD operation runs its message
// through: write, read the reply (time extensions read again within a total
// time-out), read the rest of a long reply, repair the reply where the build
// does so, check type and sequence, map status and error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ccid_messages.h"
#include "device.h"
#include "status.h"

namespace tl::usbreader {

// First read of a chunked reply: 64 bytes, 512 with the large-transfer flag.
inline constexpr size_t kSmallChunk = 64;
inline constexpr size_t kLargeChunk = 512;

struct CcidReply {
  uint8_t bytes[kMessageBuffer] = {};
  size_t received = 0;       // bytes read into `bytes`
  bool rest_failed = false;  // a read of the rest of the data failed

  uint8_t type() const { return bytes[0]; }
  uint8_t sequence() const { return bytes[6]; }
  uint8_t status() const { return bytes[7]; }
  uint8_t error() const { return bytes[8]; }
  uint8_t b9() const { return bytes[9]; }
  uint32_t data_length() const { return CcidDataLength(bytes); }
  // The whole reply is in: header and every data byte it announces.
  bool complete() const {
    return received >= kCcidHeader && received - kCcidHeader >= data_length();
  }
  // The data bytes; empty unless complete().
  std::span<const uint8_t> data() const {
    if (!complete()) return {};
    return {bytes + kCcidHeader, data_length()};
  }
  bool failed() const { return (status() & 0xC0) == 0x40; }
};

// Writes the message (14 when that fails) and reads its reply: the first
// `chunk` bytes, again in place of every time-extension reply until the
// device's budget is spent (14), then the rest of its data (at most the
// 512-byte message buffer; a larger reply stays incomplete). Only the
// command's own reply is taken: a whole header of `reply_type`, slot 0, the
// expected sequence and no more bytes than its dwLength announces; any other
// reply is skipped whole (and logged) and the read goes on, and a
// zero-length packet is no reply. Before the write the ring is emptied and
// the message's sequence made to differ from those of earlier commands whose
// reply may still come (PrepareForCommand); a command that ends without its
// reply leaves its own sequence owed. The header is repaired (tltusbv2)
// before it is checked.
// 0 once the command's own reply was read (reply->rest_failed when its rest
// did not come: at once when a short packet ended it early); 14 when nothing
// came; 1 when replies came but none was the command's own, or the first
// ended before a whole header.
[[nodiscard]] DriverStatus CcidExchange(DEVICE_EXTENSION& device, const CcidMessage& message,
                                        size_t chunk, uint8_t reply_type, CcidReply* reply);

// Step 4 and 5 of the discipline: reply type and sequence (else 1), then
// the status and error mapping.
[[nodiscard]] DriverStatus CcidCheckReply(const DEVICE_EXTENSION& device, const CcidReply& reply,
                                          uint8_t reply_type);

// The tltusbv2 repair: with reader information bytes 1, 0x29, a data-block,
// parameters or escape reply with the expected sequence, error byte 1 and a
// status other than 0x80 gets error byte 0.
void ApplyReplyFixup(const DEVICE_EXTENSION& device, uint8_t* header, size_t length);

}  // namespace tl::usbreader
