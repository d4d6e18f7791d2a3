// GET PROPERTIES answers read by applet type, with the version gates; every
// byte read is first checked to lie inside the answer.
#include <algorithm>
#include <cstring>

#include "opmodule.h"

namespace tl::op {
namespace {

// Byte 9 holds the label length and the text starts at byte 10. At most 16 bytes are taken, so the
// label ends at byte 25, just before value26.
constexpr uint32_t kLabelLengthByte = 9;
constexpr uint32_t kLabelByte = 10;
constexpr uint32_t kMaxLabel = 16;

// Two values share one byte: 0x35 gives High 3 and Low 5.
uint8_t High(uint8_t b) { return b >> 4; }
uint8_t Low(uint8_t b) { return b & 0x0F; }

// Highest answer byte that a type reads at a version, plus one.
uint32_t NeededBytes(uint8_t type, const uint8_t version[4]) {
  // The counts leave out the status word, so callers compare them with length - 2. Raise a number
  // here whenever a decoder starts reading a higher byte.
  switch (type) {
    case kTypeSki: return VersionAtLeast(version, SKIExtractBitVersion) ? 49 : 36;
    case kTypePki: return VersionAbove(version, KeyPairVerifVersion) ? 49 : 48;
    case kTypeStatic: return 33;
    default: break;
  }
  // PIN: bytes 5 to 31 always, 32 and 33 (gated), 36-42, 43-46.
  const bool custom = IsCustomVersion(version);
  // The highest gate is tested first, because a version that passes it also passes the lower ones.
  // Custom versions skip the gates and need just the common 32 bytes.
  if (!custom && VersionAtLeast(version, IDStandaloneVersion)) return 47;
  if (!custom && VersionAtLeast(version, IDIdentrusVersion)) return 43;
  if (!custom && VersionAbove(version, IDNoUnLockParamVersion)) return 33;
  return 32;
}

}  // namespace

// Bytes are compared from the first on, so 01 00 00 16 lies above 01 00 00 15. Some gates include
// their own version and others begin after it, hence the two functions.
bool VersionAtLeast(const uint8_t version[4], const uint8_t gate[4]) { return std::memcmp(version, gate, 4) >= 0; }
bool VersionAbove(const uint8_t version[4], const uint8_t gate[4]) { return std::memcmp(version, gate, 4) > 0; }
// Matched exactly, since a custom version such as 01 0D 00 13 sorts above the ordinary gates and
// would otherwise be read as having their extra bytes.
bool IsCustomVersion(const uint8_t version[4]) {
  return std::memcmp(version, IDCustomVersion1, 4) == 0 || std::memcmp(version, IDCustomVersion2, 4) == 0;
}

// The version is handed out before the full length check, so a caller may receive it together with
// DRXCARD_CORRUPTEDCARD. The fields go to out only on success.
int32_t DecodePinFields(const uint8_t* answer, uint32_t length, uint8_t version[4], PinFields* out) {
  if (answer == nullptr || out == nullptr || length < 2 + 5) return DRXCARD_CORRUPTEDCARD;
  const uint32_t n = length - 2;  // the status word is kept with the answer
  uint8_t v[4];
  std::memcpy(v, answer + 1, 4);
  if (version != nullptr) std::memcpy(version, v, 4);
  if (n < NeededBytes(kTypePin, v)) return DRXCARD_CORRUPTEDCARD;
  const uint8_t* a = answer;
  PinFields f;
  f.minLength = a[5];
  f.maxLength = a[6];
  f.weakFlag = a[7];
  // Lowest byte first: 04 03 02 01 gives 0x01020304. The cast keeps the top byte from being
  // shifted into the sign bit of an int.
  f.words[0] = static_cast<uint32_t>(a[8] | a[9] << 8 | a[10] << 16 | static_cast<uint32_t>(a[11]) << 24);
  f.words[1] = static_cast<uint32_t>(a[12] | a[13] << 8 | a[14] << 16 | static_cast<uint32_t>(a[15]) << 24);
  f.changeFlag = a[18];
  // The one gate that custom versions pass as well; earlier versions keep the default of
  // PinFields.
  if (VersionAtLeast(v, EffectivePinLenVersion)) f.effectiveLength = a[19];
  std::memcpy(f.uid, a + 20, kProfileUidSize);
  const bool custom = IsCustomVersion(v);
  if (!custom && VersionAbove(v, IDNoUnLockParamVersion)) f.unlockParam = High(a[32]);
  if (!custom && VersionAtLeast(v, IDIdentrusVersion)) {
    f.b36 = a[36];
    f.b37 = a[37];
    f.b38 = a[38];
    f.b39 = a[39];
    f.b40 = a[40];
    f.b41 = a[41];
    f.b42 = a[42];
  }
  // Byte 32 is split between two gates: its high half was read above for earlier versions, its low
  // half counts only from here on.
  if (!custom && VersionAtLeast(v, IDStandaloneVersion)) {
    f.unlockKeyRule = Low(a[32]);
    f.resetRule = High(a[33]);
    f.furtherRule = Low(a[33]);
    f.b43 = a[43];
    f.standalone = a[44];
    f.attr215 = a[45];
    f.attr216 = a[46];
  }
  *out = f;
  return 0;
}

int32_t DecodeProperties(const uint8_t* answer, uint32_t length, AppletProperties* out) {
  if (answer == nullptr || out == nullptr || length < 2 + 5) return DRXCARD_CORRUPTEDCARD;
  AppletProperties p;
  p.type = answer[0];
  // Types above kTypePin are refused before their length is judged, because NeededBytes would
  // treat an unknown type as PIN.
  if (p.type > kTypePin) return DRXCARD_BADPARAM;
  std::memcpy(p.versionBytes, answer + 1, 4);
  // The first version byte becomes the lowest here, so 01 00 00 0A gives 0x0A000001. This number
  // does not sort like the versions; gates must use versionBytes.
  p.version = static_cast<uint32_t>(answer[1] | answer[2] << 8 | answer[3] << 16 |
                                    static_cast<uint32_t>(answer[4]) << 24);
  const uint32_t n = length - 2;
  if (n < NeededBytes(p.type, p.versionBytes)) return DRXCARD_CORRUPTEDCARD;
  const uint8_t* a = answer;

  // PIN answers have their own layout and leave early, so no label is read from them and
  // labelLength keeps its default. a1 to a4 repeat the decoded rules, including the defaults of
  // closed gates.
  if (p.type == kTypePin) {
    if (int32_t rc = DecodePinFields(answer, length, nullptr, &p.pin); rc != 0) return rc;
    p.a1 = p.pin.unlockParam;
    p.a2 = p.pin.unlockKeyRule;
    p.a3 = p.pin.resetRule;
    p.a4 = p.pin.furtherRule;
    p.value26 = a[16];
    p.value27 = a[17];
    *out = p;
    return 0;
  }

  p.a1 = High(a[5]);
  p.a2 = Low(a[5]);
  p.a3 = High(a[6]);
  p.a4 = Low(a[6]);
  // A length byte of 40 is cut to 16, which keeps the copy inside the label field and the answer.
  p.labelLength = std::min<uint32_t>(a[kLabelLengthByte], kMaxLabel);
  std::memcpy(p.label, a + kLabelByte, p.labelLength);
  p.value26 = a[26];
  p.value27 = a[27];
  switch (p.type) {
    case kTypeSki:
      p.byte28 = a[28];
      p.skiFlags = a[30];
      // Highest byte first, unlike the version: 00 00 01 02 gives 258.
      p.skiCounter = static_cast<uint32_t>(a[31]) << 24 | a[32] << 16 | a[33] << 8 | a[34];
      p.keyInUse = a[35];
      if (VersionAtLeast(p.versionBytes, SKIExtractBitVersion)) p.ski48 = a[48];
      break;
    case kTypePki:
      // Up to and including PkiVersionL4 the half byte read above is replaced by 4.
      if (!VersionAbove(p.versionBytes, PkiVersionL4)) p.a4 = 4;
      // One byte cannot hold 256, so 1 stands for it; 128 is taken as it is.
      p.byte28 = a[28] == 1 ? 256 : a[28];
      if (a[29] > kMaxAid) return DRXCARD_CORRUPTEDCARD;  // the field holds 16 bytes
      p.certAidLength = a[29];
      std::memcpy(p.certAid, a + 30, p.certAidLength);
      p.keyInUse = a[46];
      p.pkiCounter = a[47];
      if (VersionAbove(p.versionBytes, KeyPairVerifVersion)) p.keyPairCheck = a[48];
      break;
    case kTypeStatic: {
      // Versions up to and including StaticVersion put the high byte first, later ones the low
      // byte. Bytes 01 00 thus give 256 or 1.
      const bool highFirst = !VersionAbove(p.versionBytes, StaticVersion);
      p.maxTagSize = highFirst ? a[28] * 256u + a[29] : a[29] * 256u + a[28];
      p.maxValueSize = highFirst ? a[30] * 256u + a[31] : a[31] * 256u + a[30];
      p.staticFlag = a[32];
      break;
    }
    default:
      break;
  }
  *out = p;
  return 0;
}

}  // namespace tl::op
