// PIN operations of the access-control applet: PIN formatting, the protected
// exchange every PIN command runs in (secure messaging when the applet's
// rules ask for it, one new session and one resend after a refusal), login,
// PIN change, unblock, the verified-state query, logout, the PIN-pad headers,
// the change-PIN flag and the unlock key.
#include <cstring>

#include "gscv2credentials.h"
#include "gscv2pin.h"
#include "gscv2props.h"
#include "tlcryptotools.h"

namespace tl::gsc {
namespace {

// Success is this exact word. A 0x61 or 0x6C answer counts as a refusal unless a function admits
// it itself, as UpdateChangePinFlag does.
constexpr uint16_t kSwOk = 0x9000;
constexpr uint8_t kSw1PinRejected = 0x63;
constexpr uint8_t kPinReferenceCardholder = 1;
constexpr uint8_t kPinReferenceOther = 2;
constexpr uint32_t kMinCacPin = 6;
constexpr uint32_t kMaxCacPin = 8;
// Key and IV of the transform of a PIN longer than its field.
constexpr uint8_t kPinTransformKey[8] = {'K', '7', 'M', '2', 'Q', '9', 'W', '4'};

// A formatted PIN, wiped when it goes.
struct PinField {
  // Sized for the largest field, so a field length that went through PinFieldLength fits. Just the
  // first fieldLength bytes are filled and sent.
  uint8_t b[kMaxPinField] = {};
  ~PinField() { WipeSecret(b, sizeof b); }
};

// Any other value is refused before the card is touched. The second reference passes here, and
// each entry point then decides what to do with it.
bool ReferenceOk(int32_t reference) {
  return reference == kPinReferenceCardholder || reference == kPinReferenceOther;
}

// Returns a reference into ctx->profile, so assigning through it changes the context.
// PinGetUnlockChallenge stores the field length this way and PinUnlock reads it back in a later
// call.
uint8_t& ProfileByte(DRXCARDContext* ctx, int field) { return ctx->profile[GetIndexOfDrxcardContext(ctx, field)]; }

// The access-control applet and its PIN field length L (1..16).
struct Aca {
  uint8_t aid[kMaxSmAid];
  // Starts as the capacity of aid, because GetACAAppletAid receives its address together with the
  // buffer. After a successful lookup it is used as the length of the AID, so each lookup here
  // starts from a fresh Aca.
  uint32_t length = sizeof aid;
};

// The CCC is loaded before the AID is asked for, and a failure of either step goes back unchanged.
// Callers that need the CCC for something else make the two calls themselves.
int32_t FindAca(DRXCARDContext* ctx, Aca* aca) {
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  return GetACAAppletAid(ctx, aca->aid, &aca->length);
}

int32_t ReadPinFieldLength(DRXCARDContext* ctx, const Aca& aca, uint32_t* fieldLength) {
  // Preset to the default, so a property read that succeeds without writing the value still leaves
  // a usable length. The result goes through PinFieldLength, which keeps it within the PinField
  // buffer.
  uint32_t raw = kDefaultPinField;
  AcaPropertyOutputs out;
  out.pinFieldLength = &raw;
  if (int32_t rc = GetACAProperties(ctx, aca.aid, aca.length, out, false); rc != 0) return rc;
  *fieldLength = PinFieldLength(raw);
  return 0;
}

// Chooses how SendPinCommand reads the status word and, in ProtectedExchange, which error code
// leads to the resend.
enum class Answer { kPinCommand, kStateQuery };

// One PIN command: built, wrapped, sent, answered.
int32_t SendPinCommand(DRXCARDContext* ctx, const Template& header, const uint8_t* data, uint32_t dataLength,
                       uint8_t flags, const uint8_t* smAid, uint32_t smAidLength, SmSession* keys, Answer kind,
                       uint32_t* triesLeft) {
  // The buffers are local to one call, so a resend is built again from the plain header and data
  // and wrapped under the new keys, instead of wrapping an already wrapped command twice.
  ApduBuffers b;
  if (!b.Build(header, static_cast<uint8_t>(dataLength), data, dataLength)) return DRXCARD_BADPARAM;
  // Other bits are dropped. A zero result means the command goes out plain.
  flags &= kLevelMac | kLevelEncrypt;
  if (flags != 0) {
    if (int32_t rc = WrapCommand(ctx, &b, flags, smAid, smAidLength, *keys, keys->chain); rc != 0) return rc;
  }
  // ansLength is the room on the way in and the answer's size on the way out, so it has to be set
  // before each send.
  b.ansLength = kApduBufferSize;
  if (int32_t rc = SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
  // An answer shorter than two bytes cannot hold a status word, so it is reported as a
  // communication error before Sw() is read.
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  const uint16_t sw = b.Sw();
  const uint8_t sw2 = static_cast<uint8_t>(sw);

  if (kind == Answer::kStateQuery) {
    if (b.Sw1() == kSw1PinRejected) {
      // With both top bits of SW2 set, the low four bits are the counter; otherwise the whole byte
      // is. So 63 C3 gives 3 and 63 05 gives 5.
      if (triesLeft != nullptr) *triesLeft = (sw2 & 0xC0) == 0xC0 ? (sw2 & 0x0F) : sw2;
      return DRXCARD_ACCESSDENIED;
    }
    if (sw == kSwOk) return 0;
    const int32_t rc = STATUSGetReturnCode(sw);
    // A locked PIN has no tries left, and the caller is told so explicitly because this status
    // word carries no counter.
    if (rc == DRXCARD_CARDLOCKED && triesLeft != nullptr) *triesLeft = 0;
    // For the query, DRXCARD_ACCESSDENIED is kept for "PIN not verified", returned above with the
    // counter. A refusal such as 69 82 is therefore given another code, the one ProtectedExchange
    // looks for when it decides on a resend.
    return rc == DRXCARD_ACCESSDENIED ? DRXCARD_KEYNOTINITIALIZED : rc;
  }

  if (sw == kSwOk) {
    // Sent after a success, when the PIN did not travel encrypted. The test is on the encrypt bit
    // alone, so a command that carries just a MAC is followed by the filler too. The length is
    // that of the command as sent: 13 bytes for a plain VERIFY with an 8-byte field.
    if (!(flags & kLevelEncrypt) && !Config().disablePinObfuscation) {
      // The filler: a command of the same length, all 0xFF.
      const uint32_t n = b.cmdLength;
      std::memset(b.cmd, 0xFF, n);
      // The first answer changed ansLength, so the room is set again. The filler's own result is
      // dropped, because the PIN command has already succeeded and must be reported as such.
      b.ansLength = kApduBufferSize;
      (void)SendApdu(ctx, b.cmd, n, b.ans, &b.ansLength);
    }
    return 0;
  }
  // SW2 of 00 or C0 means no tries remain and is mapped as if the card had said 69 83, a locked
  // PIN. Any other value, such as C2 or 05, is mapped as 63 00, a wrong PIN.
  if (b.Sw1() == kSw1PinRejected) return STATUSGetReturnCode(sw2 == 0x00 || sw2 == 0xC0 ? 0x6983 : 0x6300);
  return STATUSGetReturnCode(sw);
}

// The frame of every PIN command: rule lookup, secure messaging when the
// rule asks for it, selection, the command, and one new session and one
// resend after a secure-messaging refusal.
int32_t ProtectedExchange(DRXCARDContext* ctx, const Aca& aca, uint32_t command, const Template& header,
                          const uint8_t* data, uint32_t dataLength, bool selectPlain, Answer kind,
                          uint32_t* triesLeft) {
  // The rule is looked up per command, so VERIFY, change, unblock and the state query can each
  // need different protection on the same applet.
  uint8_t acrId = 0;
  if (int32_t rc = GetAppletAPDUACRID(ctx, aca.aid, aca.length, aca.aid, aca.length, command, &acrId); rc != 0)
    return rc;
  uint32_t smNeeded = 0;
  uint8_t smAid[kMaxSmAid];
  uint32_t smAidLength = sizeof smAid;
  uint8_t keyReference = 0;
  if (int32_t rc = CheckSMAFromACRID(ctx, aca.aid, aca.length, acrId, &smNeeded, smAid, &smAidLength, &keyReference);
      rc != 0)
    return rc;
  SmSession keys;
  if (smNeeded == 1) {
    if (int32_t rc = OpenSMA(ctx, smAid, smAidLength, keyReference, keys.encKey, keys.macKey, keys.chain, &keys.level);
        rc != 0)
      return rc;
  } else {
    // Without secure messaging the reference is cleared, since it is passed on as the flags of
    // SendPinCommand and a leftover bit there would make it wrap with keys that were not set up.
    keyReference = 0;
  }
  // Once a session has been opened, the access-control applet is selected whatever selectPlain
  // says. A caller may pass false when an earlier exchange has just left this applet selected.
  if (smNeeded == 1 || selectPlain) {
    if (int32_t rc = SelectApplet(ctx, aca.aid, aca.length, false, false); rc != 0) return rc;
  }
  int32_t rc =
      SendPinCommand(ctx, header, data, dataLength, keyReference, smAid, smAidLength, &keys, kind, triesLeft);
  // The two kinds report a refusal under different codes, because SendPinCommand renames it for
  // the query. Using the wrong one would make the query resend whenever the PIN is simply not
  // verified.
  const int32_t retryCode = kind == Answer::kStateQuery ? DRXCARD_KEYNOTINITIALIZED : DRXCARD_ACCESSDENIED;
  // A wrong or locked PIN has a different code and is never resent here, so one call does not use
  // up a second try for it. Without secure messaging there is no session to renew, and the first
  // result stands.
  if (rc != retryCode || smNeeded != 1) return rc;

  (void)SetCacheAppletData(ctx, smAid, smAidLength, CACHE_ID_APPLET_DATA, kSubSmSession, kSmSessionKind, nullptr, 0);
  // The cached session item has just been overwritten with a null value, so that the refused
  // session is not taken up again. The applet must then be selected anew before the resend, whose
  // result is final.
  if (int32_t open = OpenSMA(ctx, smAid, smAidLength, keyReference, keys.encKey, keys.macKey, keys.chain, &keys.level);
      open != 0)
    return open;
  if (int32_t sel = SelectApplet(ctx, aca.aid, aca.length, false, false); sel != 0) return sel;
  return SendPinCommand(ctx, header, data, dataLength, keyReference, smAid, smAidLength, &keys, kind, triesLeft);
}

// Sends a field that is already formatted. Login passes true to select the applet first; change
// and unblock pass false because their own exchange has just selected it.
int32_t Verify(DRXCARDContext* ctx, const Aca& aca, const PinField& pin, uint32_t fieldLength, bool selectPlain) {
  return ProtectedExchange(ctx, aca, kCommandPinVerify, kPinVerify, pin.b, fieldLength, selectPlain,
                           Answer::kPinCommand, nullptr);
}

}  // namespace

// A reported 0, 17 or 255 becomes the default, while 1 to 16 stay as they are. The buffers for one
// field and for the old and new pair depend on this upper bound. A profile byte that is still 0
// also yields the default.
uint32_t PinFieldLength(uint32_t raw) { return raw >= 1 && raw <= kMaxPinField ? raw : kDefaultPinField; }

// Turns a PIN of any accepted length into exactly fieldLength bytes. A PIN that fits is copied and
// filled up with FF; a longer one is encrypted and cut. An empty PIN with a non-null pointer gives
// a field of FF bytes alone.
int32_t DRXHashPIN(const uint8_t* pin, uint32_t pinLength, uint8_t* out, uint32_t fieldLength) {
  if (pin == nullptr || out == nullptr || fieldLength == 0 || fieldLength > kMaxPinField) return DRXCARD_BADPARAM;
  if (pinLength <= fieldLength) {
    std::memset(out, 0xFF, fieldLength);
    if (pinLength > 0) std::memcpy(out, pin, pinLength);
    return 0;
  }
  if (pinLength > kApduBufferSize) return DRXCARD_BADPARAM;
  // Rounds up to whole 8-byte DES blocks: 10 bytes become 16, and 16 stay 16. The extra 8 bytes in
  // both buffers leave room for this rounding, and the zeroed input supplies the padding.
  const uint32_t padded = (pinLength + 7) / 8 * 8;
  uint8_t in[kApduBufferSize + 8] = {};
  uint8_t cipher[kApduBufferSize + 8];
  std::memcpy(in, pin, pinLength);
  int size = static_cast<int>(sizeof cipher);
  const int rc = tliDESCbc(in, static_cast<int>(padded), kPinTransformKey, TLI_DES_ENCRYPT, kPinTransformKey, 0,
                           cipher, &size);
  int32_t result = DRXCARD_UNKNOWN_ERROR;
  if (rc == TLI_OK && size == static_cast<int>(padded) && padded >= fieldLength) {
    // Takes the last fieldLength bytes of the ciphertext. In CBC mode each block depends on those
    // before it, so the tail reflects the whole PIN. A 20-byte PIN with a 16-byte field encrypts
    // to 24 bytes, and bytes 8 to 23 are kept.
    std::memcpy(out, cipher + padded - fieldLength, fieldLength);
    result = 0;
  }
  // Both buffers are wiped on success and on failure, which is why the result is collected in a
  // variable instead of being returned from the branch.
  WipeSecret(in, sizeof in);
  WipeSecret(cipher, sizeof cipher);
  return result;
}

void RenewLoginData(DRXCARDContext* ctx) {
  if (ctx->loginCacheHandle != DRXCARD_NO_CACHE_HANDLE) {
    (void)CurrentPorts().cacheFree(&ctx->loginCacheHandle);
    // The handle is reset whatever cacheFree returned, so the context does not keep a released
    // handle. RenewHandle then replaces the login-data handle, after which items stored under the
    // old one are no longer found.
    ctx->loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  }
  RenewHandle(ctx, kLoginData);
}

// Needs the CCC to be loaded already; PinVerifiedCheck does that first. Returns 0 when the PIN is
// verified and DRXCARD_ACCESSDENIED, with the counter, when it is not.
int32_t IsPinVerified(DRXCARDContext* ctx, uint32_t* triesLeft) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  Aca aca;
  if (int32_t rc = GetACAAppletAid(ctx, aca.aid, &aca.length); rc != 0) return rc;
  return ProtectedExchange(ctx, aca, kCommandPinState, kIsPinVerified, nullptr, 0, true, Answer::kStateQuery,
                           triesLeft);
}

// Sends to whatever applet is selected, so the caller must have selected the access-control
// applet. PinLogout does so directly, and PinUnlock relies on the exchange just before.
int32_t Logout(DRXCARDContext* ctx) {
  ApduBuffers b;
  (void)b.Build(kLogout, 0, nullptr, 0);
  b.ansLength = kApduBufferSize;
  if (int32_t rc = SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  return b.Sw() == kSwOk ? 0 : STATUSGetReturnCode(b.Sw());
}

int32_t UpdateChangePinFlag(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* value,
                            uint32_t valueLength) {
  if (ctx == nullptr || aid == nullptr) return DRXCARD_BADPARAM;
  // Two forms are accepted: one byte, or null with length 0, which writes a flag of 0. Null with
  // length 1, or two bytes, is refused before anything is sent.
  if (!((value != nullptr && valueLength == 1) || (value == nullptr && valueLength == 0))) return DRXCARD_BADPARAM;
  if (int32_t rc = SelectApplet(ctx, aid, aidLength, false, false); rc != 0) return rc;
  const uint8_t flag = value != nullptr ? value[0] : 0;
  ApduBuffers b;
  (void)b.Build(kUpdateChangePin, 1, &flag, 1);
  b.ansLength = kApduBufferSize;
  if (int32_t rc = SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  // SW1 values 61 and 6C are taken as acceptance here, besides 90 00.
  if (b.Sw() != kSwOk && b.Sw1() != 0x61 && b.Sw1() != 0x6C) return STATUSGetReturnCode(b.Sw());

  // The properties are read again after the write so that the cached copy matches the card. An
  // error from this point on means the flag is already written while the two cache items still
  // hold their earlier content.
  Template props = kGetProperties;
  props.p1 = 0x40;
  (void)b.Build(props, 0, nullptr, 0);
  if (int32_t rc = SendWith61And6C(ctx, &b, props); rc != 0) return rc;
  (void)SetCacheAppletData(ctx, aid, aidLength, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, b.ans, b.ansLength);
  (void)SetCacheAppletData(ctx, aid, aidLength, CACHE_ID_APPLET_DATA, kSubChangePinFlag, kCardData, &flag, 1);
  return 0;
}

int32_t PutUnlockKey(DRXCARDContext* ctx, const CARD_URL& url, const uint8_t* key, uint32_t keyLength) {
  // The 9 bytes are the 5-byte command header plus the 4 bytes placed around the key, so the
  // finished command fits the buffer.
  if (ctx == nullptr || key == nullptr || keyLength == 0 || keyLength + 9 > kApduBufferSize) return DRXCARD_BADPARAM;
  if (int32_t rc = SelectCardURL(ctx, url); rc != 0) return rc;
  uint8_t data[kApduBufferSize];
  // Three bytes go before the key and one after it. A 16-byte key gives 20 data bytes, and the
  // third byte is 0x10.
  data[0] = 0x00;
  data[1] = 0x81;
  data[2] = static_cast<uint8_t>(keyLength);
  std::memcpy(data + 3, key, keyLength);
  data[3 + keyLength] = 0x00;
  ApduBuffers b;
  const bool built = b.Build(kPinPutClearKey, static_cast<uint8_t>(keyLength + 4), data, keyLength + 4);
  // Wiped right after Build and before its result is looked at, so the key does not stay in this
  // buffer on any later return.
  WipeSecret(data, sizeof data);
  if (!built) return DRXCARD_BADPARAM;
  b.ansLength = kApduBufferSize;
  if (int32_t rc = SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  return b.Sw() == kSwOk ? 0 : STATUSGetReturnCode(b.Sw());
}

// Compares services[i] with rights[i] at the same index, and one matching pair is enough for 1.
// Null arrays give 0, and containerRight has no influence.
int32_t PKIIsPinRequired(const int32_t services[6], const int32_t rights[6], int32_t containerRight) {
  (void)containerRight;
  if (services == nullptr || rights == nullptr) return 0;
  for (int i = 0; i < 6; ++i) {
    const int32_t s = services[i];
    const int32_t r = rights[i];
    if ((s == 204 || s == 205) && (r == 205 || r == 206)) return 1;
    // Service 209 also accepts a right of -1, which does not count for 204 and 205.
    if (s == 209 && (r == 205 || r == 206 || r == -1)) return 1;
  }
  return 0;
}

// ---- entry points (called from the module's exports) -------------------------

int32_t PinLogin(DRXCARDContext* ctx, int32_t reference, const uint8_t* pin, uint32_t pinLength) {
  if (ctx == nullptr || !ReferenceOk(reference)) return DRXCARD_BADPARAM;
  EnsureHandles(ctx);
  Aca aca;
  if (int32_t rc = FindAca(ctx, &aca); rc != 0) return rc;
  uint32_t fieldLength = kDefaultPinField;
  if (int32_t rc = ReadPinFieldLength(ctx, aca, &fieldLength); rc != 0) return rc;
  PinField field;
  if (int32_t rc = DRXHashPIN(pin, pinLength, field.b, fieldLength); rc != 0) return rc;
  // Placed after the formatting, so bad PIN arguments are still reported for this reference, but
  // no VERIFY is sent.
  if (reference == kPinReferenceOther) return 0;
  const int32_t rc = Verify(ctx, aca, field, fieldLength, true);
  // A locked PIN makes the stored login data useless, so it is dropped. After a merely wrong PIN
  // it stays.
  if (rc == DRXCARD_CARDLOCKED) RenewLoginData(ctx);
  if (rc != 0) return rc;
  // The card has accepted the PIN by now. An error of the preload still becomes the result of the
  // login.
  if (int32_t preload = PreloadHalvernInfo(ctx); preload != 0) return preload;
  uint8_t& pending = ProfileByte(ctx, kDefaultCertPending);
  // The mark is cleared once the credential is found. A failed search is not an error of the login
  // and leaves the mark for the next one.
  if (pending != 0) {
    uint32_t id = 0;
    if (GetDefaultCertCredential(ctx, &id) == 0) pending = 0;
  }
  return 0;
}

int32_t PinVerifiedCheck(DRXCARDContext* ctx, int32_t reference, uint32_t* triesLeft) {
  if (ctx == nullptr || !ReferenceOk(reference)) return DRXCARD_BADPARAM;
  if (reference == kPinReferenceOther) return DRXCARD_NOTSUPPORTED;
  // Means that no count is known. It stays when the PIN is verified or the status word tells
  // nothing about tries; a 63 xx answer or a locked PIN replaces it.
  if (triesLeft != nullptr) *triesLeft = 0xFFFFFFFFu;
  EnsureHandles(ctx);
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  return IsPinVerified(ctx, triesLeft);
}

int32_t PinChange(DRXCARDContext* ctx, int32_t reference, const uint8_t* oldPin, uint32_t oldLength,
                  const uint8_t* newPin, uint32_t newLength) {
  if (ctx == nullptr || !ReferenceOk(reference)) return DRXCARD_BADPARAM;
  EnsureHandles(ctx);
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  const CccView ccc = ContextCcc(ctx);
  // Without a parsed CCC the model is 0 and the range check is meant not to apply; the new length
  // is then limited by DRXHashPIN alone.
  const uint8_t model = ccc.Parsed() ? ccc.Header().dataModel : 0;
  // Runs before any PIN is formatted or sent. For these two models 5 and 9 are refused, 6 to 8
  // accepted.
  if ((model == kDataModelCac || model == kDataModelPiv) && (newLength < kMinCacPin || newLength > kMaxCacPin))
    return DRXCARD_BADPINLENGTH;
  Aca aca;
  if (int32_t rc = GetACAAppletAid(ctx, aca.aid, &aca.length); rc != 0) return rc;
  uint32_t fieldLength = kDefaultPinField;
  if (int32_t rc = ReadPinFieldLength(ctx, aca, &fieldLength); rc != 0) return rc;
  PinField oldField, newField;
  if (int32_t rc = DRXHashPIN(oldPin, oldLength, oldField.b, fieldLength); rc != 0) return rc;
  if (int32_t rc = DRXHashPIN(newPin, newLength, newField.b, fieldLength); rc != 0) return rc;
  if (reference == kPinReferenceOther) return 0;
  uint8_t data[2 * kMaxPinField];
  // Old field first, new field right behind it, both at full length: with an 8-byte field the
  // command carries 16 data bytes.
  std::memcpy(data, oldField.b, fieldLength);
  std::memcpy(data + fieldLength, newField.b, fieldLength);
  int32_t rc = ProtectedExchange(ctx, aca, kCommandPinChange, kPinSet, data, 2 * fieldLength, true,
                                 Answer::kPinCommand, nullptr);
  WipeSecret(data, sizeof data);
  // Logs in with the new PIN, without a new selection. If this fails, its error is returned
  // although the change itself went through.
  if (rc == 0) rc = Verify(ctx, aca, newField, fieldLength, false);
  if (rc == DRXCARD_CARDLOCKED) RenewLoginData(ctx);
  return rc;
}

int32_t PinGetUnlockChallenge(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  EnsureHandles(ctx);
  Aca aca;
  if (int32_t rc = FindAca(ctx, &aca); rc != 0) return rc;
  uint32_t fieldLength = kDefaultPinField;
  if (int32_t rc = ReadPinFieldLength(ctx, aca, &fieldLength); rc != 0) return rc;
  // Kept in the profile because PinUnlock, a separate call, formats the new PIN with this length
  // instead of reading the property again.
  ProfileByte(ctx, kPinFieldLength) = static_cast<uint8_t>(fieldLength);
  if (int32_t rc = SelectApplet(ctx, aca.aid, aca.length, false, false); rc != 0) return rc;
  return GetChallenge(ctx, out, length);
}

// Expects PinGetUnlockChallenge to have run on the same context, with the response computed from
// that challenge. Formatting and rule checks come first, so a bad argument or an unsuitable rule
// ends the call before the response is used.
int32_t PinUnlock(DRXCARDContext* ctx, const uint8_t* response, uint32_t responseLength, const uint8_t* newPin,
                  uint32_t newLength) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  EnsureHandles(ctx);
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  const uint32_t fieldLength = PinFieldLength(ProfileByte(ctx, kPinFieldLength));
  Aca aca;
  if (int32_t rc = GetACAAppletAid(ctx, aca.aid, &aca.length); rc != 0) return rc;
  PinField field;
  if (int32_t rc = DRXHashPIN(newPin, newLength, field.b, fieldLength); rc != 0) return rc;
  uint8_t acrId = 0;
  if (int32_t rc = GetAppletAPDUACRID(ctx, aca.aid, aca.length, aca.aid, aca.length, kCommandPinUnblock, &acrId);
      rc != 0)
    return rc;
  uint32_t admitted = 0;
  if (int32_t rc = IsAccessRightSupportedByACRID(ctx, aca.aid, aca.length, kRightExternalAuth, acrId, &admitted);
      rc != 0)
    return rc;
  // The unblock command's rule must admit external authentication, since that is the one proof
  // this function can present.
  if (admitted != 1) return DRXCARD_NOTSUPPORTED;
  if (int32_t rc = SelectApplet(ctx, aca.aid, aca.length, false, false); rc != 0) return rc;
  // Must succeed before the unblock command. With a wrong response the function stops here and the
  // new PIN is not sent.
  if (int32_t rc = TLExternalAuthenticate(ctx, response, responseLength, 0); rc != 0) return rc;
  if (int32_t rc = ProtectedExchange(ctx, aca, kCommandPinUnblock, kUnblockPin, field.b, fieldLength, true,
                                     Answer::kPinCommand, nullptr);
      rc != 0)
    return rc;
  // Ends the authenticated state left by the unblock, so that the VERIFY that follows starts
  // afresh with the new PIN.
  if (int32_t rc = Logout(ctx); rc != 0) return rc;
  return Verify(ctx, aca, field, fieldLength, false);
}

int32_t PinLogout(DRXCARDContext* ctx, int32_t reference, uint32_t keepLoginData) {
  if (ctx == nullptr || !ReferenceOk(reference)) return DRXCARD_BADPARAM;
  if (reference == kPinReferenceOther) return 0;
  EnsureHandles(ctx);
  Aca aca;
  if (int32_t rc = FindAca(ctx, &aca); rc != 0) return rc;
  if (int32_t rc = SelectApplet(ctx, aca.aid, aca.length, false, false); rc != 0) return rc;
  (void)Logout(ctx);
  // The card's answer to the logout is not looked at. Login data is renewed unless the caller
  // asked to keep it, but an earlier lookup or selection error returns before this point.
  if (keepLoginData == 0) RenewLoginData(ctx);
  return 0;
}

int32_t PinPadHeader(DRXCARDContext* ctx, int32_t reference, bool change, uint8_t* header, uint32_t* length) {
  if (ctx == nullptr || length == nullptr || !ReferenceOk(reference)) return DRXCARD_BADPARAM;
  // A null header is a size query, answered without contacting the card. A buffer that is too
  // small also gets the needed size back.
  if (header == nullptr) {
    *length = 5;
    return 0;
  }
  if (*length < 5) {
    *length = 5;
    return DRXCARD_BUFFERTOOSMALL;
  }
  EnsureHandles(ctx);
  Aca aca;
  if (int32_t rc = FindAca(ctx, &aca); rc != 0) return rc;
  // Selected now because the PIN pad sends the finished command itself, outside these functions,
  // and it has to reach this applet.
  if (int32_t rc = SelectApplet(ctx, aca.aid, aca.length, false, false); rc != 0) return rc;
  const Template& t = change ? kPinSet : kPinVerify;
  const uint8_t bytes[5] = {t.cla, t.ins, t.p1, t.p2, t.p3};
  std::memcpy(header, bytes, 5);
  *length = 5;
  return 0;
}

// Interprets a status word that the PIN pad obtained; nothing is sent to the card here.
int32_t PinPadLoginResponse(DRXCARDContext* ctx, uint16_t statusWord) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  const uint8_t sw1 = static_cast<uint8_t>(statusWord >> 8);
  const uint8_t sw2 = static_cast<uint8_t>(statusWord);
  if (sw1 == 0x90) return 0;
  // Any 69 xx counts as locked here and renews the login data, 69 82 included, whereas PinLogin
  // reports 69 82 as access denied.
  if (sw1 == 0x69 || (sw1 == kSw1PinRejected && sw2 == 0)) {
    RenewLoginData(ctx);
    return DRXCARD_CARDLOCKED;
  }
  if (sw1 == kSw1PinRejected) return DRXCARD_BADAUTHENTICATION;
  return DRXCARD_COMMUNICATIONERROR;
}

}  // namespace tl::gsc
