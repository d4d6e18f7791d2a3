// Bounded readers shared by the pair and BER-TLV functions. Every offset
// and length is widened to 32 bits so that sums cannot wrap; nothing reads
// a byte at or past the length given with the buffer.
#pragma once

#include <cstdint>

namespace tl::fmt {

inline constexpr uint32_t kMaxBuffer = 0xFFFF;  // lengths are 16-bit
inline constexpr uint32_t kHeader = 2;          // pair buffers' length prefix

inline uint32_t ReadLe16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }
inline void WriteLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Size of the pair length field for a value: 1 below 255, else 0xFF + 2.
inline uint32_t PairFieldSize(uint32_t valueLength) { return valueLength < 0xFF ? 1 : 3; }
// Size of the BER length field these functions write: 1 below 128, else 0x82 + 2.
inline uint32_t BerFieldSize(uint32_t valueLength) { return valueLength < 0x80 ? 1 : 3; }

// Writes a pair length field; answers its size.
uint32_t WritePairLength(uint8_t* p, uint32_t valueLength);
// Writes a BER length field; answers its size.
uint32_t WriteBerLength(uint8_t* p, uint32_t valueLength);

// Reads the pair length field at offset; false when it does not lie inside
// [0, length).
[[nodiscard]] bool ReadPairLength(const uint8_t* buffer, uint32_t length, uint32_t offset, uint32_t* value,
                                  uint32_t* fieldSize);

// Reads the BER length field at offset; false when it does not lie inside
// [0, length). A length above 65535 is reported as 65536, which no value
// inside a 16-bit buffer can have.
[[nodiscard]] bool ReadBerLength(const uint8_t* buffer, uint32_t length, uint32_t offset, uint32_t* value,
                                 uint32_t* fieldSize);

enum class Walk { kFound, kAbsent, kTruncated };

struct PairEntry {
  uint32_t entryOffset = 0;  // in the T-buffer
  uint32_t valueOffset = 0;  // in the V-buffer, header counted
  uint32_t valueLength = 0;
  uint32_t fieldSize = 0;
};

// Searches the T-buffer's entries from offset 2 for the tag. kAbsent leaves
// the offsets at the end of the entries and of the values; kTruncated sets
// entryOffset to tLength + 1 and valueOffset to the cut entry's value.
Walk FindPairEntry(const uint8_t* tag, uint32_t tagLength, const uint8_t* tBuffer, uint32_t tLength,
                   PairEntry* entry);

// Sum of the listed value lengths; false when an entry is cut short.
[[nodiscard]] bool SumPairValues(const uint8_t* tBuffer, uint32_t tLength, uint32_t tagLength, uint32_t* sum);

struct BerEntry {
  uint8_t tag = 0;
  uint32_t entryOffset = 0;
  uint32_t fieldSize = 0;
  uint32_t valueOffset = 0;
  uint32_t valueLength = 0;
  uint32_t End() const { return valueOffset + valueLength; }
};

// Walks BER-TLV entries one at a time, never past the length.
class BerWalker {
 public:
  BerWalker(const uint8_t* buffer, uint32_t length) : buffer_(buffer), length_(length) {}
  // kFound with the next entry, kAbsent at the exact end, kTruncated when
  // the next entry runs past the length.
  Walk Next(BerEntry* entry);
  uint32_t offset() const { return offset_; }

 private:
  const uint8_t* buffer_;
  uint32_t length_;
  uint32_t offset_ = 0;
  bool truncated_ = false;
};

// True when the entries fill exactly length bytes; counts them when asked.
[[nodiscard]] bool BerParsesExactly(const uint8_t* buffer, uint32_t length, uint32_t* count = nullptr);

// Finds the first entry with the tag in a buffer that parses up to it.
Walk FindBerEntry(uint8_t tag, const uint8_t* buffer, uint32_t length, BerEntry* entry);

}  // namespace tl::fmt
