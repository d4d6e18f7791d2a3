// End to end: a signature on the main road of the built libdrxhat.so, through
// real pcscd and vpcd on the realistic simulated GSC-IS v2 card. The card
// asks for its PIN, the layer prompts through the cache daemon (a prompt
// script at bin/tlpinprompt of the test's install root), the module signs
// and the signature verifies with OpenSSL against the card's certificate.
// Runs under testing/e2e's rig.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "drxh_client.h"
#include "layer_e2e_fixture.h"
#include "tl/sim/gscv2_realistic.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tl::drxh::testing::LayerE2e;

// The 1024-bit signing key's credential (module numbering: PKI family 1,
// type 20, the container's object id).
constexpr uint32_t kSignCredential = 0x01140101;
constexpr int32_t kAttrCertificate = 102;
constexpr size_t kKeyBytes = 128;

using tl::cached::testing::VerifiesUnder;
using tl::cached::testing::X509Ptr;

class SignE2e : public LayerE2e {
 protected:
  // The credential's certificate through the layer (no PIN needed).
  X509Ptr Certificate(DRXHCnxHandle handle) {
    auto read = Fn<decltype(&DRXHCredentialAttrRead)>("DRXHCredentialAttrRead");
    Bytes der(4096);
    uint32_t length = static_cast<uint32_t>(der.size());
    EXPECT_EQ(read(handle, kSignCredential, kAttrCertificate, der.data(), &length), DRXH_OK);
    der.resize(length <= der.size() ? length : 0);
    return tl::cached::testing::ParseCertificate(der);
  }
  int32_t Sign(DRXHCnxHandle handle, const std::string& text, Bytes* signature) {
    auto sign = Fn<decltype(&DRXHRSARawPrivateSign)>("DRXHRSARawPrivateSign");
    // The raw operation takes its input padded.
    const Bytes block = tl::drxh::client::Pkcs1Sha256Block(text, kKeyBytes);
    signature->assign(256, 0);
    uint32_t length = static_cast<uint32_t>(signature->size());
    const int32_t rc = sign(handle, kSignCredential, block.data(), static_cast<uint32_t>(block.size()),
                            signature->data(), &length);
    signature->resize(rc == DRXH_OK ? length : 0);
    return rc;
  }
  int PromptCount() { return tl::cached::testing::PromptRuns(); }
};

TEST_F(SignE2e, DRXHRSARawPrivateSign_PromptedPinSignsAndTheSignatureVerifies) {
  ASSERT_TRUE(tl::cached::testing::InstallPinPrompt("271828"));
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  ASSERT_EQ(Connect(&handle), DRXH_OK);
  X509Ptr certificate = Certificate(handle);
  ASSERT_TRUE(certificate);

  const std::string message = "Hello from Tolvane";
  Bytes signature;
  ASSERT_EQ(Sign(handle, message, &signature), DRXH_OK);
  EXPECT_EQ(signature.size(), kKeyBytes);
  EXPECT_TRUE(VerifiesUnder(certificate.get(), message, signature));
  EXPECT_FALSE(VerifiesUnder(certificate.get(), message + ".", signature));
  EXPECT_EQ(PromptCount(), 1);

  // PIN caching is off: the frame's closing logout leaves the card verified,
  // so the next signature needs no prompt.
  Bytes second;
  ASSERT_EQ(Sign(handle, "Second message", &second), DRXH_OK);
  EXPECT_TRUE(VerifiesUnder(certificate.get(), "Second message", second));
  EXPECT_EQ(PromptCount(), 1);
  EXPECT_EQ(Fn<decltype(&DRXHDisconnect)>("DRXHDisconnect")(handle), DRXH_OK);
}

TEST_F(SignE2e, DRXHRSARawPrivateSign_CancelledPromptSignsNothing) {
  ASSERT_TRUE(tl::cached::testing::InstallPinPrompt("", true));
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  ASSERT_EQ(Connect(&handle), DRXH_OK);
  Bytes signature;
  // The cancelled prompt is the authentication's answer.
  EXPECT_EQ(Sign(handle, "Hello from Tolvane", &signature), DRXH_CANCELLED);
  EXPECT_TRUE(signature.empty());
  EXPECT_EQ(Fn<decltype(&DRXHDisconnect)>("DRXHDisconnect")(handle), DRXH_OK);
}

}  // namespace
