// A card module for the card-service layer's tests: all 78 entry points,
// each recording its call and answering what the test scripted (0 by
// default). Built three times: whole, without entry 47 and without entry 48.
#include "tl/fake_module.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "drxcard.h"

using tl::fakemodule::Script;

namespace {

// Goes through the exported accessor, so the entry points and a test that looks up that symbol
// work on the same Script.
Script& S() {
  return *TlFakeModuleScript();
}

}  // namespace

extern "C" {

DRXCARD_EXPORT Script* TlFakeModuleScript() {
  // Created on the first call, which the language makes safe across threads, and never deleted, so
  // calls made during process exit still find a live object.
  static Script* script = new Script();
  return script;
}
// The pattern of the plain stubs: the name string tells the script which entry point ran, and the
// scripted code is returned. Where such a stub has output parameters it leaves them untouched, so
// on a 0 answer the caller still sees the values it put there itself. A new stub copied from
// another needs its own name in the string.
int32_t DRXCARDCardRemoval(PDRXCARDContext ctx) {
  return S().Call("DRXCARDCardRemoval", ctx);
}
// Records its values as flags "initpin.<name>".
int32_t DRXCARDInitPin(PDRXCARDContext ctx, int32_t pinRef, const uint8_t*, uint32_t pinLength, uint32_t minLength,
                       uint32_t maxLength, uint32_t triesLeft, uint32_t maxTries, uint32_t weakAllowed,
                       uint32_t changeAtFirstUse, const uint8_t*, uint32_t unlockKeyLength, uint32_t maxUnlockTries,
                       uint32_t unlockTriesLeft, uint32_t*) {
  // Only the numbers are kept: the PIN and unlock key bytes are dropped, and the last parameter is
  // never written. The signed reference is stored as unsigned, so -1 would read back as
  // 0xFFFFFFFF.
  const std::pair<const char*, uint32_t> seen[] = {
      {"initpin.ref", static_cast<uint32_t>(pinRef)}, {"initpin.pinLength", pinLength},
      {"initpin.min", minLength},          {"initpin.max", maxLength},
      {"initpin.triesLeft", triesLeft},    {"initpin.maxTries", maxTries},
      {"initpin.weak", weakAllowed},       {"initpin.change", changeAtFirstUse},
      {"initpin.unlockKeyLength", unlockKeyLength}, {"initpin.maxUnlock", maxUnlockTries},
      {"initpin.unlockLeft", unlockTriesLeft}};
  // Stored before the call is answered, so a test can inspect the values even when it scripted a
  // failure.
  for (const auto& [name, value] : seen) S().SetFlag(name, value);
  return S().Call("DRXCARDInitPin", ctx);
}
// Answers identifier 0x00160001, the rights of the pairs it was given as 207,
// and the count of flag "initcred.count" when set (a module claiming more
// pairs than it was given).
int32_t DRXCARDInitCredential(PDRXCARDContext ctx, int32_t family, int32_t type, int32_t*, int32_t* rights,
                              uint32_t* count, uint32_t* credentialId) {
  // Family and type are kept first, ahead of the scripted code, so they are there to check after a
  // failing call too.
  S().SetFlag("initcred.family", static_cast<uint32_t>(family));
  S().SetFlag("initcred.type", static_cast<uint32_t>(type));
  if (const int32_t rc = S().Call("DRXCARDInitCredential", ctx); rc != 0) return rc;
  if (count == nullptr || credentialId == nullptr) return DRXCARD_BADPARAM;
  // Runs while *count still holds the caller's own number of pairs. Raising the count first would
  // make this loop write past the rights array.
  for (uint32_t i = 0; rights != nullptr && i < *count; ++i) rights[i] = 207;
  // With 2 pairs given and the flag at 5, two rights are written and 5 is reported. A flag of 0
  // leaves the count as it came in, so a claim of zero pairs cannot be scripted.
  if (const uint32_t claimed = S().Flag("initcred.count"); claimed != 0) *count = claimed;
  *credentialId = 0x00160001;
  return 0;
}
// A static credential (module family 2) of type 30, state 1, with the
// services 303 and 401 at rights 207 and 200; with flag "cred.scripted" 1 the
// family and type of flags "cred.family" and "cred.type".
int32_t DRXCARDGetCredentialProperties(PDRXCARDContext ctx, uint32_t, int32_t* family, int32_t* type,
                                       int32_t* services, int32_t* rights, uint32_t* count, uint32_t* state) {
  // A scripted error returns before any output is touched; the entry points below that fill in
  // results keep to the same order.
  if (const int32_t rc = S().Call("DRXCARDGetCredentialProperties", ctx); rc != 0) return rc;
  constexpr int32_t kServices[2] = {303, 401}, kRights[2] = {207, 200};
  // A switch of its own, so that a scripted family or type of 0 is answered as 0 instead of
  // falling back to 2 or 30.
  const bool scripted = S().Flag("cred.scripted") == 1;
  if (family != nullptr) *family = scripted ? static_cast<int32_t>(S().Flag("cred.family")) : 2;
  if (type != nullptr) *type = scripted ? static_cast<int32_t>(S().Flag("cred.type")) : 30;
  if (state != nullptr) *state = 1;
  if (count != nullptr) {
    // On entry *count is the room in the arrays, on return the full number of services. With room
    // for 1 the caller gets 303 at right 207, a count of 2 and still code 0. Either array may be
    // null, which also allows asking for the count alone.
    for (uint32_t i = 0; i < std::min(*count, 2u); ++i) {
      if (services != nullptr) services[i] = kServices[i];
      if (rights != nullptr) rights[i] = kRights[i];
    }
    *count = 2;
  }
  return 0;
}
// Keeps the data written as bytes "update<attribute>".
int32_t DRXCARDDataTypeUpdate(PDRXCARDContext ctx, uint32_t, int32_t attribute, uint8_t, const uint8_t* data,
                              uint32_t length) {
  // Attribute 7 is kept under "update7", even when the call is then answered with an error. A null
  // pointer keeps nothing, so bytes from an earlier update stay in place; a non-null pointer with
  // length 0 stores an empty value.
  if (data != nullptr) S().SetBytes("update" + std::to_string(attribute), std::vector<uint8_t>(data, data + length));
  return S().Call("DRXCARDDataTypeUpdate", ctx);
}
// Bytes "attr<id>" when scripted, else one byte: the scripted value of the
// attribute.
int32_t DRXCARDDataTypeRead(PDRXCARDContext ctx, uint32_t, int32_t attribute, uint8_t* out, uint32_t* length) {
  if (const int32_t rc = S().Call("DRXCARDDataTypeRead", ctx); rc != 0) return rc;
  if (length == nullptr) return DRXCARD_BADPARAM;
  // Scripted bytes win over the one-byte value of the same attribute, and an empty byte string
  // counts as scripted: it is answered with length 0.
  if (std::vector<uint8_t> bytes; S().Bytes("attr" + std::to_string(attribute), &bytes)) {
    // A null buffer is a size query and skips this check. When the buffer is too small, *length is
    // left as it was, unlike in DRXCARDEnumCredentials, which reports the size needed.
    if (out != nullptr && *length < bytes.size()) return DRXCARD_BUFFERTOOSMALL;
    if (out != nullptr && !bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    *length = static_cast<uint32_t>(bytes.size());
    return 0;
  }
  uint8_t value = 0;
  // Reached only when no bytes are scripted. An attribute with neither form is unknown, and that
  // is reported even to a caller that asks for the size only.
  if (!S().Attribute(attribute, &value)) return DRXCARD_UNKNOWNATT;
  if (out != nullptr && *length < 1) return DRXCARD_BUFFERTOOSMALL;
  if (out != nullptr) *out = value;
  *length = 1;
  return 0;
}
// Neither the PIN nor its reference reaches the script, so a test chooses between a right and a
// wrong PIN by scripting the code, not by the bytes it passes. The other PIN stubs work the same
// way.
int32_t DRXCARDLogin(PDRXCARDContext ctx, int32_t, const uint8_t*, uint32_t) {
  return S().Call("DRXCARDLogin", ctx);
}
int32_t DRXCARDGetLoginAPDU(PDRXCARDContext ctx, int32_t, uint8_t*, uint32_t*) {
  return S().Call("DRXCARDGetLoginAPDU", ctx);
}
int32_t DRXCARDLogout(PDRXCARDContext ctx, int32_t, uint32_t) {
  return S().Call("DRXCARDLogout", ctx);
}
int32_t DRXCARDPinSet(PDRXCARDContext ctx, int32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
  return S().Call("DRXCARDPinSet", ctx);
}
int32_t DRXCARDGetUnlockChallenge(PDRXCARDContext ctx, int32_t, uint8_t*, uint32_t*) {
  return S().Call("DRXCARDGetUnlockChallenge", ctx);
}
int32_t DRXCARDUnlockPin(PDRXCARDContext ctx, int32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
  return S().Call("DRXCARDUnlockPin", ctx);
}
// The verified state is not written: a caller that gets 0 reads back whatever it had in the
// variable.
int32_t DRXCARDPinVerifiedCheck(PDRXCARDContext ctx, int32_t, uint32_t*) {
  return S().Call("DRXCARDPinVerifiedCheck", ctx);
}
// Keeps the challenge as bytes "authcode.challenge"; answers bytes "authcode".
int32_t DRXCARDGetAuthCode(PDRXCARDContext ctx, uint32_t, const uint8_t* challenge, uint32_t challengeLength,
                           uint8_t* out, uint32_t* length) {
  // Kept before the scripted code is looked at, so the challenge can be checked after a failing
  // call as well.
  if (challenge != nullptr)
    S().SetBytes("authcode.challenge", std::vector<uint8_t>(challenge, challenge + challengeLength));
  if (const int32_t rc = S().Call("DRXCARDGetAuthCode", ctx); rc != 0) return rc;
  // Stays empty when no code is scripted, and the call then succeeds with length 0.
  std::vector<uint8_t> code;
  (void)S().Bytes("authcode", &code);
  // Both pointers are required here, so there is no size query with a null buffer as in
  // DRXCARDDataTypeRead. A scripted error takes precedence, since it has already returned.
  if (length == nullptr || out == nullptr) return DRXCARD_BADPARAM;
  if (*length < code.size()) return DRXCARD_BUFFERTOOSMALL;
  if (!code.empty()) std::memcpy(out, code.data(), code.size());
  *length = static_cast<uint32_t>(code.size());
  return 0;
}
// Yields no signature: on 0 the output buffer and its length are as the caller left them. The
// decrypt and raw sign stubs below do the same.
int32_t DRXCARDRSAPrivateSign(PDRXCARDContext ctx, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return S().Call("DRXCARDRSAPrivateSign", ctx);
}
int32_t DRXCARDRSAPrivateDecrypt(PDRXCARDContext ctx, uint32_t, const uint8_t*, uint32_t, uint8_t*,
                                 uint32_t*) {
  return S().Call("DRXCARDRSAPrivateDecrypt", ctx);
}
int32_t DRXCARDRSARawPrivateSign(PDRXCARDContext ctx, uint32_t, const uint8_t*, uint32_t, uint8_t*,
                                 uint32_t*) {
  return S().Call("DRXCARDRSARawPrivateSign", ctx);
}
// Exponent 01 00 01 and a modulus of keyBits / 8 bytes 0xA5.
int32_t DRXCARDSmartCardGenerateKey(PDRXCARDContext ctx, uint32_t, uint32_t keyBits, const uint8_t*, uint32_t,
                                    uint8_t* exponent, uint32_t* exponentLength, uint8_t* modulus,
                                    uint32_t* modulusLength) {
  if (const int32_t rc = S().Call("DRXCARDSmartCardGenerateKey", ctx); rc != 0) return rc;
  // The exponent is mandatory, with room for at least 3 bytes; the modulus is optional.
  if (exponent == nullptr || exponentLength == nullptr || *exponentLength < 3) return DRXCARD_BADPARAM;
  const uint8_t e[3] = {0x01, 0x00, 0x01};
  std::memcpy(exponent, e, 3);
  *exponentLength = 3;
  if (modulusLength != nullptr) {
    // For 2048 bits the modulus takes 2048 / 8 = 256 bytes. A null modulus with a length pointer
    // just gets that size. When the buffer is too small, the exponent and its length have already
    // been written.
    if (modulus != nullptr && *modulusLength < keyBits / 8) return DRXCARD_BUFFERTOOSMALL;
    if (modulus != nullptr) std::memset(modulus, 0xA5, keyBits / 8);
    *modulusLength = keyBits / 8;
  }
  return 0;
}
// The credential is not recorded, and nothing here changes the scripted number that
// DRXCARDEnumCredentials answers.
int32_t DRXCARDCredentialDelete(PDRXCARDContext ctx, uint32_t) {
  return S().Call("DRXCARDCredentialDelete", ctx);
}
int32_t DRXCARDClearCard(PDRXCARDContext ctx) {
  return S().Call("DRXCARDClearCard", ctx);
}
int32_t DRXCARDConnect(PDRXCARDContext ctx) {
  return S().Call("DRXCARDConnect", ctx);
}
int32_t DRXCARDDisconnect(PDRXCARDContext ctx) {
  return S().Call("DRXCARDDisconnect", ctx);
}
// The scripted number of credentials of the family and type; identifiers
// are family << 24 | type << 16 | index; the type and family arrays given
// receive the type and family asked for.
int32_t DRXCARDEnumCredentials(PDRXCARDContext ctx, int32_t family, int32_t type, uint32_t* ids, int32_t* types,
                               int32_t* families, uint32_t* count) {
  if (const int32_t rc = S().Call("DRXCARDEnumCredentials", ctx); rc != 0) return rc;
  if (count == nullptr) return DRXCARD_BADPARAM;
  const uint32_t n = S().Credentials(family, type);
  // Too little room for the identifiers: the number needed is reported and none of the three
  // arrays is written. Without an identifier array the call goes on as a count query.
  if (ids != nullptr && *count < n) {
    *count = n;
    return DRXCARD_BUFFERTOOSMALL;
  }
  // No bound on *count is needed, as the check above has ensured room for n. Family 2, type 30,
  // index 1 gives 0x02000000 | 0x001E0000 | 1 = 0x021E0001. The parts stay apart while the type
  // fits in 8 bits and the index in 16.
  for (uint32_t i = 0; ids != nullptr && i < n; ++i)
    ids[i] = static_cast<uint32_t>(family) << 24 | static_cast<uint32_t>(type) << 16 | i;
  // Bounded by *count as well, because with a null identifier array the room was not checked. This
  // is why *count may be overwritten only after both loops.
  for (uint32_t i = 0; types != nullptr && i < std::min(n, *count); ++i) types[i] = type;
  for (uint32_t i = 0; families != nullptr && i < std::min(n, *count); ++i) families[i] = family;
  *count = n;
  return 0;
}
int32_t DRXCARDGetStaticLabels(PDRXCARDContext ctx, int32_t, DRXCARD_STATIC_LABEL_LIST*, uint32_t) {
  return S().Call("DRXCARDGetStaticLabels", ctx);
}
int32_t DRXCARDGetCardVersion(PDRXCARDContext ctx) {
  return S().Call("DRXCARDGetCardVersion", ctx);
}
int32_t DRXCARDUpdateCardNeeded(PDRXCARDContext ctx, uint32_t, uint32_t, uint32_t, uint8_t*) {
  return S().Call("DRXCARDUpdateCardNeeded", ctx);
}
int32_t DRXCARDUpdateCardVersion(PDRXCARDContext ctx, uint32_t, uint32_t) {
  return S().Call("DRXCARDUpdateCardVersion", ctx);
}
// The properties record: standalone flag "standalone"; "pin.count" PIN
// entries {"pin.first", 6, 8, "pin.unlock", 0}. Key sizes "keymin" and
// "keymax" when flag "keysizes" is 1, else -1.
int32_t DRXCARDGetCardProperties(PDRXCARDContext ctx, uint8_t* cuid, uint32_t* cuidLength, void*,
                                 void* properties, void* minKey, void* maxKey) {
  const int32_t rc = S().Call("DRXCARDGetCardProperties", ctx);
  if (rc != 0) return rc;
  // The record and the key sizes are filled in before the identifier's length is checked, so they
  // are valid even when the call ends in DRXCARD_BUFFERTOOSMALL.
  if (properties != nullptr) {
    auto* p = static_cast<DRXCARD_CARD_PROPERTIES*>(properties);
    p->standalone = S().Flag("standalone");
    const uint32_t pins = S().Flag("pin.count");
    // Here pinCount is the room in the caller's array. The entries are identical, the reference
    // not being counted up from "pin.first".
    for (uint32_t i = 0; p->pins != nullptr && i < pins && i < p->pinCount; ++i)
      p->pins[i] = {S().Flag("pin.first"), 6, 8, S().Flag("pin.unlock"), 0};
    // From here on pinCount is the scripted total: with "pin.count" 3 and room for 2, two entries
    // are written and 3 is reported. A null array gets just the total.
    p->pinCount = pins;
  }
  const bool sizes = S().Flag("keysizes") == 1;
  // The untyped pointers are written as one int32_t each, so the caller has to pass the address of
  // such a value.
  if (minKey != nullptr) *static_cast<int32_t*>(minKey) = sizes ? static_cast<int32_t>(S().Flag("keymin")) : -1;
  if (maxKey != nullptr) *static_cast<int32_t*>(maxKey) = sizes ? static_cast<int32_t>(S().Flag("keymax")) : -1;
  // A caller that does not want the identifier passes no length and is done, with the other
  // results in place.
  if (cuidLength == nullptr) return 0;
  const std::vector<uint8_t> id = S().Cuid();
  // Reports the size needed, so the caller can retry with a larger buffer. A null buffer skips
  // this and gets the size with code 0.
  if (cuid != nullptr && *cuidLength < id.size()) {
    *cuidLength = static_cast<uint32_t>(id.size());
    return DRXCARD_BUFFERTOOSMALL;
  }
  // The test for an empty identifier matters: an empty vector may hand out a null pointer, which
  // memcpy does not allow even for zero bytes.
  if (cuid != nullptr && !id.empty()) std::memcpy(cuid, id.data(), id.size());
  *cuidLength = static_cast<uint32_t>(id.size());
  return 0;
}
// The mode of flag "keygen.mode".
int32_t DRXCARDGetKeyGenerationMode(PDRXCARDContext ctx, uint32_t* mode) {
  if (const int32_t rc = S().Call("DRXCARDGetKeyGenerationMode", ctx); rc != 0) return rc;
  if (mode == nullptr) return DRXCARD_BADPARAM;
  *mode = S().Flag("keygen.mode");
  return 0;
}
// Keeps the mode as flag "keygen.set".
int32_t DRXCARDSetKeyGenerationMode(PDRXCARDContext ctx, uint8_t mode) {
  // A flag apart from "keygen.mode", so DRXCARDGetKeyGenerationMode goes on answering the scripted
  // mode and not the one set here.
  S().SetFlag("keygen.set", mode);
  return S().Call("DRXCARDSetKeyGenerationMode", ctx);
}
int32_t DRXCARDGetContainerProperties(PDRXCARDContext ctx, uint32_t*, uint32_t*, uint32_t*, uint32_t*,
                                      uint8_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*) {
  return S().Call("DRXCARDGetContainerProperties", ctx);
}
int32_t DRXCARDGetCurrentContainer(PDRXCARDContext ctx, uint8_t*, uint32_t*) {
  return S().Call("DRXCARDGetCurrentContainer", ctx);
}
int32_t DRXCARDGetContainerList(PDRXCARDContext ctx, DRXCARD_CONTAINER_ENTRY*, uint32_t*) {
  return S().Call("DRXCARDGetContainerList", ctx);
}
int32_t DRXCARDExternalAuth(PDRXCARDContext ctx, uint32_t, int32_t, const uint8_t*, uint32_t) {
  return S().Call("DRXCARDExternalAuth", ctx);
}
int32_t DRXCARDDataCreate(PDRXCARDContext ctx, uint8_t, const uint8_t*, uint32_t) {
  return S().Call("DRXCARDDataCreate", ctx);
}
int32_t DRXCARDDataDelete(PDRXCARDContext ctx, uint8_t) {
  return S().Call("DRXCARDDataDelete", ctx);
}
int32_t DRXCARDReadTagList(PDRXCARDContext ctx, uint8_t*, uint32_t*) {
  return S().Call("DRXCARDReadTagList", ctx);
}
int32_t DRXCARDReadValue(PDRXCARDContext ctx, uint8_t, uint8_t*, uint32_t*) {
  return S().Call("DRXCARDReadValue", ctx);
}
// The value is dropped, not stored: a later DRXCARDReadValue does not give it back. Tests that
// need the written bytes have them from DRXCARDDataTypeUpdate only.
int32_t DRXCARDUpdateValue(PDRXCARDContext ctx, uint8_t, const uint8_t*, uint32_t) {
  return S().Call("DRXCARDUpdateValue", ctx);
}
int32_t DRXCARDSelectContainer(PDRXCARDContext ctx) {
  return S().Call("DRXCARDSelectContainer", ctx);
}
int32_t DRXCARDAuthCheckCode(PDRXCARDContext ctx, uint32_t, int32_t, const uint8_t*, uint32_t) {
  return S().Call("DRXCARDAuthCheckCode", ctx);
}
// No challenge is produced; on 0 both the buffer and its length are unchanged.
int32_t DRXCARDGetChallenge(PDRXCARDContext ctx, uint32_t, uint8_t*, uint32_t*) {
  return S().Call("DRXCARDGetChallenge", ctx);
}
int32_t DRXCARDGetContainerCertificate(PDRXCARDContext ctx, uint8_t*, uint32_t*) {
  return S().Call("DRXCARDGetContainerCertificate", ctx);
}
int32_t DRXCARDGetCardUIDData(PDRXCARDContext ctx, void*, void*, void*, void*, void*) {
  return S().Call("DRXCARDGetCardUIDData", ctx);
}
int32_t DRXCARDPassThru(PDRXCARDContext ctx, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return S().Call("DRXCARDPassThru", ctx);
}
int32_t DRXCARDDeleteCredentialList(PDRXCARDContext ctx, int32_t, const uint32_t*, uint32_t) {
  return S().Call("DRXCARDDeleteCredentialList", ctx);
}
#ifndef TL_FAKE_WITHOUT_47
// Left out of the build entirely when the macro is defined, so a lookup by name finds no symbol.
// That is a different case from an entry point that is there and answers an error.
int32_t DRXCARDGetLoginResponse(PDRXCARDContext ctx, uint16_t) {
  return S().Call("DRXCARDGetLoginResponse", ctx);
}
#endif
#ifndef TL_FAKE_WITHOUT_48
// Has a macro of its own, independent of the one above, so either entry point can be absent while
// the other stays.
int32_t DRXCARDStaticUnlock(PDRXCARDContext ctx, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
  return S().Call("DRXCARDStaticUnlock", ctx);
}
#endif
int32_t DRXCARDChangeUnlockCode(PDRXCARDContext ctx, const uint8_t*, uint32_t, const uint8_t*, uint32_t,
                                uint32_t) {
  return S().Call("DRXCARDChangeUnlockCode", ctx);
}
int32_t DRXCARDGetPinContainerProperties(PDRXCARDContext ctx, uint32_t, uint32_t, uint32_t*) {
  return S().Call("DRXCARDGetPinContainerProperties", ctx);
}
int32_t DRXCARDGetStaticBuffer(PDRXCARDContext ctx, uint8_t*, uint32_t*, uint8_t*, uint32_t*) {
  return S().Call("DRXCARDGetStaticBuffer", ctx);
}
int32_t DRXCARDSetStaticBuffer(PDRXCARDContext ctx, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
  return S().Call("DRXCARDSetStaticBuffer", ctx);
}
int32_t DRXCARDGetTagFromAID(PDRXCARDContext ctx, const uint8_t*, uint32_t, int32_t, uint8_t*, uint32_t*) {
  return S().Call("DRXCARDGetTagFromAID", ctx);
}
int32_t DRXCARDInitialize(PDRXCARDContext ctx, uint8_t readBlock, uint8_t updateBlock,
                          const char* manufacturer, uint32_t manufacturerLength, const char* model,
                          uint32_t modelLength, uint32_t) {
  // Built from pointer and length, so the names need no terminating zero and the caller's buffers
  // need not outlive the call. The pointers are not checked for null. The values are kept before
  // the scripted code is answered.
  S().SetInitialize(readBlock, updateBlock, std::string(manufacturer, manufacturerLength),
                    std::string(model, modelLength));
  return S().Call("DRXCARDInitialize", ctx);
}
int32_t DRXCARDGetChangePinAPDU(PDRXCARDContext ctx, int32_t, uint8_t*, uint32_t*) {
  return S().Call("DRXCARDGetChangePinAPDU", ctx);
}
// The one entry point without a context, so the call is recorded with a null one.
int32_t DRXCARDCacheEnd(void) {
  return S().Call("DRXCARDCacheEnd", nullptr);
}
int32_t DRXCARDGetContainerPropertiesEx(PDRXCARDContext ctx, DRXCARD_CONTAINER_PROPERTIES*) {
  return S().Call("DRXCARDGetContainerPropertiesEx", ctx);
}
int32_t DRXCARDGetDemographicAppletList(PDRXCARDContext ctx, void*, uint32_t*) {
  return S().Call("DRXCARDGetDemographicAppletList", ctx);
}
int32_t DRXCARDIsCACCard(PDRXCARDContext ctx, uint32_t* flag) {
  if (const int32_t rc = S().Call("DRXCARDIsCACCard", ctx); rc != 0) return rc;
  // The flag is passed on as it is, not reduced to 0 or 1. It is separate from "piv" in
  // DRXCARDIsPIVCard, so a test can script a card that is both, or neither.
  if (flag != nullptr) *flag = S().Flag("cac");
  return 0;
}
int32_t DRXCARDForgetSelectedApplet(PDRXCARDContext ctx) {
  return S().Call("DRXCARDForgetSelectedApplet", ctx);
}
int32_t DRXCARDEnumHalvernUsernames(PDRXCARDContext ctx, uint32_t*, uint32_t*) {
  return S().Call("DRXCARDEnumHalvernUsernames", ctx);
}
int32_t DRXCARDHalvernUsernameRead(PDRXCARDContext ctx, uint32_t, int32_t, uint8_t*, uint32_t*) {
  return S().Call("DRXCARDHalvernUsernameRead", ctx);
}
int32_t DRXCARDGetDefaultCertCredential(PDRXCARDContext ctx, uint32_t*) {
  return S().Call("DRXCARDGetDefaultCertCredential", ctx);
}
int32_t DRXCARDGetCardManagerState(PDRXCARDContext ctx, uint32_t*) {
  return S().Call("DRXCARDGetCardManagerState", ctx);
}
int32_t DRXCARDGetDisableDefaultCertificate(PDRXCARDContext ctx, uint32_t*) {
  return S().Call("DRXCARDGetDisableDefaultCertificate", ctx);
}
// The setting is not kept, and DRXCARDGetDisableDefaultCertificate above does not report one.
int32_t DRXCARDSetDisableDefaultCertificate(PDRXCARDContext ctx, uint32_t) {
  return S().Call("DRXCARDSetDisableDefaultCertificate", ctx);
}
int32_t DRXCARDCleanPIVRegistry(PDRXCARDContext ctx) {
  return S().Call("DRXCARDCleanPIVRegistry", ctx);
}
int32_t DRXCARDSelectCardApplication(PDRXCARDContext ctx, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return S().Call("DRXCARDSelectCardApplication", ctx);
}
int32_t DRXCARDPIVGetData(PDRXCARDContext ctx, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return S().Call("DRXCARDPIVGetData", ctx);
}
// The data to write is discarded, and DRXCARDPIVGetData fills in nothing, so the pair does not
// round-trip.
int32_t DRXCARDPIVPutData(PDRXCARDContext ctx, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
  return S().Call("DRXCARDPIVPutData", ctx);
}
// The scripted right, when one is scripted.
int32_t DRXCARDGetActionAccessRight(PDRXCARDContext ctx, uint32_t action, uint32_t credential, const uint32_t*,
                                    int32_t*, void*, int32_t* right, void*, void*) {
  // Asked before the scripted code can end the call, so the script is given the action and
  // credential in either case.
  const int32_t scripted = S().AskRight(action, credential);
  if (const int32_t rc = S().Call("DRXCARDGetActionAccessRight", ctx); rc != 0) return rc;
  // -1 stands for "nothing scripted": *right then keeps the caller's value and the call still
  // returns 0.
  if (right != nullptr && scripted != -1) *right = scripted;
  return 0;
}
int32_t DRXCARDGeneralAuthenticate(PDRXCARDContext ctx, uint8_t, uint8_t, const uint8_t*, uint32_t, uint8_t*,
                                   uint32_t*) {
  return S().Call("DRXCARDGeneralAuthenticate", ctx);
}
// Unlike DRXCARDSmartCardGenerateKey, this hands out no fixed key; the output buffer and length
// stay as they were.
int32_t DRXCARDPIVGenerateKey(PDRXCARDContext ctx, uint8_t, uint8_t, const uint8_t*, uint32_t, uint8_t*,
                              uint32_t*) {
  return S().Call("DRXCARDPIVGenerateKey", ctx);
}
int32_t DRXCARDGetCardProfileUID(PDRXCARDContext ctx, uint8_t*, uint32_t*) {
  return S().Call("DRXCARDGetCardProfileUID", ctx);
}
int32_t DRXCARDIsPIVCard(PDRXCARDContext ctx, uint32_t* flag) {
  if (const int32_t rc = S().Call("DRXCARDIsPIVCard", ctx); rc != 0) return rc;
  if (flag != nullptr) *flag = S().Flag("piv");
  return 0;
}
int32_t DRXCARDSelectContainerByService(PDRXCARDContext ctx, int32_t) {
  return S().Call("DRXCARDSelectContainerByService", ctx);
}
int32_t DRXCARDCheckDataPresence(PDRXCARDContext ctx, uint8_t, uint32_t*, uint32_t*) {
  return S().Call("DRXCARDCheckDataPresence", ctx);
}
// No text is written, not even a terminating zero, so a caller that reads the buffer after a 0
// answer must have initialised it.
int32_t DRXCARDGetDataModel(PDRXCARDContext ctx, char*, uint32_t*) {
  return S().Call("DRXCARDGetDataModel", ctx);
}

}  // extern "C"
