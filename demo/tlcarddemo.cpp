// Demonstration: a signing application on the card-service layer. Runs
// under testing/e2e/pcscd-rig.sh (private pcscd with a vpcd reader): serves
// the realistic simulated GSC-IS v2 card to the reader, installs a temporary
// root (the registry with the card table, the card module and certificate
// shim, a PIN prompt program), starts the cache daemon, loads libdrxhat and
// drives it through its DRXH* API alone: connect (the layer binds
// libtljvscv2 by the card's ATR), list the credentials, authenticate with
// the PIN that the prompt program answers (a script stands in for the user
// there), sign, and verify the signature with OpenSSL
// against the card's certificate. Then stops everything. The PIN is never
// printed.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cached_harness.h"
#include "drxh_client.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/paths.h"
#include "tl/test_support.h"

namespace {

namespace client = tl::drxh::client;
using client::Bytes;

// SignAndVerify digests strlen(kMessage) bytes, so the terminating NUL is not part of the printed
// digest.
const char kMessage[] = "Hello from Tolvane";

// Pads the label to 22 columns so that the texts line up; an empty label continues the line above.
void Line(const char* label, const std::string& text) {
  std::printf("  %-22s %s\n", label, text.c_str());
}

// The separator goes between bytes only: 3B 0F with " " gives "3B 0F", and a count of 0 gives an
// empty string.
std::string Hex(const uint8_t* bytes, size_t count, const char* separator = "") {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) out += separator;
    // High half first: 0x3B gives digit 3, then 0x0B, which is 'B'.
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

// Always ten characters, zero-padded: 0x1F becomes "0x0000001F", which fits the buffer with its
// NUL.
std::string IdText(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", id);
  return text;
}

// Answers "?" when the name has no common name; OpenSSL cuts a longer one to 127 characters and a
// NUL.
std::string CommonName(const X509_NAME* name) {
  char text[128] = {};
  if (X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text) < 0) return "?";
  return text;
}

// "RSA <bits>-bit key, certificate "<subject>" issued by "<issuer>"".
std::string CertificateText(const Bytes& der) {
  const tl::cached::testing::X509Ptr cert = tl::cached::testing::ParseCertificate(der);
  if (!cert) return "certificate not readable";
  // The key still belongs to cert and must not be freed here. It is null when OpenSSL cannot
  // decode it, which prints as 0 bits.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  return "RSA " + std::to_string(key != nullptr ? EVP_PKEY_get_bits(key) : 0) + "-bit key, certificate \"" +
         CommonName(X509_get_subject_name(cert.get())) + "\" issued by \"" + CommonName(X509_get_issuer_name(cert.get())) +
         "\"";
}

// Runs the demonstration as a chain of steps and keeps what each one set up in a member. Stop
// looks at those members to see how far the run came, so a step must set its member only in a
// state that Stop can undo.
class Demo {
 public:
  // Covers a path that leaves without calling Stop; after an explicit Stop, stopped_ makes this
  // one do nothing.
  ~Demo() { Stop(); }

  // The first step that answers false ends the chain, having printed its own message. The order
  // matters: the daemon logs into the root that Install makes, Connect needs the inserted card,
  // and SignAndVerify uses the key that ListCredentials found.
  bool Run() {
    return Install() && StartCacheDaemon() && InsertCard() && Connect() && ListCredentials() && Authenticate() &&
           SignAndVerify();
  }

  // Stops everything in reverse order; safe after a partial start.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    std::printf("\nStopping\n");
    // Logout and disconnect come first, while the card is still in the reader and the cache daemon
    // still runs.
    if (handle_ != DRXH_NO_CONNECTION) {
      const int32_t out = layer_.Logout(handle_, client::kCardPin);
      const int32_t closed = layer_.Disconnect(handle_);
      Line("DRXHLogout:", out == DRXH_OK ? "OK (card logged out, cached PIN dropped)" : Code(out));
      Line("DRXHDisconnect:", closed == DRXH_OK ? "OK" : Code(closed));
    }
    // Depends on the library being loaded, not on a connection, so it also runs after a failed
    // connect.
    if (loaded_) (void)layer_.CacheEnd();
    if (bridge_) {
      bridge_.reset();
      Line("simulated card:", "removed from the reader");
    }
    if (daemon_) {
      // A negative status is the signal number negated: -9 prints "ended by signal 9".
      const int status = daemon_->Stop(SIGTERM);
      daemon_.reset();
      // tlcached ends through its exit routine (status 0) on SIGTERM.
      Line("cache daemon:", status >= 0 ? "stopped, run dir cleaned" : "ended by signal " + std::to_string(-status));
    }
    // Last, because the daemon's log file lies in this folder.
    if (root_) {
      root_.reset();
      Line("install root:", "removed");
    }
  }

 private:
  static std::string Code(int32_t rc) { return "failed: " + std::to_string(rc); }

  // Always answers false, so that a step can print and leave in one return statement. Callers
  // without an error code pass 0.
  bool Failed(const char* what, long code) {
    std::printf("  %s failed: %ld\n", what, code);
    return false;
  }

  // Printed after the authentication and again after the second signature, so the two counts show
  // whether signing caused another prompt.
  std::string Prompts() const {
    const int n = tl::cached::testing::PromptRuns(getpid());
    return std::to_string(n) + (n == 1 ? " prompt" : " prompts") + " for this process";
  }

  bool Install() {
    std::printf("Installation\n");
    root_ = std::make_unique<tl::testing::TempRoot>();
    // card_ supplies the module file, the registry text and the PIN here, and later the simulator
    // that InsertCard hands to the bridge.
    card_ = client::MakeSimulatedCard(client::CardKind::kGsc);
    if (!client::InstallModules(root_->path(), card_)) return Failed("linking the card module", errno);
    // The card's own registry text and the PIN cache policy go into one file, written before the
    // daemon and the layer start.
    if (!client::WriteRegistry(root_->path(), card_.registry + client::PinCachePolicy(true)))
      return Failed("writing the registry", errno);
    if (!tl::cached::testing::InstallPinPrompt(card_.pin))
      return Failed("installing the PIN prompt", errno);
    Line("install root:", root_->path());
    Line("", "lib/" + card_.moduleFile + ", lib/libtlcsp.so, bin/tlpinprompt, reg/tlregdef.reg");
    Line("card table:", "\"Tolvane Sim GSC T=1\" by ATR -> libtljvscv2");
    Line("PIN cache policy:", "on: signature, decryption and other uses, 5 minutes");
    Line("PIN prompt program:", "bin/tlpinprompt answers the simulated card's test PIN (never printed)");
    return true;
  }

  bool StartCacheDaemon() {
    // Held in daemon_ before the readiness check, so that Stop also ends a daemon that never
    // became ready.
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>(root_->Path("tlcached.log"));
    if (!daemon_->ready()) return Failed("starting tlcached", 0);
    Line("cache daemon:", "tlcached (pid " + std::to_string(daemon_->pid()) + ") answering on " +
                              tl::paths::RunPath("TLCache.sock"));
    return true;
  }

  bool InsertCard() {
    std::printf("\nCard and reader\n");
    // Empty when the program was not started through the rig; the hint then replaces the usual
    // failure line.
    const auto address = tl::e2e::RigAddress();
    if (!address) {
      std::printf("  no vpcd reader: run this program through testing/e2e/pcscd-rig.sh\n");
      return false;
    }
    // Set before Insert, so that Stop drops the bridge after a failed insertion too.
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card_.sim, *address);
    if (!bridge_->Insert()) return Failed("inserting the card into the vpcd reader", 0);
    Line("simulated card:", "GSC-IS v2 card with two PKI keys, an SKI key, data and cardholder containers");
    return true;
  }

  // Loaded only now, so that its initialiser reads this install root.
  bool Connect() {
    std::printf("\nCard-service layer\n");
    if (!layer_.Load(tl::testing::BuiltFile(TL_DEMO_DRXHAT))) {
      std::printf("  loading libdrxhat failed: %s\n", layer_.error().c_str());
      return false;
    }
    // Only after a successful load: Stop calls CacheEnd in the library when this is set.
    loaded_ = true;
    Line("loaded:", tl::testing::BuiltFile(TL_DEMO_DRXHAT));
    const std::string reader = client::RigReader();
    if (int32_t rc = client::ConnectWhenPresent(layer_, reader, &handle_); rc != DRXH_OK) {
      // Puts the handle back to the no-connection value, so that Stop neither logs out nor
      // disconnects.
      handle_ = DRXH_NO_CONNECTION;
      return Failed("DRXHConnectEx", rc);
    }
    Line("reader:", "\"" + reader + "\" (pcscd, vpcd driver)");
    Line("DRXHConnectEx:", "OK, connection " + std::to_string(handle_) + ", libtljvscv2 bound by the card's ATR");
    uint8_t atr[DRXH_ATR_BYTES];
    // Holds the buffer's capacity going in and the ATR's length coming out. A failure here only
    // leaves the line out, as with the card identifier below.
    uint32_t atrLength = sizeof atr;
    if (layer_.GetCardStatus(handle_, nullptr, 0, atr, &atrLength) == DRXH_OK) Line("ATR:", Hex(atr, atrLength, " "));
    uint8_t cuid[64];
    uint32_t cuidLength = sizeof cuid;
    if (layer_.GetCardProperties(handle_, cuid, &cuidLength, nullptr, nullptr) == DRXH_OK)
      Line("card identifier:", Hex(cuid, cuidLength));
    return true;
  }

  bool ListCredentials() {
    std::vector<client::Credential> all;
    // Every family but SKI, then SKI, which is listed only on its own.
    for (int32_t family : {-1, 0}) {
      std::vector<client::Credential> some;
      if (int32_t rc = client::ListCredentials(layer_, handle_, family, &some); rc != DRXH_OK)
        return Failed("DRXHListCredentials", rc);
      // Both listings are joined before printing, so the heading can show the total.
      all.insert(all.end(), some.begin(), some.end());
    }
    std::printf("\nCredentials (DRXHListCredentials): %zu\n", all.size());
    for (const client::Credential& c : all) {
      std::string what;
      switch (c.family) {
        case client::kFamilyPki: {
          Bytes der;
          // A certificate that cannot be read does not end the listing; the entry is shown as a
          // plain "RSA key".
          what = "PKI     type " + std::to_string(c.type) + "  " +
                 (client::ReadAttribute(layer_, handle_, c.id, client::kAttributeCertificate, &der) == DRXH_OK
                      ? CertificateText(der)
                      : std::string("RSA key"));
          break;
        }
        case 0:
          what = "SKI     type " + std::to_string(c.type) + "  symmetric key";
          break;
        case 1: {
          // The cast keeps the low byte of the id as the tag: 0x01020371 would print tag 71.
          const uint8_t tag = static_cast<uint8_t>(c.id);
          what = "static  type " + std::to_string(c.type) + "  data item, tag " + Hex(&tag, 1);
          break;
        }
        case 3:
          what = "PIN     type " + std::to_string(c.type) + "  card holder PIN";
          break;
        default:
          what = "family " + std::to_string(c.family);
          break;
      }
      std::printf("  %s  %s\n", IdText(c.id).c_str(), what.c_str());
    }
    // Fills key_, whose id, modulus length and certificate SignAndVerify uses; without such a key
    // the run ends here.
    if (int32_t rc = client::FindSigningKey(layer_, handle_, &key_); rc != DRXH_OK)
      return Failed("finding a PKI credential with a certificate", rc);
    return true;
  }

  bool Authenticate() {
    std::printf("\nPIN authentication (DRXHAuthenticate, no PIN given, prompt allowed)\n");
    // A null PIN of length 0 together with the final 1 leaves the layer to obtain the PIN by
    // prompt. Stop logs out the same kCardPin.
    if (int32_t rc = layer_.Authenticate(handle_, 4, client::kCardPin, nullptr, 0, 1); rc != DRXH_OK)
      return Failed("DRXHAuthenticate", rc);
    Line("DRXHAuthenticate:", "OK, the card verified the PIN that the scripted prompt answered (not shown)");
    Line("PIN prompts:", Prompts());
    Line("PIN cache:", "the PIN is kept encrypted in tlcached for this process");
    return true;
  }

  // Takes no PIN: the signature relies on the earlier Authenticate and on the PIN cache.
  bool SignOnce(Bytes* signature) {
    if (int32_t rc = client::Sign(layer_, handle_, key_, kMessage, signature); rc != DRXH_OK)
      return Failed("DRXHRSARawPrivateSign", rc);
    return true;
  }

  bool SignAndVerify() {
    std::printf("\nSignature (DRXHRSARawPrivateSign) with credential %s\n", IdText(key_.id).c_str());
    Bytes signature;
    if (!SignOnce(&signature)) return false;
    // 32 bytes is the exact size of a SHA-256 digest. This digest is only printed; Sign and
    // VerifiesUnder are given the message itself.
    uint8_t digest[32];
    unsigned int digestLength = 0;
    (void)EVP_Digest(kMessage, std::strlen(kMessage), digest, &digestLength, EVP_sha256(), nullptr);
    Line("message:", std::string("\"") + kMessage + "\"");
    Line("digest:", "SHA-256 " + Hex(digest, digestLength));
    // The block is as long as the key's modulus, so a 2048-bit key shows 256 bytes.
    Line("input:", "PKCS#1 v1.5 block of " + std::to_string(key_.modulusBytes) + " bytes (padded DigestInfo)");
    std::printf("  signature (%zu bytes, made by the card):\n", signature.size());
    // Prints 32 bytes a line, and min keeps the last line inside the signature: 100 bytes give
    // three full lines and one of 4.
    for (size_t i = 0; i < signature.size(); i += 32)
      std::printf("    %s\n", Hex(signature.data() + i, std::min<size_t>(32, signature.size() - i)).c_str());
    // The check uses the certificate read from the card, not the layer that made the signature.
    const bool ok = tl::cached::testing::VerifiesUnder(key_.certificate, kMessage, signature);
    Line("OpenSSL:", ok ? "the signature verifies against the card's certificate" : "VERIFICATION FAILED");
    if (!ok) return false;

    // Signs the same message again without a new Authenticate, to show that the PIN need not be
    // entered a second time.
    Bytes again;
    if (!SignOnce(&again)) return false;
    const bool okAgain = tl::cached::testing::VerifiesUnder(key_.certificate, kMessage, again);
    Line("second signature:", okAgain ? "verifies too, PIN from the cache" : "VERIFICATION FAILED");
    Line("PIN prompts:", Prompts());
    return okAgain;
  }

  std::unique_ptr<tl::testing::TempRoot> root_;
  // Declared before bridge_, so it is destroyed after the bridge that was given its simulator.
  client::SimulatedCard card_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  client::Layer layer_;
  bool loaded_ = false;
  // Any other value tells Stop that there is a connection to log out and close.
  DRXHCnxHandle handle_ = DRXH_NO_CONNECTION;
  client::SigningKey key_;
  bool stopped_ = false;
};

}  // namespace

int main() {
  // Line buffering shows each step as it happens even when the output goes to a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf(
      "Tolvane card demonstration: a signing application on the card-service layer (DRXH*), a simulated card "
      "through PC/SC\n\n");
  bool ok = false;
  {
    // The scope ends the demo, with everything it started, before the final verdict is printed.
    Demo demo;
    ok = demo.Run();
    demo.Stop();
  }
  std::printf("\n%s\n", ok ? "card demonstration complete" : "CARD DEMONSTRATION FAILED");
  return ok ? 0 : 1;
}
