// The minimal provider: contexts, key generation and provider parameters.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>

#include "tlcsp.h"

namespace {

// Serves provider and key handles that are heap pointers cast to integers: a Provider record for
// one, an OpenSSL EVP_PKEY for the other. Each handle must go back once to its own release
// function, since nothing marks which kind it is. Key generation and parameter queries test the
// provider handle for zero but do not look inside it, so a key does not depend on its provider's
// lifetime. Import and export answer 1 without touching their arguments.
struct Provider {
  char* container;
  char* provider;
  uint32_t type;
  uint32_t flags;
};

// Also accepts a record whose strings were only partly copied, as CryptAcquireContext passes on
// failure.
void FreeProvider(Provider* record) {
  if (record == nullptr) return;
  std::free(record->container);
  std::free(record->provider);
  std::free(record);
}

// Key size by the low bits of CryptGenKey's flags, tested in this order.
struct KeySizeFlag {
  uint32_t flag;
  unsigned bits;
};
// The largest size comes first, so flags with several of these bits get the strongest key: 0x600
// gives 1024 and 0xE00 gives 2048.
constexpr KeySizeFlag kKeySizes[] = {{0x800, 2048}, {0x400, 1024}, {0x200, 512}};

// Tests single bits and does not read a number from the flags: 0x04000000, which is 1024 in the
// upper half, matches no entry and gives 0, so CryptGenKey refuses it.
unsigned KeyBits(uint32_t flags) {
  for (const KeySizeFlag& entry : kKeySizes)
    if (flags & entry.flag) return entry.bits;
  return 0;
}

EVP_PKEY* GenerateRsa(unsigned bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (ctx == nullptr) return nullptr;
  EVP_PKEY* key = nullptr;
  size_t keyBits = bits;
  unsigned int exponent = 65537;
  // The parameters hold the addresses of keyBits and exponent, so both variables must live until
  // EVP_PKEY_CTX_set_params has run.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_RSA_BITS, &keyBits),
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
      OSSL_PARAM_construct_end(),
  };
  // The order matters: the context must be initialised for key generation before it takes
  // parameters, and generation then uses them.
  if (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_params(ctx, params) != 1 ||
      EVP_PKEY_generate(ctx, &key) != 1) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

constexpr uint32_t kProviderVersion = 0x200;
constexpr uint32_t kMinKeyBits = 1024;
constexpr uint32_t kMaxKeyBits = 2048;

// Writes `needed` bytes through `fill` when the caller's room allows. A
// caller that passes no size gets the record written as before sizes were
// checked.
template <typename Fill>
int WriteParam(uint8_t* data, uint32_t* dataLen, uint32_t needed, Fill fill) {
  // A size query answers 0 here, unlike CryptDecodeObject, so callers must read *dataLen and not
  // the result.
  if (data == nullptr) {
    if (dataLen != nullptr) *dataLen = needed;
    return 0;
  }
  if (dataLen != nullptr && *dataLen < needed) {
    *dataLen = needed;
    return 0;
  }
  // With dataLen null no room was checked, and data must then have at least the needed bytes.
  fill(data);
  if (dataLen != nullptr) *dataLen = needed;
  return 1;
}

// memcpy lets out have any alignment, as the caller supplies a plain byte buffer. The value lands
// in the machine's own byte order.
void PutU32(uint8_t* out, uint32_t value) { std::memcpy(out, &value, sizeof value); }

}  // namespace

extern "C" {

int CryptAcquireContext(HCRYPTPROV* prov, const char* container, const char* provider,
                        uint32_t type, uint32_t flags) {
  if (prov == nullptr || container == nullptr || provider == nullptr || type == 0 || flags == 0)
    return 0;
  auto* record = static_cast<Provider*>(std::calloc(1, sizeof(Provider)));
  if (record == nullptr) return 0;
  // Copies both strings, so the caller may release its own after the call.
  record->container = strdup(container);
  record->provider = strdup(provider);
  // One test covers both copies, because FreeProvider copes with either being null.
  if (record->container == nullptr || record->provider == nullptr) {
    FreeProvider(record);
    return 0;
  }
  record->type = type;
  record->flags = flags;
  *prov = reinterpret_cast<HCRYPTPROV>(record);
  return 1;
}

int CryptReleaseContext(HCRYPTPROV prov, uint32_t) {
  FreeProvider(reinterpret_cast<Provider*>(prov));
  return 0;
}

// Writes *key on success alone; after a 0 the caller's variable still has its earlier value and
// must not be destroyed as a new key.
int CryptGenKey(HCRYPTPROV prov, uint32_t algId, uint32_t flags, HCRYPTKEY* key) {
  if (prov == 0 || key == nullptr || (algId != AT_KEYEXCHANGE && algId != AT_SIGNATURE)) return 0;
  unsigned bits = KeyBits(flags);
  if (bits == 0) return 0;
  EVP_PKEY* generated = GenerateRsa(bits);
  if (generated == nullptr) return 0;
  *key = reinterpret_cast<HCRYPTKEY>(generated);
  return 1;
}

int CryptDestroyKey(HCRYPTKEY key) {
  // OpenSSL clears an RSA key's private numbers before freeing them.
  EVP_PKEY_free(reinterpret_cast<EVP_PKEY*>(key));
  return 1;
}

int CryptImportKey(HCRYPTPROV, const uint8_t*, uint32_t, HCRYPTKEY, uint32_t, HCRYPTKEY*) {
  return 1;
}

int CryptExportKey(HCRYPTKEY, HCRYPTKEY, uint32_t, uint32_t, uint8_t*, uint32_t*) { return 1; }

int CryptGetProvParam(HCRYPTPROV prov, uint32_t param, uint8_t* data, uint32_t* dataLen,
                      uint32_t) {
  if (prov == 0 || param == 0) return 0;
  switch (param) {
    case PP_VERSION:
      return WriteParam(data, dataLen, sizeof(uint32_t),
                        [](uint8_t* out) { PutU32(out, kProviderVersion); });
    case PP_ENUMALGS_EX:
      // Fills three fields by offset and leaves the other bytes as the caller had them, so a
      // caller that reads the names or default length must clear the record first.
      return WriteParam(data, dataLen, sizeof(PROV_ENUMALGS_EX), [](uint8_t* out) {
        PutU32(out + offsetof(PROV_ENUMALGS_EX, aiAlgid), CALG_RSA_KEYX);
        PutU32(out + offsetof(PROV_ENUMALGS_EX, dwMinLen), kMinKeyBits);
        PutU32(out + offsetof(PROV_ENUMALGS_EX, dwMaxLen), kMaxKeyBits);
      });
    default:
      return 0;
  }
}

}  // extern "C"

// Guards the layout that callers rely on: five words and cbName take 24 bytes, szName 20,
// cbLongName 4 and szLongName 40, which makes 88 without padding.
static_assert(sizeof(PROV_ENUMALGS_EX) == 88);
