// The CryptoAPI-shaped provider over OpenSSL 3 (see include/tl/capi.h).
#include "tl/capi.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tlkeyblob.h"

namespace {

// Keeps key containers, contexts and key handles in one process-wide state and answers each call
// with 1 or 0. CryptAcquireContextA opens or creates a container and hands out a context;
// CryptGenKey makes an RSA pair and stores it, already serialised as a private-key blob, in that
// context's container; CryptExportKey copies this blob out or cuts the public one from it. One
// mutex guards the state and is let go only while a key is being generated. A key handle ends with
// the context that made it.
constexpr uint32_t kPublicExponent = 65537;
constexpr uint32_t kHeaderSize = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);

struct Algorithm {
  ALG_ID id;
  DWORD defaultLength, minLength, maxLength;
  // CryptGetProvParam copies both names with their terminating zeros into szName (20 bytes) and
  // szLongName (40), so a new entry must fit these; the longest now take 9 and 30.
  const char* name;
  const char* longName;
};

// What both providers offer (lengths in bits).
constexpr Algorithm kAlgorithms[] = {
    {CALG_SHA1, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
    {CALG_RSA_SIGN, 1024, 384, 16384, "RSA_SIGN", "RSA Signature"},
    {CALG_RSA_KEYX, 1024, 384, 16384, "RSA_KEYX", "RSA Key Exchange"},
};

// Bytes wiped before they are freed.
struct Secret {
  // Sized once, from empty, before key bytes go in: a vector that grew would free its old buffer
  // without the wipe.
  std::vector<uint8_t> bytes;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Holds one pair at most: a second CryptGenKey replaces the blob and the export right together,
// and each handle on the container then reads the new pair.
struct Container {
  std::unique_ptr<Secret> privateBlob;  // null until a key is generated
  bool exportable = false;
};

struct Context {
  std::shared_ptr<Container> container;  // null for a verify-only context
  size_t nextAlgorithm = 0;
  std::vector<HCRYPTKEY> keys;  // released with the context
};

struct State {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<Container>> containers;  // provider "\n" name
  std::map<HCRYPTPROV, Context> contexts;
  std::map<HCRYPTKEY, std::shared_ptr<Container>> keys;
  // Contexts and keys draw from this one counter, raised before use, so the first handle is 1 and
  // 0 can mean no handle.
  uintptr_t lastHandle = 0;
  uint32_t generated = 0;  // keys generated so far (the deterministic build's seed)
};

// Destroyed when the library is unloaded (the layer loads it for each
// operation and closes it after): a heap copy would be lost at every
// unload, with any key material still held in it.
State& S() {
  static State state;
  return state;
}

// A null name is accepted and later stands for MS_DEF_PROV_A, so both reach the same containers.
bool KnownProvider(const char* provider) {
  return provider == nullptr || std::strcmp(provider, MS_ENHANCED_PROV_A) == 0 ||
         std::strcmp(provider, MS_DEF_PROV_A) == 0;
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
BnPtr Bn(BIGNUM* b = nullptr) { return BnPtr(b != nullptr ? b : BN_secure_new(), BN_clear_free); }

// The eight RSA numbers of a key.
struct Numbers {
  BnPtr n = Bn(), e = Bn(), d = Bn(), p = Bn(), q = Bn(), dp = Bn(), dq = Bn(), qinv = Bn();
};

#ifdef TLCAPI_DETERMINISTIC
// An odd number of `bytes` bytes with its two top bits set, from SHA-256 of
// (label, counter) blocks.
bool Expand(const std::string& label, uint32_t bytes, BIGNUM* out) {
  std::vector<uint8_t> buffer;
  // Each block adds 32 digest bytes and the surplus is cut: a prime of a 1024-bit key needs 64
  // bytes, blocks 0 and 1; one of a 384-bit key needs 24, from block 0.
  for (uint32_t block = 0; buffer.size() < bytes; ++block) {
    std::string input = label + "/" + std::to_string(block);
    uint8_t digest[32];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1) return false;
    buffer.insert(buffer.end(), digest, digest + length);
  }
  buffer.resize(bytes);
  // With both top bits set each factor is at least 3/4 of its range, so the product is at least
  // 9/16 of the full range and keeps its length: 512 + 512 bits give 1024.
  buffer[0] |= 0xC0;
  buffer[bytes - 1] |= 1;
  return BN_bin2bn(buffer.data(), static_cast<int>(bytes), out) != nullptr;
}

// The first prime p >= the expanded start with gcd(p - 1, e) = 1.
bool NextPrime(const std::string& label, uint32_t bytes, const BIGNUM* e, BN_CTX* ctx, BIGNUM* p) {
  if (!Expand(label, bytes, p)) return false;
  BnPtr pm1 = Bn(), g = Bn();
  for (;;) {
    // The gcd test is for d: e has an inverse modulo (p - 1)(q - 1) only if it shares no factor
    // with either term.
    if (BN_check_prime(p, ctx, nullptr) == 1 && BN_sub(pm1.get(), p, BN_value_one()) == 1 &&
        BN_gcd(g.get(), pm1.get(), e, ctx) == 1 && BN_is_one(g.get()))
      return true;
    if (BN_add_word(p, 2) != 1) return false;
  }
}

bool Generate(uint32_t bits, uint32_t sequence, Numbers* k) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_secure_new(), BN_CTX_free);
  if (!ctx || BN_set_word(k->e.get(), kPublicExponent) != 1) return false;
  const std::string seed = "tlcapi/" + std::to_string(bits) + "/" + std::to_string(sequence);
  if (!NextPrime(seed + "/p", bits / 16, k->e.get(), ctx.get(), k->p.get()) ||
      !NextPrime(seed + "/q", bits / 16, k->e.get(), ctx.get(), k->q.get()))
    return false;
  // The larger prime becomes p. The swap must come before dp, dq and qinv are derived, as each
  // belongs to a particular prime.
  if (BN_cmp(k->p.get(), k->q.get()) < 0) BN_swap(k->p.get(), k->q.get());
  BnPtr pm1 = Bn(), qm1 = Bn(), phi = Bn();
  // The chain stops at the first failure, and later steps use earlier results: d needs phi, dp and
  // dq need d. A modulus that is not exactly bits long is rejected; equal primes fail at the last
  // step, as q then has no inverse modulo p.
  return BN_mul(k->n.get(), k->p.get(), k->q.get(), ctx.get()) == 1 &&
         BN_num_bits(k->n.get()) == static_cast<int>(bits) &&
         BN_sub(pm1.get(), k->p.get(), BN_value_one()) == 1 && BN_sub(qm1.get(), k->q.get(), BN_value_one()) == 1 &&
         BN_mul(phi.get(), pm1.get(), qm1.get(), ctx.get()) == 1 &&
         BN_mod_inverse(k->d.get(), k->e.get(), phi.get(), ctx.get()) != nullptr &&
         BN_mod(k->dp.get(), k->d.get(), pm1.get(), ctx.get()) == 1 &&
         BN_mod(k->dq.get(), k->d.get(), qm1.get(), ctx.get()) == 1 &&
         BN_mod_inverse(k->qinv.get(), k->q.get(), k->p.get(), ctx.get()) != nullptr;
}
#else
bool Generate(uint32_t bits, uint32_t /*sequence*/, Numbers* k) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), EVP_PKEY_free);
  if (!key) return false;
  const std::pair<const char*, BnPtr*> params[] = {
      {OSSL_PKEY_PARAM_RSA_N, &k->n},          {OSSL_PKEY_PARAM_RSA_E, &k->e},
      {OSSL_PKEY_PARAM_RSA_D, &k->d},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &k->p},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, &k->q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &k->dp},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, &k->dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &k->qinv},
  };
  for (const auto& [name, out] : params) {
    // Starting from null makes OpenSSL allocate the number; Bn then owns it and clears it when
    // freed.
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), name, &value) != 1) return false;
    *out = Bn(value);
  }
  return true;
}
#endif

// The private-key blob of a generated key: headers, then the material in
// key-blob order, every number least significant byte first.
bool PrivateBlob(uint32_t bits, const Numbers& k, Secret* blob) {
  // The header below carries kPublicExponent as a constant, so a key with another exponent must
  // not get further.
  if (!BN_is_word(k.e.get(), kPublicExponent)) return false;
  const uint32_t full = bits / 8, half = bits / 16;
  Secret n, p, q, dp, dq, qinv, d;
  const std::pair<const BIGNUM*, Secret*> numbers[] = {{k.n.get(), &n},   {k.p.get(), &p},   {k.q.get(), &q},
                                                       {k.dp.get(), &dp}, {k.dq.get(), &dq}, {k.qinv.get(), &qinv},
                                                       {k.d.get(), &d}};
  for (const auto& [bn, out] : numbers) {
    const uint32_t size = (out == &n || out == &d) ? full : half;
    out->bytes.resize(size);
    // A shorter number is padded with zeros at its high end; one that does not fit its width fails
    // the whole blob.
    if (BN_bn2lebinpad(bn, out->bytes.data(), static_cast<int>(size)) != static_cast<int>(size)) return false;
  }
  // This is the field order of TLKEYBLOB_PARTS, with qinv ahead of dp and dq, unlike the list
  // above.
  TLKEYBLOB_PARTS parts = {{p.bytes.data(), half},   {q.bytes.data(), half},  {qinv.bytes.data(), half},
                           {dp.bytes.data(), half},  {dq.bytes.data(), half}, {n.bytes.data(), full},
                           {d.bytes.data(), full}};
  uint32_t size = 0;
  // The call without a buffer yields the size; the second one fills the space behind the headers.
  if (PrivateKeyToBlob(bits, &parts, nullptr, &size) != TLKEYBLOB_OK) return false;
  blob->bytes.assign(kHeaderSize + size, 0);
  if (PrivateKeyToBlob(bits, &parts, blob->bytes.data() + kHeaderSize, &size) != TLKEYBLOB_OK) return false;
  const BLOBHEADER header = {PRIVATEKEYBLOB, 2, 0, CALG_RSA_KEYX};
  const RSAPUBKEY rsa = {TLCAPI_RSA2, bits, kPublicExponent};
  std::memcpy(blob->bytes.data(), &header, sizeof header);
  std::memcpy(blob->bytes.data() + sizeof header, &rsa, sizeof rsa);
  return true;
}

// Copies a blob out under the size-query rule.
BOOL Answer(const uint8_t* bytes, uint32_t size, uint8_t* data, DWORD* length) {
  if (length == nullptr) return 0;
  if (data != nullptr) {
    // On entry *length is the caller's capacity, on return the size needed, even when the copy is
    // refused: 10 offered for 596 bytes returns 0 with *length = 596.
    if (*length < size) {
      *length = size;
      return 0;
    }
    std::memcpy(data, bytes, size);
  }
  *length = size;
  return 1;
}

}  // namespace

extern "C" {

TLCAPI_API BOOL CryptAcquireContextA(HCRYPTPROV* prov, const char* container, const char* provider, DWORD type,
                                     DWORD flags) {
  if (prov == nullptr || type != PROV_RSA_FULL || !KnownProvider(provider)) return 0;
  const std::string providerName = provider != nullptr ? provider : MS_DEF_PROV_A;
  State& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  Context context;
  // The flag is four bits wide, so all four are compared; the test inside then refuses further
  // flags and a named container.
  if ((flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
    if (flags != CRYPT_VERIFYCONTEXT || (container != nullptr && container[0] != '\0')) return 0;
  } else {
    if (container == nullptr || container[0] == '\0') return 0;
    const std::string key = providerName + "\n" + container;
    auto it = s.containers.find(key);
    if (flags == CRYPT_DELETEKEYSET) {
      if (it == s.containers.end()) return 0;
      s.containers.erase(it);  // open contexts and keys keep their own reference
      *prov = 0;
      return 1;
    }
    if (flags == CRYPT_NEWKEYSET) {
      if (it != s.containers.end()) return 0;
      it = s.containers.emplace(key, std::make_shared<Container>()).first;
    } else if (flags != 0 || it == s.containers.end()) {
      return 0;
    }
    context.container = it->second;
  }
  *prov = ++s.lastHandle;
  s.contexts.emplace(*prov, std::move(context));
  return 1;
}

TLCAPI_API BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.contexts.find(prov);
  if (flags != 0 || it == s.contexts.end()) return 0;
  // The handles go first, while the context still lists them. A container that has not been
  // deleted stays and can be opened again.
  for (HCRYPTKEY key : it->second.keys) s.keys.erase(key);
  s.contexts.erase(it);
  return 1;
}

TLCAPI_API BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, uint8_t* data, DWORD* length, DWORD flags) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.contexts.find(prov);
  if (it == s.contexts.end() || length == nullptr) return 0;
  if (param == PP_VERSION) {
    const DWORD version = TLCAPI_VERSION;
    return Answer(reinterpret_cast<const uint8_t*>(&version), sizeof version, data, length);
  }
  if (param != PP_ENUMALGS_EX || (flags & ~static_cast<DWORD>(CRYPT_FIRST)) != 0) return 0;
  size_t& next = it->second.nextAlgorithm;
  if ((flags & CRYPT_FIRST) != 0) next = 0;
  if (next >= std::size(kAlgorithms)) return 0;
  const Algorithm& a = kAlgorithms[next];
  PROV_ENUMALGS_EX entry = {};
  entry.aiAlgid = a.id;
  entry.dwDefaultLen = a.defaultLength;
  entry.dwMinLen = a.minLength;
  entry.dwMaxLen = a.maxLength;
  entry.dwNameLen = static_cast<DWORD>(std::strlen(a.name) + 1);
  std::memcpy(entry.szName, a.name, entry.dwNameLen);
  entry.dwLongNameLen = static_cast<DWORD>(std::strlen(a.longName) + 1);
  std::memcpy(entry.szLongName, a.longName, entry.dwLongNameLen);
  if (!Answer(reinterpret_cast<const uint8_t*>(&entry), sizeof entry, data, length)) return 0;
  // A size query leaves the position alone, so the caller can ask for the size and then fetch the
  // same entry.
  if (data != nullptr) ++next;
  return 1;
}

TLCAPI_API BOOL CryptGenKey(HCRYPTPROV prov, ALG_ID algorithm, DWORD flags, HCRYPTKEY* key) {
  if (key == nullptr || (algorithm != AT_KEYEXCHANGE && algorithm != CALG_RSA_KEYX)) return 0;
  // Of the low 16 bits only CRYPT_EXPORTABLE may be set; the high 16 hold the size, so (512 << 16)
  // | 1 asks for an exportable 512-bit key.
  if ((flags & 0xFFFFu & ~static_cast<DWORD>(CRYPT_EXPORTABLE)) != 0) return 0;
  uint32_t bits = flags >> 16;
  if (bits == 0) bits = 1024;
  // Index 2 is the RSA_KEYX row; reordering the table means changing it here.
  const Algorithm& rsa = kAlgorithms[2];
  // A multiple of 16 lets each prime fill whole bytes: 512 / 16 = 32, whereas 500 / 16 leaves a
  // remainder.
  if (bits < rsa.minLength || bits > rsa.maxLength || bits % 16 != 0) return 0;
  State& s = S();
  std::shared_ptr<Container> container;
  uint32_t sequence = 0;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.contexts.find(prov);
    if (it == s.contexts.end() || !it->second.container) return 0;
    container = it->second.container;
    // Taken under the lock so that no two keys share a number; it is used up even if generation
    // then fails.
    sequence = s.generated++;
  }
  Numbers numbers;
  auto blob = std::make_unique<Secret>();
  // Runs without the lock, so other calls need not wait for a large key; the shared pointer keeps
  // the container alive.
  if (!Generate(bits, sequence, &numbers) || !PrivateBlob(bits, numbers, blob.get())) return 0;
  std::lock_guard<std::mutex> guard(s.lock);
  // Looked up afresh, as the earlier iterator may no longer be valid. On failure the container
  // keeps its previous key.
  auto it = s.contexts.find(prov);
  if (it == s.contexts.end()) return 0;  // released meanwhile
  container->privateBlob = std::move(blob);
  container->exportable = (flags & CRYPT_EXPORTABLE) != 0;
  *key = ++s.lastHandle;
  s.keys.emplace(*key, container);
  it->second.keys.push_back(*key);
  return 1;
}

TLCAPI_API BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY exportKey, DWORD blobType, DWORD flags, uint8_t* data,
                               DWORD* length) {
  if (exportKey != 0 || flags != 0) return 0;
  State& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.keys.find(key);
  if (it == s.keys.end() || !it->second->privateBlob) return 0;
  // This reference holds only under the lock, since CryptGenKey can replace the blob.
  const std::vector<uint8_t>& blob = it->second->privateBlob->bytes;
  if (blobType == PRIVATEKEYBLOB) {
    if (!it->second->exportable) return 0;
    return Answer(blob.data(), static_cast<uint32_t>(blob.size()), data, length);
  }
  if (blobType != PUBLICKEYBLOB) return 0;
  RSAPUBKEY rsa;
  // Key size and exponent are taken over from the private blob's header; only the magic changes
  // for the public one.
  std::memcpy(&rsa, blob.data() + sizeof(BLOBHEADER), sizeof rsa);
  std::vector<uint8_t> pub(kHeaderSize + rsa.bitlen / 8);
  const BLOBHEADER header = {PUBLICKEYBLOB, 2, 0, CALG_RSA_KEYX};
  rsa.magic = TLCAPI_RSA1;
  std::memcpy(pub.data(), &header, sizeof header);
  std::memcpy(pub.data() + sizeof header, &rsa, sizeof rsa);
  std::memcpy(pub.data() + kHeaderSize, blob.data() + kHeaderSize, rsa.bitlen / 8);  // the modulus leads
  return Answer(pub.data(), static_cast<uint32_t>(pub.size()), data, length);
}

}  // extern "C"
