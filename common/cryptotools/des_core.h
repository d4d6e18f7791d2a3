// The DES block cipher and TDEA over it, on 64-bit blocks (first byte most
// significant).
#ifndef TL_CRYPTOTOOLS_DES_CORE_H
#define TL_CRYPTOTOOLS_DES_CORE_H

#include <cstdint>

namespace tl::crypto::des {

// The 16 round subkeys, each as eight 6-bit S-box inputs.
struct KeySchedule {
  uint8_t k[16][8];
};

void ExpandKey(const unsigned char* key, KeySchedule* schedule);

uint64_t EncryptBlock(uint64_t block, const KeySchedule& schedule);
uint64_t DecryptBlock(uint64_t block, const KeySchedule& schedule);

// One to three keys: single DES (k1 only) or E(K3, D(K2, E(K1, x))).
struct TdeaKey {
  bool single;
  KeySchedule k1, k2, k3;
};

// keyType 0: first 8 bytes; 1: K1 K2 with K3 = K1; 2: K1 K2 K3.
void ExpandTdeaKey(const unsigned char* key, int keyType, TdeaKey* tdea);
uint64_t TdeaEncrypt(uint64_t block, const TdeaKey& key);
uint64_t TdeaDecrypt(uint64_t block, const TdeaKey& key);

inline uint64_t LoadBlock(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

inline void StoreBlock(unsigned char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

}  // namespace tl::crypto::des

#endif
