// A simulated USB CCID reader with one slot, for the reader driver's tests.
//
// The USB side takes each bulk-out transfer as one CCID message and queues
// its reply; a bulk-in read of N bytes delivers at most N bytes of the reply
// at the head of the queue and keeps the rest for the next read (one reply
// never shares a transfer with the next, as a short USB packet ends it).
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
    kStallIn,         // the bulk-in pipe stalls until the device is reset
    kReadFailures,    // the next `count` bulk-in reads fail (I/O error)
  };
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
};

class CcidReader {
 public:
  // Default reader information: data bytes 2, 0x10 (no large transfers, no
  // reply fix-up), then zeros.
  CcidReader();

  // --- USB side ---
  enum class In { kOk, kTimeout, kStall, kIoError };
  // One bulk-out transfer; false when the pipe is stalled.
  bool BulkOut(const Bytes& transfer);
  // One bulk-in transfer of at most `max` bytes. kTimeout: nothing queued.
  In BulkIn(size_t max, Bytes* out);
  // USB device reset: pipes unstalled, queued replies dropped.
  void ResetDevice();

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
  size_t Queued() const;  // replies waiting to be read

 private:
  Bytes Answer(const Bytes& msg);
  Bytes Reply(uint8_t type, const Bytes& msg, uint8_t status, uint8_t error, uint8_t b9,
              const Bytes& data) const;
  Bytes SlotStatusReply(const Bytes& msg) const;
  Bytes Escape(const Bytes& msg);
  uint8_t IccStatus() const;
  // Takes the first fault that applies to a message of this type.
  bool TakeFault(uint8_t type, CcidFault* out);

  mutable std::mutex mu_;
  std::shared_ptr<Card> card_;
  bool powered_ = false;
  int protocol_ = 0;
  T1CardSide t1_;
  uint8_t mode_ = 0;
  Bytes info_;
  std::map<uint8_t, Bytes> escape_answers_;
  std::deque<Bytes> replies_;
  std::vector<CcidFault> faults_;
  bool stalled_ = false;
  int read_failures_ = 0;
  int resets_ = 0;
  std::vector<Bytes> sent_;
  std::vector<size_t> in_requests_;
};

}  // namespace tl::sim
