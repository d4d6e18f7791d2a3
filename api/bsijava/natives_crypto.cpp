// Natives of the crypto provider: properties, PKI and SKI operations,
// challenges and the PIN.
#include "natives.h"

using namespace tl::bsi;

namespace {

using GetCryptoPropertiesFn = int32_t (*)(uint32_t card, const char* aid, uint32_t aidLength, AcrRecord* acrs,
                                          uint32_t* keyLength);
using AidOutputFn = int32_t (*)(uint32_t card, const char* aid, uint32_t aidLength, uint8_t* out, uint32_t* length);
using ComputeFn = int32_t (*)(uint32_t card, const char* aid, uint32_t aidLength, uint8_t algorithm,
                              const uint8_t* data, uint32_t dataLength, uint8_t* out, uint32_t* length);
using PinTriesFn = int32_t (*)(uint32_t card, const char* aid, uint32_t aidLength, int32_t* tries);
using ChangePinFn = int32_t (*)(uint32_t card, const char* aid, uint32_t aidLength, const uint8_t* oldPin,
                                uint32_t oldLength, const uint8_t* newPin, uint32_t newLength);

// This sizes the array the provider fills and sets the number of BSIAcr parameters looked up in
// the CRYPTOacr constructor. NewAcrSet accepts no more than eight.
constexpr size_t kCryptoAcrs = 8;

// A sized byte result of an AID-and-output function: the reported length
// less one byte; null for length 0.
jbyteArray AidBytes(JNIEnv* env, jint card, jstring jaid, const char* function, const char* message,
                    const char* arrayMessage) {
  // The lookup comes before any Java argument is touched, so a missing function is reported as
  // code 11 whatever the arguments are.
  auto fn = ProviderFunction<AidOutputFn>(Provider::kCrypto, function);
  if (!Found(env, fn, message)) return nullptr;
  // A null AID passes the ok() test: the provider then gets a null pointer with length 0 and
  // decides itself what to answer.
  JavaText aid(env, jaid);
  if (!aid.ok()) return nullptr;
  WipedBuffer out;
  uint32_t length = 0;
  // The lambda runs up to twice, first for the size and then for the bytes, with the same card and
  // AID. The AID text must therefore live until SizedOutput returns.
  const Sized sized = SizedOutput(
      env, message,
      [&](uint8_t* buffer, uint32_t* size) {
        return fn(static_cast<uint32_t>(card), aid.c_str(), aid.LengthWithZero(), buffer, size);
      },
      &out, &length);
  // Null covers two cases: kRaised has an exception pending, while kEmpty returns to Java with
  // none.
  if (sized != Sized::kFilled) return nullptr;
  // kFilled guarantees a length of at least 1, so the subtraction cannot wrap. A reported length
  // of 129 gives a 128-byte array, and 1 gives an empty one.
  return NewByteArray(env, out.data(), length - 1, arrayMessage);
}

// PKI compute (data +1) and SKI internal authentication (data as it is).
jbyteArray Compute(JNIEnv* env, jint card, jstring jaid, jbyte algorithm, jbyteArray jdata, const char* function,
                   bool plusOne, const char* message, const char* arrayMessage, bool emptyIsError) {
  auto fn = ProviderFunction<ComputeFn>(Provider::kCrypto, function);
  if (!Found(env, fn, message)) return nullptr;
  JavaText aid(env, jaid);
  if (!aid.ok()) return nullptr;
  JavaBytes data(env, jdata);
  if (!data.ok()) return nullptr;
  // The extra byte is the zero byte that JavaBytes keeps after the data, so it can be read. A
  // 20-byte input is passed as 21 for the PKI call and as 20 for the SKI call; empty input is 0
  // for both.
  const uint32_t dataLength = plusOne ? data.LengthPlusOne() : data.length();
  WipedBuffer out;
  uint32_t length = 0;
  const Sized sized = SizedOutput(
      env, message,
      [&](uint8_t* buffer, uint32_t* size) {
        return fn(static_cast<uint32_t>(card), aid.c_str(), aid.LengthWithZero(), static_cast<uint8_t>(algorithm),
                  data.data(), dataLength, buffer, size);
      },
      &out, &length);
  // SizedOutput raises nothing for an empty result, so the SKI call gets its code 23 here. For the
  // PKI call an empty result is a plain null.
  if (sized == Sized::kEmpty && emptyIsError) RaiseBsi(env, kCodeNoResource, message);
  if (sized != Sized::kFilled) return nullptr;
  // As in AidBytes, the last reported byte is left out of the Java array.
  return NewByteArray(env, out.data(), length - 1, arrayMessage);
}

// The PIN state: the provider's result, with the tries it wrote (-1 unset).
// False after an exception.
bool PinState(JNIEnv* env, jint card, jstring jaid, const char* message, int32_t* result, int32_t* tries) {
  // Both PIN natives go through this one provider call and differ only in which of the two outputs
  // they use. A nonzero provider result is handed back through result and is not raised as an
  // exception.
  auto fn = ProviderFunction<PinTriesFn>(Provider::kCrypto, "gscXsiUtilIsPINVerified");
  if (!Found(env, fn, message)) return false;
  // Unlike the helpers above, a null AID is refused here with code 7 and the provider is not
  // called.
  if (jaid == nullptr) {
    RaiseBsi(env, kCodeBadArgument, message);
    return false;
  }
  JavaText aid(env, jaid);
  if (!aid.ok()) return false;
  *tries = -1;
  *result = fn(static_cast<uint32_t>(card), aid.c_str(), aid.LengthWithZero(), tries);
  return true;
}

}  // namespace

extern "C" {

JNIEXPORT jobject JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiGetCryptoProperties(JNIEnv* env, jobject, jint card,
                                                                                 jstring jaid) {
  // The text serves every BSIException of this native, from the missing function to the final
  // object.
  constexpr char kMessage[] = "gscBsiGetCryptoProperties error";
  auto fn = ProviderFunction<GetCryptoPropertiesFn>(Provider::kCrypto, "gscBsiGetCryptoProperties");
  if (!Found(env, fn, kMessage)) return nullptr;
  JavaText aid(env, jaid);
  if (!aid.ok()) return nullptr;
  // Zeroed records make any field the provider leaves unwritten reach Java as 0.
  AcrRecord acrs[kCryptoAcrs] = {};
  uint32_t keyLength = 0;
  // The provider fills the records and the key length in a single call; there is no size call
  // because the record count is fixed.
  if (int32_t rc = fn(static_cast<uint32_t>(card), aid.c_str(), aid.LengthWithZero(), acrs, &keyLength); rc != 0) {
    RaiseBsi(env, rc, kMessage);
    return nullptr;
  }
  jobject rules = NewAcrSet(env, "gov/gsc/classes/CRYPTOacr", acrs, kCryptoAcrs, kMessage);
  // NewAcrSet has already raised the exception.
  if (rules == nullptr) return nullptr;
  jclass type = env->FindClass("gov/gsc/classes/CryptoProperties");
  jmethodID init =
      type != nullptr ? env->GetMethodID(type, "<init>", "(Lgov/gsc/classes/CRYPTOacr;I)V") : nullptr;
  // Passing a null object to Made raises code 23 in place of the lookup's own exception and
  // answers nullptr.
  if (init == nullptr) return Made(env, nullptr, kMessage);
  return Made(env, env->NewObject(type, init, rules, static_cast<jint>(keyLength)), kMessage);
}

JNIEXPORT jbyteArray JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiPkiGetCertificate(JNIEnv* env, jobject, jint card,
                                                                                  jstring aid) {
  // The first text is the symbol looked up in the provider, the second goes into the BSIException,
  // and the third is used only when the Java array cannot be made.
  return AidBytes(env, card, aid, "gscBsiPkiGetCertificate", "pkiReadCertificate error", "[C code]jCertificate");
}

JNIEXPORT jbyteArray JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiGetChallenge(JNIEnv* env, jobject, jint card,
                                                                             jstring aid) {
  return AidBytes(env, card, aid, "gscBsiGetChallenge", "gscBsiGetChallenge error", "[C code]jCardResponse");
}

JNIEXPORT jbyteArray JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiPkiCompute(JNIEnv* env, jobject, jint card,
                                                                           jstring aid, jbyte algorithm,
                                                                           jbyteArray data) {
  // The true adds the zero byte to the data length; the false lets an empty result return null
  // without an exception.
  return Compute(env, card, aid, algorithm, data, "gscBsiPkiCompute", true, "pkiCompute error", "[C code]jResult",
                 false);
}

JNIEXPORT jbyteArray JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiSkiInternalAuthenticate(JNIEnv* env, jobject,
                                                                                        jint card, jstring aid,
                                                                                        jbyte algorithm,
                                                                                        jbyteArray challenge) {
  // The challenge goes out at its exact length, and an empty cryptogram raises code 23, the
  // reverse of both choices made for gscBsiPkiCompute.
  return Compute(env, card, aid, algorithm, challenge, "gscBsiSkiInternalAuthenticate", false,
                 "gscBsiSkiInternalAuthenticate error", "[C code]jCryptogram", true);
}

JNIEXPORT jboolean JNICALL Java_gov_gsc_classes_GSCBSI_utilIsPINVerified(JNIEnv* env, jobject, jint card,
                                                                         jstring aid) {
  int32_t result = -1, tries = -1;
  // A false from PinState means an exception is pending, so Java never sees this return value.
  if (!PinState(env, card, aid, "utilIsPINVerified error", &result, &tries)) return JNI_FALSE;
  // Any nonzero provider result reads as "not verified", without an exception. The provider's code
  // is not passed on.
  return result == 0 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_gov_gsc_classes_GSCBSI_utilGetLeftPINTries(JNIEnv* env, jobject, jint card,
                                                                       jstring aid) {
  int32_t result = -1, tries = -1;
  // The 0 goes with a pending exception and is not a count of tries. When the provider was called
  // but wrote no count, the answer is -1.
  if (!PinState(env, card, aid, "utilGetLeftPINTries error", &result, &tries)) return 0;
  return tries;  // whatever the provider answered
}

JNIEXPORT void JNICALL Java_gov_gsc_classes_GSCBSI_gscXsiUtilChangePIN(JNIEnv* env, jobject, jint card,
                                                                       jstring jaid, jbyteArray oldPin,
                                                                       jbyteArray newPin) {
  constexpr char kMessage[] = "gscXsiUtilChangePIN error";
  auto fn = ProviderFunction<ChangePinFn>(Provider::kCrypto, "gscXsiUtilChangePIN");
  if (!Found(env, fn, kMessage)) return;
  // The AID is checked before the PINs are copied, so this refusal leaves no PIN bytes on the
  // heap.
  if (jaid == nullptr) return RaiseBsi(env, kCodeBadArgument, kMessage);
  JavaText aid(env, jaid);
  if (!aid.ok()) return;
  // The PIN copies are wiped when they go, on every path.
  JavaBytes oldCopy(env, oldPin);
  if (!oldCopy.ok()) return;
  JavaBytes newCopy(env, newPin);
  if (!newCopy.ok()) return;
  // Null and empty arrays both have length 0 here, so either one is refused with code 7 before the
  // provider is called.
  if (oldCopy.length() == 0 || newCopy.length() == 0) return RaiseBsi(env, kCodeBadArgument, kMessage);
  // Both PINs go out at their exact length, without the appended zero byte: a PIN of four bytes is
  // passed as 4.
  if (int32_t rc = fn(static_cast<uint32_t>(card), aid.c_str(), aid.LengthWithZero(), oldCopy.data(),
                      oldCopy.length(), newCopy.data(), newCopy.length());
      rc != 0)
    RaiseBsi(env, rc, kMessage);
}

}  // extern "C"
