// USB side of a reader: opening it, bulk writes, ring-buffered bulk reads,
// the slot-status query and the exchange block operations (`ioctl_scr`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ccid_messages.h"
#include "device.h"

namespace tl::usbreader {

// Number of supported (vendor, product) pairs of the last opened bundle.
extern uint32_t ReaderInfoCount;

// Time-outs in milliseconds.
inline constexpr uint32_t kReadTimeoutMs = 60000;
inline constexpr uint32_t kWriteTimeoutMs = 60000;
inline constexpr uint32_t kSlotStatusTimeoutMs = 10;
// A poll's wait once the reader has answered a poll late (device.slow_polls).
inline constexpr uint32_t kSlowPollTimeoutMs = 100;
// Each bulk-in transfer that drains what an earlier exchange left.
inline constexpr uint32_t kDrainTimeoutMs = 10;
// One bulk-in transfer asks for at most this many bytes.
inline constexpr size_t kMaxBulkRead = 1024;
// Replies still owed that a device keeps; the oldest is forgotten first.
inline constexpr uint32_t kMaxOwedReplies = 64;

// The exchange block that every `ioctl_scr` call passes.
struct ExchangeBlock {
  uint8_t write[2048];
  uint32_t write_length;
  uint8_t read[2048];
  uint32_t read_length;  // in: bytes to read (0: 2048); out: bytes read
};
static_assert(sizeof(ExchangeBlock) == 4104);
static_assert(offsetof(ExchangeBlock, write_length) == 2048);
static_assert(offsetof(ExchangeBlock, read) == 2052);
static_assert(offsetof(ExchangeBlock, read_length) == 4100);

// Exchange operations.
inline constexpr int kOpCardPresent = 11;
inline constexpr int kOpWrite = 13;
inline constexpr int kOpRead = 14;
inline constexpr int kOpNothing = 15;

// Opens the first device that the bundle's Info.plist names (entry 0) and
// that this driver does not hold yet, builds the reader's ini path and
// sizes the transfer buffers from it. 1 opened, 0 failed.
int OpenUSB(DEVICE_EXTENSION& device, uint32_t reader_index);
// 1 when the device closed, else 0. The ring is emptied.
int CloseUSB(DEVICE_EXTENSION& device);
// Length written, or 0 when the write fails. A halted bulk-out pipe is
// cleared (the write that found it halted fails, the next one goes out).
size_t WriteUSB(DEVICE_EXTENSION& device, size_t length, const uint8_t* bytes);
// Bytes delivered (0 to length) from the ring, which one bulk transfer
// fills when it is empty (asking for whole packets, so that a longer packet
// never overflows it); device.last_read and device.ring.message_ended tell
// how it ended. A failed transfer is tried once more and two failures in a
// row reset the device; a zero-length packet delivers nothing and is not
// retried; a halted pipe is cleared and the read fails; a time-out after
// some bytes delivers them and ends no message. Bytes of a message being
// skipped (ring.skip) are dropped as they come.
size_t ReadUSB(DEVICE_EXTENSION& device, uint32_t timeout_ms, size_t length, uint8_t* buffer);
// Skips the rest of a message whose first bytes (`taken`, from its header
// on) were read: by its dwLength, or up to the short packet that ends it
// where its dwLength does not (before a packet's end, or before bytes that
// came after it).
void SkipRestOfMessage(DEVICE_EXTENSION& device, std::span<const uint8_t> taken);
// The reply (of this type) to the command with this sequence may still
// come; `poll` when the command was a presence poll.
void MarkOwed(DEVICE_EXTENSION& device, uint8_t sequence, uint8_t reply_type, bool poll = false);
// Before a command is written: the ring emptied, and the message's sequence
// made to differ from every sequence still owed a reply (an escape's, its
// sub-code, cannot differ: while an escape reply with it is owed, the pipe
// is drained instead), then kept as the device's expected code.
void PrepareForCommand(DEVICE_EXTENSION& device, CcidMessage& message);
// A reply that is not the one the command or poll being read waits for,
// whose first bytes (a whole header) were read: skipped whole. A reply to a
// command still owed one is that command's late reply: its sequence is no
// longer owed (unless it is a time extension), a slot status gives the
// card's state, and a line is logged. True for a late reply, false for a
// stray.
bool PassOver(DEVICE_EXTENSION& device, std::span<const uint8_t> taken);
// Slot status: 1 card present, 0 absent; kept as the card-present flag. A
// reader that gives no slot-status reply leaves the last known state and is
// not reset for its silence; its late reply, read by a later poll or
// command, is the card's state then, and polls wait longer for their own.
int GetCardStatus(DEVICE_EXTENSION& device);
int ioctl_scr(DEVICE_EXTENSION& device, int operation, ExchangeBlock& block);

size_t LocalWrite(DEVICE_EXTENSION& device, const uint8_t* buffer, size_t length);
size_t LocalRead(DEVICE_EXTENSION& device, uint8_t* buffer, size_t length);

}  // namespace tl::usbreader
