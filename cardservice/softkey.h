// Software RSA key generation through the CryptoAPI-shaped provider that the
// layer loads by name ("advapi32.dll", <install root>/lib/advapi32.dll.so),
// for cards that do not generate their keys themselves.
#pragma once

#include <stdint.h>

#include <functional>

#include "tl/capi.h"
#include "tl/libload.h"

namespace tl::drxh {

// The provider library and its functions, for one operation; closed when it
// goes away.
struct CryptoLibrary {
  tl::Library library;
  CryptAcquireContextAFn acquire = nullptr;
  CryptReleaseContextFn release = nullptr;
  CryptGetProvParamFn getParam = nullptr;
  CryptGenKeyFn genKey = nullptr;           // looked up by the generator only
  CryptExportKeyFn exportKey = nullptr;     // looked up by the generator only
};

// Loads the provider and looks up "CryptGetProvParam", "CryptAcquireContextA"
// and "CryptReleaseContext" (and with allFive also "CryptGenKey" and
// "CryptExportKey"); 1 when the library and every function are found, else 0
// (*library emptied).
int LoadDynCryptoLibrary(CryptoLibrary* library, bool allFive = false);

// The software generator's RSA key-exchange limits in bits, raised to at
// least 512 and cut to at most 1024; both -1 when unknown. 0; DRXH_BAD_PARAM
// for a null output or a provider that does not load; DRXH_ERROR when no
// provider context or enumeration works.
int32_t GetKeyLenConf(int32_t* minimum, int32_t* maximum);

// The base provider's version, or 0.
uint32_t GetCAPIVersion(const CryptoLibrary& library);

// Writes the private-key record (attribute 113 of the credential); a layer code.
using KeyRecordWriter = std::function<int32_t(const uint8_t* record, uint32_t length)>;

// Generates an RSA pair of `bits` bits in a temporary container of the
// provider (deleted again on every path), hands back the public exponent
// (its significant bytes, least significant first) and the modulus (bits/8
// bytes, least significant first; null modulus with a length: the length
// only), and writes the record (modulus, prime 1, prime 2, exponent 1,
// exponent 2, coefficient, public exponent bytes) with `write`, whose result
// is the result. DRXH_BAD_PARAM without exponent outputs, for an exponent
// that does not fit or a blob of another kind; DRXH_INSUFFICIENT_BUFFER
// (needed length written) for a modulus buffer below bits/8, before anything
// is generated; DRXH_ERROR when the provider or a key operation fails;
// DRXH_NO_MEMORY. Every copy of private material is wiped.
int32_t RSASoftGenerateKey(uint32_t bits, uint8_t* exponent, uint32_t* exponentLength, uint8_t* modulus,
                           uint32_t* modulusLength, const KeyRecordWriter& write);

}  // namespace tl::drxh
