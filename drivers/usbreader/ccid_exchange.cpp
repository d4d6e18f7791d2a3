#include "ccid_exchange.h"

#include <chrono>
#include <cstring>
#include <memory>

#include "bus_faults.h"
#include "usb.h"

namespace tl::usbreader {

namespace {

bool TimeExtension(const uint8_t* header) { return (header[7] & 0xC0) == 0x80; }

// Replies not the command's own, and zero-length packets, one exchange
// reads past at most before it gives up.
constexpr int kMaxStrayReads = 16;

enum class Read { kBytes, kZeroLength, kOverflow, kFailed };

// One ioctl_scr read of up to `want` bytes appended to the reply.
Read ReadMore(DEVICE_EXTENSION& device, ExchangeBlock& block, size_t want, CcidReply* reply) {
  std::memset(block.read, 0, sizeof block.read);
  block.read_length = static_cast<uint32_t>(want);
  const int got = ioctl_scr(device, kOpRead, block);
  if (got < 1) {
    if (device.last_read == ReadEnd::kZeroLength) return Read::kZeroLength;
    return device.last_read == ReadEnd::kOverflow ? Read::kOverflow : Read::kFailed;
  }
  const size_t n = std::min<size_t>(static_cast<size_t>(got), sizeof reply->bytes - reply->received);
  std::memcpy(reply->bytes + reply->received, block.read, n);
  reply->received += n;
  return Read::kBytes;
}

// The device's message is over: the ring is empty and a short (or
// zero-length) packet ended the transfer that filled it.
bool MessageEnded(const DEVICE_EXTENSION& device) {
  return device.ring.read_index == device.ring.write_index && device.ring.message_ended;
}

// The reply to the command just sent: its type, slot and sequence, and no
// more bytes than its dwLength announces.
bool OwnReply(const DEVICE_EXTENSION& device, const CcidReply& reply, uint8_t reply_type) {
  return reply.type() == reply_type && reply.bytes[5] == 0 && reply.sequence() == device.expected_code &&
         reply.received <= kCcidHeader + size_t{reply.data_length()};
}

std::span<const uint8_t> Taken(const CcidReply& reply) { return {reply.bytes, reply.received}; }

}  // namespace

void ApplyReplyFixup(const DEVICE_EXTENSION& device, uint8_t* header, size_t length) {
  if (!device.build->reply_fixup || !device.smartcard || length < 9) return;
  const uint8_t* info = device.smartcard->ReaderExtension->reader_info;
  if (info[2] != 0x01 || info[3] != 0x29) return;
  const uint8_t type = header[0];
  if (header[6] != device.expected_code || header[8] != 1) return;
  if (type != kReplyDataBlock && type != kReplyParameters && type != kReplyEscape) return;
  if (header[7] != 0x80) header[8] = 0;
}

DriverStatus CcidExchange(DEVICE_EXTENSION& device, const CcidMessage& command_message, size_t chunk,
                          uint8_t reply_type, CcidReply* reply) {
  *reply = CcidReply{};
  if (command_message.bytes.size() > kMessageBuffer) return kStatusNoMemory;
  CcidMessage message = command_message;
  auto block = std::make_unique<ExchangeBlock>();
  PrepareForCommand(device, message);
  const uint8_t sequence = message.expected_code;
  // The reply may still come: one that carries this sequence later is this
  // command's, never the next one's.
  const auto give_up = [&](DriverStatus rc) {
    MarkOwed(device, sequence, reply_type);
    return rc;
  };
  device.message_length = static_cast<uint32_t>(message.bytes.size());
  std::memcpy(block->write, message.bytes.data(), message.bytes.size());
  block->write_length = static_cast<uint32_t>(message.bytes.size());
  if (ioctl_scr(device, kOpWrite, *block) < 1) return give_up(kStatusIoTimeout);

  device.message_length = static_cast<uint32_t>(chunk);
  const uint8_t command = message.bytes[0];
  const auto start = std::chrono::steady_clock::now();
  const auto budget = std::chrono::milliseconds(device.time_extension_budget_ms);
  bool discarded = false;
  int strays = 0;
  for (;;) {
    reply->received = 0;
    std::memset(reply->bytes, 0, sizeof reply->bytes);
    Read read = ReadMore(device, *block, chunk, reply);
    // A transfer that timed out after part of a header: its rest is read on.
    while (read == Read::kBytes && reply->received < kCcidHeader && !MessageEnded(device)) {
      read = ReadMore(device, *block, chunk - reply->received, reply);
    }
    if (read == Read::kFailed) {
      // Silence or a failed pipe: whatever came of a reply is skipped.
      if (reply->received > 0) SkipRestOfMessage(device, Taken(*reply));
      return give_up(discarded ? kStatusUnsuccessful : kStatusIoTimeout);
    }
    if (read == Read::kBytes && reply->received < kCcidHeader) {
      // A short packet ended the transfer before a whole header.
      LogBusFault(device, BusFault::kCutReply,
                  "a reply of %zu bytes ended before its %zu-byte header; the command 0x%02X failed",
                  reply->received, kCcidHeader, command);
      SkipRestOfMessage(device, Taken(*reply));
      return give_up(kStatusUnsuccessful);
    }
    if (read == Read::kBytes) {
      ApplyReplyFixup(device, reply->bytes, reply->received);
      if (OwnReply(device, *reply, reply_type)) {
        // A time-extension reply only says the answer comes later: read
        // again, whatever its error byte, which CCID makes the card's wait
        // multiplier.
        if (!TimeExtension(reply->bytes)) break;
        SkipRestOfMessage(device, Taken(*reply));
        if (std::chrono::steady_clock::now() - start >= budget) return give_up(kStatusIoTimeout);
        continue;
      }
      if (!PassOver(device, Taken(*reply))) {
        LogBusFault(device, BusFault::kStrayReply,
                    "discarded a reply (type 0x%02X, slot %u, sequence 0x%02X, %zu bytes) that is not "
                    "the reply to the command 0x%02X (sequence 0x%02X)",
                    reply->type(), reply->bytes[5], reply->sequence(), reply->received, command,
                    device.expected_code);
      }
      discarded = true;
    }
    // A zero-length packet is no reply: it ends the transfer of an earlier
    // reply that filled whole packets. Nor is a packet that overflowed.
    if (++strays > kMaxStrayReads) return give_up(kStatusUnsuccessful);
  }
  if (reply->failed()) {
    SkipRestOfMessage(device, Taken(*reply));
    return kStatusSuccess;
  }
  const size_t whole = kCcidHeader + size_t{reply->data_length()};
  if (whole > kMessageBuffer) {
    LogBusFault(device, BusFault::kOversizedReply,
                "a reply announced %u data bytes, more than the %zu the driver takes; the command "
                "0x%02X failed",
                reply->data_length(), kMaxMessageData, command);
    SkipRestOfMessage(device, Taken(*reply));  // its rest is dropped as it comes
    return kStatusSuccess;  // incomplete: larger than the message buffer
  }
  while (reply->received < whole) {
    if (MessageEnded(device)) {
      // The bytes that came show it: the rest of this reply never comes.
      LogBusFault(device, BusFault::kCutReply,
                  "a reply announcing %u data bytes ended after %zu; the command 0x%02X failed at once",
                  reply->data_length(), reply->received - kCcidHeader, command);
      reply->rest_failed = true;
      break;
    }
    const Read read = ReadMore(device, *block, whole - reply->received, reply);
    if (read != Read::kBytes && read != Read::kZeroLength) {
      SkipRestOfMessage(device, Taken(*reply));  // its rest, should it come
      reply->rest_failed = true;
      break;
    }
  }
  return kStatusSuccess;
}

DriverStatus CcidCheckReply(const DEVICE_EXTENSION& device, const CcidReply& reply,
                            uint8_t reply_type) {
  if (reply.received < kCcidHeader || reply.type() != reply_type ||
      reply.sequence() != device.expected_code) {
    return kStatusUnsuccessful;
  }
  return IFDProcessStatus(reply.status(), reply.error());
}

}  // namespace tl::usbreader
