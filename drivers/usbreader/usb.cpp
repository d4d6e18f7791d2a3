#include "usb.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "bundle_info.h"
#include "bus_faults.h"
#include "ccid_messages.h"
#include "device_setup.h"
#include "settings.h"

namespace tl::usbreader {

uint32_t ReaderInfoCount = 0;

namespace {

// Locations of the devices this driver holds, so that a second channel
// takes the next reader instead of the first one again.
std::mutex g_held_mu;
std::set<uint32_t> g_held;

// A slot-status query reads at most this many replies looking for its own,
// and skips at most this many zero-length packets besides.
constexpr int kSlotStatusReads = 3;
constexpr int kSlotStatusPackets = 2;
// Transfers of one drain at most.
constexpr int kDrainTransfers = 8;

size_t RingAvailable(const DEVICE_EXTENSION& d) {
  return (d.ring.write_index + kRingSize - d.ring.read_index) % kRingSize;
}

}  // namespace

int OpenUSB(DEVICE_EXTENSION& device, uint32_t reader_index) {
  const auto readers = ReadOwnBundle(device.build->bundle_id);
  if (!readers) return 0;
  ReaderInfoCount = static_cast<uint32_t>(readers->ids.size());
  {
    std::lock_guard lock(g_held_mu);
    device.usb = OpenTransport(readers->ids[0], [](uint32_t loc) { return g_held.count(loc) > 0; });
    if (!device.usb) return 0;
    device.location_id = device.usb->LocationId();
    g_held.insert(device.location_id);
  }
  device.ring.read_index = device.ring.write_index = 0;
  device.ring.message_ended = 0;
  device.reply_owed = 0;
  device.fault_logged = {};  // a device opened anew has its own lines
  device.reader_index = reader_index;
  device.ini_path = iCreateINIPath(*device.build, device.usb->ProductId(), reader_index);
  // The buffer size comes from this reader's own file, read now that it is known.
  if (device.smartcard) {
    GetBufferSizeFromReg(device);
    SMARTCARD_EXTENSION& sc = *device.smartcard;
    if (device.buffer_size > sc.SmartcardRequest.BufferSize) {
      sc.SmartcardRequest.BufferSize = sc.SmartcardReply.BufferSize = device.buffer_size;
      if (SmartcardInitialize(sc) != kStatusSuccess) {
        CloseUSB(device);
        return 0;
      }
    }
  }
  return 1;
}

int CloseUSB(DEVICE_EXTENSION& device) {
  {
    std::lock_guard lock(g_held_mu);
    if (device.usb) g_held.erase(device.location_id);
  }
  device.location_id = 0;
  device.ring.read_index = device.ring.write_index = 0;
  if (!device.usb) return 0;
  const bool closed = device.usb->Close();
  device.usb.reset();
  return closed ? 1 : 0;
}

namespace {

// Clears a halted pipe (libusb_clear_halt) and logs it; the transfer that
// met the halt fails, the next one goes out. False when clearing failed.
bool ClearHalt(DEVICE_EXTENSION& device, bool in) {
  const bool cleared = device.usb->ClearHalt(in);
  LogBusFault(device, in ? BusFault::kStallIn : BusFault::kStallOut,
              "the bulk-%s pipe halted; %s, the command failed", in ? "in" : "out",
              cleared ? "its halt was cleared" : "clearing its halt failed");
  return cleared;
}

// ReadUSB, with the choice of whether two silent transfers in a row reset
// the device (every read of a command) or only end the read (the presence poll, whose
// short time-out a reader may well miss).
size_t ReadRing(DEVICE_EXTENSION& device, uint32_t timeout_ms, size_t length, uint8_t* buffer,
                bool silence_resets) {
  device.last_read = ReadEnd::kFailed;
  if (!device.usb) return 0;
  // A halt that an earlier clear left in place: cleared again first.
  if (device.usb->InStalled() && !device.usb->ClearHalt(true)) return 0;
  auto& ring = device.ring;
  if (ring.read_index == ring.write_index) {
    uint8_t in[kMaxBulkRead];
    const size_t ask = device.large_transfer ? kMaxBulkRead : std::min(length, kMaxBulkRead);
    size_t got = 0;
    UsbResult r = device.usb->BulkIn({in, ask}, &got, timeout_ms);
    if (r != UsbResult::kOk && r != UsbResult::kStall) {
      const UsbResult first = r;
      r = device.usb->BulkIn({in, ask}, &got, timeout_ms);
      if (r != UsbResult::kOk && r != UsbResult::kStall) {
        const bool silent = first == UsbResult::kTimeout && r == UsbResult::kTimeout;
        if (!silent || silence_resets) device.usb->Reset();
        device.last_read = silent ? ReadEnd::kTimeout : ReadEnd::kFailed;
        return 0;
      }
    }
    if (r == UsbResult::kStall) {
      (void)ClearHalt(device, true);
      device.last_read = ReadEnd::kStall;
      return 0;
    }
    got = std::min(got, ask);
    ring.message_ended = got < ask ? 1 : 0;
    if (got == 0) {
      device.last_read = ReadEnd::kZeroLength;
      return 0;
    }
    for (size_t i = 0; i < got; ++i) {
      ring.data[ring.write_index] = in[i];
      ring.write_index = static_cast<uint32_t>((ring.write_index + 1) % kRingSize);
    }
  }
  const size_t n = std::min(RingAvailable(device), length);
  for (size_t i = 0; i < n; ++i) {
    buffer[i] = ring.data[ring.read_index];
    ring.read_index = static_cast<uint32_t>((ring.read_index + 1) % kRingSize);
  }
  device.last_read = ReadEnd::kData;
  return n;
}

// Reads and discards what the reader still sends for earlier commands:
// transfers of a short time-out until one brings nothing.
void DrainPipe(DEVICE_EXTENSION& device) {
  device.reply_owed = 0;
  if (!device.usb) return;
  size_t dropped = 0;
  uint8_t head[kCcidHeader] = {};
  for (int i = 0; i < kDrainTransfers; ++i) {
    uint8_t in[kMaxBulkRead];
    size_t got = 0;
    const UsbResult r = device.usb->BulkIn({in, sizeof in}, &got, kDrainTimeoutMs);
    if (r == UsbResult::kStall) {
      (void)ClearHalt(device, true);
      break;
    }
    if (r != UsbResult::kOk) break;
    got = std::min(got, sizeof in);
    if (dropped == 0 && got >= kCcidHeader) std::memcpy(head, in, kCcidHeader);
    dropped += got;
  }
  if (dropped > 0) {
    LogBusFault(device, BusFault::kStaleBytes,
                "discarded %zu bytes of a reply to an earlier command (type 0x%02X, sequence 0x%02X) "
                "before the next command",
                dropped, head[0], head[6]);
  }
}

}  // namespace

size_t WriteUSB(DEVICE_EXTENSION& device, size_t length, const uint8_t* bytes) {
  if (!device.usb) return 0;
  if (device.usb->OutStalled() && !device.usb->ClearHalt(false)) return 0;
  const UsbResult r = device.usb->BulkOut({bytes, length}, kWriteTimeoutMs);
  if (r == UsbResult::kStall) {
    (void)ClearHalt(device, false);
    return 0;
  }
  return r == UsbResult::kOk ? length : 0;
}

size_t ReadUSB(DEVICE_EXTENSION& device, uint32_t timeout_ms, size_t length, uint8_t* buffer) {
  return ReadRing(device, timeout_ms, length, buffer, true);
}

void DropStaleBytes(DEVICE_EXTENSION& device) {
  device.ring.read_index = device.ring.write_index;
  device.ring.message_ended = 0;
}

void PrepareForCommand(DEVICE_EXTENSION& device) {
  DropStaleBytes(device);
  if (device.reply_owed) DrainPipe(device);
}

int GetCardStatus(DEVICE_EXTENSION& device) {
  const CcidMessage msg = CcidBuildSlotStatus();
  PrepareForCommand(device);
  if (WriteUSB(device, msg.bytes.size(), msg.bytes.data()) == msg.bytes.size()) {
    bool answered = false;
    bool stray = false;
    int replies = 0;
    int packets = 0;
    while (replies < kSlotStatusReads) {
      uint8_t reply[kCcidHeader] = {};
      const size_t got = ReadRing(device, kSlotStatusTimeoutMs, sizeof reply, reply, false);
      if (got == 0) {
        // A zero-length packet is no reply; silence leaves the last known state.
        if (device.last_read == ReadEnd::kZeroLength && ++packets <= kSlotStatusPackets) continue;
        break;
      }
      ++replies;
      DropStaleBytes(device);
      if (got < kCcidHeader || reply[0] != kReplySlotStatus || reply[5] != 0 ||
          reply[6] != msg.expected_code) {
        stray = true;  // a stale reply of an earlier exchange: dropped
        continue;
      }
      const uint8_t icc = reply[7] & 0x03;
      if (icc == 0 || icc == 1) device.card_present = 1;
      if (icc == 2) device.card_present = 0;
      answered = true;
      break;
    }
    if (stray) {
      LogBusFault(device, BusFault::kStrayReply,
                  "a slot-status poll discarded a reply that was not its own%s",
                  answered ? "" : " and got none of its own");
    }
    if (!answered) {
      // Its reply may still come: discarded before the next command.
      device.reply_owed = 1;
      if (!stray && device.last_read == ReadEnd::kTimeout) {
        LogBusFault(device, BusFault::kSilentPoll,
                    "no slot-status reply within %u ms; the card's state stays as last known and a "
                    "late reply is discarded",
                    kSlotStatusTimeoutMs);
      }
    }
  }
  if (device.smartcard) device.smartcard->ReaderExtension->card_present = device.card_present;
  return device.card_present;
}

int ioctl_scr(DEVICE_EXTENSION& device, int operation, ExchangeBlock& block) {
  switch (operation) {
    case kOpCardPresent:
      block.read[0] = device.card_present;
      block.read_length = 1;
      return 2;
    case kOpWrite: {
      const size_t n = std::min<size_t>(block.write_length, sizeof block.write);
      return static_cast<int>(WriteUSB(device, n, block.write));
    }
    case kOpRead: {
      size_t n = block.read_length == 0 ? sizeof block.read : block.read_length;
      n = std::min(n, sizeof block.read);
      block.read_length = static_cast<uint32_t>(ReadUSB(device, kReadTimeoutMs, n, block.read));
      return static_cast<int>(block.read_length);
    }
    case kOpNothing:
      return 0;
    default:
      return -19;
  }
}

size_t LocalWrite(DEVICE_EXTENSION& device, const uint8_t* buffer, size_t length) {
  return WriteUSB(device, length, buffer);
}

size_t LocalRead(DEVICE_EXTENSION& device, uint8_t* buffer, size_t length) {
  return ReadUSB(device, kReadTimeoutMs, length, buffer);
}

}  // namespace tl::usbreader
