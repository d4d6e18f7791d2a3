// A simulated USB CCID reader with one slot, for the reader driver's tests.
//
// The USB side takes each bulk-out transfer as one CCID message and queues
// its reply; a bulk-in read of N bytes delivers at most N bytes of the reply
// at the head of the queue and keeps the rest for the next read (one reply
// never shares a transfer with the next, as a short USB packet ends it).
// What real USB devices do besides, each switched on by a test:
// - zero-length packets (SetZeroLengthPackets): a reply that fills whole
//   64-byte packets is followed by a zero-length packet; a read that asks
//   for more than the reply's last bytes takes it along (it ends that
//   transfer), a read that asks for exactly those bytes leaves it to the
//   next read, which then brings no byte;
// - real timing (SetRealTiming): a read that finds no reply ready waits up
//   to its transfer's time-out for one instead of answering kTimeout at
//   once;
// - a USB reset deactivates the card, as a reader's firmware does when the
//   bus resets it (the card must be powered again);
// - packet overflow (SetPacketOverflow): a read whose room ends inside a
//   64-byte packet fails with kOverflow, and that transfer's bytes are lost;
// - the faults of CcidFault below: late, stale, wrongly numbered, cut or
//   over-announced replies and a halted pipe in either direction, which
//   stays halted until the host clears it (ClearHalt) or resets the device,
//   and answers that come after the host gave up on them.
// The card side holds a tl::sim::Card: the command bytes of a transfer block
// are its APDU under T=0 and a T=1 block under T=1 (T1CardSide); those of
// the card-transmit escape are an APDU.
//
//   auto reader = std::make_shared<tl::sim::CcidReader>();
//   reader->Insert(tl::sim::MakeCardManagerCard());
//   reader->AddFault(tl::sim::CcidFault::TimeExtensions(0x6F, 2, 1));
//
// Thread-safe: one lock guards every call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tl/sim/card.h"
#include "tl/sim/t1_card.h"

namespace tl::sim {

// One injected misbehaviour, for the next `times` messages of type `on_type`
// (0: any message).
struct CcidFault {
  enum class Kind {
    kNoReply,         // the message is taken, nothing is answered
    kWrongSequence,   // the reply's sequence byte is off by one
    kWrongType,       // the reply's type byte is a slot status (0x81)
    kTimeExtensions,  // `count` time-extension replies (multiplier `value`) come first
    kFailed,          // the reply reports a failed command with error byte `value`
    kErrorByte,       // the reply keeps its status and carries error byte `value`
    kRawReply,        // `raw` replaces the reply
    kStallIn,         // the bulk-in pipe halts until it is cleared or the device reset
    kReadFailures,    // the next `count` bulk-in reads fail (I/O error)
    // What devices on a real bus do:
    kStallOut,            // the bulk-out pipe halts until it is cleared or the device reset
    kLate,                // the reply is ready only `count` ms after the message
    kStaleFirst,          // a stale reply (`raw`; a slot status when empty) comes before the reply
    kWrongSequenceFirst,  // a copy of the reply with its sequence byte off by one comes first
    kCut,                 // only the reply's first `count` bytes are sent (6: a cut header)
    kLongerLength,        // the reply's dwLength announces `count` bytes more than are sent
    // Answers that come after the host gave up on them:
    kHaltThenAnswer,       // the bulk-in pipe halts; the reply comes `count` ms after the host clears it
    kLateThroughReset,     // the reply comes `count` ms after the message, a USB reset notwithstanding
    kSlowTimeExtensions,   // `value` time extensions, one every `count` ms, then the reply
    kStrayTwoPacketsFirst, // a stray reply of two packets comes first; its second packet
                           // begins with what looks like the reply's header
    kTimeoutAfterPart,     // the first read of the reply brings its first `count` bytes and
                           // answers kTimeout; the rest follows
  };
  // `times` for a fault that applies to every message of its type.
  static constexpr int kAlways = -1;
  Kind kind = Kind::kNoReply;
  uint8_t on_type = 0;
  int times = 1;
  uint8_t value = 0;
  int count = 0;
  Bytes raw;

  static CcidFault Of(Kind kind, uint8_t on_type = 0, uint8_t value = 0, int count = 0) {
    CcidFault f;
    f.kind = kind;
    f.on_type = on_type;
    f.value = value;
    f.count = count;
    return f;
  }
  static CcidFault NoReply(uint8_t on_type = 0) { return Of(Kind::kNoReply, on_type); }
  static CcidFault WrongSequence(uint8_t on_type = 0) { return Of(Kind::kWrongSequence, on_type); }
  static CcidFault WrongType(uint8_t on_type = 0) { return Of(Kind::kWrongType, on_type); }
  static CcidFault TimeExtensions(uint8_t on_type, int count, uint8_t multiplier) {
    return Of(Kind::kTimeExtensions, on_type, multiplier, count);
  }
  static CcidFault Failed(uint8_t on_type, uint8_t error) { return Of(Kind::kFailed, on_type, error); }
  static CcidFault ErrorByte(uint8_t on_type, uint8_t error) {
    return Of(Kind::kErrorByte, on_type, error);
  }
  static CcidFault Raw(uint8_t on_type, Bytes raw) {
    CcidFault f = Of(Kind::kRawReply, on_type);
    f.raw = std::move(raw);
    return f;
  }
  static CcidFault StallIn() { return Of(Kind::kStallIn); }
  static CcidFault ReadFailures(int count) { return Of(Kind::kReadFailures, 0, 0, count); }
  static CcidFault StallOut() { return Of(Kind::kStallOut); }
  static CcidFault Late(uint8_t on_type, int delay_ms) { return Of(Kind::kLate, on_type, 0, delay_ms); }
  static CcidFault StaleFirst(uint8_t on_type, Bytes stale = {}) {
    CcidFault f = Of(Kind::kStaleFirst, on_type);
    f.raw = std::move(stale);
    return f;
  }
  static CcidFault WrongSequenceFirst(uint8_t on_type) { return Of(Kind::kWrongSequenceFirst, on_type); }
  static CcidFault Cut(uint8_t on_type, int bytes) { return Of(Kind::kCut, on_type, 0, bytes); }
  static CcidFault CutHeader(uint8_t on_type) { return Cut(on_type, 6); }
  static CcidFault LongerLength(uint8_t on_type, int extra) {
    return Of(Kind::kLongerLength, on_type, 0, extra);
  }
  static CcidFault HaltThenAnswer(uint8_t on_type, int delay_ms) {
    return Of(Kind::kHaltThenAnswer, on_type, 0, delay_ms);
  }
  static CcidFault LateThroughReset(uint8_t on_type, int delay_ms) {
    return Of(Kind::kLateThroughReset, on_type, 0, delay_ms);
  }
  static CcidFault SlowTimeExtensions(uint8_t on_type, uint8_t count, int every_ms) {
    return Of(Kind::kSlowTimeExtensions, on_type, count, every_ms);
  }
  static CcidFault StrayTwoPacketsFirst(uint8_t on_type) { return Of(Kind::kStrayTwoPacketsFirst, on_type); }
  static CcidFault TimeoutAfterPart(uint8_t on_type, int bytes) {
    return Of(Kind::kTimeoutAfterPart, on_type, 0, bytes);
  }
  // This fault for every message of its type, from now on.
  CcidFault Always() const {
    CcidFault f = *this;
    f.times = kAlways;
    return f;
  }
};

// USB full-speed bulk packet size of the simulated reader.
inline constexpr size_t kCcidPacketSize = 64;

class CcidReader {
 public:
  // Default reader information: data bytes 2, 0x10 (no large transfers, no
  // reply fix-up), then zeros.
  CcidReader();

  // --- USB side ---
  enum class In { kOk, kTimeout, kStall, kIoError, kOverflow };
  // One bulk-out transfer; false when the pipe is stalled (the message is
  // then not taken).
  bool BulkOut(const Bytes& transfer);
  // One bulk-in transfer of at most `max` bytes. kTimeout: no reply ready
  // (with real timing: none within `timeout_ms`), or, with bytes, a reply
  // cut by kTimeoutAfterPart. kOk with no byte: a zero-length packet.
  In BulkIn(size_t max, Bytes* out, uint32_t timeout_ms = 0);
  // Clears the halt of the bulk-in (true) or bulk-out pipe.
  void ClearHalt(bool in);
  // USB device reset: pipes unstalled, queued replies dropped, the card
  // deactivated.
  void ResetDevice();
  // Makes the reads waiting now answer kTimeout at once (a server that stops).
  void CancelWaits();

  // --- what real USB devices do (see the top of this file) ---
  void SetZeroLengthPackets(bool on);
  void SetRealTiming(bool on);
  void SetPacketOverflow(bool on);
  // A read waits at most this long (0: its own time-out) before it answers
  // kTimeout: the host's time-out, shortened for a test.
  void SetTimeoutCap(uint32_t ms);

  // --- card side ---
  void Insert(std::shared_ptr<Card> card);
  void Remove();
  bool CardPresent() const;
  bool Powered() const;

  // --- reader ---
  // The data bytes of the reader-information escape reply.
  void SetReaderInfo(Bytes data);
  uint8_t Mode() const;
  // The data with which the reader answers an escape sub-code it has no
  // behaviour of its own for (30 extended and 43 specific information, ...);
  // without it such a sub-code fails with error 0 (not supported).
  void SetEscapeAnswer(uint8_t sub_code, Bytes data);
  void AddFault(CcidFault fault);
  // Drops the faults not yet taken.
  void ClearFaults();
  // The card side of T=1 (its faults: WTX, IFS requests, bad LRC).
  T1CardSide& T1();
  // Puts a reply in the queue as if the reader had sent it unasked.
  void QueueReply(Bytes reply);

  // --- log ---
  std::vector<Bytes> Sent() const;  // every bulk-out transfer, in order
  void ClearSent();  // and the bulk-in log
  // The size asked for by every bulk-in transfer, in order.
  std::vector<size_t> InRequests() const;
  int Resets() const;
  // Halts cleared so far: bulk-in (true) or bulk-out.
  int ClearedHalts(bool in) const;
  size_t Queued() const;  // replies waiting to be read, ready or not
  size_t PendingFaults() const;  // faults not yet taken (stalls not cleared included)

 private:
  Bytes Answer(const Bytes& msg);
  Bytes Reply(uint8_t type, const Bytes& msg, uint8_t status, uint8_t error, uint8_t b9,
              const Bytes& data) const;
  Bytes SlotStatusReply(const Bytes& msg) const;
  Bytes Escape(const Bytes& msg);
  uint8_t IccStatus() const;
  // Takes the first fault that applies to a message of this type.
  bool TakeFault(uint8_t type, CcidFault* out);

  // A queued reply: its bytes (none: a zero-length packet), when it is ready
  // to be read, and whether a zero-length packet follows its last byte.
  struct Pending {
    Bytes bytes;
    std::chrono::steady_clock::time_point ready;
    bool zlp_after = false;
    int ready_after_clear_ms = -1;  // ready only this long after the bulk-in halt is cleared
    bool survives_reset = false;
    size_t timeout_after = 0;  // the first read brings this many bytes and times out
  };
  void Queue(Bytes reply, std::chrono::steady_clock::time_point ready);
  void Queue(Pending pending);

  mutable std::mutex mu_;
  std::condition_variable cv_;  // a reply queued, or waits cancelled
  uint64_t cancel_generation_ = 0;
  bool zlp_ = false;
  bool real_timing_ = false;
  bool overflow_ = false;
  uint32_t timeout_cap_ms_ = 0;
  std::shared_ptr<Card> card_;
  bool powered_ = false;
  int protocol_ = 0;
  T1CardSide t1_;
  uint8_t mode_ = 0;
  Bytes info_;
  std::map<uint8_t, Bytes> escape_answers_;
  std::deque<Pending> replies_;
  std::vector<CcidFault> faults_;
  bool in_stalled_ = false;
  bool out_stalled_ = false;
  int cleared_in_ = 0;
  int cleared_out_ = 0;
  int read_failures_ = 0;
  int resets_ = 0;
  std::vector<Bytes> sent_;
  std::vector<size_t> in_requests_;
};

}  // namespace tl::sim
