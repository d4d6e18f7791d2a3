/*
 * Loads the facial image and the fingerprints from the card and rates their signatures. Both loads
 * select their container, read the biometric value, split it into header, data block and signature
 * block, then check the signature block with the signature stored in the CHUID. That check moves
 * the card's selection to the CHUID container, so the biometric value has to be read completely
 * before it. Results stay in the object for the getters.
 */
#include "piv_biometric.h"

#include <vector>

#include "card_management.h"
#include "data_object.h"
#include "drxhat.h"
#include "piv_chuid.h"
#include "piv_signature.h"

namespace {

constexpr uint8_t kTagBiometric = 0xBC;
constexpr uint8_t kTagChuidSignature = 0x3E;

using Outcome = TLDataObjectReader::Outcome;

// The block's signature status against the CHUID's signer: the CHUID is
// selected and its signature read; without one the block counts as not
// verified. The CHUID stays selected until the caller's next selection.
int BlockSignatureStatus(TLCardManagement& session, const uint8_t* data, uint32_t dataLength, const uint8_t* block,
                         uint32_t blockLength) {
  if (!session.isConnected()) return kSignatureNotVerified;
  const DRXHCnxHandle handle = session.handle();
  if (DRXHSelectContainerByService(handle, kPivServiceChuid) != DRXH_OK) return kSignatureNotVerified;
  uint32_t length = 0;
  // The first read passes no buffer and only asks for the size; the second fetches the bytes.
  if (DRXHReadValue(handle, kTagChuidSignature, nullptr, &length) != DRXH_OK || length == 0)
    return kSignatureNotVerified;
  std::vector<uint8_t> signature;
  try {
    signature.resize(length);
  } catch (const std::bad_alloc&) {
    // The size comes from the card, so a failed allocation is reported as a status instead of
    // letting the exception leave the load.
    return kSignatureNotVerified;
  }
  uint32_t got = length;
  // The call may change got, and got is what the check receives as the length, so a value above
  // the buffer's size would let it read past the vector.
  if (DRXHReadValue(handle, kTagChuidSignature, signature.data(), &got) != DRXH_OK || got > length)
    return kSignatureNotVerified;
  return tl::console::CheckBlockSignature(data, dataLength, block, blockLength, signature.data(), got);
}

}  // namespace

TLPIVCardholderFacialImage::TLPIVCardholderFacialImage(TLCardManagement& session) : session_(session) {}
TLPIVCardholderFacialImage::~TLPIVCardholderFacialImage() = default;

int TLPIVCardholderFacialImage::CheckSignature(const uint8_t* data, uint32_t dataLength, const uint8_t* block,
                                               uint32_t blockLength) {
  return BlockSignatureStatus(session_, data, dataLength, block, blockLength);
}

bool TLPIVCardholderFacialImage::IsFacialImagePresent(bool& silent, int& length) {
  TLDataObjectReader reader(session_, silent);
  if (reader.SelectByService(kPivServiceFacialImage) != 0) return false;
  uint32_t present = 0;
  uint32_t size = 0;
  // This asks only for presence and size and does not fetch the value. When the selection above
  // fails, length keeps whatever the caller put there.
  const int32_t rc = DRXHCheckDataPresence(session_.handle(), kTagBiometric, &present, &size);
  // A cancelled request switches silent on for the caller as well as for the card session, so the
  // choice carries over to later calls given the same flag.
  if (rc == DRXH_CANCELLED) {
    silent = true;
    (void)DRXHSetSilentMode(session_.handle(), 1);
  }
  length = static_cast<int>(size);
  return present != 0;
}

int TLPIVCardholderFacialImage::Load(bool& silent) {
  TLDataObjectReader reader(session_, silent);
  if (int rc = reader.SelectByService(kPivServiceFacialImage); rc != 0) return rc;
  TLByteArray value;
  Outcome outcome{};
  if (int rc = reader.ReadValue(kTagBiometric, &value, &outcome); rc != 0) return rc;
  // An object that is absent or protected is no error: the image is emptied and the result is 0,
  // so callers must look at the image itself.
  if (outcome != Outcome::kValue) {
    image_.Empty();
    return 0;
  }
  uint32_t bdb = 0;
  uint32_t sb = 0;
  if (!SplitBiometricValue(value.GetValue(), value.GetLen(), &bdb, &sb)) {
    image_.Empty();
    return kBiometricBadHeader;
  }
  // These starting values are what gets stored when the record does not parse, because the parser
  // then leaves its outputs alone.
  const uint8_t* found = nullptr;
  uint32_t foundLength = 0;
  uint32_t type = 0;
  (void)ReadImageDataFromFacialRecord(value.GetValue() + kCbeffHeaderLength, bdb, &found, &foundLength, &type);
  // The signature covers the header and the data block together. With bdb 12 and sb 4 the signed
  // data is bytes 0-99 and the signature block is bytes 100-103.
  signatureStatus_ = CheckSignature(value.GetValue(), kCbeffHeaderLength + bdb,
                                    value.GetValue() + kCbeffHeaderLength + bdb, sb);
  image_.SetValue(found, foundLength);
  imageDataType_ = type;
  return 0;
}

TLPIVCardholderFingerPrints::TLPIVCardholderFingerPrints(TLCardManagement& session) : session_(session) {}
TLPIVCardholderFingerPrints::~TLPIVCardholderFingerPrints() = default;

int TLPIVCardholderFingerPrints::CheckSignature(const uint8_t* data, uint32_t dataLength, const uint8_t* block,
                                                uint32_t blockLength) {
  return BlockSignatureStatus(session_, data, dataLength, block, blockLength);
}

int TLPIVCardholderFingerPrints::Load(bool& silent) {
  // Presence and status are reset first, so an early return cannot show those of a previous load.
  present_ = false;
  signatureStatus_ = kSignatureNotVerified;
  TLDataObjectReader reader(session_, silent);
  if (int rc = reader.SelectByService(kPivServiceFingerprints); rc != 0) return rc;
  TLByteArray value;
  Outcome outcome{};
  if (int rc = reader.ReadValue(kTagBiometric, &value, &outcome); rc != 0) return rc;
  if (outcome != Outcome::kValue) {
    data_.Empty();
    return reader.SelectByService(kPivServiceFingerprints);
  }
  uint32_t bdb = 0;
  uint32_t sb = 0;
  if (!SplitBiometricValue(value.GetValue(), value.GetLen(), &bdb, &sb)) {
    data_.Empty();
    return kBiometricBadHeader;
  }
  data_.SetValue(value.GetValue() + kCbeffHeaderLength, bdb);
  present_ = true;
  signatureStatus_ = CheckSignature(value.GetValue(), kCbeffHeaderLength + bdb,
                                    value.GetValue() + kCbeffHeaderLength + bdb, sb);
  // CheckSignature may have left the CHUID selected, so the fingerprint container is selected
  // again. If that fails, its code is returned although the data, presence and status are already
  // set.
  return reader.SelectByService(kPivServiceFingerprints);
}
