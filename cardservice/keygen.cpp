// Key generation (on the card or in software, by the card's key-generation
// mode), authentication codes of symmetric-key credentials and the current
// container's cryptogram, all on the card-operation frame.
#include "keygen.h"

#include <cstring>
#include <ctime>
#include <string>

#include "card_op.h"
#include "frame.h"
#include "pinpad.h"
#include "softkey.h"
#include "tlcryptotools.h"

namespace tl::drxh {
namespace {

constexpr int32_t kOnCard = 20, kInSoftware = 10;
constexpr int32_t kAttrPrivateKey = 113;
constexpr int32_t kAttrCounter = 150, kAttrDigits = 154, kAttrTimeShift = 157, kAttrDigitOutput = 158;
constexpr int32_t kSymmetricFamily = 0, kEventTimeType = 23;  // module numbering
// Every attribute and code buffer here has this size. The hex scratch in AuthCodeText holds two
// characters for each of these bytes plus a terminator, 511 in all.
constexpr uint32_t kCodeRoom = 255;

// A module code the frame maps back to a layer failure other than the card
// denying access; the member then answers the layer code it kept.
constexpr int32_t kLayerFailure = DRXCARD_BADPARAM;

// An attribute of the credential read into a 255-byte buffer, with the
// card-edge recovery; a layer code.
int32_t ReadAttribute(int32_t cnx, DRXCARDContext* dc, uint32_t credential, int32_t attribute, uint8_t* value,
                      uint32_t* length) {
  // The capacity is set inside the callback, so that if the callback runs again it offers the full
  // 255 bytes and not the length an earlier run left there.
  return ModuleResult(CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
    *length = kCodeRoom;
    return Invoke<&ModuleEntries::DRXCARDDataTypeRead>(m, dc, credential, attribute, value, length);
  }));
}

}  // namespace

// With a clock of 0x12345678 and a shift of 8 the result is 0x00123456. A shift of 40 gives the
// same, since 40 mod 32 is 8.
uint32_t AuthCodeTime(uint32_t clock, uint32_t shift) {
  // Needs its own case: 32 mod 32 is 0, so the line below would return the whole clock instead of
  // 0.
  if (shift == 32) return 0;
  // The modulus keeps the shift count within 0 to 31; shifting a 32-bit value by 32 or more is
  // undefined in C++.
  return clock >> (shift % 32);
}

// For 6 digits and code bytes 1A 2B 3C the hex is "1A2B3C", and without digitOutput it becomes
// "102132". Type 23 with time 1234 and counter 57 puts "47" in front, giving "47102132".
int32_t AuthCodeText(int32_t type, uint32_t counter, uint32_t time, const uint8_t* code, uint32_t codeLength,
                     uint32_t digits, bool digitOutput, std::string* text) {
  // An odd digit count rounds up to a whole byte: 7 digits take 4 bytes and yield 8 characters.
  const uint32_t bytes = (digits + 1) / 2;
  if (bytes > codeLength) return DRXH_ERROR;  // the card returned fewer bytes than the code has digits
  char hex[2 * kCodeRoom + 1];
  int size = sizeof hex;
  // The bound is tested before the conversion, so the cast to int and the size of hex both hold
  // for whatever count gets through.
  if (bytes > kCodeRoom || tliToolBinToHex(code, static_cast<int>(bytes), hex, &size) != 0) return DRXH_ERROR;
  text->clear();
  if (type == kEventTimeType) {
    text->push_back(static_cast<char>('0' + time % 10));
    text->push_back(static_cast<char>('0' + counter % 10));
  }
  text->append(hex, 2 * bytes);
  if (!digitOutput) {
    // The loop also passes over the type 23 prefix, which it leaves alone because those two
    // characters are already decimal.
    for (char& c : *text) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>('0' + (c - 'A'));
      if (c >= 'a' && c <= 'f') c = static_cast<char>('0' + (c - 'a'));
    }
  }
  return DRXH_OK;
}

}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

DRXH_API int32_t DRXHSetKeyGenerationMode(DRXHCnxHandle handle, int32_t mode) {
  CardOperation op;
  op.action = kActionKeyGenerationMode;
  op.defaultRight = kRightFree;
  const int32_t moduleMode = DRXHtoDRXCARDKey(mode);
  op.call = [moduleMode](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDSetKeyGenerationMode>(m, dc, static_cast<uint8_t>(moduleMode));
  };
  // New key material depends on this setting, so the connection is marked as modified here as it
  // is after a key is generated.
  op.after = [](int32_t cnx, DRXCARDContext*) { return CardContentModified(cnx); };
  return RunCardOperation(handle, op);
}

// The callback reads the card's generation mode, then either lets the card make the key pair or
// makes it in software and writes the private record to the credential. Module codes go back
// through the frame, while layer codes are kept in layerFailure and restored at the end.
DRXH_API int32_t DRXHGenerateKey(DRXHCnxHandle handle, uint32_t credential, uint32_t keyBits,
                                 const uint8_t* requestedExponent, uint32_t requestedLength, uint8_t* exponent,
                                 uint32_t* exponentLength, uint8_t* modulus, uint32_t* modulusLength) {
  if (exponent == nullptr || exponentLength == nullptr) return DRXH_BAD_PARAM;
  // The modulus fits the caller's buffer before any key is made.
  if (modulus != nullptr && modulusLength != nullptr && *modulusLength < keyBits / 8) {
    *modulusLength = keyBits / 8;
    return DRXH_INSUFFICIENT_BUFFER;
  }
  // Kept outside the callback, so a repeated run reuses the mode already read.
  bool modeRead = false;
  int32_t mode = -1;
  int32_t layerFailure = DRXH_OK;
  CardOperation op;
  op.action = kActionGenerateKey;
  op.credential = credential;
  op.defaultRight = kRightPin;
  op.call = [&](const DRXCARDFunc& m, DRXCARDContext* dc) -> int32_t {
    // Cleared at each run, so that a failure kept by an earlier run can't replace the result of a
    // later one.
    layerFailure = DRXH_OK;
    int32_t cnx = -1;
    // The callback receives only the module and the context, so it looks up the connection index
    // from the handle itself.
    if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) {
      layerFailure = rc;
      return kLayerFailure;
    }
    if (!modeRead) {
      uint32_t moduleMode = UINT32_MAX;
      const ModuleAnswer read = CallModule(cnx, dc, 0, [&](const DRXCARDFunc& bound) {
        return Invoke<&ModuleEntries::DRXCARDGetKeyGenerationMode>(bound, dc, &moduleMode);
      });
      // A failed refresh carries a layer code, which must be kept aside; other failures are module
      // codes and can be returned as they are.
      if (read.refreshFailed) {
        layerFailure = read.code;
        return kLayerFailure;
      }
      if (read.code != 0) return read.code;
      mode = DRXCARDtoDRXHKey(static_cast<int32_t>(moduleMode));
      modeRead = true;
    }
    if (mode == kOnCard) {
      // The module table is looked up again after the mode read, and the one passed in serves only
      // when the connection has none.
      const DRXCARDFunc* bound = ModuleOf(cnx);
      return Invoke<&ModuleEntries::DRXCARDSmartCardGenerateKey>(bound != nullptr ? *bound : m, dc, credential,
                                                                 keyBits, requestedExponent, requestedLength,
                                                                 exponent, exponentLength, modulus, modulusLength);
    }
    // Mode 0 is handled as software generation; any other value besides the two constants ends in
    // DRXH_ERROR.
    if (mode != kInSoftware && mode != 0) {
      layerFailure = DRXH_ERROR;
      return kLayerFailure;
    }
    // The record goes to the card through the attribute write, which runs
    // its own frame on this connection: it starts from this context and
    // this context takes up what it left.
    (void)SetDRXCARDContext(cnx, dc);
    const int32_t rc = RSASoftGenerateKey(keyBits, exponent, exponentLength, modulus, modulusLength,
                                          [&](const uint8_t* record, uint32_t length) {
                                            return DRXHCredentialAttrUpdate(handle, credential, kAttrPrivateKey, -1,
                                                                            record, length);
                                          });
    (void)GetDRXCARDContext(cnx, dc);
    if (rc == DRXH_OK) return 0;
    // Handed back as the module's own denial, so the frame sees an access problem and not a kept
    // layer failure.
    if (rc == DRXH_NOT_AUTHENTICATED) return DRXCARD_ACCESSDENIED;
    layerFailure = rc;
    return kLayerFailure;
  };
  op.after = [](int32_t cnx, DRXCARDContext*) { return CardContentModified(cnx); };
  const int32_t result = RunCardOperation(handle, op);
  // The kept code wins only when the operation failed. For an unknown mode the callback answers
  // DRXCARD_BADPARAM, but the caller receives DRXH_ERROR.
  return result != DRXH_OK && layerFailure != DRXH_OK ? layerFailure : result;
}

// The framed call only fetches the credential's family and type; the after step builds the 8-byte
// input block, has the card compute the code and formats it with AuthCodeText.
DRXH_API int32_t DRXHGetAuthCode(DRXHCnxHandle handle, uint32_t credential, const uint8_t* challenge,
                                 uint32_t challengeLength, char* output, uint32_t* outputLength) {
  if (output == nullptr || outputLength == nullptr) return DRXH_BAD_PARAM;
  int32_t family = -1, type = -1;
  CardOperation op;
  op.action = kActionAuthCode;
  op.credential = credential;
  op.defaultRight = kRightPin;
  op.call = [&](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDGetCredentialProperties>(m, dc, credential, &family, &type, nullptr,
                                                                    nullptr, nullptr, nullptr);
  };
  op.after = [&](int32_t cnx, DRXCARDContext* dc) -> int32_t {
    if (family != kSymmetricFamily) return DRXH_BAD_PARAM;
    uint8_t block[8] = {};
    uint32_t counter = 0, time = 0;
    uint8_t value[kCodeRoom];
    uint32_t length = 0;
    if (type != kEventTimeType) {
      // A challenge may have up to 8 bytes and is padded with zeros on the right: 12 34 56 becomes
      // 12 34 56 00 00 00 00 00. A null challenge of length 0 leaves the block all zero.
      if (challengeLength > sizeof block || (challenge == nullptr && challengeLength != 0)) return DRXH_BAD_PARAM;
      if (challengeLength != 0) std::memcpy(block, challenge, challengeLength);
    } else {
      // This type derives its block from the card's counter and the clock, so a caller's challenge
      // is refused.
      if (challenge != nullptr || challengeLength != 0) return DRXH_BAD_PARAM;
      if (int32_t rc = ReadAttribute(cnx, dc, credential, kAttrCounter, value, &length); rc != 0) return rc;
      if (length < 4 || length > kCodeRoom) return DRXH_ERROR;
      // The counter is stored with its high byte first: 00 00 01 02 reads as 258.
      counter = static_cast<uint32_t>(value[0]) << 24 | static_cast<uint32_t>(value[1]) << 16 |
                static_cast<uint32_t>(value[2]) << 8 | value[3];
      if (int32_t rc = ReadAttribute(cnx, dc, credential, kAttrTimeShift, value, &length); rc != 0) return rc;
      if (length < 1 || length > kCodeRoom) return DRXH_ERROR;
      time = AuthCodeTime(ReaderClock(static_cast<uint64_t>(std::time(nullptr))), value[0]);
      // The counter fills the first four bytes and the time the last four, both high byte first.
      // Counter 258 and time 0x00123456 give 00 00 01 02 00 12 34 56. AuthCodeText later takes its
      // prefix digits from these same two values.
      for (int i = 0; i < 4; ++i) {
        block[i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
        block[4 + i] = static_cast<uint8_t>(time >> (24 - 8 * i));
      }
    }
    uint8_t code[kCodeRoom];
    uint32_t codeLength = kCodeRoom;
    if (int32_t rc = ModuleResult(CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
          codeLength = kCodeRoom;
          return Invoke<&ModuleEntries::DRXCARDGetAuthCode>(m, dc, credential, block, 8u, code, &codeLength);
        }));
        rc != 0)
      return rc;
    if (codeLength > kCodeRoom) return DRXH_ERROR;
    if (int32_t rc = ReadAttribute(cnx, dc, credential, kAttrDigits, value, &length); rc != 0) return rc;
    if (length < 1 || length > kCodeRoom) return DRXH_ERROR;
    const uint32_t digits = value[0];
    if (int32_t rc = ReadAttribute(cnx, dc, credential, kAttrDigitOutput, value, &length); rc != 0) return rc;
    if (length < 1 || length > kCodeRoom) return DRXH_ERROR;
    std::string text;
    if (int32_t rc = AuthCodeText(type, counter, time, code, codeLength, digits, value[0] != 0, &text); rc != 0)
      return rc;
    // By now the card has already computed the code, so a retry with a larger buffer runs the
    // whole operation again. The text is copied without a terminating null; outputLength is its
    // exact size.
    if (*outputLength < text.size()) {
      *outputLength = static_cast<uint32_t>(text.size());
      return DRXH_INSUFFICIENT_BUFFER;
    }
    std::memcpy(output, text.data(), text.size());
    *outputLength = static_cast<uint32_t>(text.size());
    return DRXH_OK;
  };
  return RunCardOperation(handle, op);
}

// The two unnamed arguments are ignored, and the cryptogram is always taken from the current
// container. A null output asks only for the length, though the card still does the computation.
DRXH_API int32_t DRXHComputeCryptogram(DRXHCnxHandle handle, uint32_t, uint32_t, const uint8_t* data,
                                       uint32_t dataLength, uint8_t* output, uint32_t* outputLength) {
  if (outputLength == nullptr) return DRXH_BAD_PARAM;
  uint8_t cryptogram[kCodeRoom];
  uint32_t length = kCodeRoom;
  CardOperation op;
  op.action = kActionAuthCode;
  op.credential = kCurrentContainer;
  op.defaultRight = kRightPin;
  op.call = [&](const DRXCARDFunc& m, DRXCARDContext* dc) {
    length = kCodeRoom;
    return Invoke<&ModuleEntries::DRXCARDGetAuthCode>(m, dc, kCurrentContainer, data, dataLength, cryptogram,
                                                      &length);
  };
  op.after = [&](int32_t, DRXCARDContext*) -> int32_t {
    // The reported length is checked before it is used to copy from the 255-byte local buffer.
    if (length > kCodeRoom) return DRXH_ERROR;
    if (output != nullptr && *outputLength < length) {
      *outputLength = length;
      return DRXH_INSUFFICIENT_BUFFER;
    }
    if (output != nullptr) std::memcpy(output, cryptogram, length);
    *outputLength = length;
    return DRXH_OK;
  };
  return RunCardOperation(handle, op);
}

}  // extern "C"
