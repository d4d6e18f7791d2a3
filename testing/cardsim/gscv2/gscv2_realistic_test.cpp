/*
 * Checks that the parts of the realistic card agree with each other: the certificates verify under
 * the test CA and carry the keys handed out with the card, and the containers answer with the
 * bytes built into them.
 */
#include "tl/sim/gscv2_realistic.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

namespace tl::sim {
namespace {

Bytes Send(const RealisticGscCard& real, const std::string& hex) { return real.card.sim->Transmit(FromHex(hex)); }

// Returns null when the bytes don't parse; otherwise the caller must free the certificate.
X509* Parse(const Bytes& der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

TEST(MakeRealisticGscCard, CertificatesChainToTheTestCaAndMatchTheirKeys) {
  const RealisticGscCard real = MakeRealisticGscCard();
  X509* ca = Parse(real.caCertificate);
  ASSERT_NE(ca, nullptr);
  // Borrowed from ca, so ca is freed after the loop has finished with it.
  EVP_PKEY* caKey = X509_get0_pubkey(ca);
  const struct {
    const Bytes* der;
    EVP_PKEY* key;
    int bits;
  } cases[] = {{&real.idCertificate, real.idKey.get(), 2048}, {&real.signCertificate, real.signKey.get(), 1024}};
  for (const auto& c : cases) {
    X509* cert = Parse(*c.der);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_verify(cert, caKey), 1);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert), c.key), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(c.key), c.bits);
    X509_free(cert);
  }
  X509_free(ca);
}

TEST(MakeRealisticGscCard, ContainersAnswerTheirBuffersAndTheSkiCounterForm) {
  const RealisticGscCard real = MakeRealisticGscCard();
  // The SKI container (A0 00 00 00 79 02 00): the counter form of GET PROPERTIES.
  (void)Send(real, "00 A4 04 00 07 A0 00 00 00 79 02 00");
  // Length 14 is 4 + 7 + 9 bytes, and the last four before the status word are the counter 00 00
  // 01 02.
  EXPECT_EQ(Hex(Send(real, "80 56 02 00 01 52")), Hex(FromHex("52 14 41 02 02 00 42 05 00 00 01 00 01 44 07 01 02 01 "
                                                               "00 00 01 02 90 00")));
  // The second GC-Object container holds the shared tag under its own value.
  (void)Send(real, "00 A4 04 00 07 A0 00 00 00 79 03 01");
  // The length 1A is 26: the 25 characters of the PIN container's note plus the leading zero byte
  // from StoredText.
  EXPECT_EQ(Hex(Send(real, "80 52 00 00 02 01 04")), Hex(FromHex("02 00 91 1A 90 00")));
}

}  // namespace
}  // namespace tl::sim
