// The read side of the attribute switch: for every attribute id of the
// interface, where this card family keeps the value and how it is read.
#include <new>
#include <vector>

#include "gscv2props.h"
#include "attributes.h"

namespace tl::op {
namespace {

// Answers the read of one attribute of a credential. DRXCARDDataTypeRead splits the credential id
// into family and type, finds the applet that holds the attribute and passes it to the switch of
// that family. The helpers share one length argument, which brings in the room of the caller and
// takes out the length of the value. A value missing from the card becomes success with length 0,
// while other errors are passed on. On CAC cards the default container leaves this path before the
// applet search, and several PKI attributes take another route.
constexpr int32_t kTypeDefaultContainer = 32;
constexpr const char* kDefaultContainerValue = "DefaultContainer";
constexpr const char* kDefaultPkiCredentialValue = "DefaultPKICredential";
// Shorter container names are returned to the caller but not kept in the registry.
constexpr uint32_t kMinContainerName = 3;
constexpr uint32_t kCheckRecordLength = 9;
// What attribute 211 reports when the PIN check leaves the number of tries unset.
constexpr uint8_t kTriesNotTold = 0xFF;

using Holder = AttributeHolder;

int32_t Empty(uint32_t* length) {
  *length = 0;
  return 0;
}

// A value the card does not hold reads as an empty one.
int32_t MissingGivesZero(int32_t rc, uint32_t* length) { return rc == DRXCARD_UNKNOWNCREDID ? Empty(length) : rc; }

// Keeps the low byte of the value. With room for less than one byte the answer is
// DRXCARD_BUFFERTOOSMALL and a length of 1; a null out just asks for that length.
int32_t OneByte(uint32_t value, uint8_t* out, uint32_t* length) {
  const auto b = static_cast<uint8_t>(value);
  return gsc::AnswerBytes(&b, 1, out, length);
}

// The tag picks the value inside the applet, so the holder must have been filled by
// FindAttributeHolder first.
int32_t ValueRead(DRXCARDContext* ctx, const Holder& h, uint8_t* out, uint32_t* length) {
  return ReadStaticValue(ctx, h.aid, h.aidLength, h.tag, sizeof h.tag, out, length, false);
}

int32_t BufferRead(DRXCARDContext* ctx, const Holder& h, uint8_t* out, uint32_t* length) {
  return ReadStaticBuffer(ctx, h.aid, h.aidLength, h.tag, sizeof h.tag, out, length, false);
}

int32_t PkiAttribute(DRXCARDContext* ctx, const Holder& h, uint8_t* out, uint32_t* length) {
  return ReadPKIAttribute(ctx, h.credId, h.attribute, h.aid, h.aidLength, out, length);
}

// Attribute 114 on a CAC card: the container name kept in the per-card
// registry, else the one built from the certificate (then kept there).
int32_t CacContainerName(DRXCARDContext* ctx, const Holder& h, uint8_t* out, uint32_t* length) {
  try {
    std::vector<uint8_t> kept;
    // Any failure to read the kept name falls through to the card instead of ending the call.
    if (gsc::ReadPKIContainerInRegistry(ctx, h.credId, &kept) == 0)
      return gsc::AnswerBytes(kept.data(), static_cast<uint32_t>(kept.size()), out, length);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
  if (int32_t rc = PkiAttribute(ctx, h, out, length); rc != 0) return rc;
  // A length query has no name to keep. The name is already in the caller's buffer, so a failed
  // write to the registry does not spoil the answer.
  if (out != nullptr && *length >= kMinContainerName)
    (void)gsc::WritePKIContainerInRegistry(ctx, h.credId, out, *length);
  return 0;
}

// For a CAC card 100 and 103 come through PkiAttribute, 114 through the registry, and 104 and 105
// are empty; 102 is read the same way on both kinds of card.
int32_t ReadPki(DRXCARDContext* ctx, const Holder& h, bool cac, uint8_t* out, uint32_t* length) {
  switch (h.attribute) {
    case 100:
      if (cac) return PkiAttribute(ctx, h, out, length);
      return MissingGivesZero(BufferRead(ctx, h, out, length), length);
    case 102:
      return MissingGivesZero(ValueRead(ctx, h, out, length), length);
    case 103:
      if (cac) return PkiAttribute(ctx, h, out, length);
      return MissingGivesZero(ValueRead(ctx, h, out, length), length);
    case 104: {
      if (cac) return Empty(length);
      // The first read gets the length by address and may change it, so the room is put back
      // before PkiAttribute uses the same buffer.
      const uint32_t room = *length;
      const int32_t rc = ValueRead(ctx, h, out, length);
      if (rc != DRXCARD_UNKNOWNCREDID) return rc;
      *length = room;
      return PkiAttribute(ctx, h, out, length);
    }
    case 105:
      if (cac) return Empty(length);
      return MissingGivesZero(BufferRead(ctx, h, out, length), length);
    case 106: case 107: case 108: case 109: case 110: case 113:
      return DRXCARD_ACCESSDENIED;
    case 114:
      if (cac) return CacContainerName(ctx, h, out, length);
      return MissingGivesZero(ValueRead(ctx, h, out, length), length);
    default:
      return DRXCARD_UNKNOWNATT;
  }
}

int32_t ReadSki(DRXCARDContext* ctx, const Holder& h, uint8_t* out, uint32_t* length) {
  switch (h.attribute) {
    case 150:
      if (int32_t rc = SelectApplet(ctx, h.aid, h.aidLength, false, false); rc != 0) return rc;
      return ReadCounter(ctx, h.aid, h.aidLength, out, length);
    case 151:
      return DRXCARD_ACCESSDENIED;
    case 152: case 153: case 158:
      return MissingGivesZero(BufferRead(ctx, h, out, length), length);
    case 154:
      return ReadRespLen(ctx, h.aid, h.aidLength, out, length);
    case 155: case 156: case 157: {
      // One read of the properties serves the three attributes, which differ just in the field
      // taken from it.
      SkiProperties s;
      if (int32_t rc = GetSKIProperties(ctx, h.aid, h.aidLength, &s, false); rc != 0) return rc;
      const uint32_t value = h.attribute == 155 ? s.bit1 : h.attribute == 156 ? s.bit2 : static_cast<uint32_t>(s.byte48);
      return OneByte(value, out, length);
    }
    case 159: {
      if (int32_t rc = SelectApplet(ctx, h.aid, h.aidLength, false, false); rc != 0) return rc;
      uint32_t value = 0;
      if (int32_t rc = ReadSKIProperty(ctx, h.aid, h.aidLength, h.attribute, &value); rc != 0) return rc;
      return OneByte(value, out, length);
    }
    // Kept apart from the default case: these ids are known here but not offered, so the caller
    // gets a different code from that of an unknown id.
    case 160: case 161:
      return DRXCARD_NOTSUPPORTED;
    default:
      return DRXCARD_UNKNOWNATT;
  }
}

// Attribute 210: the 8 bytes of the unlock-key check record when its flag
// byte is set; nothing otherwise.
int32_t ReadUnlockCheck(DRXCARDContext* ctx, const Holder& h, uint8_t* out, uint32_t* length) {
  // One flag byte and 8 check bytes make the 9 of the record. They are read into a local buffer
  // because the flag must not reach the caller.
  gsc::WipedBytes record(kCheckRecordLength);
  uint32_t recordLength = kCheckRecordLength;
  const int32_t rc = ValueRead(ctx, h, record.data(), &recordLength);
  // An absent record and one of length 0 mean the same to the caller.
  if (rc == DRXCARD_UNKNOWNCREDID || (rc == 0 && recordLength == 0)) return Empty(length);
  if (rc != 0 && rc != DRXCARD_BUFFERTOOSMALL) return rc;
  // The room here is fixed at 9, so a buffer reported as too small means an overlong record on the
  // card, not a mistake of the caller. It is therefore turned into DRXCARD_CORRUPTEDCARD, like a
  // record that is too short.
  if (rc == DRXCARD_BUFFERTOOSMALL || recordLength != kCheckRecordLength) return DRXCARD_CORRUPTEDCARD;
  if (record[0] == 0) return Empty(length);
  return gsc::AnswerBytes(record.data() + 1, kCheckRecordLength - 1, out, length);
}

int32_t ReadPin(DRXCARDContext* ctx, const Holder& h, uint8_t* out, uint32_t* length) {
  switch (h.attribute) {
    case 210:
      return ReadUnlockCheck(ctx, h, out, length);
    case 211: {
      if (int32_t rc = SelectApplet(ctx, h.aid, h.aidLength, false, false); rc != 0) return rc;
      int32_t tries = kTriesNotTold;
      // Attribute 211 gives two answers: the tries go to the buffer and the PIN state becomes the
      // return value. A caller can thus get DRXCARD_ACCESSDENIED and still find 3 tries in the
      // buffer. An error in storing the byte takes precedence over the state.
      const int32_t state = IsPinVerified(ctx, &tries);
      if (int32_t rc = OneByte(static_cast<uint32_t>(tries), out, length); rc != 0) return rc;
      return state;
    }
    case 212: case 213: case 214: {
      AppletProperties props;
      if (int32_t rc = GetProperties(ctx, h.aid, h.aidLength, kFamilyNumberPin, &props, false); rc != 0) return rc;
      uint32_t value = props.pin.weakFlag;
      // A stored length of 0 means that none was set, and reads as the default of 8 for the
      // maximum or 4 for the minimum.
      if (h.attribute == 213) value = props.pin.maxLength == 0 ? 8 : props.pin.maxLength;
      if (h.attribute == 214) value = props.pin.minLength == 0 ? 4 : props.pin.minLength;
      return OneByte(value, out, length);
    }
    case 215: case 216: case 219: {
      if (int32_t rc = SelectApplet(ctx, h.aid, h.aidLength, false, false); rc != 0) return rc;
      uint32_t value = 0;
      if (int32_t rc = ReadPinProperty(ctx, h.aid, h.aidLength, h.attribute, &value); rc != 0) return rc;
      return OneByte(value, out, length);
    }
    case 217:
      return ReadChangePinFlag(ctx, h.aid, h.aidLength, out, length);
    case 218:
      return DRXCARD_ACCESSDENIED;
    default:
      return DRXCARD_UNKNOWNATT;
  }
}

// Attribute 200 of the default-container credential of a CAC card: the
// per-card registry value, else worked out from the card and kept there with
// the default PKI credential it names.
int32_t ReadCacDefaultContainer(DRXCARDContext* ctx, uint32_t credId, uint8_t* out, uint32_t* length) {
  try {
    std::vector<uint8_t> kept;
    // A kept value answers the call without any card traffic.
    if (gsc::ReadPerCardBinary(ctx, kDefaultContainerValue, &kept) == 0)
      return gsc::AnswerBytes(kept.data(), static_cast<uint32_t>(kept.size()), out, length);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
  if (int32_t rc = ComputeDefaultContainer(ctx, credId, 200, out, length); rc != 0) return rc;
  // A length query, or a card without a default container, leaves nothing to keep.
  if (out == nullptr || *length == 0) return 0;
  if (int32_t rc = gsc::WritePerCardBinary(ctx, kDefaultContainerValue, out, *length); rc != 0) return rc;
  uint32_t pki = 0;
  const int32_t found = FindPKICredentialFromContainerInfo(ctx, out, *length, &pki);
  // These codes mean that the container belongs to no PKI credential, which is recorded as 0
  // below. Another error is returned although the container name has already been stored.
  if (found != 0 && found != DRXCARD_BADAID && found != DRXCARD_UNKNOWNCREDID) return found;
  return gsc::WritePerCardDword(ctx, kDefaultPkiCredentialValue, found == 0 ? pki : 0);
}

// What GetAppletAid answers when no applet holds the attribute (the last:
// a PKI credential of a CAC card without key applet).
bool NotFound(int32_t rc) {
  // Wider than the test in MissingGivesZero, which accepts one code, because the search for the
  // applet can fail in more ways than the read of a value.
  return rc == DRXCARD_UNKNOWNCREDID || rc == DRXCARD_UNKNOWNATT || rc == DRXCARD_BADAID || rc == DRXCARD_UNKNOWN_ERROR;
}

}  // namespace

int32_t DRXCARDDataTypeRead(PDRXCARDContext ctx, uint32_t credentialId, int32_t attribute, uint8_t* out,
                            uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  // The id 0x021AFF00 splits into family 2 and type 0x1A, which is 26.
  const auto family = static_cast<int32_t>(credentialId >> 24);
  const auto type = static_cast<int32_t>((credentialId >> 16) & 0xFF);
  // The attribute goes in by address, so the code below works with the value that this check
  // leaves.
  if (int32_t rc = gsc::CheckParameter(family, type, &attribute); rc != 0) return rc;
  (void)ReadAppletListInCache(ctx);
  const bool cac = IsCacCard(ctx);
  // Comes before the applet search, so a value kept in the registry can be answered without asking
  // the card.
  if (cac && family == DRXCARD_FAMILY_STATIC && type == kTypeDefaultContainer) {
    if (attribute != 200) return Empty(length);
    return ReadCacDefaultContainer(ctx, credentialId, out, length);
  }
  Holder h;
  // The right of -1 asks for no particular access right.
  if (int32_t rc = FindAttributeHolder(ctx, credentialId, attribute, -1, &h); rc != 0)
    return NotFound(rc) ? Empty(length) : rc;
  if (attribute < 100 || attribute > 219) return DRXCARD_UNKNOWNATT;
  try {
    switch (family) {
      case DRXCARD_FAMILY_PKI: return ReadPki(ctx, h, cac, out, length);
      case DRXCARD_FAMILY_SKI: return ReadSki(ctx, h, out, length);
      case DRXCARD_FAMILY_STATIC:
        if (attribute != 200 && attribute != 201) return DRXCARD_UNKNOWNATT;
        return MissingGivesZero(ValueRead(ctx, h, out, length), length);
      // Takes each family not named above, so it depends on CheckParameter having refused unknown
      // families.
      default: return ReadPin(ctx, h, out, length);
    }
  } catch (const std::bad_alloc&) {
    // Helpers that allocate may throw; the exception ends here because callers of the interface
    // expect a result code.
    return DRXCARD_NOMEMORY;
  }
}

}  // namespace tl::op
