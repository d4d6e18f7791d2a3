// Software RSA key generation through the CryptoAPI-shaped provider.
#include "softkey.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "layer.h"
#include "tlkeyblob.h"

namespace tl::drxh {
namespace {

// Generates an RSA key pair in software through CryptoAPI functions looked up at run time, and
// reports the provider's RSA key length range and version. Key generation creates a temporary key
// container, exports the key as a public and a private blob, deletes the container, then regroups
// the private blob's numbers into a record that goes to the caller's writer. Provider contexts,
// the container and key bytes are each held by an object whose destructor cleans up, so early
// returns need no cleanup of their own. Those objects refer to the loaded function table, which
// must therefore be declared before them and outlive them.
constexpr char kProviderModule[] = "advapi32.dll";
constexpr uint32_t kHeaderSize = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);

// Bytes wiped before they are freed.
struct Secret {
  std::vector<uint8_t> bytes;
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// A provider context, released when it goes away.
class ProviderContext {
 public:
  explicit ProviderContext(const CryptoLibrary& library) : library_(library) {}
  ~ProviderContext() { Release(); }
  ProviderContext(const ProviderContext&) = delete;
  ProviderContext& operator=(const ProviderContext&) = delete;
  bool Acquire(const char* container, const char* provider, DWORD flags) {
    Release();
    return library_.acquire(&handle_, container, provider, PROV_RSA_FULL, flags) != 0 && handle_ != 0;
  }
  // Clearing the handle makes a repeated call harmless. TemporaryContainer depends on this: it
  // releases the context early, and the context's own destructor then finds nothing to do.
  void Release() {
    if (handle_ != 0) library_.release(handle_, 0);
    handle_ = 0;
  }
  HCRYPTPROV get() const { return handle_; }

 private:
  const CryptoLibrary& library_;
  HCRYPTPROV handle_ = 0;
};

// The temporary container: deleted when it goes away, after its context.
class TemporaryContainer {
 public:
  TemporaryContainer(const CryptoLibrary& library, ProviderContext& context)
      : library_(library), context_(context) {}
  // The context has to be closed before its container is deleted. A null provider_ means Create
  // never succeeded, so a container of the same name that someone else owns is not deleted.
  // CRYPT_DELETEKEYSET yields no usable handle, so nothing is released afterwards.
  ~TemporaryContainer() {
    context_.Release();
    if (provider_ != nullptr) {
      HCRYPTPROV gone = 0;
      library_.acquire(&gone, name_.c_str(), provider_, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    }
  }
  TemporaryContainer(const TemporaryContainer&) = delete;
  TemporaryContainer& operator=(const TemporaryContainer&) = delete;
  // Creates the container with the first provider that accepts it.
  bool Create(std::string name, std::initializer_list<const char*> providers) {
    name_ = std::move(name);
    for (const char* provider : providers) {
      // CRYPT_NEWKEYSET fails when the name already exists, so an existing container is never
      // taken over. The accepting provider is remembered because the deletion must name the same
      // one.
      if (context_.Acquire(name_.c_str(), provider, CRYPT_NEWKEYSET)) {
        provider_ = provider;
        return true;
      }
    }
    return false;
  }

 private:
  const CryptoLibrary& library_;
  ProviderContext& context_;
  std::string name_;
  const char* provider_ = nullptr;
};

// Exports one blob of the key (size query, then export).
bool Export(const CryptoLibrary& library, HCRYPTKEY key, DWORD type, Secret* blob) {
  DWORD length = 0;
  if (library.exportKey(key, 0, type, 0, nullptr, &length) == 0 || length == 0) return false;
  blob->bytes.assign(length, 0);
  if (library.exportKey(key, 0, type, 0, blob->bytes.data(), &length) == 0 || length > blob->bytes.size())
    return false;
  // The second call may report fewer bytes than the size query did; shrinking keeps the vector's
  // buffer, so no unwiped copy is left behind.
  blob->bytes.resize(length);
  return true;
}

// The blob's headers when it is of the kind and long enough for its bit length.
bool BlobIs(const Secret& blob, uint8_t type, DWORD magic, uint32_t bits, uint32_t bodyNumbers16, RSAPUBKEY* rsa) {
  if (blob.bytes.size() < kHeaderSize) return false;
  BLOBHEADER header;
  std::memcpy(&header, blob.bytes.data(), sizeof header);
  std::memcpy(rsa, blob.bytes.data() + sizeof header, sizeof *rsa);
  return header.bType == type && rsa->magic == magic && rsa->bitlen == bits &&
         blob.bytes.size() >= kHeaderSize + uint64_t{bodyNumbers16} * (bits / 16) &&
         (type != PRIVATEKEYBLOB || header.bVersion == 2);
}

}  // namespace

// All or nothing: if one requested function is missing, the table is reset and 0 is returned.
// Without allFive, genKey and exportKey are not looked up, so such a table serves queries only.
int LoadDynCryptoLibrary(CryptoLibrary* library, bool allFive) {
  *library = CryptoLibrary{};
  library->library = tl::Library::Open(kProviderModule);
  if (!library->library) return 0;
  library->getParam = library->library.Function<CryptGetProvParamFn>("CryptGetProvParam");
  library->acquire = library->library.Function<CryptAcquireContextAFn>("CryptAcquireContextA");
  library->release = library->library.Function<CryptReleaseContextFn>("CryptReleaseContext");
  bool complete = library->getParam != nullptr && library->acquire != nullptr && library->release != nullptr;
  if (allFive) {
    library->genKey = library->library.Function<CryptGenKeyFn>("CryptGenKey");
    library->exportKey = library->library.Function<CryptExportKeyFn>("CryptExportKey");
    complete = complete && library->genKey != nullptr && library->exportKey != nullptr;
  }
  if (!complete) *library = CryptoLibrary{};
  return complete ? 1 : 0;
}

int32_t GetKeyLenConf(int32_t* minimum, int32_t* maximum) {
  if (minimum == nullptr || maximum == nullptr) return DRXH_BAD_PARAM;
  *minimum = -1;
  *maximum = -1;
  CryptoLibrary library;
  if (LoadDynCryptoLibrary(&library) == 0) return DRXH_BAD_PARAM;
  ProviderContext context(library);
  if (!context.Acquire(nullptr, MS_ENHANCED_PROV_A, CRYPT_VERIFYCONTEXT) &&
      !context.Acquire(nullptr, MS_DEF_PROV_A, CRYPT_VERIFYCONTEXT))
    return DRXH_ERROR;
  PROV_ENUMALGS_EX entry;
  bool first = true;
  // CRYPT_FIRST starts the enumeration and 0 continues it. A failure on the first entry is an
  // error; a later one counts as the end of the list, which leaves both results at -1 with
  // DRXH_OK. A found range is clamped, so 384 to 16384 becomes 512 to 1024.
  for (DWORD flag = CRYPT_FIRST;; flag = 0) {
    DWORD length = sizeof entry;
    const bool got = library.getParam(context.get(), PP_ENUMALGS_EX, reinterpret_cast<uint8_t*>(&entry), &length,
                                      flag) != 0 && length >= sizeof entry;
    if (!got) {
      if (first) return DRXH_ERROR;
      break;
    }
    first = false;
    if (entry.aiAlgid == CALG_RSA_KEYX) {
      *minimum = static_cast<int32_t>(entry.dwMinLen < 512 ? 512 : entry.dwMinLen);
      *maximum = static_cast<int32_t>(entry.dwMaxLen > 1024 ? 1024 : entry.dwMaxLen);
      break;
    }
  }
  return DRXH_OK;
}

// Returns 0 for any failure, which callers must treat as no version. The major number is in the
// high byte: 0x0200 is 2.0.
uint32_t GetCAPIVersion(const CryptoLibrary& library) {
  if (library.acquire == nullptr || library.getParam == nullptr || library.release == nullptr) return 0;
  ProviderContext context(library);
  if (!context.Acquire(nullptr, MS_DEF_PROV_A, CRYPT_VERIFYCONTEXT)) return 0;
  DWORD version = 0, length = sizeof version;
  if (library.getParam(context.get(), PP_VERSION, reinterpret_cast<uint8_t*>(&version), &length, 0) == 0 ||
      length != sizeof version)
    return 0;
  return version;
}

int32_t RSASoftGenerateKey(uint32_t bits, uint8_t* exponent, uint32_t* exponentLength, uint8_t* modulus,
                           uint32_t* modulusLength, const KeyRecordWriter& write) {
  if (exponent == nullptr || exponentLength == nullptr) return DRXH_BAD_PARAM;
  // Multiples of 16 keep the half-size numbers whole bytes, and the upper bound lets the length
  // fit the upper 16 bits of the key generation flags.
  if (bits == 0 || bits % 16 != 0 || bits > 0xFFFF) return DRXH_ERROR;
  const uint32_t full = bits / 8, half = bits / 16;
  // Checked before any key is made, so a caller can retry with the reported size at no cost. A
  // null modulus skips this check.
  if (modulus != nullptr && modulusLength != nullptr && *modulusLength < full) {
    *modulusLength = full;
    return DRXH_INSUFFICIENT_BUFFER;
  }
  CryptoLibrary library;
  if (LoadDynCryptoLibrary(&library, true) == 0) return DRXH_ERROR;
  const uint32_t version = GetCAPIVersion(library);
  if (version == 0) return DRXH_ERROR;
  // Without CRYPT_EXPORTABLE the provider would refuse the private blob export below.
  DWORD flags = CRYPT_EXPORTABLE;
  // From version 2.0 on the length is passed in the upper half of the flags, 1024 giving
  // 0x04000000. Older versions get no length, and the bit length check on the exported blobs
  // catches a key of another size.
  if (version > 0x1FF) flags |= bits << 16;

  Secret publicBlob, privateBlob;
  {
    ProviderContext context(library);
    // Declared after the context so that it is destroyed first, while the context it releases
    // still exists.
    TemporaryContainer container(library, context);
    char name[24];
    std::snprintf(name, sizeof name, "TLGSKT%u", RandomTag());
    bool created = false;
    if (bits == 512) {
      created = container.Create(name, {MS_DEF_PROV_A});
    } else if (version < 512) {
      created = container.Create(name, {MS_ENHANCED_PROV_A});
    } else {
      created = container.Create(name, {MS_ENHANCED_PROV_A, MS_DEF_PROV_A});
    }
    if (!created) return DRXH_ERROR;
    HCRYPTKEY key = 0;
    if (library.genKey(context.get(), AT_KEYEXCHANGE, flags, &key) == 0) return DRXH_ERROR;
    if (!Export(library, key, PUBLICKEYBLOB, &publicBlob)) return DRXH_ERROR;
    RSAPUBKEY rsa;
    if (!BlobIs(publicBlob, PUBLICKEYBLOB, TLCAPI_RSA1, bits, 2, &rsa)) return DRXH_BAD_PARAM;
    if (!Export(library, key, PRIVATEKEYBLOB, &privateBlob)) return DRXH_ERROR;
  }  // the container is deleted here, its key with it

  RSAPUBKEY rsa;
  if (!BlobIs(privateBlob, PRIVATEKEYBLOB, TLCAPI_RSA2, bits, 9, &rsa)) return DRXH_BAD_PARAM;

  // Counts the exponent's bytes without leading zeros, at least one: 65537 is 0x00010001, so the
  // count drops from 4 to 3 and the bytes are 01 00 01, lowest first.
  uint32_t significant = 4;
  while (significant > 1 && (rsa.pubexp >> (8 * (significant - 1))) == 0) --significant;
  if (*exponentLength < significant) return DRXH_BAD_PARAM;

  // The record: the blob's first six numbers, then the public exponent bytes.
  Secret n, p, q, dp, dq, qinv, d;
  for (Secret* s : {&n, &d}) s->bytes.assign(full, 0);
  for (Secret* s : {&p, &q, &dp, &dq, &qinv}) s->bytes.assign(half, 0);
  TLKEYBLOB_PARTS parts = {{p.bytes.data(), half},   {q.bytes.data(), half},  {qinv.bytes.data(), half},
                           {dp.bytes.data(), half},  {dq.bytes.data(), half}, {n.bytes.data(), full},
                           {d.bytes.data(), full}};
  // Nine halves: two for the modulus, one for each of the five half-size numbers, two for the
  // private exponent.
  const uint32_t body = 9 * half;
  const int split = BlobToPrivateKey(bits, privateBlob.bytes.data() + kHeaderSize, body, &parts);
  if (split == TLKEYBLOB_NO_MEMORY) return DRXH_NO_MEMORY;
  if (split != TLKEYBLOB_OK) return DRXH_BAD_PARAM;
  uint8_t publicExponent[4];
  for (uint32_t i = 0; i < 4; ++i) publicExponent[i] = static_cast<uint8_t>(rsa.pubexp >> (8 * i));
  // Repointing this slot after the split and before the join is what puts the public exponent in
  // the record in place of d, with its short length instead of the full one.
  parts.privateExponent = {publicExponent, significant};
  Secret record;
  uint32_t recordLength = 0;
  if (PrivateKeyToBlob(bits, &parts, nullptr, &recordLength) != TLKEYBLOB_OK) return DRXH_ERROR;
  record.bytes.assign(recordLength, 0);
  if (const int joined = PrivateKeyToBlob(bits, &parts, record.bytes.data(), &recordLength); joined != TLKEYBLOB_OK)
    return joined == TLKEYBLOB_NO_MEMORY ? DRXH_NO_MEMORY : DRXH_ERROR;

  std::memcpy(exponent, publicExponent, significant);
  *exponentLength = significant;
  if (modulusLength != nullptr) {
    if (modulus != nullptr) std::memcpy(modulus, n.bytes.data(), full);
    *modulusLength = full;
  }
  // The outputs are already filled when the writer runs, so they are set even if it fails; its
  // result becomes the caller's. The record is wiped on return, so the writer must not keep the
  // pointer.
  return write(record.bytes.data(), recordLength);
}

}  // namespace tl::drxh
