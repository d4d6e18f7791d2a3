#include "usb.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "bundle_info.h"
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

// A slot-status query reads at most this many replies looking for its own.
constexpr int kSlotStatusReads = 3;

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

size_t WriteUSB(DEVICE_EXTENSION& device, size_t length, const uint8_t* bytes) {
  if (!device.usb || device.usb->OutStalled()) return 0;
  if (device.usb->BulkOut({bytes, length}, kWriteTimeoutMs) != UsbResult::kOk) return 0;
  return length;
}

size_t ReadUSB(DEVICE_EXTENSION& device, uint32_t timeout_ms, size_t length, uint8_t* buffer) {
  if (!device.usb || device.usb->InStalled()) return 0;
  auto& ring = device.ring;
  if (ring.read_index == ring.write_index) {
    uint8_t in[kMaxBulkRead];
    const size_t ask = device.large_transfer ? kMaxBulkRead : std::min(length, kMaxBulkRead);
    size_t got = 0;
    if (device.usb->BulkIn({in, ask}, &got, timeout_ms) != UsbResult::kOk &&
        device.usb->BulkIn({in, ask}, &got, timeout_ms) != UsbResult::kOk) {
      device.usb->Reset();
      return 0;
    }
    got = std::min(got, ask);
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
  return n;
}

void DropStaleBytes(DEVICE_EXTENSION& device) { device.ring.read_index = device.ring.write_index; }

int GetCardStatus(DEVICE_EXTENSION& device) {
  const CcidMessage msg = CcidBuildSlotStatus();
  DropStaleBytes(device);
  if (WriteUSB(device, msg.bytes.size(), msg.bytes.data()) == msg.bytes.size()) {
    for (int i = 0; i < kSlotStatusReads; ++i) {
      uint8_t reply[kCcidHeader] = {};
      const size_t got = ReadUSB(device, kSlotStatusTimeoutMs, sizeof reply, reply);
      if (got == 0) break;  // no reply: the last known state stands
      DropStaleBytes(device);
      if (got < kCcidHeader || reply[0] != kReplySlotStatus || reply[6] != msg.expected_code) {
        continue;  // a stale reply of an earlier exchange: dropped
      }
      const uint8_t icc = reply[7] & 0x03;
      if (icc == 0 || icc == 1) device.card_present = 1;
      if (icc == 2) device.card_present = 0;
      break;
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
