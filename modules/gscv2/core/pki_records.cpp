// PKI attribute values as pure functions of a certificate's parts: record
// lists, the label table, the computed label, the built attributes; and the
// module's numbering checks.
#include <cstring>

#include "gscv2props.h"

namespace tl::gsc {
namespace {

// Turns certificate parts into attribute bytes and label text, working only on memory passed in.
// Record lists share one layout, a four-byte type and a four-byte length, both least significant
// byte first, then the value; ParsePkiRecords reads it and AppendPkiRecord writes it.
// BuildPkiAttribute lets Chosen put overrides before computed values and then appends records in
// an order fixed for each attribute. Label text comes from FindLabelInTable or ComposePkiLabel,
// and separate checks vet family, type and attribute numbers.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

// For example, 0x0103 is stored as 03 01 00 00.
void PutLe32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Append(std::vector<uint8_t>* out, uint32_t type, const std::vector<uint8_t>& v) {
  AppendPkiRecord(out, type, v.data(), static_cast<uint32_t>(v.size()));
}

// The override of `type`, or the computed value.
const std::vector<uint8_t>& Chosen(const PkiSource& s, uint32_t type, const std::vector<uint8_t>& computed) {
  // The first record of the type wins. The result refers into s or to computed itself, so both
  // must outlive it.
  for (const PkiRecord& r : s.overrides) {
    if (r.type == type) return r.value;
  }
  return computed;
}

bool InRange(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

}  // namespace

// Here -1 is a wildcard: as family it accepts everything, as type it skips the attribute check. A
// null attribute is not checked either.
int32_t CheckParameter(int32_t family, int32_t type, const int32_t* attribute) {
  if (family == -1) return 0;
  // This range check leaves a single unnamed family for the default cases below.
  if (family < 0 || family > 3) return DRXCARD_BADPARAM;
  if (type == -1) return 0;
  bool typeOk = false;
  switch (family) {
    case DRXCARD_FAMILY_SKI: typeOk = type == 22 || type == 23; break;
    case DRXCARD_FAMILY_PKI: typeOk = InRange(type, 18, 21); break;
    case DRXCARD_FAMILY_STATIC:
      typeOk = InRange(type, 10, 17) || InRange(type, 26, 35) || InRange(type, 37, 46) || InRange(type, 49, 60);
      break;
    default: typeOk = type == 24 || type == 25; break;
  }
  if (!typeOk) return DRXCARD_BADPARAM;
  if (attribute == nullptr || *attribute == -1) return 0;
  const int32_t a = *attribute;
  bool attributeOk = false;
  switch (family) {
    case DRXCARD_FAMILY_SKI: attributeOk = InRange(a, 150, 161); break;
    // 101 is the gap in this range and is refused.
    case DRXCARD_FAMILY_PKI: attributeOk = a == 100 || InRange(a, 102, 114); break;
    case DRXCARD_FAMILY_STATIC: attributeOk = a == 200 || a == 201; break;
    default: attributeOk = InRange(a, 210, 219); break;
  }
  return attributeOk ? 0 : DRXCARD_BADPARAM;
}

// Takes the size in bytes, not bits: 128 gives 4, while an unlisted size such as 192 gives 0.
uint32_t PkiKeySizeCode(uint32_t bytes) {
  switch (bytes) {
    case 64: return 1;
    case 96: return 2;
    case 128: return 4;
    case 256: return 8;
    default: return 0;
  }
}

// PIV counts as CAC here, so code that must tell them apart needs IsPivDataModel.
bool IsCacDataModel(uint8_t model) { return model == kDataModelCac || model == kDataModelPiv; }
bool IsPivDataModel(uint8_t model) { return model == kDataModelPiv; }

// On corruption, out keeps the records parsed before the fault, so callers must heed the return
// code.
int32_t ParsePkiRecords(const uint8_t* data, uint32_t length, std::vector<PkiRecord>* out) {
  if ((data == nullptr && length > 0) || out == nullptr) return DRXCARD_BADPARAM;
  out->clear();
  uint32_t pos = 0;
  while (pos < length) {
    if (length - pos < 8) return DRXCARD_CORRUPTEDCARD;
    const uint32_t type = Le32(data + pos);
    const uint32_t n = Le32(data + pos + 4);
    pos += 8;
    // Compared with the bytes left rather than as pos + n, which could wrap for a huge n. With 12
    // bytes in all, the first record may hold 4; a claim of 5 is corrupt.
    if (n > length - pos) return DRXCARD_CORRUPTEDCARD;
    out->push_back(PkiRecord{type, std::vector<uint8_t>(data + pos, data + pos + n)});
    pos += n;
  }
  return 0;
}

void AppendPkiRecord(std::vector<uint8_t>* out, uint32_t type, const uint8_t* value, uint32_t length) {
  PutLe32(out, type);
  PutLe32(out, length);
  if (length > 0) out->insert(out->end(), value, value + length);
}

// An entry is two object identifier bytes, one length byte and the text, so 01 02 03 followed by
// "ABC" takes 6 bytes. The first match wins, and entries after it are not checked.
int32_t FindLabelInTable(const uint8_t* data, uint32_t length, const uint8_t oid[2], std::string* label) {
  if ((data == nullptr && length > 0) || oid == nullptr || label == nullptr) return DRXCARD_BADPARAM;
  uint32_t pos = 0;
  while (pos < length) {
    if (length - pos < 3) return DRXCARD_CORRUPTEDCARD;
    const uint32_t n = data[pos + 2];
    // The subtraction cannot wrap, because at least 3 bytes were just found to remain.
    if (n > length - pos - 3) return DRXCARD_CORRUPTEDCARD;
    if (data[pos] == oid[0] && data[pos + 1] == oid[1]) {
      label->assign(reinterpret_cast<const char*>(data + pos + 3), n);
      return 0;
    }
    pos += 3 + n;
  }
  return DRXCARD_NOTSUPPORTED;
}

// With common name X, organisation Y and index 2, a PIV card gives "X's Y 2" and other cards "X's
// Y ID". A table label or, off PIV, a service label is used unchanged.
int32_t ComposePkiLabel(bool piv, const std::string* gcLabel, const std::string* serviceLabel,
                        const std::string* index, const std::string* cn, const std::string* org,
                        std::string* label) {
  if (label == nullptr) return DRXCARD_BADPARAM;
  label->clear();
  if (piv) {
    if (gcLabel != nullptr) {
      *label = *gcLabel;
      return 0;
    }
    const std::string* s = serviceLabel != nullptr ? serviceLabel : index;
    // Tested before the common name, so a PIV card with neither text fails even if the certificate
    // has no name.
    if (s == nullptr) return DRXCARD_NOTSUPPORTED;
    // A missing common name gives an empty label and still succeeds.
    if (cn == nullptr) return 0;
    *label = *cn + "'s ";
    if (org != nullptr) *label += *org + " ";
    *label += *s;
    return 0;
  }
  if (serviceLabel != nullptr) {
    *label = *serviceLabel;
    return 0;
  }
  if (cn == nullptr) return 0;
  *label = *cn + "'s ";
  *label += org != nullptr ? *org + " ID" : std::string("ID");
  return 0;
}

// The result is 42 bytes: the two-byte prefix and 40 uppercase hex digits, high half first, so
// 0xA7 becomes "A7".
std::vector<uint8_t> PkiContainerName(const uint8_t keyId[20]) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::vector<uint8_t> name{0x01, 0x01};
  for (int i = 0; i < 20; ++i) {
    name.push_back(static_cast<uint8_t>(kDigits[keyId[i] >> 4]));
    name.push_back(static_cast<uint8_t>(kDigits[keyId[i] & 0x0F]));
  }
  return name;
}

int32_t BuildPkiAttribute(int32_t attribute, const PkiSource& s, std::vector<uint8_t>* out) {
  if (out == nullptr) return DRXCARD_BADPARAM;
  out->clear();
  // Named locals, because Chosen may return references to them that are used until the end.
  const std::vector<uint8_t> keyId(s.keyId, s.keyId + 20);
  const std::vector<uint8_t> label(s.label.begin(), s.label.end());
  const std::vector<uint8_t>& id = Chosen(s, kRecId, keyId);
  const std::vector<uint8_t>& subject = Chosen(s, kRecSubject, s.subject);
  const std::vector<uint8_t>& lab = Chosen(s, kRecLabel, label);
  switch (attribute) {
    case kAttrPkiId:
      Append(out, kRecId, id);
      Append(out, kRecSubject, subject);
      Append(out, kRecLabel, lab);
      Append(out, kRecModulus, s.modulus);
      return 0;
    case kAttrPkiRecords:
      Append(out, kRecSerial, s.serial);
      Append(out, kRecIssuer, s.issuer);
      Append(out, kRecSubject, subject);
      Append(out, kRecLabel, lab);
      Append(out, kRecId, id);
      return 0;
    case kAttrPkiModulus:
      // This attribute is the bare modulus in reversed byte order, 01 02 03 becoming 03 02 01; the
      // record in kAttrPkiId keeps the original order.
      out->assign(s.modulus.rbegin(), s.modulus.rend());
      return 0;
    case kAttrPkiExponent: {
      Append(out, kRecId, id);
      std::vector<uint8_t> e;
      PutLe32(&e, s.exponent);
      Append(out, kRecExponent, e);
      Append(out, kRecLabel, lab);
      return 0;
    }
    // Uses the computed key identifier, not id, so an override of kRecId does not change the
    // container name.
    case kAttrPkiContainerName:
      *out = PkiContainerName(s.keyId);
      return 0;
    default: return DRXCARD_UNKNOWN_ERROR;
  }
}

}  // namespace tl::gsc
