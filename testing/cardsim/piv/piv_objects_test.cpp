/*
 * Checks the built objects twice over: byte by byte as encodings, and as a reader would meet them
 * on a card. The signed ones are taken apart again, and their signatures are checked against the
 * signer's own certificate.
 */
#include "tl/sim/piv_objects.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace tl::sim {
namespace {

Bytes Send(PivCard& card, const std::string& hex) { return card.sim->Transmit(FromHex(hex)); }

TEST(PivObjectBuilder, Build_ItemsWithBerLengthsAndTheClosingCode) {
  EXPECT_EQ(Hex(PivObjectBuilder().Text(0x01, "AB", 4).Add(0x02, {}).Build()), "0104414200000200FE00");
  const Bytes long1(200, 0x11), long2(300, 0x22);
  const Bytes object = PivObjectBuilder().Add(0xBC, long1).Add(0xBD, long2).Build();
  // 200 is C8 and needs the 81 form, a 3-byte header, so the second item starts at 3 + 200 = 203.
  // Its length 300 is 01 2C in the 82 form.
  EXPECT_EQ(Hex(Bytes(object.begin(), object.begin() + 3)), "BC81C8");
  EXPECT_EQ(Hex(Bytes(object.begin() + 203, object.begin() + 207)), "BD82012C");
  EXPECT_EQ(object.size(), 3u + 200 + 4 + 300 + 2);
}

TEST(PivObjects, PrintedInformation_FieldsPaddedReadAfterVerify) {
  const Bytes printed = PivPrintedInformation({"TESTER, ANN", "Staff", "Research", {}, nullptr});
  EXPECT_LE(printed.size(), 120u);
  EXPECT_EQ(Hex(Bytes(printed.begin(), printed.begin() + 4)), "0120" + Hex(Bytes{'T', 'E'}));
  // The name has 11 characters after a 2-byte header, so index 13 is the first padding byte.
  EXPECT_EQ(printed[2 + 11], 0x00);  // the name padded with zero bytes
  // The name item takes 2 + 32 bytes, which puts the next at 34; that one takes 2 + 20, which puts
  // the third at 56.
  EXPECT_EQ(Hex(Bytes(printed.begin() + 34, printed.begin() + 36)), "0214");
  EXPECT_EQ(Hex(Bytes(printed.begin() + 56, printed.begin() + 58)), "0314");

  PivCard card = MakePivCard();
  // The default holder has no signer, so only the printed information is stored.
  AddCardholderObjects(*card.piv);
  Send(card, "00A404000BA000000308000010000100");
  EXPECT_EQ(Hex(Send(card, "00CB3FFF055C035FC10900")), "6982");
  // The six PIN digits are filled up with FF to the 8-byte field the card compares.
  ASSERT_EQ(Hex(Send(card, "0020008008323731383238FFFF")), "9000");
  const Bytes answer = Send(card, "00CB3FFF055C035FC10900");
  // The 80-byte object needs only the short header 53 50; the last two bytes are the status word.
  ASSERT_EQ(answer.size(), 2 + printed.size() + 2);
  EXPECT_EQ(Bytes(answer.begin() + 2, answer.end() - 2), printed);
}

// The value of a one-byte tag in a BER-TLV list.
Bytes ValueOf(const Bytes& list, uint8_t tag) {
  for (size_t i = 0; i + 2 <= list.size();) {
    size_t length = list[i + 1];
    size_t field = 1;
    // field is the number of bytes the length itself takes, so the value starts at i + 1 + field:
    // for BC 81 C8 that is 3 bytes after the tag's position.
    if (length == 0x81) length = list[i + 2], field = 2;
    else if (length == 0x82) length = size_t{list[i + 2]} << 8 | list[i + 3], field = 3;
    if (list[i] == tag) return Bytes(list.begin() + i + 1 + field, list.begin() + i + 1 + field + length);
    i += 1 + field + length;
  }
  return {};
}

// Checks a detached signature against one given certificate. PKCS7_NOVERIFY skips the chain check,
// which a self-signed certificate would not pass without a trust store. PKCS7_NOINTERN ignores
// certificates inside the signature, so the signer must be the one passed in.
bool Verifies(const Bytes& signature, const Bytes& content, X509* signer) {
  const unsigned char* p = signature.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(signature.size()));
  if (p7 == nullptr) return false;
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  STACK_OF(X509)* certs = sk_X509_new_null();
  sk_X509_push(certs, signer);
  const bool ok = PKCS7_verify(p7, certs, nullptr, in, nullptr, PKCS7_NOVERIFY | PKCS7_NOINTERN) == 1;
  // This frees the stack but not the certificate on it, which still belongs to the caller.
  sk_X509_free(certs);
  BIO_free(in);
  PKCS7_free(p7);
  return ok;
}

TEST(PivObjects, SignedObjects_FitTheirRoomAndVerifyAgainstTheChuidSigner) {
  PivCardholder holder;
  holder.signer = MakeChuidSigner(SignerValidity::kValid);
  const PivSigner& signer = *holder.signer;
  PivCard card = MakePivCard();
  AddCardholderObjects(*card.piv, holder);
  const Bytes chuid = *card.piv->Object(kPivTagChuid);
  const Bytes face = *card.piv->Object(kPivTagFacialImage);
  const Bytes fingers = *card.piv->Object(kPivTagFingerprints);
  EXPECT_LE(chuid.size(), 3397u);
  EXPECT_LE(face.size(), 12710u);
  EXPECT_LE(fingers.size(), 4006u);

  EXPECT_EQ(ValueOf(chuid, 0x30), kFascnVector);
  // The holder's CHUID was left at its defaults, so a default PivChuid yields the same signed
  // content.
  EXPECT_TRUE(Verifies(ValueOf(chuid, 0x3E), PivChuidSignedContent(PivChuid{}), signer.certificate.get()));
  for (const Bytes& object : {face, fingers}) {
    const Bytes value = ValueOf(object, 0xBC);
    ASSERT_GE(value.size(), 88u);
    const size_t bdb = size_t{value[2]} << 24 | size_t{value[3]} << 16 | size_t{value[4]} << 8 | value[5];
    const size_t sb = size_t{value[6]} << 8 | value[7];
    // The header, the data block and the signature block have to fill the item exactly, with the
    // two lengths read big-endian from the header.
    ASSERT_EQ(88 + bdb + sb, value.size());
    // The signature covers all that stands before it, header included.
    EXPECT_TRUE(Verifies(Bytes(value.begin() + 88 + bdb, value.end()), Bytes(value.begin(), value.begin() + 88 + bdb),
                         signer.certificate.get()));
  }
  // The photo is a JP2 file behind the facial record's 46 bytes.
  const Bytes value = ValueOf(face, 0xBC);
  const Bytes jp2Signature = {0x00, 0x00, 0x00, 0x0C, 'j', 'P', ' ', ' '};
  EXPECT_EQ(Bytes(value.begin() + 88 + 46, value.begin() + 88 + 46 + 8), jp2Signature);
  // Byte 35 of the record is the image data type; 1 means JPEG 2000.
  EXPECT_EQ(value[88 + 35], 1);
}

TEST(PivObjects, MakeChuidSigner_ValidExpiredOrNotYetValid) {
  struct Case {
    SignerValidity validity;
    // -1 is a time already past, 1 one still to come; a valid certificate therefore has -1 and 1.
    int notBefore, notAfter;  // X509_cmp_current_time of each
  };
  for (const Case& c : {Case{SignerValidity::kValid, -1, 1}, Case{SignerValidity::kExpired, -1, -1},
                        Case{SignerValidity::kNotYetValid, 1, 1}}) {
    const auto signer = MakeChuidSigner(c.validity);
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(signer->certificate.get())), c.notBefore);
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(signer->certificate.get())), c.notAfter);
  }
}

}  // namespace
}  // namespace tl::sim
