// The signing application's side of the client: the layer's exports, the
// reader, credentials, keys and signatures. The simulated cards and the
// install root are drxh_install.cpp's, so that a program that only signs
// (the signer) carries no card's secrets.
#include "drxh_client.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

#include "cached_harness.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/test_support.h"

namespace tl::drxh::client {
namespace {

// DER prefix of a SHA-256 DigestInfo.
constexpr uint8_t kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

}  // namespace

// Fills the object's function pointers from the library at the path. False means either that the
// library did not open or that an export is missing; in the second case the exports that were
// found are set and the others are null, so no call may go through the layer after a false.
bool Layer::Load(const std::string& path) {
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : "dlopen failed";
    return false;
  }
  bool complete = true;
  auto resolve = [&](auto& slot, const char* name) {
    // The slot's own pointer type is the cast's target, so each export gets the signature its
    // member declares; dlsym itself checks only the name.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(lib, name));
    if (slot == nullptr) {
      // Missing names are gathered rather than stopping at the first: without two exports the text
      // reads "no DRXHCacheEnd, no DRXHLogout".
      error_ += std::string(error_.empty() ? "" : ", ") + "no " + name;
      complete = false;
    }
  };
  resolve(ConnectEx, "DRXHConnectEx");
  resolve(Disconnect, "DRXHDisconnect");
  resolve(CacheEnd, "DRXHCacheEnd");
  resolve(GetCardProperties, "DRXHGetCardProperties");
  resolve(GetCardStatus, "DRXHGetCardStatus");
  resolve(ListCredentials, "DRXHListCredentials");
  resolve(CredentialAttrRead, "DRXHCredentialAttrRead");
  resolve(Authenticate, "DRXHAuthenticate");
  resolve(PinVerifiedCheck, "DRXHPinVerifiedCheck");
  resolve(Logout, "DRXHLogout");
  resolve(RSARawPrivateSign, "DRXHRSARawPrivateSign");
  resolve(RSAPrivateSign, "DRXHRSAPrivateSign");
  resolve(RSAPrivateDecrypt, "DRXHRSAPrivateDecrypt");
  return complete;
}

// pcscd appends the interface and slot numbers to a reader's configured name, and connecting needs
// the full name.
std::string RigReader() { return tl::e2e::RigReaderName() + " 00 00"; }

// Retries only while the card is absent or unavailable; success or another error ends the polling
// at once. The poll's own result is dropped because the last connect code already tells a timeout
// from a success.
int32_t ConnectWhenPresent(const Layer& layer, const std::string& reader, DRXHCnxHandle* handle) {
  int32_t rc = DRXH_CARD_STATE_EMPTY;
  (void)tl::testing::PollUntil([&] {
    rc = layer.ConnectEx(handle, reader.c_str(), static_cast<uint32_t>(reader.size()), 0, 1);
    return rc != DRXH_CARD_STATE_EMPTY && rc != DRXH_CARD_STATE_UNAVAILABLE;
  });
  return rc;
}

// Asks twice: null arrays fetch the count, then arrays of that size are filled. On an error the
// list stays empty.
int32_t ListCredentials(const Layer& layer, DRXHCnxHandle handle, int32_t family, std::vector<Credential>* out) {
  out->clear();
  uint32_t count = 0;
  if (int32_t rc = layer.ListCredentials(handle, family, -1, nullptr, nullptr, nullptr, &count); rc != DRXH_OK)
    return rc;
  std::vector<uint32_t> ids(count);
  std::vector<int32_t> families(count), types(count);
  // An empty vector's data() may be null, which would turn the second call into another count
  // query.
  if (count == 0) return DRXH_OK;
  if (int32_t rc = layer.ListCredentials(handle, family, -1, ids.data(), families.data(), types.data(), &count);
      rc != DRXH_OK)
    return rc;
  // The second call may change the count, so the loop is bounded by the arrays' size too.
  for (uint32_t i = 0; i < count && i < ids.size(); ++i) out->push_back({ids[i], families[i], types[i]});
  return DRXH_OK;
}

int32_t ReadAttribute(const Layer& layer, DRXHCnxHandle handle, uint32_t id, int32_t attribute, Bytes* out) {
  out->clear();
  uint32_t length = 0;
  if (int32_t rc = layer.CredentialAttrRead(handle, id, attribute, nullptr, &length); rc != DRXH_OK) return rc;
  out->resize(length);
  if (length == 0) return DRXH_OK;
  const int32_t rc = layer.CredentialAttrRead(handle, id, attribute, out->data(), &length);
  // Keeps only the bytes delivered: 1200 announced but 1100 read leaves 1100, and an error leaves
  // none.
  out->resize(rc == DRXH_OK && length <= out->size() ? length : 0);
  return rc;
}

// Takes the first PKI credential whose certificate reads, parses and holds an RSA key; others are
// passed over. The key is written only on a match.
int32_t FindSigningKey(const Layer& layer, DRXHCnxHandle handle, SigningKey* key) {
  std::vector<Credential> pki;
  if (int32_t rc = ListCredentials(layer, handle, kFamilyPki, &pki); rc != DRXH_OK) return rc;
  for (const Credential& c : pki) {
    Bytes der;
    if (ReadAttribute(layer, handle, c.id, kAttributeCertificate, &der) != DRXH_OK) continue;
    auto cert = tl::cached::testing::ParseCertificate(der);
    // The public key is borrowed from the certificate and must not be freed or outlive it.
    EVP_PKEY* pub = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) continue;
    key->id = c.id;
    key->certificate = std::move(der);
    key->modulusBytes = static_cast<size_t>(EVP_PKEY_get_size(pub));
    return DRXH_OK;
  }
  return DRXH_NO_CERTIFICATE;
}

Bytes Pkcs1Sha256Block(std::string_view message, size_t modulusBytes) {
  uint8_t digest[32];
  unsigned int digestLength = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &digestLength, EVP_sha256(), nullptr) != 1) return {};
  const size_t t = sizeof kSha256DigestInfo + digestLength;
  // The 11 bytes are 00 01, at least eight FF and the 00 separator. With t = 19 + 32 = 51, the
  // smallest modulus is 62 bytes.
  if (modulusBytes < t + 11) return {};
  // 00 01 FF..FF 00 || DigestInfo
  Bytes block(modulusBytes, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  // For a 256-byte modulus the separator is at 204, the prefix at 205 to 223 and the digest at 224
  // to 255.
  block[modulusBytes - t - 1] = 0x00;
  std::memcpy(block.data() + modulusBytes - t, kSha256DigestInfo, sizeof kSha256DigestInfo);
  std::memcpy(block.data() + modulusBytes - digestLength, digest, digestLength);
  return block;
}

// The padding is built here because the raw export is given a block as long as the modulus.
int32_t Sign(const Layer& layer, DRXHCnxHandle handle, const SigningKey& key, std::string_view message,
             Bytes* signature) {
  const Bytes block = Pkcs1Sha256Block(message, key.modulusBytes);
  if (block.empty()) return DRXH_BAD_PARAM;
  signature->assign(key.modulusBytes, 0);
  uint32_t length = static_cast<uint32_t>(signature->size());
  const int32_t rc = layer.RSARawPrivateSign(handle, key.id, block.data(), static_cast<uint32_t>(block.size()),
                                             signature->data(), &length);
  signature->resize(rc == DRXH_OK && length <= signature->size() ? length : 0);
  return rc;
}

// ParseReport and the terminal tests' searches for "signed=1 failed=0" and "code=" depend on this
// exact text. Times are rounded to whole numbers.
std::string FormatReport(const SignerReport& r) {
  char line[256];
  std::snprintf(line, sizeof line, "signed=%d failed=%d connect_us=%.0f first_us=%.0f each_us=%.0f code=%d",
                r.signedCount, r.failed, r.connectUs, r.firstUs, r.eachUs, r.code);
  return line;
}

// True only if all six fields convert; after a false, the fields before the mismatch are already
// overwritten.
bool ParseReport(const std::string& line, SignerReport* r) {
  return std::sscanf(line.c_str(), "signed=%d failed=%d connect_us=%lf first_us=%lf each_us=%lf code=%d",
                     &r->signedCount, &r->failed, &r->connectUs, &r->firstUs, &r->eachUs, &r->code) == 6;
}

}  // namespace tl::drxh::client
