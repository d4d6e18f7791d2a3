// tliDES* cipher and MAC functions: padding into a temporary copy, ECB and
// CBC over single DES or TDEA, CBC-MAC.
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <new>

#include "des_core.h"
#include "tlcryptotools.h"
#include "version.h"

namespace {

using tl::crypto::des::LoadBlock;
using tl::crypto::des::StoreBlock;
using tl::crypto::des::TdeaKey;

constexpr int kBlock = 8;

// Holds the padded copy of the input and wipes it however the call ends.
class WipedBuffer {
 public:
  // Allocation does not throw; on failure data_ is null, so callers test the object before using
  // get().
  explicit WipedBuffer(int size)
      : size_(size), data_(new (std::nothrow) unsigned char[static_cast<size_t>(size)]) {}
  // The wipe runs in the destructor body, before the unique_ptr member frees the memory.
  // OPENSSL_cleanse is used because a plain memset just before a free may be optimised away.
  ~WipedBuffer() {
    if (data_) OPENSSL_cleanse(data_.get(), static_cast<size_t>(size_));
  }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  unsigned char* get() { return data_.get(); }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  int size_;
  std::unique_ptr<unsigned char[]> data_;
};

// Expanded keys, wiped when the call ends.
struct WipedKey {
  TdeaKey key;
  // Wipes the whole struct, so subkeys for all three keys are cleared on each way out of the
  // scope.
  ~WipedKey() { OPENSSL_cleanse(&key, sizeof(key)); }
};

// length must be a multiple of kBlock, since whole blocks are read and written; Cipher ensures
// this by padding first.
void EcbBlocks(unsigned char* data, int length, const TdeaKey& key, bool encrypt,
               unsigned char* output) {
  for (int i = 0; i < length; i += kBlock) {
    const uint64_t in = LoadBlock(data + i);
    StoreBlock(output + i, encrypt ? TdeaEncrypt(in, key) : TdeaDecrypt(in, key));
  }
}

void CbcBlocks(unsigned char* data, int length, const TdeaKey& key, bool encrypt,
               const unsigned char* iv, unsigned char* output) {
  // The chain is a local copy, so the caller's IV is left unchanged and a later call does not
  // continue from this one.
  uint64_t chain = LoadBlock(iv);
  for (int i = 0; i < length; i += kBlock) {
    const uint64_t in = LoadBlock(data + i);
    if (encrypt) {
      // The plaintext is mixed with the previous cipher block, or with the IV for the first one,
      // before it is encrypted.
      chain = TdeaEncrypt(in ^ chain, key);
      StoreBlock(output + i, chain);
    } else {
      StoreBlock(output + i, TdeaDecrypt(in, key) ^ chain);
      // Decryption chains on the cipher block just read, not on the recovered plaintext. It was
      // loaded into in before the store, so it is still at hand.
      chain = in;
    }
  }
}

// Common body of the four cipher functions; iv is NULL for ECB.
int Cipher(const unsigned char* input, int inputLength, const unsigned char* key,
           int keyType, int mode, bool cbc, const unsigned char* iv, unsigned char fill,
           unsigned char* output, int* outputSize) {
  // Pointers are checked before ranges, so a null input with a bad length gives TLI_ERR_NULL. A
  // missing IV matters just for CBC.
  if (input == nullptr || key == nullptr || outputSize == nullptr || (cbc && iv == nullptr)) {
    return TLI_ERR_NULL;
  }
  if (inputLength <= 0 || (mode != TLI_DES_DECRYPT && mode != TLI_DES_ENCRYPT) ||
      keyType < TLI_DES_KEY_SINGLE || keyType > TLI_DES_KEY_TDEA3) {
    return TLI_ERR_PARAM;
  }
  int padded = 0;
  // Called as a size query, so TLI_ERR_BUFFER is the expected answer here and means that padded
  // has been set.
  if (tliToolPad(input, inputLength, kBlock, fill, nullptr, &padded) != TLI_ERR_BUFFER) {
    return TLI_ERR_PARAM;  // the padded length does not fit an int
  }
  // The size rule is the same in both directions: 9 bytes need room for 16, and decryption does
  // not strip fill bytes from its result.
  if (output == nullptr || *outputSize < padded) {
    *outputSize = padded;
    return TLI_DES_ERR_BUFFER;
  }

  // The copy also lets output be the same buffer as input.
  WipedBuffer copy(padded);
  if (!copy) return TLI_ERR_INTERNAL;
  // A separate variable carries the capacity in and the length out, so padded keeps its value for
  // the steps below.
  int copied = padded;
  if (tliToolPad(input, inputLength, kBlock, fill, copy.get(), &copied) != TLI_OK) {
    return TLI_ERR_INTERNAL;
  }
  WipedKey expanded;
  // The key type was range-checked above, which matters because it decides how many key bytes are
  // read: 8, 16 or 24.
  tl::crypto::des::ExpandTdeaKey(key, keyType, &expanded.key);
  const bool encrypt = mode == TLI_DES_ENCRYPT;
  if (cbc) {
    CbcBlocks(copy.get(), padded, expanded.key, encrypt, iv, output);
  } else {
    EcbBlocks(copy.get(), padded, expanded.key, encrypt, output);
  }
  *outputSize = padded;
  return TLI_OK;
}

// Encrypts the zero-padded data with CBC into a wiped temporary buffer and copies out macLength
// bytes from near its end. The cipher text itself is not handed to the caller.
int Mac(const unsigned char* data, int dataLength, const unsigned char* key, int keyType,
        const unsigned char* iv, unsigned char* output, int macLength) {
  if (data == nullptr || key == nullptr || output == nullptr || iv == nullptr) {
    return TLI_ERR_NULL;
  }
  // Checked here although tliDES3Cbc checks much the same, because failures of the inner calls are
  // reported as TLI_ERR_INTERNAL.
  if (macLength <= 0 || dataLength <= 0 || macLength > dataLength ||
      keyType < TLI_DES_KEY_SINGLE || keyType > TLI_DES_KEY_TDEA3) {
    return TLI_ERR_PARAM;
  }
  int padded = 0;
  // Null output asks for the padded length, which sizes the buffer for the real call.
  if (tliDES3Cbc(data, dataLength, key, keyType, TLI_DES_ENCRYPT, iv, 0, nullptr, &padded) !=
      TLI_DES_ERR_BUFFER) {
    return TLI_ERR_INTERNAL;
  }
  WipedBuffer cipher(padded);
  if (!cipher) return TLI_ERR_INTERNAL;
  if (tliDES3Cbc(data, dataLength, key, keyType, TLI_DES_ENCRYPT, iv, 0, cipher.get(),
                 &padded) != TLI_OK) {
    return TLI_ERR_INTERNAL;
  }
  // The MAC starts at the last ceil(macLength / 8) blocks; macLength <=
  // dataLength <= padded keeps it inside the buffer.
  const int start = padded - kBlock * ((macLength + kBlock - 1) / kBlock);
  // For 16 bytes of data, macLength 4 gives start 8 and copies the head of the last block;
  // macLength 12 needs two blocks, gives start 0 and copies bytes 0 to 11.
  std::memcpy(output, cipher.get() + start, static_cast<size_t>(macLength));
  return TLI_OK;
}

}  // namespace

extern "C" int tliDESEcb(const unsigned char* input, int inputLength,
                         const unsigned char* key, int mode, unsigned char fill,
                         unsigned char* output, int* outputSize) {
  // Single DES is the same path with a fixed key type, so just 8 key bytes are read.
  return Cipher(input, inputLength, key, TLI_DES_KEY_SINGLE, mode, false, nullptr, fill,
                output, outputSize);
}

extern "C" int tliDES3Ecb(const unsigned char* input, int inputLength,
                          const unsigned char* key, int keyType, int mode,
                          unsigned char fill, unsigned char* output, int* outputSize) {
  return Cipher(input, inputLength, key, keyType, mode, false, nullptr, fill, output,
                outputSize);
}

extern "C" int tliDESCbc(const unsigned char* input, int inputLength,
                         const unsigned char* key, int mode, const unsigned char* iv,
                         unsigned char fill, unsigned char* output, int* outputSize) {
  return Cipher(input, inputLength, key, TLI_DES_KEY_SINGLE, mode, true, iv, fill, output,
                outputSize);
}

// Mac also goes through this function, so a change to its size query or error codes affects the
// MAC calls too.
extern "C" int tliDES3Cbc(const unsigned char* input, int inputLength,
                          const unsigned char* key, int keyType, int mode,
                          const unsigned char* iv, unsigned char fill,
                          unsigned char* output, int* outputSize) {
  return Cipher(input, inputLength, key, keyType, mode, true, iv, fill, output, outputSize);
}

extern "C" int tliDESMac(const unsigned char* data, int dataLength,
                         const unsigned char* key, const unsigned char* iv,
                         unsigned char* output, int macLength) {
  return Mac(data, dataLength, key, TLI_DES_KEY_SINGLE, iv, output, macLength);
}

extern "C" int tliDES3Mac(const unsigned char* data, int dataLength,
                          const unsigned char* key, int keyType, const unsigned char* iv,
                          unsigned char* output, int macLength) {
  return Mac(data, dataLength, key, keyType, iv, output, macLength);
}

extern "C" int tliDESGetVersion(char* versionText, uint32_t* version, char* notice,
                                char* moduleName) {
  static constexpr char kModule[] = "Quenhold DES Cryptographic module";
  // Stops the build if the name and its terminator outgrow the size set for module names.
  static_assert(sizeof(kModule) <= tl::crypto::kModuleNameSize);
  tl::crypto::FillVersion("tliDES API Version 1.3.7", 0x01030700, kModule, versionText,
                          version, notice, moduleName);
  return TLI_OK;
}
