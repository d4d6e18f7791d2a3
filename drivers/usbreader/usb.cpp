#include "usb.h"

#include <algorithm>
#include <chrono>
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
// Messages one drain reads at most.
constexpr int kDrainReads = 8;
// Transfers one read makes at most while it drops a skipped message's
// bytes: more than the largest CCID message needs.
constexpr int kSkipTransfers = 72;
// Packet size when the transport names none.
constexpr size_t kDefaultPacket = 64;

size_t RingAvailable(const DEVICE_EXTENSION& d) {
  return (d.ring.write_index + kRingSize - d.ring.read_index) % kRingSize;
}

void Consume(DEVICE_EXTENSION& d, size_t n) {
  d.ring.read_index = static_cast<uint32_t>((d.ring.read_index + n) % kRingSize);
}

size_t PacketOf(const DEVICE_EXTENSION& d) {
  const size_t p = d.usb ? d.usb->PacketSize() : 0;
  return p > 0 && p <= kMaxBulkRead ? p : kDefaultPacket;
}

// Bytes of the transfer that filled the ring taken so far.
size_t TakenOfTransfer(const DEVICE_EXTENSION& d) {
  return (d.ring.read_index + kRingSize - d.ring.fill_index) % kRingSize;
}

// A skipped message reached the end its dwLength gives. Where that is not
// at a packet boundary and bytes follow it, the packet was longer than the
// message says: those bytes are its own, and so is what follows up to its
// short packet.
void EndOfSkippedMessage(DEVICE_EXTENSION& d) {
  if (RingAvailable(d) == 0 || TakenOfTransfer(d) % PacketOf(d) == 0) return;
  Consume(d, RingAvailable(d));
  if (!d.ring.message_ended) d.ring.skip = kSkipToShortPacket;
}

// Drops what the ring holds of a message being skipped.
void SkipInRing(DEVICE_EXTENSION& d) {
  auto& ring = d.ring;
  if (ring.skip == 0) return;
  const size_t n = std::min<size_t>(RingAvailable(d), ring.skip);
  Consume(d, n);
  if (ring.skip != kSkipToShortPacket) ring.skip -= static_cast<uint32_t>(n);
  if (RingAvailable(d) == 0) {
    if (ring.message_ended) ring.skip = 0;  // the short packet that ends it came
  } else if (ring.skip == 0) {
    EndOfSkippedMessage(d);
  }
}

void SetCardPresent(DEVICE_EXTENSION& d, uint8_t status) {
  const uint8_t icc = status & 0x03;
  if (icc == 0 || icc == 1) d.card_present = 1;
  if (icc == 2) d.card_present = 0;
  if (d.smartcard) d.smartcard->ReaderExtension->card_present = d.card_present;
}

// The owed replies' row of a reply type; nullptr for a type no reply has.
std::array<uint64_t, 256>* OwedOfType(OwedReplies& o, uint8_t type) {
  return type >= kReplyDataBlock && type <= kReplyEscape ? &o.marked[type - kReplyDataBlock] : nullptr;
}

bool OwedReply(DEVICE_EXTENSION& d, uint8_t type, uint8_t sequence) {
  const auto* row = OwedOfType(d.owed, type);
  return row && (*row)[sequence] != 0;
}

void ReleaseOwed(DEVICE_EXTENSION& d, uint8_t type, uint8_t sequence) {
  auto* row = OwedOfType(d.owed, type);
  if (!row || (*row)[sequence] == 0) return;
  (*row)[sequence] = 0;
  if (type == kReplySlotStatus) d.owed.poll.reset(sequence);
  --d.owed.count;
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
  device.ring.read_index = device.ring.write_index = device.ring.fill_index = 0;
  device.ring.message_ended = 0;
  device.ring.skip = 0;
  device.owed = {};
  device.slow_polls = 0;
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
  device.ring.read_index = device.ring.write_index = device.ring.fill_index = 0;
  device.ring.skip = 0;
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

// One bulk-in transfer into the empty ring, of whole packets (at most 1024
// bytes, all 1024 with the large-transfer flag), tried once more when it
// brought nothing. False when it brought no byte; device.last_read tells why.
// Two silent transfers in a row reset the device when `silence_resets` (every
// read of a command), not for the presence poll, whose short time-out a
// reader may well miss.
bool FillRing(DEVICE_EXTENSION& device, uint32_t timeout_ms, size_t length, bool silence_resets) {
  auto& ring = device.ring;
  uint8_t in[kMaxBulkRead];
  const size_t packet = PacketOf(device);
  const size_t want = device.large_transfer ? kMaxBulkRead : std::min(length, kMaxBulkRead);
  const size_t ask = std::min(kMaxBulkRead, (want + packet - 1) / packet * packet);
  size_t got = 0;
  const auto nothing = [&got](UsbResult r) {
    return r == UsbResult::kIoError || (r == UsbResult::kTimeout && got == 0);
  };
  UsbResult r = device.usb->BulkIn({in, ask}, &got, timeout_ms);
  if (nothing(r)) {
    const UsbResult first = r;
    r = device.usb->BulkIn({in, ask}, &got, timeout_ms);
    if (nothing(r)) {
      const bool silent = first == UsbResult::kTimeout && r == UsbResult::kTimeout;
      if (!silent || silence_resets) {
        device.usb->Reset();
        ring.skip = 0;  // the device starts again at a message's start
      }
      device.last_read = silent ? ReadEnd::kTimeout : ReadEnd::kFailed;
      return false;
    }
  }
  if (r == UsbResult::kStall) {
    (void)ClearHalt(device, true);
    device.last_read = ReadEnd::kStall;
    return false;
  }
  if (r == UsbResult::kOverflow) {
    LogBusFault(device, BusFault::kOverflow,
                "a bulk-in packet was longer than the %zu bytes its transfer had room for; it was "
                "dropped and the device was not reset",
                ask);
    device.last_read = ReadEnd::kOverflow;
    return false;
  }
  got = std::min(got, ask);
  // A time-out after some packets ends no message: its rest may still come.
  const bool timed_out = r == UsbResult::kTimeout;
  if (timed_out) {
    LogBusFault(device, BusFault::kTimedOutPart,
                "a bulk-in transfer timed out after %zu bytes; the message they begin is read on", got);
  }
  ring.message_ended = !timed_out && got < ask ? 1 : 0;
  ring.fill_index = ring.write_index;
  if (got == 0) {
    device.last_read = ReadEnd::kZeroLength;
    return false;
  }
  for (size_t i = 0; i < got; ++i) {
    ring.data[ring.write_index] = in[i];
    ring.write_index = static_cast<uint32_t>((ring.write_index + 1) % kRingSize);
  }
  device.last_read = ReadEnd::kData;
  return true;
}

size_t ReadRing(DEVICE_EXTENSION& device, uint32_t timeout_ms, size_t length, uint8_t* buffer,
                bool silence_resets) {
  device.last_read = ReadEnd::kFailed;
  if (!device.usb) return 0;
  // A halt that an earlier clear left in place: cleared again first.
  if (device.usb->InStalled() && !device.usb->ClearHalt(true)) return 0;
  auto& ring = device.ring;
  SkipInRing(device);
  for (int transfers = 0; RingAvailable(device) == 0; ++transfers) {
    if (transfers == kSkipTransfers) {
      device.last_read = ReadEnd::kFailed;
      return 0;
    }
    const bool skipping = ring.skip != 0;
    if (!FillRing(device, timeout_ms, length, silence_resets)) {
      // The packet of nothing that ends a skipped message of whole packets.
      if (skipping && device.last_read == ReadEnd::kZeroLength) {
        ring.skip = 0;
        continue;
      }
      return 0;
    }
    SkipInRing(device);
  }
  const size_t n = std::min(RingAvailable(device), length);
  for (size_t i = 0; i < n; ++i) {
    buffer[i] = ring.data[ring.read_index];
    ring.read_index = static_cast<uint32_t>((ring.read_index + 1) % kRingSize);
  }
  device.last_read = ReadEnd::kData;
  return n;
}

// Up to a whole header: read on while a transfer that timed out after part
// of it left the message going.
size_t ReadHeader(DEVICE_EXTENSION& device, uint32_t timeout_ms, uint8_t* head) {
  size_t got = ReadRing(device, timeout_ms, kCcidHeader, head, false);
  while (got > 0 && got < kCcidHeader && RingAvailable(device) == 0 && !device.ring.message_ended) {
    const size_t more = ReadRing(device, timeout_ms, kCcidHeader - got, head + got, false);
    if (more == 0) break;
    got += more;
  }
  return got;
}

// Reads what the reader still sends for earlier commands, each message
// passed over whole, until a read brings nothing.
void DrainPipe(DEVICE_EXTENSION& device) {
  for (int i = 0; i < kDrainReads; ++i) {
    uint8_t head[kCcidHeader] = {};
    const size_t got = ReadHeader(device, kDrainTimeoutMs, head);
    if (got == 0) {
      if (device.last_read == ReadEnd::kZeroLength || device.last_read == ReadEnd::kOverflow) continue;
      break;
    }
    const std::span<const uint8_t> taken(head, got);
    if (got < kCcidHeader) {
      SkipRestOfMessage(device, taken);
    } else if (!PassOver(device, taken)) {
      LogBusFault(device, BusFault::kStaleBytes,
                  "discarded a reply (type 0x%02X, sequence 0x%02X) of an earlier exchange before "
                  "the next command",
                  head[0], head[6]);
    }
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

namespace {

// Discards what the ring holds; when the message those bytes belong to goes
// on, its rest is skipped up to its short packet.
void DropStaleBytes(DEVICE_EXTENSION& device) {
  SkipInRing(device);
  if (RingAvailable(device) == 0) return;
  Consume(device, RingAvailable(device));
  if (!device.ring.message_ended) device.ring.skip = kSkipToShortPacket;
}

}  // namespace

void SkipRestOfMessage(DEVICE_EXTENSION& device, std::span<const uint8_t> taken) {
  uint64_t rest = kSkipToShortPacket;
  if (taken.size() >= 5) {
    const uint64_t whole = kCcidHeader + uint64_t{CcidDataLength(taken)};
    // More bytes than its dwLength announces: it ends at its short packet.
    if (whole >= taken.size()) rest = std::min<uint64_t>(whole - taken.size(), kSkipToShortPacket);
  }
  device.ring.skip = static_cast<uint32_t>(rest);
  if (rest == 0) {
    EndOfSkippedMessage(device);
  } else {
    SkipInRing(device);
  }
}

void MarkOwed(DEVICE_EXTENSION& device, uint8_t sequence, uint8_t reply_type, bool poll) {
  OwedReplies& o = device.owed;
  auto* row = OwedOfType(o, reply_type);
  if (!row) return;
  if ((*row)[sequence] == 0) {
    if (o.count >= kMaxOwedReplies) {
      // The oldest is forgotten: its reply, should it come, is a stray.
      uint8_t type = 0;
      uint8_t oldest = 0;
      uint64_t when = UINT64_MAX;
      for (uint8_t t = kReplyDataBlock; t <= kReplyEscape; ++t) {
        for (size_t s = 0; s < 256; ++s) {
          const uint64_t m = (*OwedOfType(o, t))[s];
          if (m != 0 && m < when) {
            when = m;
            type = t;
            oldest = static_cast<uint8_t>(s);
          }
        }
      }
      ReleaseOwed(device, type, oldest);
    }
    ++o.count;
  }
  (*row)[sequence] = ++o.marks;
  if (reply_type == kReplySlotStatus) o.poll[sequence] = poll;
}

namespace {

// A reply of any type with this sequence is owed.
bool IsOwed(const DEVICE_EXTENSION& device, uint8_t sequence) {
  for (const auto& row : device.owed.marked) {
    if (row[sequence] != 0) return true;
  }
  return false;
}

}  // namespace

void PrepareForCommand(DEVICE_EXTENSION& device, CcidMessage& message) {
  DropStaleBytes(device);
  uint8_t& sequence = message.bytes[6];
  if (message.bytes[0] != ccid::kEscape) {
    for (int i = 0; i < 256 && IsOwed(device, sequence); ++i) sequence = static_cast<uint8_t>(sequence + 1);
  } else if (OwedReply(device, kReplyEscape, sequence)) {
    DrainPipe(device);
    // A reply with it is this command's from now on.
    ReleaseOwed(device, kReplyEscape, sequence);
  }
  message.expected_code = sequence;
  device.expected_code = sequence;
}

bool PassOver(DEVICE_EXTENSION& device, std::span<const uint8_t> taken) {
  const uint8_t type = taken[0];
  const uint8_t sequence = taken[6];
  const uint8_t status = taken[7];
  SkipRestOfMessage(device, taken);
  if (taken[5] != 0 || !OwedReply(device, type, sequence)) return false;
  const bool extension = (status & 0xC0) == 0x80;  // the reply itself is still to come
  const bool poll = type == kReplySlotStatus && device.owed.poll[sequence];
  if (!extension) ReleaseOwed(device, type, sequence);
  if (!extension && type == kReplySlotStatus) SetCardPresent(device, status);
  if (!extension && poll) {
    device.slow_polls = 1;
    LogBusFault(device, BusFault::kLatePoll,
                "a slot-status reply came after its poll had given up; the card's state is taken "
                "from it and polls wait up to %u ms for their own",
                kSlowPollTimeoutMs);
  } else {
    LogBusFault(device, BusFault::kLateReply,
                "passed over the late reply (type 0x%02X, sequence 0x%02X) to an earlier command that "
                "had ended without it",
                type, sequence);
  }
  return true;
}

int GetCardStatus(DEVICE_EXTENSION& device) {
  CcidMessage msg = CcidBuildSlotStatus();
  PrepareForCommand(device, msg);
  if (WriteUSB(device, msg.bytes.size(), msg.bytes.data()) != msg.bytes.size()) {
    MarkOwed(device, msg.expected_code, kReplySlotStatus, true);  // it may have reached the reader
  } else {
    const auto start = std::chrono::steady_clock::now();
    bool answered = false;
    bool stray = false;
    int replies = 0;
    int packets = 0;
    uint32_t wait = 0;
    while (replies < kSlotStatusReads) {
      wait = device.slow_polls ? kSlowPollTimeoutMs : kSlotStatusTimeoutMs;
      uint8_t reply[kCcidHeader] = {};
      const size_t got = ReadHeader(device, wait, reply);
      if (got == 0) {
        // A zero-length packet is no reply; silence leaves the last known state.
        if (device.last_read == ReadEnd::kZeroLength && ++packets <= kSlotStatusPackets) continue;
        if (device.last_read == ReadEnd::kOverflow) {
          stray = true;
          ++replies;
          continue;
        }
        break;
      }
      ++replies;
      const std::span<const uint8_t> taken(reply, got);
      if (got == kCcidHeader && reply[0] == kReplySlotStatus && reply[5] == 0 &&
          reply[6] == msg.expected_code) {
        SkipRestOfMessage(device, taken);
        SetCardPresent(device, reply[7]);
        answered = true;
        break;
      }
      if (got < kCcidHeader) {
        SkipRestOfMessage(device, taken);
      } else if (PassOver(device, taken)) {
        continue;  // an earlier poll's: the card's state then
      }
      stray = true;
    }
    if (stray) {
      LogBusFault(device, BusFault::kStrayReply,
                  "a slot-status poll discarded a reply that was not its own%s",
                  answered ? "" : " and got none of its own");
    }
    if (answered) {
      // Answered as quickly as polls expect: the usual time-out again.
      if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2 * kSlotStatusTimeoutMs)) {
        device.slow_polls = 0;
      }
    } else {
      // Its reply may still come: the card's state then, for a later read.
      MarkOwed(device, msg.expected_code, kReplySlotStatus, true);
      if (!stray && device.last_read == ReadEnd::kTimeout) {
        LogBusFault(device, BusFault::kSilentPoll,
                    "no slot-status reply within %u ms; the card's state stays as last known until "
                    "its late reply comes",
                    wait);
      }
      device.slow_polls = 0;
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
