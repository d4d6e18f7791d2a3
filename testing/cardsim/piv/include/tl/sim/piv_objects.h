// Cardholder data objects of the simulated PIV card, laid out as SP 800-73
// has them: BER-TLV items in the object's value (the content of tag 53),
// closed by the error-detection code FE 00. A builder makes any object; the
// cardholder's objects are put on a card in one call:
//
//   tl::sim::PivCardholder holder;            // or change any field
//   holder.signer = tl::sim::MakeChuidSigner(tl::sim::SignerValidity::kValid);
//   tl::sim::AddCardholderObjects(*card.piv, holder);
//
// With a signer the card also gets the signed objects, made at test time:
// the CHUID with its issuer's signature, the facial image (a JPEG 2000 photo
// made with libopenjp2) and the fingerprints, each signed by the CHUID signer
// (piv_signed_objects.cpp).
//
//   Bytes object = tl::sim::PivObjectBuilder().Text(0x01, "TESTER, ANN", 32).Build();
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tl/sim/apdu.h"
#include "tl/sim/piv_card.h"

typedef struct x509_st X509;

namespace tl::sim {

class PivObjectBuilder {
 public:
  // One item (one-byte tag; BER length of one, two or three bytes).
  PivObjectBuilder& Add(uint8_t tag, const Bytes& value);
  // A text item, padded with zero bytes to width when width is larger.
  PivObjectBuilder& Text(uint8_t tag, const std::string& text, size_t width = 0);
  // The items followed by FE 00.
  Bytes Build() const;

 private:
  Bytes items_;
};

enum class SignerValidity { kValid, kExpired, kNotYetValid };

// The CHUID signer: an RSA 2048 key and its self-signed certificate, valid
// now, expired yesterday or valid from tomorrow.
struct PivSigner {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> certificate;
};
std::shared_ptr<const PivSigner> MakeChuidSigner(SignerValidity validity);

// A detached DER PKCS#7 (CMS) signed-data over data (SHA-256), carrying the
// signer's certificate when asked.
Bytes SignDetached(const PivSigner& signer, const Bytes& data, bool withCertificate);

// The FASC-N of the CHUID: 25 bytes that decode to
// ;0032=0001=092446=0=1=1112223333112232?7.
extern const Bytes kFascnVector;

// What the CHUID carries.
struct PivChuid {
  Bytes fascn = kFascnVector;                   // tag 30
  std::string organization = "1900";            // tag 32, empty: left out
  std::string duns = "123456789";               // tag 33, empty: left out
  Bytes guid = Bytes(16, 0x5A);                 // tag 34
  std::string expiry = "20301231";              // tag 35, yyyyMMdd
};

// What the cardholder objects carry.
struct PivCardholder {
  std::string name = "TESTER, ANN";     // printed information tag 01, 32 bytes
  std::string affiliation1 = "Staff";     // tag 02, 20 bytes
  std::string affiliation2 = "Research";  // tag 03, 20 bytes
  PivChuid chuid;
  // Null: no CHUID, facial image or fingerprints.
  std::shared_ptr<const PivSigner> signer;
};

// What the CHUID's signature covers: its items but the signature (30, 32,
// 33, 34, 35, FE 00) re-encoded as a reader checks them, lengths one byte
// below 128, else 82 hi lo.
Bytes PivChuidSignedContent(const PivChuid& chuid);
// The CHUID (5FC102, at most 3,397 bytes): the items, 3E (signature with the
// signer's certificate) unless the signer is null, FE 00.
Bytes PivChuidObject(const PivChuid& chuid, const PivSigner* signer);

// An 88-byte CBEFF header: BDB length (bytes 2-5) and SB length (6-7)
// big-endian, format type 0x0501 for a face or 0x0201 for fingerprints.
Bytes CbeffHeader(uint32_t bdbLength, uint16_t sbLength, uint16_t formatType);
// A greyscale JPEG 2000 (JP2) image of width x height made with libopenjp2,
// compressed to about 1/ratio of its raw size; empty when encoding fails.
Bytes Jpeg2000Image(uint32_t width, uint32_t height, float ratio);
// A facial record: "FAC\0" "010\0", one image, featurePoints points of 8
// bytes, image data type (1: JPEG 2000), the image data.
Bytes FacialRecord(const Bytes& image, uint16_t featurePoints, uint8_t imageDataType);
// A fingerprint minutiae record of a few dozen points (not interpreted).
Bytes FingerprintRecord();
// A biometric object: tag BC with header, BDB and an SB (no certificate)
// signed by the signer over header and BDB, then FE 00; with a null signer
// the SB is empty.
Bytes PivBiometricObject(const Bytes& bdb, uint16_t formatType, const PivSigner* signer);
// The facial image (5FC108, at most 12,710 bytes; read after VERIFY): a
// 600 x 800 photo. The fingerprints (5FC103, at most 4,006 bytes; after
// VERIFY).
Bytes PivFacialImage(const PivSigner& signer);
Bytes PivFingerprints(const PivSigner& signer);

// The printed information (5FC109): name, employee affiliation lines 1 and 2,
// each padded with zero bytes to its field; the card answers it only after
// VERIFY (at most 120 bytes).
Bytes PivPrintedInformation(const PivCardholder& holder);

// Puts the cardholder's objects on the card: the printed information, and
// with a signer the CHUID, facial image and fingerprints.
void AddCardholderObjects(PivApplet& piv, const PivCardholder& holder = {});

}  // namespace tl::sim
