// DES (FIPS 46-3) in a table-driven form: the permutations and the S-boxes
// merged with P are expanded at compile time from the tables in des_tables.h.
#include "des_core.h"

#include <array>

#include "des_tables.h"

namespace tl::crypto::des {
namespace {

// Each row of each S-box is a permutation of 0..15.
constexpr bool SBoxRowsArePermutations() {
  for (const auto& box : kS) {
    for (const auto& row : box) {
      unsigned seen = 0;
      for (uint8_t v : row) seen |= 1U << v;
      if (seen != 0xFFFF) return false;
    }
  }
  return true;
}
static_assert(SBoxRowsArePermutations());

constexpr bool FinalUndoesInitial() {
  for (int i = 0; i < 64; ++i) {
    if (kIP[kFP[i] - 1] != i + 1) return false;
  }
  return true;
}
static_assert(FinalUndoesInitial());

// A 64-bit permutation as eight byte-indexed tables: output = OR over the
// input bytes of table[byte position][byte value].
using PermutationTable = std::array<std::array<uint64_t, 256>, 8>;

constexpr PermutationTable MakePermutation(const uint8_t (&perm)[64]) {
  int target[64] = {};  // input bit (0-based, MSB first) -> output bit
  for (int out = 0; out < 64; ++out) target[perm[out] - 1] = out;
  PermutationTable table{};
  for (int pos = 0; pos < 8; ++pos) {
    for (int value = 0; value < 256; ++value) {
      uint64_t bits = 0;
      for (int j = 0; j < 8; ++j) {
        if (value & (0x80 >> j)) bits |= uint64_t{1} << (63 - target[8 * pos + j]);
      }
      table[pos][value] = bits;
    }
  }
  return table;
}

constexpr PermutationTable kInitial = MakePermutation(kIP);
constexpr PermutationTable kFinal = MakePermutation(kFP);

uint64_t Permute(const PermutationTable& table, uint64_t block) {
  uint64_t out = 0;
  for (int pos = 0; pos < 8; ++pos) out |= table[pos][(block >> (56 - 8 * pos)) & 0xFF];
  return out;
}

// S-box i followed by P: its 4 output bits sit at bits 4i+1..4i+4 of the
// 32-bit value that P permutes.
using SpTable = std::array<std::array<uint32_t, 64>, 8>;

constexpr SpTable MakeSp() {
  SpTable table{};
  for (int box = 0; box < 8; ++box) {
    for (int in = 0; in < 64; ++in) {
      const int row = (in >> 4 & 2) | (in & 1);
      const int column = in >> 1 & 0xF;
      const uint32_t s = static_cast<uint32_t>(kS[box][row][column]) << (28 - 4 * box);
      uint32_t p = 0;
      for (int out = 0; out < 32; ++out) {
        if (s & (0x80000000U >> (kP[out] - 1))) p |= 0x80000000U >> out;
      }
      table[box][in] = p;
    }
  }
  return table;
}

constexpr SpTable kSp = MakeSp();

uint32_t Rotl32(uint32_t x, int n) { return n == 0 ? x : (x << n | x >> (32 - n)); }

// f(R, K): expansion E takes, for S-box i, the six bits 4i..4i+5 of R
// (bit 0 being bit 32), i.e. the top six bits of R rotated right by one and
// then left by 4i.
uint32_t F(uint32_t r, const uint8_t (&subkey)[8]) {
  const uint32_t x = Rotl32(r, 31);
  uint32_t out = 0;
  for (int box = 0; box < 8; ++box) {
    out |= kSp[box][(Rotl32(x, 4 * box) >> 26) ^ subkey[box]];
  }
  return out;
}

uint64_t Crypt(uint64_t block, const KeySchedule& schedule, bool decrypt) {
  const uint64_t permuted = Permute(kInitial, block);
  uint32_t left = static_cast<uint32_t>(permuted >> 32);
  uint32_t right = static_cast<uint32_t>(permuted);
  for (int round = 0; round < 16; ++round) {
    const int index = decrypt ? 15 - round : round;
    const uint32_t next = left ^ F(right, schedule.k[index]);
    left = right;
    right = next;
  }
  // The halves are not swapped after the last round: R16 L16 goes to FP.
  return Permute(kFinal, static_cast<uint64_t>(right) << 32 | left);
}

uint32_t Rotl28(uint32_t x, int n) { return (x << n | x >> (28 - n)) & 0x0FFFFFFF; }

}  // namespace

void ExpandKey(const unsigned char* key, KeySchedule* schedule) {
  const uint64_t k = LoadBlock(key);
  uint64_t cd = 0;  // 56 bits, C above D
  for (int i = 0; i < 56; ++i) cd = cd << 1 | (k >> (64 - kPC1[i]) & 1);
  uint32_t c = static_cast<uint32_t>(cd >> 28);
  uint32_t d = static_cast<uint32_t>(cd & 0x0FFFFFFF);
  for (int round = 0; round < 16; ++round) {
    c = Rotl28(c, kShifts[round]);
    d = Rotl28(d, kShifts[round]);
    const uint64_t joined = static_cast<uint64_t>(c) << 28 | d;
    for (int box = 0; box < 8; ++box) {
      uint8_t six = 0;
      for (int j = 0; j < 6; ++j) {
        six = static_cast<uint8_t>(six << 1 | (joined >> (56 - kPC2[6 * box + j]) & 1));
      }
      schedule->k[round][box] = six;
    }
  }
}

uint64_t EncryptBlock(uint64_t block, const KeySchedule& schedule) {
  return Crypt(block, schedule, false);
}

uint64_t DecryptBlock(uint64_t block, const KeySchedule& schedule) {
  return Crypt(block, schedule, true);
}

void ExpandTdeaKey(const unsigned char* key, int keyType, TdeaKey* tdea) {
  tdea->single = keyType == 0;
  ExpandKey(key, &tdea->k1);
  if (tdea->single) return;
  ExpandKey(key + 8, &tdea->k2);
  ExpandKey(keyType == 2 ? key + 16 : key, &tdea->k3);
}

uint64_t TdeaEncrypt(uint64_t block, const TdeaKey& key) {
  if (key.single) return EncryptBlock(block, key.k1);
  return EncryptBlock(DecryptBlock(EncryptBlock(block, key.k1), key.k2), key.k3);
}

uint64_t TdeaDecrypt(uint64_t block, const TdeaKey& key) {
  if (key.single) return DecryptBlock(block, key.k1);
  return DecryptBlock(EncryptBlock(DecryptBlock(block, key.k3), key.k2), key.k1);
}

}  // namespace tl::crypto::des
