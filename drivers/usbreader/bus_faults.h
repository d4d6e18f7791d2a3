// Faults of a reader on a real USB bus that the driver recovers from (a
// reply that is not the command's, a late one, a reply cut short, a silent
// presence poll, a halted pipe, ...): each kind writes one line to the driver's log,
// at most once a minute per reader (docs/ARCHITECTURE.md, departures).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tl::usbreader {

struct DEVICE_EXTENSION;

enum class BusFault : uint8_t {
  kStrayReply,      // a reply of another type, slot or sequence: discarded
  kCutReply,        // a reply that ended before its header or its data: the command failed
  kOversizedReply,  // a reply announcing more than the message buffer takes
  kSilentPoll,      // no slot-status reply within the poll's time-out
  kStaleBytes,      // bytes of an earlier exchange drained before a command
  kStallIn,         // the bulk-in pipe halted: cleared, the command failed
  kStallOut,        // the bulk-out pipe halted: cleared, the command failed
  kT1Capacity,      // a T=1 response over the receive capacity: aborted
  kLateReply,       // the late reply to an earlier command that ended without it: passed over
  kLatePoll,        // the late reply to an earlier poll: the card's state
  kTimedOutPart,    // a transfer that timed out after part of a message: read on
  kOverflow,        // a packet longer than its transfer's room: dropped, no reset
};
inline constexpr size_t kBusFaultKinds = 12;

// Seconds between two lines of one kind for one reader.
inline constexpr int kBusFaultLogIntervalS = 60;

// Writes "<build> reader <n>: <printf text>" at kBusFaultPriority unless a
// line of this kind was written for this reader within the last minute.
// True when it wrote.
bool LogBusFault(DEVICE_EXTENSION& device, BusFault kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace tl::usbreader
