// Demonstration: the GSC-IS v2 card module serving a simulated card through
// PC/SC. Runs under testing/e2e/pcscd-rig.sh (private pcscd with a vpcd
// reader): serves the realistic simulated card to the reader, starts the
// cache daemon on a temporary install root, opens libtljvscv2 by name and
// drives it through its DRXCARD* entry points as the card-service layer
// does: card identifier, credentials, PIN login, a signature checked with
// OpenSSL against the card's certificate. Then stops everything.
#include <fcntl.h>
#include <ftw.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drxcard.h"
#include "drxcom.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/libload.h"
#include "tl/paths.h"
#include "tl/sim/gscv2_pin.h"
#include "tl/sim/gscv2_realistic.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const char kMessage[] = "Hello from Tolvane";
// DER prefix of a SHA-256 DigestInfo.
const uint8_t kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

void Line(const char* label, const std::string& text) {
  std::printf("  %-20s %s\n", label, text.c_str());
}

std::string Hex(const uint8_t* bytes, size_t count, const char* separator = "") {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) out += separator;
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

std::string IdText(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", id);
  return text;
}

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// The installed configuration the module reads at load: where the card
// manager, capability container and access-control applet are found, and the
// data model of the card with its services.
std::string RegistryText() {
  const std::string discovery = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Card Discovery";
  std::string t = "REGEDIT4\n\n";
  t += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH]\n\"DisableSCardPINObfuscation\"=dword:"
       "00000000\n\n";
  t += discovery +
       "\\Card Edge\\Card Manager]\n\"Value 0\"=hex:A000000151000000\n\"Value 1\"=hex:A000000003000000\n\n";
  t += discovery + "\\Card Edge\\AIDPIV]\n\n";
  t += discovery + "\\Card Edge\\CCC]\n\"Value 0\"=hex:A000000116DB00\n\n";
  t += discovery + "\\Card Edge\\ACA]\n\"Value 0\"=hex:A0000000791000\n\n";
  t += discovery + "\\Data Model]\n\n";
  t += discovery + "\\Data Model\\GSC]\n\"DataModelID\"=dword:00000001\n\n";
  t += discovery + "\\Data Model\\GSC\\ServiceList]\n";
  for (const auto& [name, label] : tl::sim::RealisticGscServices())
    t += "\"" + name + "\"=\"" + label + "\"\n";
  return t + "\n";
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

// Removes the install root without following symbolic links.
void RemoveTree(const std::string& path) {
  (void)nftw(path.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
}

bool DaemonAnswers(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParseCertificate(const Bytes& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string CommonName(const X509_NAME* name) {
  char text[128] = {};
  if (X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text) < 0) return "?";
  return text;
}

class Demo {
 public:
  ~Demo() { Stop(); }

  bool Run() {
    return MakeRoot() && StartCacheDaemon() && InsertCard() && ConnectReader() && OpenModule() &&
           BindModule() && ListCredentials() && LogIn() && SignAndVerify();
  }

  // Stops everything in reverse order; safe after a partial start.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    std::printf("\nStopping\n");
    if (module_) {
      if (loggedIn_)
        (void)Call<int32_t (*)(PDRXCARDContext, int32_t, uint32_t)>("DRXCARDLogout", &ctx_, 1, 0u);
      if (auto disconnect = Fn<int32_t (*)(PDRXCARDContext)>("DRXCARDDisconnect")) (void)disconnect(&ctx_);
      if (auto end = Fn<int32_t (*)()>("DRXCARDCacheEnd")) (void)end();
      module_ = tl::Library();
      Line("card module:", "logged out, released");
    }
    if (cardHandle_ >= 0) (void)drxcomCardDisconnect(context_, cardHandle_);
    if (context_ >= 0) (void)drxcomReleaseContext(context_);
    if (bridge_) {
      bridge_.reset();
      Line("simulated card:", "removed from the reader");
    }
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      int status = 0;
      const auto end = Clock::now() + std::chrono::seconds(10);
      pid_t got = 0;
      while ((got = waitpid(daemon_, &status, WNOHANG)) == 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (got == 0) {
        kill(daemon_, SIGKILL);
        (void)waitpid(daemon_, &status, 0);
        Line("cache daemon:", "did not stop, killed");
      } else {
        // tlcached ends through its exit routine (status 1) on SIGTERM.
        Line("cache daemon:", WIFEXITED(status) ? "stopped, run dir cleaned"
                                                : "ended by signal " + std::to_string(WTERMSIG(status)));
      }
      daemon_ = -1;
    }
    if (!root_.empty()) {
      RemoveTree(root_);
      Line("install root:", "removed");
    }
  }

 private:
  template <typename F>
  F Fn(const char* name) {
    return module_.Function<F>(name);
  }

  // One card operation inside a PC/SC transaction, as the card-service layer
  // runs it.
  template <typename F, typename... A>
  int32_t Call(const char* name, A... args) {
    F f = Fn<F>(name);
    if (f == nullptr) {
      std::printf("  the module lacks %s\n", name);
      return DRXCARD_NOTIMPLEMENTED;
    }
    const bool transaction = drxcomCardBeginTransaction(context_, cardHandle_) == 0;
    const int32_t rc = f(args...);
    if (transaction) (void)drxcomCardEndTransaction(context_, cardHandle_);
    return rc;
  }

  bool Failed(const char* what, long code) {
    std::printf("  %s failed: %ld\n", what, code);
    return false;
  }

  bool MakeRoot() {
    char pattern[] = "/tmp/tlcarddemoXXXXXX";
    if (mkdtemp(pattern) == nullptr) return Failed("making the install root", errno);
    root_ = pattern;
    chmod(root_.c_str(), 0755);
    for (const char* sub : {"lib", "bin", "reg", "run", "named", "etc"})
      mkdir((root_ + "/" + sub).c_str(), 0755);
    chmod((root_ + "/run").c_str(), 0777);
    setenv("TOLVANE_ROOT", root_.c_str(), 1);
    setenv("TOLVANE_RUN_DIR", (root_ + "/cached").c_str(), 1);
    setenv("TOLVANE_NAMED_DIR", (root_ + "/named").c_str(), 1);
    setenv("TOLVANE_ETC_DIR", (root_ + "/etc").c_str(), 1);
    // Installed here: the configuration, the module and the certificate shim
    // it opens by name, the cache daemon.
    if (!WriteFile(root_ + "/reg/tlregdef.reg", RegistryText())) return Failed("writing the registry", errno);
    const std::pair<const char*, std::string> links[] = {{TL_DEMO_MODULE, "lib/libtljvscv2.so"},
                                                         {TL_DEMO_CSP, "lib/libtlcsp.so"},
                                                         {TL_DEMO_CACHED, "bin/tlcached"}};
    for (const auto& [target, name] : links) {
      if (symlink(target, (root_ + "/" + name).c_str()) != 0) return Failed("installing", errno);
    }
    std::printf("Installation\n");
    Line("install root:", root_ + " (lib/libtljvscv2.so, lib/libtlcsp.so, bin/tlcached, reg/tlregdef.reg)");
    return true;
  }

  bool StartCacheDaemon() {
    const std::string program = root_ + "/bin/tlcached";
    const std::string log = root_ + "/tlcached.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const char* argv[] = {program.c_str(), "-NoDaemon", "-NoCardMonitor", nullptr};
    const int rc =
        posix_spawn(&daemon_, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      daemon_ = -1;
      return Failed("starting tlcached", rc);
    }
    const std::string socketPath = tl::paths::RunPath("TLCache.sock");
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!DaemonAnswers(socketPath)) {
      if (Clock::now() > end || waitpid(daemon_, nullptr, WNOHANG) != 0) {
        daemon_ = -1;
        return Failed("waiting for tlcached", 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Line("cache daemon:", "tlcached (pid " + std::to_string(daemon_) + ") answering on " + socketPath);
    return true;
  }

  bool InsertCard() {
    std::printf("\nCard and reader\n");
    const auto address = tl::e2e::RigAddress();
    if (!address) {
      std::printf("  no vpcd reader: run this program through testing/e2e/pcscd-rig.sh\n");
      return false;
    }
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card_.card.sim, *address);
    if (!bridge_->Insert()) return Failed("inserting the card into the vpcd reader", 0);
    Line("simulated card:", "GSC-IS v2 card with two PKI keys, an SKI key, data and cardholder containers");
    return true;
  }

  bool ConnectReader() {
    if (uint32_t rc = drxcomEstablishContext(&context_); rc != 0) {
      context_ = -1;
      return Failed("drxcomEstablishContext", rc);
    }
    const std::string reader = tl::e2e::RigReaderName() + " 00 00";
    uint32_t state = DRXCOM_STATE_UNAWARE;
    if (uint32_t rc = drxcomGetCardState(context_, 0, reader.c_str(), &state); rc != 0)
      return Failed("drxcomGetCardState", rc);
    for (int round = 0; !(state & DRXCOM_STATE_BITS & DRXCOM_STATE_PRESENT); ++round) {
      if (round == 20) return Failed("waiting for the card in the reader", 0);
      if (uint32_t rc = drxcomGetCardState(context_, 10000, reader.c_str(), &state); rc != 0)
        return Failed("drxcomGetCardState", rc);
    }
    if (uint32_t rc =
            drxcomCardConnectProtocol(context_, &cardHandle_, DRXCOM_SHARE_SHARED, 0, reader.c_str());
        rc != 0) {
      cardHandle_ = -1;
      return Failed("drxcomCardConnectProtocol", rc);
    }
    uint8_t atr[64];
    uint32_t atrLength = sizeof atr;
    uint32_t protocol = 0;
    if (drxcomCardGetATR(context_, cardHandle_, atr, &atrLength) != 0) atrLength = 0;
    (void)drxcomCardGetProtocol(context_, cardHandle_, &protocol);
    Line("reader:", "\"" + reader + "\" (pcscd, vpcd driver)");
    Line("ATR:", Hex(atr, atrLength, " "));
    Line("protocol:", protocol == DRXCOM_PROTOCOL_T1 ? "T=1" : protocol == DRXCOM_PROTOCOL_T0 ? "T=0" : "?");
    return true;
  }

  bool OpenModule() {
    std::printf("\nCard module\n");
    module_ = tl::Library::Open("libtljvscv2");
    if (!module_) {
      std::printf("  opening libtljvscv2 failed: %s\n", module_.error().c_str());
      return false;
    }
    Line("opened by name:", "libtljvscv2 -> " + module_.path());
    return true;
  }

  // As the card-service layer binds a module to a new connection: a fresh
  // record, connect, learn the card identifier, let the module forget a
  // fresh card, initialize with the card table's values.
  bool BindModule() {
    ctx_.cardHandle = static_cast<uint32_t>(cardHandle_);
    ctx_.contextHandle = static_cast<uint32_t>(context_);
    ctx_.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx_.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx_.layerFlag = -1;
    auto connect = Fn<int32_t (*)(PDRXCARDContext)>("DRXCARDConnect");
    if (connect == nullptr) return Failed("finding DRXCARDConnect", 0);
    if (int32_t rc = connect(&ctx_); rc != 0) return Failed("DRXCARDConnect", rc);
    using PropertiesFn = int32_t (*)(PDRXCARDContext, uint8_t*, uint32_t*, void*, void*, void*, void*);
    uint8_t cuid[DRXCARD_ID_FIELD_SIZE];
    uint32_t length = sizeof cuid;
    if (int32_t rc = Call<PropertiesFn>("DRXCARDGetCardProperties", &ctx_, cuid, &length, nullptr, nullptr,
                                        nullptr, nullptr);
        rc != 0)
      return Failed("DRXCARDGetCardProperties", rc);
    std::memcpy(ctx_.cuid, cuid, length);
    ctx_.cuidLength = length;
    (void)Call<int32_t (*)(PDRXCARDContext)>("DRXCARDCardRemoval", &ctx_);
    using InitFn = int32_t (*)(PDRXCARDContext, uint8_t, uint8_t, const char*, uint32_t, const char*,
                               uint32_t, uint32_t);
    if (int32_t rc = Call<InitFn>("DRXCARDInitialize", &ctx_, uint8_t{0}, uint8_t{0}, "Tolvane", 7u,
                                  "Sim GSC", 7u, 0u);
        rc != 0)
      return Failed("DRXCARDInitialize", rc);
    Line("card identifier:", Hex(ctx_.cuid, ctx_.cuidLength));
    char model[16] = {};
    uint32_t modelLength = sizeof model;
    if (Call<int32_t (*)(PDRXCARDContext, char*, uint32_t*)>("DRXCARDGetDataModel", &ctx_, model,
                                                             &modelLength) == 0)
      Line("data model:", model);
    return true;
  }

  // The certificate of a PKI credential (its attribute 102), as DER.
  int32_t ReadCertificate(uint32_t credential, Bytes* der) {
    using ReadFn = int32_t (*)(PDRXCARDContext, uint32_t, int32_t, uint8_t*, uint32_t*);
    der->assign(8192, 0);
    uint32_t length = static_cast<uint32_t>(der->size());
    const int32_t rc =
        Call<ReadFn>("DRXCARDDataTypeRead", &ctx_, credential, int32_t{102}, der->data(), &length);
    der->resize(rc == 0 ? length : 0);
    return rc;
  }

  bool ListCredentials() {
    using EnumFn = int32_t (*)(PDRXCARDContext, int32_t, int32_t, uint32_t*, int32_t*, int32_t*, uint32_t*);
    std::vector<uint32_t> ids;
    std::vector<int32_t> types;
    // Every family but SKI, then SKI, which is listed only on its own.
    for (int32_t family : {-1, static_cast<int32_t>(DRXCARD_FAMILY_SKI)}) {
      uint32_t count = 0;
      if (int32_t rc = Call<EnumFn>("DRXCARDEnumCredentials", &ctx_, family, int32_t{-1}, nullptr, nullptr,
                                    nullptr, &count);
          rc != 0)
        return Failed("DRXCARDEnumCredentials", rc);
      std::vector<uint32_t> someIds(count);
      std::vector<int32_t> someTypes(count);
      if (int32_t rc = Call<EnumFn>("DRXCARDEnumCredentials", &ctx_, family, int32_t{-1}, someIds.data(),
                                    someTypes.data(), nullptr, &count);
          rc != 0)
        return Failed("DRXCARDEnumCredentials", rc);
      ids.insert(ids.end(), someIds.begin(), someIds.begin() + count);
      types.insert(types.end(), someTypes.begin(), someTypes.begin() + count);
    }
    std::printf("\nCredentials found: %zu\n", ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint32_t family = ids[i] >> 24;
      std::string what;
      switch (family) {
        case DRXCARD_FAMILY_PKI: {
          what = "PKI     type " + std::to_string(types[i]) + "  RSA key";
          Bytes der;
          X509Ptr cert;
          if (ReadCertificate(ids[i], &der) == 0 && (cert = ParseCertificate(der))) {
            EVP_PKEY* key = X509_get0_pubkey(cert.get());
            what = "PKI     type " + std::to_string(types[i]) + "  RSA " +
                   std::to_string(key != nullptr ? EVP_PKEY_get_bits(key) : 0) + "-bit key, certificate \"" +
                   CommonName(X509_get_subject_name(cert.get())) + "\" issued by \"" +
                   CommonName(X509_get_issuer_name(cert.get())) + "\"";
            if (pkiCredential_ == 0) pkiCredential_ = ids[i];
          }
          break;
        }
        case DRXCARD_FAMILY_SKI:
          what = "SKI     type " + std::to_string(types[i]) + "  symmetric key";
          break;
        case DRXCARD_FAMILY_STATIC: {
          const uint8_t tag = static_cast<uint8_t>(ids[i]);
          what = "static  type " + std::to_string(types[i]) + "  data item, tag " + Hex(&tag, 1);
          break;
        }
        case DRXCARD_FAMILY_PIN:
          what = "PIN     type " + std::to_string(types[i]) + "  card holder PIN";
          break;
        default:
          what = "family " + std::to_string(family);
          break;
      }
      std::printf("  %s  %s\n", IdText(ids[i]).c_str(), what.c_str());
    }
    if (pkiCredential_ == 0) return Failed("finding a PKI credential with a certificate", 0);
    return true;
  }

  bool LogIn() {
    std::printf("\nPIN login\n");
    // The simulated card's test PIN, in a copy wiped after use.
    Bytes pin(tl::sim::kGscTestPin.begin(), tl::sim::kGscTestPin.end());
    using LoginFn = int32_t (*)(PDRXCARDContext, int32_t, const uint8_t*, uint32_t);
    const int32_t rc =
        Call<LoginFn>("DRXCARDLogin", &ctx_, int32_t{1}, static_cast<const uint8_t*>(pin.data()),
                      static_cast<uint32_t>(pin.size()));
    OPENSSL_cleanse(pin.data(), pin.size());
    if (rc != 0) return Failed("DRXCARDLogin", rc);
    loggedIn_ = true;
    uint32_t tries = 0;
    const int32_t verified = Call<int32_t (*)(PDRXCARDContext, int32_t, uint32_t*)>(
        "DRXCARDPinVerifiedCheck", &ctx_, int32_t{1}, &tries);
    Line("DRXCARDLogin:", "OK (the PIN is not shown)");
    Line("PIN state:", verified == 0 ? "verified" : "not verified (" + std::to_string(verified) + ")");
    return true;
  }

  bool SignAndVerify() {
    std::printf("\nSignature with credential %s\n", IdText(pkiCredential_).c_str());
    const size_t messageLength = std::strlen(kMessage);
    uint8_t digest[32];
    unsigned int digestLength = 0;
    if (EVP_Digest(kMessage, messageLength, digest, &digestLength, EVP_sha256(), nullptr) != 1)
      return Failed("SHA-256", 0);
    Bytes digestInfo(std::begin(kSha256DigestInfo), std::end(kSha256DigestInfo));
    digestInfo.insert(digestInfo.end(), digest, digest + digestLength);

    using SignFn = int32_t (*)(PDRXCARDContext, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    Bytes signature(256);
    uint32_t length = static_cast<uint32_t>(signature.size());
    if (int32_t rc = Call<SignFn>("DRXCARDRSAPrivateSign", &ctx_, pkiCredential_,
                                  static_cast<const uint8_t*>(digestInfo.data()),
                                  static_cast<uint32_t>(digestInfo.size()), signature.data(), &length);
        rc != 0)
      return Failed("DRXCARDRSAPrivateSign", rc);
    signature.resize(length);
    Line("message:", std::string("\"") + kMessage + "\"");
    Line("digest:", "SHA-256 " + Hex(digest, digestLength));
    std::printf("  signature (RSA PKCS#1 v1.5, %u bytes, made by the card):\n", length);
    for (size_t i = 0; i < signature.size(); i += 32)
      std::printf("    %s\n", Hex(signature.data() + i, std::min<size_t>(32, signature.size() - i)).c_str());

    Bytes der;
    if (int32_t rc = ReadCertificate(pkiCredential_, &der); rc != 0)
      return Failed("reading the certificate", rc);
    X509Ptr cert = ParseCertificate(der);
    if (!cert) return Failed("parsing the certificate", 0);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok =
        md != nullptr &&
        EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert.get())) == 1 &&
        EVP_DigestVerify(md, signature.data(), signature.size(),
                         reinterpret_cast<const unsigned char*>(kMessage), messageLength) == 1;
    EVP_MD_CTX_free(md);
    std::printf("  verified with OpenSSL against the card's certificate: %s\n", ok ? "OK" : "FAILED");
    return ok;
  }

  std::string root_;
  pid_t daemon_ = -1;
  tl::sim::RealisticGscCard card_ = tl::sim::MakeRealisticGscCard();
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  DRXCOMCONTEXT context_ = -1;
  VirtualCardDataID cardHandle_ = -1;
  tl::Library module_;
  DRXCARDContext ctx_{};
  uint32_t pkiCredential_ = 0;
  bool loggedIn_ = false;
  bool stopped_ = false;
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf(
      "Tolvane card demonstration: the GSC-IS v2 card module serving a simulated card through PC/SC\n\n");
  bool ok = false;
  {
    Demo demo;
    ok = demo.Run();
    demo.Stop();
  }
  std::printf("\n%s\n", ok ? "card demonstration complete" : "CARD DEMONSTRATION FAILED");
  return ok ? 0 : 1;
}
