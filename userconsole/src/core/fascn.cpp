// FASC-N decoding and its split into the CHUID's fields 1 to 9.
#include "piv_chuid.h"

char FiveBits::Convert(unsigned value) {
  value &= 0x1F;
  // The bits of the five-bit group arrive as weights 1, 2, 4, 8 (data,
  // least significant first) and 16 (parity).
  const bool oddOnes = (__builtin_popcount(value) & 1) != 0;
  return oddOnes ? static_cast<char>('0' + (value & 0x0F)) : '\0';
}

QString FiveBits::Convert(const uint8_t* bytes, uint32_t length) {
  QString text;
  if (bytes == nullptr) return text;
  const uint64_t bits = uint64_t{length} * 8;
  for (uint64_t start = 0; start + 5 <= bits; start += 5) {
    unsigned value = 0;
    for (unsigned i = 0; i < 5; ++i) {
      const uint64_t bit = start + i;
      if ((bytes[bit / 8] >> (7 - bit % 8)) & 1) value |= 1u << i;
    }
    // A character with bad parity keeps its place (code 0).
    text.append(QChar(static_cast<ushort>(static_cast<unsigned char>(Convert(value)))));
  }
  return text;
}

void TLPIVCardholderUniqueIdentifier::SetFascn(const QString& decoded) {
  // Fixed positions of the decoded text; sentinels, separators and the
  // check character are not looked at.
  struct Slice {
    int index, position, length;
  };
  static constexpr Slice kSlices[] = {
      {kAgencyCode, 1, 4},          {kSystemCode, 6, 4},
      {kCredentialNumber, 11, 6},   {kCredentialSeries, 18, 1},
      {kIndividualCredentialIssue, 20, 1}, {kPersonIdentifier, 22, 10},
      {kOrganizationalCategory, 32, 1},    {kOrganizationalIdentifier, 33, 4},
      {kAssociationCategory, 37, 1},
  };
  for (const Slice& s : kSlices) {
    const QString code = decoded.mid(s.position, s.length);
    QString value = code;
    if (s.index == kAgencyCode) value = GetAgencyDescription(code);
    if (s.index == kOrganizationalCategory) value = GetOrganizationalCategoryDescription(code);
    if (s.index == kOrganizationalIdentifier)
      value = GetOrganizationalDescription(codes_.value(kOrganizationalCategory), code);
    if (s.index == kAssociationCategory) value = GetPersonCategoryDescription(code);
    SetField(s.index, code, value);
  }
}

void TLPIVCardholderUniqueIdentifier::SetField(int index, const QString& code, const QString& value) {
  codes_.insert(index, code);
  values_.insert(index, value);
}
