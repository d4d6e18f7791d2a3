#include "piv_chuid.h"

#include <memory>
#include <vector>

#include "card_management.h"
#include "data_object.h"
#include "drxhat.h"
#include "piv_signature.h"
#include "tlfmt.h"

namespace {

constexpr uint8_t kTagFascn = 0x30;
constexpr uint8_t kTagAgency = 0x31;
constexpr uint8_t kTagOrganization = 0x32;
constexpr uint8_t kTagDuns = 0x33;
constexpr uint8_t kTagGuid = 0x34;
constexpr uint8_t kTagExpiry = 0x35;
constexpr uint8_t kTagSignature = 0x3E;
// Room of the re-encoded CHUID the signature covers.
constexpr uint16_t kSignedCapacity = 32768;

using Outcome = TLDataObjectReader::Outcome;

}  // namespace

TLPIVCardholderUniqueIdentifier::TLPIVCardholderUniqueIdentifier(TLCardManagement& session) : session_(session) {}

TLPIVCardholderUniqueIdentifier::~TLPIVCardholderUniqueIdentifier() {
  codes_.clear();
  values_.clear();
}

int TLPIVCardholderUniqueIdentifier::CheckSignature(const uint8_t* data, uint32_t dataLength,
                                                    const uint8_t* signature, uint32_t signatureLength) {
  return tl::console::CheckChuidSignature(data, dataLength, signature, signatureLength);
}

int TLPIVCardholderUniqueIdentifier::Load(bool& silent) {
  TLDataObjectReader reader(session_, silent);
  if (int rc = reader.SelectByService(kPivServiceChuid); rc != 0) return rc;

  TLByteArray value;
  Outcome outcome{};
  // Texts shown as read (GUID, expiry, DUNS) or with their agency description.
  struct TextField {
    uint8_t tag;
    int index;
    bool agency;
  };
  static constexpr TextField kTextFields[] = {
      {kTagGuid, kGuid, false},
      {kTagExpiry, kExpirationDate, false},
      {kTagAgency, kChuidAgencyCode, true},
      {kTagOrganization, kOrganizationIdentifier, true},
      {kTagDuns, kDuns, false},
  };
  // A card without a CHUID answers DRXH_UNKNOWN_ID for each of its tags.
  bool held = false;
  for (const TextField& f : kTextFields) {
    if (int rc = reader.ReadValue(f.tag, &value, &outcome); rc != 0) return rc;
    held = held || outcome != Outcome::kUnknownId;
    if (outcome == Outcome::kProtected) {
      SetField(f.index, ProtectedText(), ProtectedText());
      continue;
    }
    const QString code = outcome == Outcome::kValue ? TLDataObjectReader::Text(value) : QString();
    SetField(f.index, code, f.agency ? GetAgencyDescription(code) : code);
  }

  if (int rc = reader.ReadValue(kTagFascn, &value, &outcome); rc != 0) return rc;
  held = held || outcome != Outcome::kUnknownId;
  if (outcome == Outcome::kValue) {
    SetFascn(FiveBits::Convert(value.GetValue(), value.GetLen()));
  } else {
    const QString text = outcome == Outcome::kProtected ? ProtectedText() : QString();
    for (int index = kAgencyCode; index <= kAssociationCategory; ++index) SetField(index, text, text);
  }

  // The issuer's signature: a size query that fails or finds none leaves
  // the status at "not verified" and the load succeeds; a failed read of a
  // signature the query found ends the load.
  TLByteArray signature;
  const int signatureRead = reader.ReadValue(kTagSignature, &signature, &outcome);
  if (signatureRead != 0 && reader.lastSizeQuery() == DRXH_OK) return signatureRead;
  held = held || signatureRead != 0 || outcome != Outcome::kUnknownId;
  if (!held) return DRXH_UNKNOWN_ID;
  if (signatureRead != 0 || outcome != Outcome::kValue) {
    signatureStatus_ = kSignatureNotVerified;
    return 0;
  }
  TLByteArray tags;
  if (int rc = reader.ReadTagList(&tags); rc != 0) return rc;
  std::vector<uint8_t> signedData(kSignedCapacity);
  uint16_t used = 0;
  for (uint32_t i = 0; i < tags.GetLen(); ++i) {
    const uint8_t tag = tags.GetValue()[i];
    if (tag == kTagSignature) continue;
    if (int rc = reader.ReadValue(tag, &value, &outcome); rc != 0) return rc;
    // A tag of the container's own list that it cannot find: the CHUID
    // cannot be re-encoded as signed.
    if (outcome == Outcome::kUnknownId) return DRXH_UNKNOWN_ID;
    // Protected tags stay out, so the signature no longer verifies.
    if (outcome == Outcome::kProtected) continue;
    // A value the 16-bit append cannot hold whole would be cut: the buffer
    // counts as full.
    if (value.GetLen() > kSignedCapacity) return DRXH_UNKNOWN_ERROR;
    if (TLFMTBERTLVAppendBuffer(tag, value.GetValue(), static_cast<uint16_t>(value.GetLen()), signedData.data(),
                                &used, kSignedCapacity, nullptr, 0) != 0)
      return DRXH_UNKNOWN_ERROR;
  }
  signatureStatus_ = CheckSignature(signedData.data(), used, signature.GetValue(), signature.GetLen());
  return 0;
}
