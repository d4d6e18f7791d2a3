// Natives of the utility provider: connections, contexts, transactions,
// card and reader information and the pass-through.
#include <cstring>
#include <string>

#include "natives.h"

using namespace tl::bsi;

namespace {

using ConnectFn = int32_t (*)(const char* reader, uint32_t readerLength, uint32_t* card);
using CardFn = int32_t (*)(uint32_t card);
using BeginTransactionFn = int32_t (*)(uint32_t card, uint8_t blocking);
using AidFn = int32_t (*)(uint32_t card, const char* aid, uint32_t aidLength);
using AcquireContextFn = int32_t (*)(uint32_t card, const char* aid, uint32_t aidLength,
                                     const AuthenticatorRecord* records, uint32_t count);
using CardPropertiesFn = int32_t (*)(uint32_t card, uint8_t* cuid, uint32_t* length, uint32_t* capability);
using ErrorTextFn = int32_t (*)(uint32_t card, char* text);
using ListFn = int32_t (*)(uint8_t* out, uint32_t* length);
using PassthruFn = int32_t (*)(uint32_t card, const uint8_t* command, uint32_t length, uint8_t* response,
                               uint32_t* responseLength);
using CardOutputFn = int32_t (*)(uint32_t card, uint8_t* out, uint32_t* length);
using StateFn = int32_t (*)(uint32_t card, int32_t* state);

// ErrorTextFn carries no length, so the provider isn't told this room; its text, zero included,
// has to fit in 256 bytes.
constexpr size_t kErrorTextSize = 256;
// Sent to the provider as the room and checked again on return. One byte of the reported length is
// dropped, so Java gets at most 1023 bytes.
constexpr uint32_t kPassthruRoom = 1024;

// The provider function, or BSIException 11 "failed to load function <name>".
template <typename Fn>
Fn Required(JNIEnv* env, const char* name) {
  // Null stands for a provider that did not open as well as for a symbol it lacks. Callers return
  // at once on null, because a Java exception is pending by then.
  auto fn = ProviderFunction<Fn>(Provider::kUtility, name);
  if (fn == nullptr) RaiseBsi(env, kCodeMissingFunction, (std::string("failed to load function ") + name).c_str());
  return fn;
}

// A call on the card handle alone.
void CardCall(JNIEnv* env, jint card, const char* name, const char* message) {
  auto fn = Required<CardFn>(env, name);
  if (fn == nullptr) return;
  // The cast keeps the bit pattern: a handle of 0x80000001 reaches Java as a negative jint and
  // comes back here as the same handle.
  if (int32_t rc = fn(static_cast<uint32_t>(card)); rc != 0) RaiseBsi(env, rc, message);
}

// Sized bytes of the card as lower-case hexadecimal text.
jstring HexOfCard(JNIEnv* env, jint card, const char* name, const char* message) {
  auto fn = Required<CardOutputFn>(env, name);
  if (fn == nullptr) return nullptr;
  WipedBuffer out;
  uint32_t length = 0;
  // The lambda binds the card handle, so SizedOutput sees a plain buffer-and-size call with the
  // shape of ListFn.
  const Sized sized = SizedOutput(
      env, message, [&](uint8_t* buffer, uint32_t* size) { return fn(static_cast<uint32_t>(card), buffer, size); },
      &out, &length);
  if (sized == Sized::kRaised) return nullptr;
  // All reported bytes are printed, two digits each, with no last byte dropped as in the byte
  // array natives. A result that is neither raised nor filled gives Java an empty string, not
  // null.
  const std::string text = sized == Sized::kFilled ? HexText(out.data(), length) : std::string();
  return env->NewStringUTF(text.c_str());
}

// A zero-terminated text within the buffer's bytes.
std::string TextOf(const uint8_t* bytes, size_t length) {
  // The search stops at length, so bytes without a zero are taken whole: 'v','1',0,'x' with length
  // 4 gives "v1", while 'v','1' with length 2 gives "v1" too.
  const void* zero = std::memchr(bytes, 0, length);
  return std::string(reinterpret_cast<const char*>(bytes),
                     zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes) : length);
}

// One authenticator record from a BSIAuthenticator; false after raising.
struct AuthenticatorMethods {
  jmethodID type, reference, value;
};
// Reads the three getters in turn, with a check after each one, since JNI allows hardly any call
// while an exception is pending. On false the caller must leave without touching JNI further.
bool FillRecord(JNIEnv* env, jobject authenticator, const AuthenticatorMethods& methods, const char* message,
                AuthenticatorRecord* record) {
  const jint type = env->CallIntMethod(authenticator, methods.type);
  if (env->ExceptionCheck()) return RaiseBsi(env, kCodeNoResource, message), false;
  const jint reference = env->CallIntMethod(authenticator, methods.reference);
  if (env->ExceptionCheck()) return RaiseBsi(env, kCodeNoResource, message), false;
  auto value = static_cast<jbyteArray>(env->CallObjectMethod(authenticator, methods.value));
  if (env->ExceptionCheck()) return RaiseBsi(env, kCodeNoResource, message), false;
  JavaBytes copy(env, value);
  if (!copy.ok()) return false;
  // A refused value, such as one of 255 bytes, becomes code 7. A null Java array passes as a value
  // of length 0.
  if (!FillAuthenticatorRecord(static_cast<uint32_t>(type), static_cast<uint32_t>(reference), copy.data(),
                               copy.length(), record)) {
    RaiseBsi(env, kCodeBadArgument, message);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

// Opens the reader and hands the card handle to Java. A missing function gives 0 without an
// exception, unlike the natives that go through Required.
JNIEXPORT jint JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiUtilConnect(JNIEnv* env, jobject, jstring jreader) {
  auto fn = ProviderFunction<ConnectFn>(Provider::kUtility, "gscBsiUtilConnect");
  if (fn == nullptr) return 0;  // silently
  JavaText reader(env, jreader);
  if (!reader.ok()) return 0;
  uint32_t card = 0;
  // A null reader goes to the provider as an empty name with length 1, because the length counts
  // the closing zero.
  const char* name = reader.given() ? reader.c_str() : "";
  const uint32_t length = reader.given() ? reader.LengthWithZero() : 1;
  if (int32_t rc = fn(name, length, &card); rc != 0) {
    RaiseBsi(env, rc, "gscBsiUtilConnect error");
    return 0;
  }
  // Handles above 0x7FFFFFFF turn negative in Java; the other natives cast them back to uint32_t
  // unchanged.
  return static_cast<jint>(card);
}

JNIEXPORT void JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiUtilDisconnect(JNIEnv* env, jobject, jint card) {
  // The second text is used only when the provider returns an error; a missing function is
  // reported under the full function name instead.
  CardCall(env, card, "gscBsiUtilDisconnect", "utilDisconnect error");
}

JNIEXPORT void JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiUtilEndTransaction(JNIEnv* env, jobject, jint card) {
  CardCall(env, card, "gscBsiUtilEndTransaction", "gscBsiEndTransaction error");
}

JNIEXPORT void JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiUtilGetCardStatus(JNIEnv* env, jobject, jint card) {
  CardCall(env, card, "gscBsiUtilGetCardStatus", "gscBsiUtilGetCardStatus error");
}

JNIEXPORT void JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiUtilBeginTransaction(JNIEnv* env, jobject, jint card,
                                                                              jboolean blocking) {
  auto fn = Required<BeginTransactionFn>(env, "gscBsiUtilBeginTransaction");
  if (fn == nullptr) return;
  // jboolean is an unsigned 8-bit type, so it passes straight through as the provider's uint8_t.
  if (int32_t rc = fn(static_cast<uint32_t>(card), blocking); rc != 0) RaiseBsi(env, rc, "gscBsiBeginTransaction error");
}

JNIEXPORT void JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiUtilReleaseContext(JNIEnv* env, jobject, jint card,
                                                                            jstring jaid) {
  // The function is looked up before the text is read, so a missing function is reported whatever
  // the aid is.
  auto fn = Required<AidFn>(env, "gscBsiUtilReleaseContext");
  if (fn == nullptr) return;
  JavaText aid(env, jaid);
  if (!aid.ok()) return;
  if (int32_t rc = fn(static_cast<uint32_t>(card), aid.c_str(), aid.LengthWithZero()); rc != 0)
    RaiseBsi(env, rc, "gscBsiUtilReleaseContext error");
}

// Gathers all authenticators into one array of records and calls the provider once. A bad element
// anywhere ends the native before that call, so the provider isn't given a partly filled list.
JNIEXPORT void JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiUtilAcquireContext(JNIEnv* env, jobject, jint card,
                                                                            jstring jaid, jobject authenticators) {
  constexpr char kMessage[] = "Java_gov_gsc_classes_GSCBSI_gscBsiUtilAcquireContext error";
  auto fn = ProviderFunction<AcquireContextFn>(Provider::kUtility, "gscBsiUtilAcquireContext");
  if (!Found(env, fn, kMessage)) return;
  JavaText aid(env, jaid);
  if (!aid.ok()) return;
  // A null vector is a bad argument, code 7, while an empty one is refused further down with code
  // 23.
  if (authenticators == nullptr) return RaiseBsi(env, kCodeBadArgument, kMessage);
  jclass vector = env->FindClass("java/util/Vector");
  if (vector == nullptr) return RaiseNullPointer(env, "[C code]cl_vector");
  jmethodID size = env->GetMethodID(vector, "size", "()I");
  // Looked up only if the first lookup worked, since a failed GetMethodID leaves an exception
  // pending. One test of elementAt then covers both.
  jmethodID elementAt = size != nullptr ? env->GetMethodID(vector, "elementAt", "(I)Ljava/lang/Object;") : nullptr;
  if (elementAt == nullptr) return RaiseBsi(env, kCodeNoResource, kMessage);
  const jint count = env->CallIntMethod(authenticators, size);
  // The exception is checked first, as the count means nothing after a throw. Refusing counts
  // below 1 also keeps the cast to size_t below from turning a negative number into a huge size.
  if (env->ExceptionCheck() || count < 1) return RaiseBsi(env, kCodeNoResource, kMessage);
  // The records hold PINs: wiped when they go, on every path.
  WipedBuffer records;
  if (!records.Allocate(sizeof(AuthenticatorRecord) * static_cast<size_t>(count)))
    return RaiseBsi(env, kCodeNoResource, kMessage);
  // The buffer is raw bytes seen as an array of count records; the loop below fills each index
  // once, in vector order.
  auto* record = reinterpret_cast<AuthenticatorRecord*>(records.data());
  jclass type = env->FindClass("gov/gsc/classes/BSIAuthenticator");
  AuthenticatorMethods methods{};
  if (type != nullptr) {
    // Each lookup runs only if the one before it succeeded, so a null value id tells that the
    // class or one of the three methods wasn't found.
    methods.type = env->GetMethodID(type, "getAccessMethodType", "()I");
    methods.reference = methods.type ? env->GetMethodID(type, "getKeyIDOrReference", "()I") : nullptr;
    methods.value = methods.reference ? env->GetMethodID(type, "getAuthValue", "()[B") : nullptr;
  }
  if (methods.value == nullptr) return RaiseBsi(env, kCodeNoResource, kMessage);
  for (jint i = 0; i < count; ++i) {
    jobject element = env->CallObjectMethod(authenticators, elementAt, i);
    // The method ids belong to BSIAuthenticator, and using them on an object of another class is
    // undefined in JNI. Null needs its own test because IsInstanceOf answers true for it.
    if (env->ExceptionCheck() || element == nullptr || !env->IsInstanceOf(element, type))
      return RaiseBsi(env, kCodeNoResource, kMessage);
    if (!FillRecord(env, element, methods, kMessage, &record[i])) return;
    // Local references otherwise last until the native returns, so a long vector would pile up one
    // for each element.
    env->DeleteLocalRef(element);
  }
  if (int32_t rc = fn(static_cast<uint32_t>(card), aid.c_str(), aid.LengthWithZero(), record,
                      static_cast<uint32_t>(count));
      rc != 0)
    RaiseBsi(env, rc, kMessage);
}

JNIEXPORT jobject JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiUtilGetCardProperties(JNIEnv* env, jobject,
                                                                                   jint card) {
  // This text goes with failures of the sized provider call; the other one serves a missing
  // function and a result object that can't be made.
  constexpr char kProviderMessage[] = "getCardCapability error";
  constexpr char kMessage[] = "getCryptoACR error";
  auto fn = ProviderFunction<CardPropertiesFn>(Provider::kUtility, "gscBsiUtilGetCardProperties");
  if (!Found(env, fn, kMessage)) return nullptr;
  uint32_t capability = 0;
  WipedBuffer out;
  uint32_t length = 0;
  const Sized sized = SizedOutput(
      env, kProviderMessage,
      [&](uint8_t* buffer, uint32_t* size) {
        // The capability is asked for only in the call without a buffer, the one that asks for the
        // size. The call that fills the buffer passes null for it and leaves the value as it was.
        return fn(static_cast<uint32_t>(card), buffer, size, buffer == nullptr ? &capability : nullptr);
      },
      &out, &length);
  if (sized == Sized::kRaised) return nullptr;
  // Stays null when the provider has no bytes to give; the CardProperties object is still built,
  // with the capability and a null array.
  jbyteArray identifier = nullptr;
  if (sized == Sized::kFilled) {
    // The last reported byte is left out: a length of 5 gives Java an array of 4.
    identifier = NewByteArray(env, out.data(), length - 1, "[C code]jCardResponse");
    if (identifier == nullptr) return nullptr;
  }
  jclass type = env->FindClass("gov/gsc/classes/CardProperties");
  jmethodID init = type != nullptr ? env->GetMethodID(type, "<init>", "(I[B)V") : nullptr;
  if (init == nullptr) return Made(env, nullptr, kMessage);
  return Made(env, env->NewObject(type, init, static_cast<jint>(capability), identifier), kMessage);
}

JNIEXPORT jstring JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiUtilGetExtendedErrorText(JNIEnv* env, jobject,
                                                                                     jint card) {
  auto fn = ProviderFunction<ErrorTextFn>(Provider::kUtility, "gscBsiUtilGetExtendedErrorText");
  if (fn == nullptr) return nullptr;  // silently
  // Zeroed first, so a provider that succeeds without writing a text gives an empty string.
  char text[kErrorTextSize] = {};
  if (int32_t rc = fn(static_cast<uint32_t>(card), text); rc != 0) {
    RaiseBsi(env, rc, "gscBsiUtilGetExtendedErrorText error");
    return nullptr;
  }
  // Ends the string inside the buffer even if the provider filled all 256 bytes, which cuts the
  // text to 255.
  text[kErrorTextSize - 1] = '\0';
  return env->NewStringUTF(text);
}

// The reader names, in order, in a java.util.Vector; null for a list
// reported shorter than 3 bytes.
JNIEXPORT jobject JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiUtilGetReaderList(JNIEnv* env, jobject) {
  constexpr char kMessage[] = "gscBsiUtilGetReaderList error";
  auto fn = ProviderFunction<ListFn>(Provider::kUtility, "gscBsiUtilGetReaderList");
  if (fn == nullptr) return nullptr;  // silently
  uint32_t size = 0;
  if (int32_t rc = fn(nullptr, &size); rc != 0) {
    RaiseBsi(env, rc, kMessage);
    return nullptr;
  }
  // The shortest list with a name in it takes 3 bytes: one character, its zero and the zero that
  // ends the list.
  if (size < 3) return nullptr;
  WipedBuffer list;
  if (!list.Allocate(size)) {
    RaiseNullPointer(env, "[C code]array_CUID");
    return nullptr;
  }
  // A separate variable, so the second answer can be held against the size that was allocated.
  uint32_t length = size;
  if (int32_t rc = fn(list.data(), &length); rc != 0) {
    RaiseBsi(env, rc, kMessage);
    return nullptr;
  }
  // A list that grew between the two calls would be scanned past the buffer. A shorter one is
  // fine, and its own length is used from here on.
  if (length > size) {
    RaiseBsi(env, kCodeNoResource, kMessage);
    return nullptr;
  }
  // The second answer may have shrunk below the minimum, so the test is repeated.
  if (length < 3) return nullptr;
  const std::vector<std::string> names = ReaderNames(list.data(), length);
  jclass vector = env->FindClass("java/util/Vector");
  if (vector == nullptr) {
    RaiseNullPointer(env, "[C code]cl_vector");
    return nullptr;
  }
  jmethodID init = env->GetMethodID(vector, "<init>", "(I)V");
  // The constructor's number is a capacity, not a size, so the vector starts empty. Inserting at i
  // when it holds i elements appends, which keeps the order; an index beyond the size would throw.
  jmethodID insert = init != nullptr ? env->GetMethodID(vector, "insertElementAt", "(Ljava/lang/Object;I)V") : nullptr;
  if (insert == nullptr) return Made(env, nullptr, kMessage);
  jobject readers = Made(env, env->NewObject(vector, init, static_cast<jint>(names.size())), kMessage);
  if (readers == nullptr) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    jstring name = env->NewStringUTF(names[i].c_str());
    if (name == nullptr) return Made(env, nullptr, kMessage);
    env->CallVoidMethod(readers, insert, name, static_cast<jint>(i));
    if (env->ExceptionCheck()) return Made(env, nullptr, kMessage);
    // Released in each round, so the number of readers doesn't add to the live local references.
    env->DeleteLocalRef(name);
  }
  return readers;
}

JNIEXPORT jstring JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiUtilGetVersion(JNIEnv* env, jobject) {
  constexpr char kMessage[] = "utilGetVersion error";
  auto fn = ProviderFunction<ListFn>(Provider::kUtility, "gscBsiUtilGetVersion");
  if (!Found(env, fn, kMessage)) return nullptr;
  WipedBuffer out;
  uint32_t length = 0;
  // ListFn already has the shape SizedOutput calls, so no lambda is needed. Null comes back both
  // after a raised error and for an empty answer; only the first leaves an exception.
  if (SizedOutput(env, kMessage, fn, &out, &length) != Sized::kFilled) return nullptr;
  return env->NewStringUTF(TextOf(out.data(), length).c_str());
}

// The card's answer: the reported length less one byte, which must lie in
// 1..1024, the room given.
JNIEXPORT jbyteArray JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiUtilPassthru(JNIEnv* env, jobject, jint card,
                                                                            jbyteArray jcommand) {
  constexpr char kMessage[] = "gscBsiUtilPassthru error";
  auto fn = ProviderFunction<PassthruFn>(Provider::kUtility, "gscBsiUtilPassthru");
  if (fn == nullptr) return nullptr;  // silently
  JavaBytes command(env, jcommand);
  if (!command.ok()) return nullptr;
  WipedBuffer response;
  // The response room is fixed instead of asked for, so the provider gets the command in a single
  // call and a card command isn't sent twice.
  if (!response.Allocate(kPassthruRoom)) {
    RaiseBsi(env, kCodeNoResource, kMessage);
    return nullptr;
  }
  uint32_t length = kPassthruRoom;
  // The command length counts one byte more than the Java array holds, and length goes in as the
  // room and comes out as the reported size.
  if (int32_t rc = fn(static_cast<uint32_t>(card), command.data(), command.LengthPlusOne(), response.data(), &length);
      rc != 0) {
    RaiseBsi(env, rc, kMessage);
    return nullptr;
  }
  // Zero must be stopped here, as length - 1 would wrap to 4294967295. A length of 1 gives an
  // empty array and 1024 gives 1023 bytes.
  if (length < 1 || length > kPassthruRoom) {
    RaiseBsi(env, kCodeNoResource, kMessage);
    return nullptr;
  }
  return NewByteArray(env, response.data(), length - 1, "[C code]jCardResponse");
}

JNIEXPORT jstring JNICALL Java_gov_gsc_classes_GSCBSI_gscXsiUtilGetCuid(JNIEnv* env, jobject, jint card) {
  return HexOfCard(env, card, "gscXsiUtilGetCuid", "gscXsiUtilGetCuid error");
}

JNIEXPORT jstring JNICALL Java_gov_gsc_classes_GSCBSI_gscXsiUtilGetCardATR(JNIEnv* env, jobject, jint card) {
  return HexOfCard(env, card, "gscXsiUtilGetCardATR", "gscXsiUtilGetCardATR error");
}

JNIEXPORT jint JNICALL Java_gov_gsc_classes_GSCBSI_gscXsiUtilGetCardManagerState(JNIEnv* env, jobject, jint card) {
  auto fn = Required<StateFn>(env, "gscXsiUtilGetCardManagerState");
  if (fn == nullptr) return -1;
  // Returned as it is if the provider leaves it alone. After an error Java sees the exception and
  // not this value.
  int32_t state = -1;
  if (int32_t rc = fn(static_cast<uint32_t>(card), &state); rc != 0)
    RaiseBsi(env, rc, "gscXsiUtilGetCardManagerState error");
  return state;
}

}  // extern "C"
