/*
 * Assembles cardholder objects from tag-length-value items and stores them in the applet directly,
 * so no card-management key is needed. Items keep the order of the calls, and Build works on a
 * copy, leaving the builder usable.
 */
#include "tl/sim/piv_objects.h"

namespace tl::sim {

namespace {

constexpr size_t kNameField = 32;
constexpr size_t kAffiliationField = 20;

}  // namespace

PivObjectBuilder& PivObjectBuilder::Add(uint8_t tag, const Bytes& value) {
  items_.push_back(tag);
  const size_t n = value.size();
  if (n < 0x80) {
    items_.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xFF) {
    items_.insert(items_.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    items_.insert(items_.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  items_.insert(items_.end(), value.begin(), value.end());
  return *this;
}

PivObjectBuilder& PivObjectBuilder::Text(uint8_t tag, const std::string& text, size_t width) {
  Bytes value(text.begin(), text.end());
  // Width is only a minimum: a 40-character name stays 40 bytes long.
  if (value.size() < width) value.resize(width, 0x00);
  return Add(tag, value);
}

Bytes PivObjectBuilder::Build() const {
  Bytes object = items_;
  object.insert(object.end(), {0xFE, 0x00});
  return object;
}

Bytes PivPrintedInformation(const PivCardholder& holder) {
  // Texts that fit their fields give 34 + 22 + 22 + 2 = 80 bytes, within the 120 allowed.
  return PivObjectBuilder()
      .Text(0x01, holder.name, kNameField)
      .Text(0x02, holder.affiliation1, kAffiliationField)
      .Text(0x03, holder.affiliation2, kAffiliationField)
      .Build();
}

void AddCardholderObjects(PivApplet& piv, const PivCardholder& holder) {
  piv.SetObject(kPivTagPrintedInfo, PivPrintedInformation(holder));
  // The printed information carries no signature, so it is stored even without a signer.
  if (!holder.signer) return;
  piv.SetObject(kPivTagChuid, PivChuidObject(holder.chuid, holder.signer.get()));
  piv.SetObject(kPivTagFacialImage, PivFacialImage(*holder.signer));
  piv.SetObject(kPivTagFingerprints, PivFingerprints(*holder.signer));
}

}  // namespace tl::sim
