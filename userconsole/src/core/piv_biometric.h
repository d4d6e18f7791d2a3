// The PIV facial image and fingerprint objects: a biometric data block
// (BDB) behind an 88-byte CBEFF header, and a signature block (SB) that must
// verify against the CHUID's signer.
//
//   TLPIVCardholderFacialImage face(session);
//   int length = 0;
//   if (face.IsFacialImagePresent(silent, length) && face.Load(silent) == 0)
//     show(face.GetImage(), face.GetImageDataType(), face.GetSignatureStatus());
#pragma once

#include <cstdint>

#include "byte_array.h"

class TLCardManagement;

// Result of a biometric value too short for the lengths its header states.
constexpr int kBiometricBadHeader = -20000;
constexpr uint32_t kCbeffHeaderLength = 88;

// The header's BDB (bytes 2-5) and SB (6-7) lengths, big-endian; false when
// the value does not hold the header, the BDB and the SB.
bool SplitBiometricValue(const uint8_t* value, uint32_t length, uint32_t* bdbLength, uint32_t* sbLength);

class TLPIVCardholderFacialImage {
 public:
  explicit TLPIVCardholderFacialImage(TLCardManagement& session);
  virtual ~TLPIVCardholderFacialImage();
  TLPIVCardholderFacialImage(const TLPIVCardholderFacialImage&) = delete;
  TLPIVCardholderFacialImage& operator=(const TLPIVCardholderFacialImage&) = delete;

  // Whether the card holds a facial image (service 23, tag 0xBC); length
  // receives the object's size as the card module reports it.
  bool IsFacialImagePresent(bool& silent, int& length);
  // 0 (also when the record does not parse: the image is then empty), a
  // card-service code, or kBiometricBadHeader with the image emptied.
  int Load(bool& silent);

  // Parses a facial record: 0 with the image data's address inside the
  // record, its length and the image data type (1: JPEG 2000);
  // DRXH_UNKNOWN_ERROR with the outputs untouched when a check fails.
  static int ReadImageDataFromFacialRecord(const uint8_t* record, uint32_t length, const uint8_t** image,
                                           uint32_t* imageLength, uint32_t* imageDataType);
  // The signature status of the block over the data (0, 1 or 2).
  int CheckSignature(const uint8_t* data, uint32_t dataLength, const uint8_t* block, uint32_t blockLength);

  const TLByteArray& GetImage() const { return image_; }
  unsigned GetImageDataType() const { return imageDataType_; }
  int GetSignatureStatus() const { return signatureStatus_; }

 private:
  TLCardManagement& session_;
  int signatureStatus_ = 1;
  TLByteArray image_;
  unsigned imageDataType_ = 0;
};

class TLPIVCardholderFingerPrints {
 public:
  explicit TLPIVCardholderFingerPrints(TLCardManagement& session);
  virtual ~TLPIVCardholderFingerPrints();
  TLPIVCardholderFingerPrints(const TLPIVCardholderFingerPrints&) = delete;
  TLPIVCardholderFingerPrints& operator=(const TLPIVCardholderFingerPrints&) = delete;

  // Reads the fingerprint object (service 21, tag 0xBC): 0, a card-service
  // code, or kBiometricBadHeader with the data emptied.
  int Load(bool& silent);
  int CheckSignature(const uint8_t* data, uint32_t dataLength, const uint8_t* block, uint32_t blockLength);

  bool IsPresent() const { return present_; }
  int GetSignatureStatus() const { return signatureStatus_; }
  const TLByteArray& GetData() const { return data_; }

 private:
  TLCardManagement& session_;
  bool present_ = false;
  int signatureStatus_ = 1;
  TLByteArray data_;
};
