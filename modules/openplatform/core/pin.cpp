// The PIN applet's commands (VERIFY, CHANGE PIN, RESET PIN, the
// challenge-response unblock) and the PIN entry points. PINs reach the card
// only as blocks built by DRXHashPIN at the applet's effective PIN length;
// every block and every command buffer that held one is wiped on each path.
#include <cstring>

#include "gscv2pin.h"
#include "opmodule.h"

namespace tl::op {
namespace {

constexpr uint16_t kSwPinBlocked = 0x6983;
constexpr uint16_t kSwWrongPin = 0x6300;
constexpr int32_t kReferenceCardholder = 1;
constexpr int32_t kReferenceOther = 2;
// Applets up to this version (first version byte lowest) take no new PIN
// with the unblock.
constexpr int32_t kUnblockWithPinAbove = 0x0A000001;

// Reference 1 is the one that reaches the card. For 2 the entry points below stop early, without a
// PIN command.
bool ReferenceOk(int32_t reference) { return reference == kReferenceCardholder || reference == kReferenceOther; }

// A PIN block, wiped when it goes.
struct PinBlock {
  // The array has a fixed size, so a block may be at most kMaxPinField bytes long. The destructor
  // wipes all of it, not just length bytes.
  uint8_t b[gsc::kMaxPinField] = {};
  uint32_t length = 0;
  ~PinBlock() { gsc::WipeSecret(b, sizeof b); }
};

// After a successful PIN command the same number of 0xFF bytes, unless PIN
// obfuscation is switched off; the answer does not matter.
void SendFillerBlock(DRXCARDContext* ctx, gsc::ApduBuffers* b) {
  if (PinObfuscationDisabled()) return;
  std::memset(b->cmd, 0xFF, b->cmdLength);
  (void)Send(ctx, b);
}

// 63 00 is a blocked PIN, 63 xx a wrong one.
int32_t PinAnswerCode(uint16_t sw) {
  // The two cases must stay exclusive. 63 00 is turned into 69 83, and 63 C2 for example into 63
  // 00, so that the shared table gives the blocked and the wrong-PIN codes. Other status words
  // pass through as they are.
  if (sw == kSwWrongPin) sw = kSwPinBlocked;
  else if ((sw >> 8) == STR_PIN_REJECTED) sw = kSwWrongPin;
  return STATUSGetReturnCode(sw);
}

// The PIN command in b; 90 00 gets the filler block.
int32_t SendPinCommand(DRXCARDContext* ctx, gsc::ApduBuffers* b, uint16_t* sw) {
  // The return value covers only the exchange with the card. What the card decided is in sw, so
  // callers have to check both.
  if (int32_t rc = Send(ctx, b); rc != 0) return rc;
  if (b->ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  *sw = b->Sw();
  // The status is saved before this line because the filler uses the same buffers and replaces the
  // answer.
  if (*sw == STR_STATUS_OK) SendFillerBlock(ctx, b);
  return 0;
}

// The PIN applet found and selected.
int32_t SelectPinApplet(DRXCARDContext* ctx) {
  uint8_t aid[kMaxAid];
  uint32_t aidLength = sizeof aid;
  if (int32_t rc = GetPinAppletAid(ctx, aid, &aidLength); rc != 0) return rc;
  return SelectApplet(ctx, aid, aidLength, false, false);
}

// The PIN applet's effective PIN length, 0 meaning 8.
int32_t ReadEffectivePinLength(DRXCARDContext* ctx, AppletProperties* props) {
  uint8_t aid[kMaxAid];
  uint32_t aidLength = sizeof aid;
  if (int32_t rc = GetPinAppletAid(ctx, aid, &aidLength); rc != 0) return rc;
  if (int32_t rc = GetProperties(ctx, aid, aidLength, kFamilyNumberPin, props, false); rc != 0) return rc;
  // The default is written back into props, so blocks built from it later use 8 and not 0.
  if (props->pin.effectiveLength == 0) props->pin.effectiveLength = gsc::kDefaultPinField;
  return 0;
}

int32_t BuildBlock(const uint8_t* pin, uint32_t pinLength, uint32_t blockLength, PinBlock* block) {
  // The length is kept with the block, so the commands send exactly as many bytes as were filled.
  block->length = blockLength;
  return gsc::DRXHashPIN(pin, pinLength, block->b, blockLength);
}

// Points into the context's profile, so a write through it lasts beyond the call. The unlock
// functions pass the version, the PIN length and the challenge flag to each other this way.
uint8_t* ProfileField(DRXCARDContext* ctx, OpProfileField field) {
  return ctx->profile + GetIndexOfDrxcardContext(ctx, field);
}

}  // namespace

void DropLoginData(DRXCARDContext* ctx) { gsc::RenewLoginData(ctx); }

// Takes a finished block, not a PIN, and sends it to whichever applet is selected. The caller must
// have selected the PIN applet. The limit of 255 comes from the single length byte of the command.
int32_t PinVerify(DRXCARDContext* ctx, const uint8_t* block, uint32_t length) {
  if (ctx == nullptr || block == nullptr || length > 255) return DRXCARD_BADPARAM;
  gsc::ApduBuffers b;
  Template t = kPinVerify;
  if (!b.Build(t, static_cast<uint8_t>(length), block, length)) return DRXCARD_BADPARAM;
  uint16_t sw = 0;
  if (int32_t rc = SendPinCommand(ctx, &b, &sw); rc != 0) return rc;
  if (sw == STR_STATUS_OK) return 0;
  const int32_t rc = PinAnswerCode(sw);
  // Access denied as an answer to VERIFY is reported as a wrong card edge, so callers do not take
  // it for a wrong PIN.
  return rc == DRXCARD_ACCESSDENIED ? DRXCARD_WRONGCARDEDGE : rc;
}

// Sends both blocks in one command, the old one first: two 8-byte blocks make 16 bytes of data. As
// with PinVerify, the PIN applet must already be selected.
int32_t PinSet(DRXCARDContext* ctx, const uint8_t* oldBlock, uint32_t oldLength, const uint8_t* newBlock,
               uint32_t newLength) {
  if (ctx == nullptr || oldBlock == nullptr || newBlock == nullptr || oldLength + newLength > 255)
    return DRXCARD_BADPARAM;
  uint8_t both[2 * gsc::kMaxPinField + 255];
  std::memcpy(both, oldBlock, oldLength);
  std::memcpy(both + oldLength, newBlock, newLength);
  gsc::ApduBuffers b;
  const bool built = b.Build(kPinSet, static_cast<uint8_t>(oldLength + newLength), both, oldLength + newLength);
  // The wipe comes before the check of built, so the joined blocks are cleared on the failing path
  // too.
  gsc::WipeSecret(both, sizeof both);
  if (!built) return DRXCARD_BADPARAM;
  uint16_t sw = 0;
  if (int32_t rc = SendPinCommand(ctx, &b, &sw); rc != 0) return rc;
  return sw == STR_STATUS_OK ? 0 : PinAnswerCode(sw);
}

// Versions before IDStandaloneVersion and the two custom ones get no command, yet the result is 0.
// Success therefore does not prove that the card was asked.
int32_t ResetPin(DRXCARDContext* ctx, const uint8_t version[4]) {
  if (ctx == nullptr || version == nullptr) return DRXCARD_BADPARAM;
  if (!VersionAtLeast(version, IDStandaloneVersion) || std::memcmp(version, IDCustomVersion1, 4) == 0 ||
      std::memcmp(version, IDCustomVersion2, 4) == 0)
    return 0;
  gsc::ApduBuffers b;
  (void)b.Build(kResetPin, kResetPin.p3, nullptr, 0);
  if (int32_t rc = Send(ctx, &b); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  return b.Sw() == STR_STATUS_OK ? 0 : STATUSGetReturnCode(b.Sw());
}

// Relies on the profile fields that DRXCARDGetUnlockChallenge stores, so that call comes first.
// The version decides between the plain external authentication and the command that also carries
// a new PIN block.
int32_t UnblockPin(DRXCARDContext* ctx, const uint8_t* response, uint32_t responseLength, const uint8_t* block,
                   uint32_t blockLength) {
  if (ctx == nullptr || (responseLength > 0 && response == nullptr) || (blockLength > 0 && block == nullptr))
    return DRXCARD_BADPARAM;
  const uint8_t* v = ProfileField(ctx, kFieldPinVersion);
  // The first byte is the lowest: 01 00 00 0A gives 0x0A000001, which is exactly the limit and
  // still counts as an applet without a new PIN.
  const auto version = static_cast<int32_t>(static_cast<uint32_t>(v[0]) | static_cast<uint32_t>(v[1]) << 8 |
                                            static_cast<uint32_t>(v[2]) << 16 | static_cast<uint32_t>(v[3]) << 24);
  // These applets never take a new PIN with the unblock: refuse one rather
  // than report it set (the card would keep the old PIN).
  if (version <= kUnblockWithPinAbove && blockLength > 0) return DRXCARD_NOTSUPPORTED;
  // The unblock goes to the PIN applet: the caller may have read other
  // applets since the challenge (no command when it is still selected).
  if (int32_t rc = SelectPinApplet(ctx); rc != 0) return rc;
  // No PIN block can be lost here, because a non-empty one was refused above for these versions.
  if (version <= kUnblockWithPinAbove) return TLExternalAuthenticate(ctx, response, responseLength, 0);
  // The field is non-zero once DRXCARDGetUnlockChallenge has stored it. Otherwise a challenge is
  // requested here, and its bytes are not used.
  if (*ProfileField(ctx, kFieldUnlockChallenge) == 0) {
    uint8_t challenge[8];
    uint32_t challengeLength = sizeof challenge;
    if (int32_t rc = GetChallenge(ctx, challenge, &challengeLength); rc != 0) return rc;
  }
  // This check must come before the copies, since data holds 255 bytes and the command has one
  // length byte.
  if (responseLength + blockLength > 255) return DRXCARD_BADPARAM;
  uint8_t data[255];
  if (responseLength > 0) std::memcpy(data, response, responseLength);
  if (blockLength > 0) std::memcpy(data + responseLength, block, blockLength);
  gsc::ApduBuffers b;
  const bool built =
      b.Build(kTlExternAuth, static_cast<uint8_t>(responseLength + blockLength), data, responseLength + blockLength);
  gsc::WipeSecret(data, sizeof data);
  if (!built) return DRXCARD_BADPARAM;
  uint16_t sw = 0;
  if (int32_t rc = SendPinCommand(ctx, &b, &sw); rc != 0) return rc;
  // The status goes straight to the table without PinAnswerCode, since here 63 xx answers the
  // response and not a PIN.
  return sw == STR_STATUS_OK ? 0 : STATUSGetReturnCode(sw);
}

// Builds the block before the PIN applet is selected, so a PIN that DRXHashPIN refuses never goes
// out as a VERIFY and costs no try.
int32_t DRXCARDLogin(PDRXCARDContext ctx, int32_t reference, const uint8_t* pin, uint32_t pinLength) {
  if (ctx == nullptr || !ReferenceOk(reference)) return DRXCARD_BADPARAM;
  (void)ReadAppletListInCache(ctx);
  AppletProperties props;
  if (int32_t rc = ReadEffectivePinLength(ctx, &props); rc != 0) return rc;
  PinBlock block;
  if (int32_t rc = BuildBlock(pin, pinLength, props.pin.effectiveLength, &block); rc != 0) return rc;
  // For reference 2 the PIN has only been formatted. The result 0 does not mean that the card
  // verified it.
  if (reference == kReferenceOther) return 0;
  if (int32_t rc = SelectPinApplet(ctx); rc != 0) return rc;
  // Only these two states stop the login. Any other answer, including one saying the PIN is
  // already verified, still leads to VERIFY, so the PIN given is really checked.
  if (int32_t rc = IsPinVerified(ctx, nullptr); rc == DRXCARD_NOTINITIALIZED || rc == DRXCARD_CARDLOCKED) return rc;
  const int32_t rc = PinVerify(ctx, block.b, block.length);
  // The result is that of the preload, so an error here can follow a VERIFY that the card
  // accepted.
  if (rc == 0) return PreloadHalvernInfo(ctx);
  // A wrong PIN leaves the cached login data in place. Only a locked card drops it.
  if (rc == DRXCARD_CARDLOCKED) DropLoginData(ctx);
  return rc;
}

// Gives the five header bytes of the PIN command to a caller that adds the PIN block itself. A
// null header only asks for the size, and that answer needs no card command.
int32_t PinPadHeader(PDRXCARDContext ctx, int32_t reference, bool change, uint8_t* header, uint32_t* length) {
  if (ctx == nullptr || length == nullptr || !ReferenceOk(reference)) return DRXCARD_BADPARAM;
  constexpr uint32_t kHeaderLength = 5;
  if (header == nullptr) {
    *length = kHeaderLength;
    return 0;
  }
  if (*length < kHeaderLength) {
    *length = kHeaderLength;
    return DRXCARD_BUFFERTOOSMALL;
  }
  (void)ReadAppletListInCache(ctx);
  // Selecting the applet is part of the job: the command made from this header has to reach the
  // PIN applet.
  if (int32_t rc = SelectPinApplet(ctx); rc != 0) return rc;
  const Template& t = change ? kPinSet : kPinVerify;
  // The last byte is the template's length byte, not one worked out from the applet's PIN length.
  const uint8_t bytes[kHeaderLength] = {t.cla, t.ins, t.p1, t.p2, t.p3};
  return gsc::AnswerBytes(bytes, kHeaderLength, header, length);
}

int32_t DRXCARDGetLoginAPDU(PDRXCARDContext ctx, int32_t reference, uint8_t* header, uint32_t* length) {
  return PinPadHeader(ctx, reference, false, header, length);
}

int32_t DRXCARDGetChangePinAPDU(PDRXCARDContext ctx, int32_t reference, uint8_t* header, uint32_t* length) {
  return PinPadHeader(ctx, reference, true, header, length);
}

int32_t DRXCARDLogout(PDRXCARDContext ctx, int32_t reference, uint32_t keepLoginData) {
  if (ctx == nullptr || !ReferenceOk(reference)) return DRXCARD_BADPARAM;
  if (reference == kReferenceOther) return 0;
  (void)ReadAppletListInCache(ctx);
  AppletListEntry cm{};
  // A missing applet or a failed selection is ignored, and the logout goes on either way.
  if (FirstAppletOfFamily(ctx, 6, &cm)) (void)SelectApplet(ctx, cm.aid, cm.aidLength, true, false);
  // A value of 0 for keepLoginData drops the cached login data, anything else keeps it.
  if (keepLoginData == 0) DropLoginData(ctx);
  // The layer answers this by reconnecting with a card reset, which clears
  // the PIN state.
  return DRXCARD_NOTSUPPORTED;
}

int32_t DRXCARDPinVerifiedCheck(PDRXCARDContext ctx, int32_t reference, int32_t* tries) {
  if (ctx == nullptr || !ReferenceOk(reference)) return DRXCARD_BADPARAM;
  return PinVerifiedCheck(ctx, static_cast<uint32_t>(reference), tries);
}

// Changes the PIN and then verifies the new one, so the card ends up logged in with it. Both
// blocks use the applet's effective length.
int32_t DRXCARDPinSet(PDRXCARDContext ctx, int32_t reference, const uint8_t* oldPin, uint32_t oldLength,
                      const uint8_t* newPin, uint32_t newLength) {
  if (ctx == nullptr || !ReferenceOk(reference)) return DRXCARD_BADPARAM;
  // On a CAC card the new PIN itself must have 6 to 8 characters. The check looks at newLength,
  // not at the padded block.
  if (*ProfileField(ctx, kFieldCac) == 1 && (newLength < 6 || newLength > 8)) return DRXCARD_BADPINLENGTH;
  (void)ReadAppletListInCache(ctx);
  AppletProperties props;
  if (int32_t rc = ReadEffectivePinLength(ctx, &props); rc != 0) return rc;
  PinBlock oldBlock;
  PinBlock newBlock;
  if (int32_t rc = BuildBlock(oldPin, oldLength, props.pin.effectiveLength, &oldBlock); rc != 0) return rc;
  // Both blocks are ready before any PIN command is sent, so a new PIN of the wrong form leaves
  // the card as it was.
  if (int32_t rc = BuildBlock(newPin, newLength, props.pin.effectiveLength, &newBlock); rc != 0) return rc;
  // For reference 2 the answer only says whether a PIN applet was found, and nothing is changed.
  if (reference == kReferenceOther) {
    uint8_t aid[kMaxAid];
    uint32_t aidLength = sizeof aid;
    return GetPinAppletAid(ctx, aid, &aidLength);
  }
  if (int32_t rc = SelectPinApplet(ctx); rc != 0) return rc;
  int32_t rc = PinSet(ctx, oldBlock.b, oldBlock.length, newBlock.b, newBlock.length);
  // An error from this VERIFY comes after the change, so by then the card already has the new PIN.
  if (rc == 0) rc = PinVerify(ctx, newBlock.b, newBlock.length);
  if (rc == DRXCARD_CARDLOCKED) DropLoginData(ctx);
  return rc;
}

// First step of the unblock: it stores the challenge flag, PIN length and version in the profile,
// then fetches the challenge. UnblockPin and DRXCARDUnlockPin read these fields later instead of
// asking the card again.
int32_t DRXCARDGetUnlockChallenge(PDRXCARDContext ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  (void)ReadAppletListInCache(ctx);
  AppletProperties props;
  if (int32_t rc = ReadEffectivePinLength(ctx, &props); rc != 0) return rc;
  // A zero here means that the applet offers no challenge unblock, and the profile is left
  // unchanged.
  if (props.pin.b40 == 0) return DRXCARD_NOTSUPPORTED;
  *ProfileField(ctx, kFieldUnlockChallenge) = props.pin.b40;
  *ProfileField(ctx, kFieldPinLength) = props.pin.effectiveLength;
  std::memcpy(ProfileField(ctx, kFieldPinVersion), props.versionBytes, 4);
  if (int32_t rc = SelectPinApplet(ctx); rc != 0) return rc;
  return GetChallenge(ctx, out, length);
}

int32_t DRXCARDUnlockPin(PDRXCARDContext ctx, const uint8_t* response, uint32_t responseLength,
                         const uint8_t* newPin, uint32_t newLength) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  (void)ReadAppletListInCache(ctx);
  // Without a new PIN (null, 0) the PIN is only unblocked.
  if (newPin == nullptr && newLength == 0) return UnblockPin(ctx, response, responseLength, nullptr, 0);
  // The length stored with the challenge is used. If none was stored the field may be 0, and the
  // default of 8 applies.
  uint32_t blockLength = *ProfileField(ctx, kFieldPinLength);
  if (blockLength == 0) blockLength = gsc::kDefaultPinField;
  PinBlock block;
  if (int32_t rc = BuildBlock(newPin, newLength, blockLength, &block); rc != 0) return rc;
  if (int32_t rc = UnblockPin(ctx, response, responseLength, block.b, block.length); rc != 0) return rc;
  // After the unblock the new PIN is verified at once, so the final result also shows whether the
  // card took it.
  return PinVerify(ctx, block.b, block.length);
}

// Turns the status word of a PIN command that the caller has already run into a return code,
// without talking to the card.
int32_t DRXCARDGetLoginResponse(PDRXCARDContext ctx, uint16_t statusWord) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  const uint8_t sw1 = static_cast<uint8_t>(statusWord >> 8);
  if (sw1 == 0x90) return 0;
  // 63 00 must be tested before the general 63 xx case below, because it means blocked: 63 00
  // gives a locked card, 63 C2 a failed authentication.
  if (sw1 == 0x69 || statusWord == kSwWrongPin) {
    DropLoginData(ctx);
    return DRXCARD_CARDLOCKED;
  }
  if (sw1 == STR_PIN_REJECTED) return DRXCARD_BADAUTHENTICATION;
  return DRXCARD_COMMUNICATIONERROR;
}

}  // namespace tl::op
