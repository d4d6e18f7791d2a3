// The PIN applet's properties (attributes 212 to 219), the change-PIN flag,
// the unlock key and the first-time PIN set-up of a fresh card.
#include <openssl/rand.h>

#include <cstring>

#include "gscv2pin.h"
#include "opmodule.h"
#include "tlcryptotools.h"

namespace tl::op {
namespace {

// Goes to PutClearKey as the tag of the unlock key, for a caller's key and a made one alike.
constexpr uint8_t kUnlockKeyTag = 0x81;
constexpr uint32_t kUnlockKeyLength = 16;
constexpr uint8_t kInitialPinDigit = '0';
constexpr int32_t kAttrUnlockCheck = 210;
// One marker byte and one 8-byte DES block: 1 + 8 = 9.
constexpr uint32_t kCheckRecordLength = 9;
constexpr uint32_t kChangeFlagByte = 18;

uint8_t* ProfileField(DRXCARDContext* ctx, OpProfileField field) {
  return ctx->profile + GetIndexOfDrxcardContext(ctx, field);
}

// GET PROPERTIES of the selected PIN applet; the answer stays in b.
int32_t ReadPinAnswer(DRXCARDContext* ctx, gsc::ApduBuffers* b) {
  (void)b->Build(kGetProperties, kGetProperties.p3, nullptr, 0);
  if (int32_t rc = SendWithAnswerRule(ctx, b); rc != 0) return rc;
  // Offset 18 must be property data and not status word: bytes 0 to 18 are 19 bytes, and the two
  // status bytes make 21. In a shorter answer the flag could be read from a status byte.
  if (b->ansLength < kChangeFlagByte + 3) return DRXCARD_CORRUPTEDCARD;
  return 0;
}

// The flag has its own one-byte cache item beside the full properties answer. ReadChangePinFlag
// looks there first, so code that changes the flag on the card has to store it here too.
int32_t StoreChangeFlag(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t flag) {
  return SetCacheData(ctx, aid, aidLength, kFamilyPin, kSubChangePinFlag, kCardData, &flag, 1);
}

bool PropertiesUpdateRefused(const uint8_t version[4]) {
  return !VersionAtLeast(version, IDStandaloneVersion) || IsCustomVersion(version);
}

// UPDATE PROPERTIES with the nine bytes, then the new answer into the
// module cache, the change-PIN flag item and the registry copy.
int32_t SendPinProperties(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t data[9],
                          uint8_t storedFlag) {
  // One buffer serves both exchanges, so the update's status word is checked before ReadPinAnswer
  // overwrites it. No SELECT is sent here; the PIN applet must already be selected.
  gsc::ApduBuffers b;
  (void)b.Build(kUpdateIdProperties, kUpdateIdProperties.p3, data, 9);
  if (int32_t rc = Send(ctx, &b); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  if (b.Sw() != STR_STATUS_OK) return STATUSGetReturnCode(b.Sw());
  // The properties are read back, so cache and registry receive what the card reports and not the
  // nine bytes sent. The card has accepted the update by now, so an error from here on does not
  // mean that the old values are still in force.
  if (int32_t rc = ReadPinAnswer(ctx, &b); rc != 0) return rc;
  if (int32_t rc = SetCacheData(ctx, aid, aidLength, kFamilyPin, kSubProperties, kCardData, b.ans, b.ansLength);
      rc != 0)
    return rc;
  if (int32_t rc = StoreChangeFlag(ctx, aid, aidLength, storedFlag); rc != 0) return rc;
  return WritePinPropertiesInRegistry(ctx, b.ans, b.ansLength);
}

// The 16-byte unlock key from the CSPRNG.
int32_t MakeUnlockKey(uint8_t key[kUnlockKeyLength]) {
  // RAND_bytes returns 1 on success alone; after any other result the buffer must not be used as a
  // key.
  return RAND_bytes(key, static_cast<int>(kUnlockKeyLength)) == 1 ? 0 : DRXCARD_UNKNOWN_ERROR;
}

// The unlock-key check record in the PIN-protected static applet.
int32_t WriteCheckRecord(DRXCARDContext* ctx, const uint8_t record[kCheckRecordLength]) {
  uint8_t aid[kMaxAid];
  uint32_t aidLength = sizeof aid;
  if (int32_t rc = GetStaticAppletAid(ctx, 6, -1, 6, aid, &aidLength); rc != 0)
    return rc == DRXCARD_UNKNOWNATT ? DRXCARD_NOTSUPPORTED : rc;
  if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  uint8_t tag[kCredentialTagSize];
  MakeCredentialTag(kPinCredentialId, kAttrUnlockCheck, tag);
  return UpdateStaticValue(ctx, aid, aidLength, tag, kCredentialTagSize, record, kCheckRecordLength, 0, false);
}

// A challenge of the PIN applet encrypted under the made key.
int32_t WriteMadeKeyCheck(DRXCARDContext* ctx, const uint8_t* pinAid, uint32_t pinAidLength,
                          const uint8_t key[kUnlockKeyLength]) {
  // The challenge has to come from the PIN applet, so it is fetched before WriteCheckRecord moves
  // the selection to the static applet. For the same reason DRXCARDInitPin leaves this call to the
  // end.
  if (int32_t rc = SelectApplet(ctx, pinAid, pinAidLength, false, false); rc != 0) return rc;
  uint8_t challenge[8];
  uint32_t challengeLength = sizeof challenge;
  if (int32_t rc = GetChallenge(ctx, challenge, &challengeLength); rc != 0) return rc;
  if (challengeLength != sizeof challenge) return DRXCARD_COMMUNICATIONERROR;
  // Byte 0 is 1 and the encrypted challenge fills bytes 1 to 8. The 1 sets this record apart from
  // the all-zero one that DRXCARDInitPin writes when the PIN was already set.
  uint8_t record[kCheckRecordLength] = {1};
  int size = 8;
  if (tliDES3Ecb(challenge, 8, key, TLI_DES_KEY_TDEA2, TLI_DES_ENCRYPT, 0, record + 1, &size) != 0 || size != 8)
    return DRXCARD_UNKNOWN_ERROR;
  return WriteCheckRecord(ctx, record);
}

}  // namespace

// Answers from the cache item and asks the card when that item is absent or not one byte long. A
// null flag is a length query: *length becomes 1, though a cache miss still goes to the card. With
// a buffer and *length 0 the result is DRXCARD_BUFFERTOOSMALL and *length 1, so the caller can
// repeat the call.
int32_t ReadChangePinFlag(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t* flag,
                          uint32_t* length) {
  if (ctx == nullptr || aid == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  uint8_t value = 0;
  uint32_t valueLength = 1;
  if (GetCacheData(ctx, aid, aidLength, kFamilyPin, kSubChangePinFlag, kCardData, &value, &valueLength) != 0 ||
      valueLength != 1) {
    if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
    gsc::ApduBuffers b;
    if (int32_t rc = ReadPinAnswer(ctx, &b); rc != 0) return rc;
    if (int32_t rc = SetCacheData(ctx, aid, aidLength, kFamilyPin, kSubProperties, kCardData, b.ans, b.ansLength);
        rc != 0)
      return rc;
    value = b.ans[kChangeFlagByte];
    if (int32_t rc = StoreChangeFlag(ctx, aid, aidLength, value); rc != 0) return rc;
  }
  if (flag != nullptr) {
    if (*length == 0) {
      *length = 1;
      return DRXCARD_BUFFERTOOSMALL;
    }
    *flag = value;
  }
  *length = 1;
  return 0;
}

int32_t UpdateChangePinFlag(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* flag,
                            uint32_t flagLength) {
  if (ctx == nullptr || aid == nullptr) return DRXCARD_BADPARAM;
  // Pointer and length must agree: a flag with length 1, or null with length 0, which writes 0. A
  // flag with length 2 or null with length 1 is refused.
  if ((flag != nullptr && flagLength != 1) || (flag == nullptr && flagLength != 0)) return DRXCARD_BADPARAM;
  if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  AppletProperties props;
  if (int32_t rc = GetProperties(ctx, aid, aidLength, kFamilyNumberPin, &props, false); rc != 0) return rc;
  if (props.pin.unlockParam == 4) return DRXCARD_ACCESSDENIED;
  const uint8_t value = flag != nullptr ? *flag : 0;
  gsc::ApduBuffers b;
  (void)b.Build(kUpdateChangePin, kUpdateChangePin.p3, &value, 1);
  if (int32_t rc = Send(ctx, &b); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  if (b.Sw() != STR_STATUS_OK && b.ans[0] != 0x61 && b.ans[0] != 0x6C) return STATUSGetReturnCode(b.Sw());
  return StoreChangeFlag(ctx, aid, aidLength, value);
}

// Fetches the fields through GetPinProperties and picks one by attribute number. An attribute
// without a case, such as 218, gives DRXCARD_BADPARAM after that fetch and leaves *value as it
// was.
int32_t ReadPinProperty(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, int32_t attribute,
                        uint32_t* value) {
  if (ctx == nullptr || aid == nullptr || value == nullptr) return DRXCARD_BADPARAM;
  uint8_t version[4];
  PinFields f;
  if (int32_t rc = GetPinProperties(ctx, aid, aidLength, version, &f); rc != 0) return rc;
  switch (attribute) {
    case 212: *value = f.weakFlag; return 0;
    case 213: *value = f.maxLength; return 0;
    case 214: *value = f.minLength; return 0;
    case 215: *value = static_cast<uint32_t>(f.attr215); return 0;
    case 216: *value = static_cast<uint32_t>(f.attr216); return 0;
    case 217: *value = f.changeFlag; return 0;
    case 219: *value = f.b40; return 0;
    default: return DRXCARD_BADPARAM;
  }
}

// Changes one property by read, modify and write, because the command carries nine bytes at once.
// With attribute 213 and value 12, data starts from the current values, data[3] becomes 12 and the
// rest goes back unchanged.
int32_t UpdatePinProperty(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, int32_t attribute,
                          uint32_t value) {
  if (ctx == nullptr || aid == nullptr) return DRXCARD_BADPARAM;
  uint8_t flag = 0;
  uint32_t flagLength = 1;
  // The flag is not taken from f.changeFlag, because UpdateChangePinFlag stores a new value in
  // this cache item alone.
  if (int32_t rc = ReadChangePinFlag(ctx, aid, aidLength, &flag, &flagLength); rc != 0) return rc;
  uint8_t version[4];
  PinFields f;
  if (int32_t rc = GetPinProperties(ctx, aid, aidLength, version, &f); rc != 0) return rc;
  if (PropertiesUpdateRefused(version)) return DRXCARD_NOTSUPPORTED;
  if (f.furtherRule == 4) return DRXCARD_ACCESSDENIED;
  uint8_t data[9] = {0x00, static_cast<uint8_t>(f.attr216), f.minLength, f.maxLength, f.weakFlag, flag,
                     0x00, f.b40, f.standalone};
  // The value has to lie within 0 to 255, as the cast keeps the low byte: 12 stays 12, but 300
  // would go out as 44.
  const auto v = static_cast<uint8_t>(value);
  switch (attribute) {
    case 212: data[4] = v; break;
    case 213: data[3] = v; break;
    case 214: data[2] = v; break;
    case 216: data[1] = v; break;
    case 217: data[5] = v; break;
    case 219: data[7] = v; break;
    default: break;  // 215 and the others: the current values again
  }
  // GetPinProperties can answer from the registry copy, so the PIN applet may not be selected yet.
  if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  return SendPinProperties(ctx, aid, aidLength, data, data[5]);
}

// Writes the arguments without merging in current values, so the caller has to supply each
// property. The last byte is fixed at 1, where UpdatePinProperty repeats the value it read.
int32_t UpdatePinProperties(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t byte46,
                            uint32_t minLength, uint32_t maxLength, uint32_t weak, uint32_t changeFlag,
                            uint32_t byte40) {
  if (ctx == nullptr || aid == nullptr) return DRXCARD_BADPARAM;
  AppletProperties props;
  if (int32_t rc = GetProperties(ctx, aid, aidLength, kFamilyNumberPin, &props, false); rc != 0) return rc;
  if (PropertiesUpdateRefused(props.versionBytes)) return DRXCARD_NOTSUPPORTED;
  if (props.pin.furtherRule == 4) return DRXCARD_ACCESSDENIED;
  const uint8_t data[9] = {0x00,
                           static_cast<uint8_t>(byte46),
                           static_cast<uint8_t>(minLength),
                           static_cast<uint8_t>(maxLength),
                           static_cast<uint8_t>(weak),
                           static_cast<uint8_t>(changeFlag),
                           0x00,
                           static_cast<uint8_t>(byte40),
                           0x01};
  return SendPinProperties(ctx, aid, aidLength, data, data[5]);
}

int32_t PutUnlockKey(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* key,
                     uint32_t keyLength) {
  if (ctx == nullptr || aid == nullptr || key == nullptr || keyLength == 0) return DRXCARD_BADPARAM;
  AppletProperties props;
  if (int32_t rc = GetProperties(ctx, aid, aidLength, kFamilyNumberPin, &props, false); rc != 0) return rc;
  if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  if (props.pin.unlockKeyRule == 4) return DRXCARD_ACCESSDENIED;
  return PutClearKey(ctx, kUnlockKeyTag, 0, key, keyLength);
}

// The card's PIN state chooses between two paths. With the initial PIN still set, that PIN is
// replaced, an unlock key is put and the PIN is marked initialised in the cache. Otherwise an
// unlock key is taken and a PIN is refused. Both paths go on to write the properties. Finished
// steps are not undone, so an error can come back with the new PIN already set.
int32_t DRXCARDInitPin(PDRXCARDContext ctx, int32_t reference, const uint8_t* pin, uint32_t pinLength,
                       uint32_t minLength, uint32_t maxLength, uint32_t weak, uint32_t changeFlag,
                       const uint8_t* unlockKey, uint32_t unlockKeyLength, uint32_t byte46) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  (void)ReadAppletListInCache(ctx);
  if (reference == 2) return 0;
  if (reference != 1) return DRXCARD_BADPARAM;
  if (*ProfileField(ctx, kFieldStandalone) != 1) return DRXCARD_INITFAILED;
  uint8_t aid[kMaxAid];
  uint32_t aidLength = sizeof aid;
  if (int32_t rc = GetPinAppletAid(ctx, aid, &aidLength); rc != 0) return rc;
  if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  uint8_t madeKey[kUnlockKeyLength] = {};
  bool keyMade = false;
  // The destructor wipes the buffer on each way out, early error returns included. A guard is
  // declared after its buffer, so it runs while the buffer still exists.
  struct Wipe {
    uint8_t* p;
    size_t n;
    ~Wipe() { gsc::WipeSecret(p, n); }
  } wipeKey{madeKey, sizeof madeKey};

  if (IsPinVerified(ctx, nullptr) == DRXCARD_NOTINITIALIZED) {
    // n is the block length sent to the card and also the number of bytes written into the two
    // buffers, so it must not exceed kMaxPinField.
    const uint32_t n = *ProfileField(ctx, kFieldPinLength);
    if (pin == nullptr || pinLength == 0 || n == 0 || n > gsc::kMaxPinField) return DRXCARD_BADPARAM;
    uint8_t initial[gsc::kMaxPinField];
    uint8_t block[gsc::kMaxPinField];
    Wipe wipeInitial{initial, sizeof initial};
    Wipe wipeBlock{block, sizeof block};
    // The initial PIN is n raw '0' digits, eight bytes of 0x30 for n = 8, and does not pass
    // through DRXHashPIN as the new PIN does.
    std::memset(initial, kInitialPinDigit, n);
    if (int32_t rc = PinVerify(ctx, initial, n); rc != 0) return rc;
    if (int32_t rc = gsc::DRXHashPIN(pin, pinLength, block, n); rc != 0) return rc;
    if (int32_t rc = PinSet(ctx, initial, n, block, n); rc != 0) return rc;
    // Presenting the new block at once ends the set-up before a key or property is written if the
    // card does not accept it.
    if (int32_t rc = PinVerify(ctx, block, n); rc != 0) return rc;
    if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
    AppletProperties props;
    if (int32_t rc = GetProperties(ctx, aid, aidLength, kFamilyNumberPin, &props, false); rc != 0) return rc;
    // With unlockKeyRule 1 no key is put, keyMade stays false and no check record follows.
    if (props.pin.unlockKeyRule != 1) {
      if (unlockKey != nullptr && unlockKeyLength > 0) {
        if (int32_t rc = PutUnlockKey(ctx, aid, aidLength, unlockKey, unlockKeyLength); rc != 0) return rc;
      } else {
        if (int32_t rc = MakeUnlockKey(madeKey); rc != 0) return rc;
        keyMade = true;
        if (int32_t rc = PutUnlockKey(ctx, aid, aidLength, madeKey, sizeof madeKey); rc != 0) return rc;
      }
    }
    const uint8_t initialised[4] = {1, 0, 0, 0};
    if (int32_t rc = SetCacheData(ctx, aid, aidLength, kFamilyPin, kSubPinInitialised, kCardData, initialised, 4);
        rc != 0)
      return rc;
  } else {
    if (pin != nullptr || pinLength != 0 || unlockKey == nullptr || unlockKeyLength == 0) return DRXCARD_BADPARAM;
    if (int32_t rc = PutUnlockKey(ctx, aid, aidLength, unlockKey, unlockKeyLength); rc != 0) return rc;
    uint8_t staticAid[kMaxAid];
    uint32_t staticLength = sizeof staticAid;
    // This path tolerates a card without the static applet, so the lookup comes first;
    // WriteCheckRecord would turn its absence into an error.
    if (GetStaticAppletAid(ctx, 6, -1, 6, staticAid, &staticLength) == 0) {
      const uint8_t record[kCheckRecordLength] = {};
      if (int32_t rc = WriteCheckRecord(ctx, record); rc != 0) return rc;
    }
  }
  // WriteCheckRecord may have left the static applet selected, and the update must reach the PIN
  // applet.
  if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  // The final 0 goes to property byte 40, and the profile's unlock-challenge field is cleared to
  // match once the update has succeeded.
  if (int32_t rc = UpdatePinProperties(ctx, aid, aidLength, byte46, minLength, maxLength, weak, changeFlag, 0);
      rc != 0)
    return rc;
  *ProfileField(ctx, kFieldUnlockChallenge) = 0;
  if (keyMade) return WriteMadeKeyCheck(ctx, aid, aidLength, madeKey);
  return 0;
}

}  // namespace tl::op
