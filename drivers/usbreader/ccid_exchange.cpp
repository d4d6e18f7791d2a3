#include "ccid_exchange.h"

#include <chrono>
#include <cstring>
#include <memory>

#include "usb.h"

namespace tl::usbreader {

namespace {

bool TimeExtension(const uint8_t* header) { return (header[7] & 0xC0) == 0x80; }

// One ioctl_scr read of up to `want` bytes appended to the reply.
bool ReadMore(DEVICE_EXTENSION& device, ExchangeBlock& block, size_t want, CcidReply* reply) {
  std::memset(block.read, 0, sizeof block.read);
  block.read_length = static_cast<uint32_t>(want);
  const int got = ioctl_scr(device, kOpRead, block);
  if (got < 1) return false;
  const size_t n = std::min<size_t>(static_cast<size_t>(got), sizeof reply->bytes - reply->received);
  std::memcpy(reply->bytes + reply->received, block.read, n);
  reply->received += n;
  return true;
}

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

DriverStatus CcidExchange(DEVICE_EXTENSION& device, const CcidMessage& message, size_t chunk,
                          uint8_t reply_type, CcidReply* reply) {
  *reply = CcidReply{};
  if (message.bytes.size() > kMessageBuffer) return kStatusNoMemory;
  auto block = std::make_unique<ExchangeBlock>();
  DropStaleBytes(device);
  device.expected_code = message.expected_code;
  device.message_length = static_cast<uint32_t>(message.bytes.size());
  std::memcpy(block->write, message.bytes.data(), message.bytes.size());
  block->write_length = static_cast<uint32_t>(message.bytes.size());
  if (ioctl_scr(device, kOpWrite, *block) < 1) return kStatusIoTimeout;

  device.message_length = static_cast<uint32_t>(chunk);
  const auto start = std::chrono::steady_clock::now();
  const auto budget = std::chrono::milliseconds(device.time_extension_budget_ms);
  for (;;) {
    reply->received = 0;
    std::memset(reply->bytes, 0, sizeof reply->bytes);
    if (!ReadMore(device, *block, chunk, reply)) return kStatusIoTimeout;
    // A time-extension reply only says the answer comes later: read again,
    // whatever its error byte, which CCID makes the card's wait multiplier.
    if (reply->received < kCcidHeader || !TimeExtension(reply->bytes)) break;
    if (std::chrono::steady_clock::now() - start >= budget) return kStatusIoTimeout;
  }
  ApplyReplyFixup(device, reply->bytes, reply->received);

  if (reply->received < kCcidHeader || reply->type() != reply_type ||
      reply->sequence() != device.expected_code || reply->failed()) {
    DropStaleBytes(device);
    return kStatusSuccess;
  }
  const size_t whole = kCcidHeader + size_t{reply->data_length()};
  if (whole > kMessageBuffer) {
    DropStaleBytes(device);
    return kStatusSuccess;  // incomplete: larger than the message buffer
  }
  while (reply->received < whole) {
    if (!ReadMore(device, *block, whole - reply->received, reply)) {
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
