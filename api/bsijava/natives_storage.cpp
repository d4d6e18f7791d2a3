// Natives of the storage provider: the generic containers' values, tags and
// properties.
#include "natives.h"

using namespace tl::bsi;

namespace {

using ReadValueFn = int32_t (*)(uint32_t card, const char* aid, uint32_t aidLength, uint8_t tag, uint8_t* out,
                                uint32_t* length);
using TagDataFn = int32_t (*)(uint32_t card, const char* aid, uint32_t aidLength, uint8_t tag, const uint8_t* data,
                              uint32_t length);
using TagFn = int32_t (*)(uint32_t card, const char* aid, uint32_t aidLength, uint8_t tag);
using ReadTagListFn = int32_t (*)(uint32_t card, const char* aid, uint32_t aidLength, uint8_t* tags,
                                  uint32_t* count);
using ContainerPropertiesFn = int32_t (*)(uint32_t card, const char* aid, uint32_t aidLength, AcrRecord* acrs,
                                          uint32_t* maxSize, uint32_t* usedSize, char* version);

// This sizes the array the provider fills and sets the number of BSIAcr parameters looked up in
// the GCacr constructor.
constexpr size_t kContainerAcrs = 5;
// Size of the version text buffer in gscBsiGcGetContainerProperties; its last byte is kept for the
// terminating zero.
constexpr size_t kVersionSize = 256;

// Update and create: the value with its zero byte (+1).
void WriteValue(JNIEnv* env, jint card, jstring jaid, jbyte tag, jbyteArray jdata, const char* function,
                const char* message) {
  // The function name is the only thing that separates update from create at the provider. Both
  // symbols must have the TagDataFn signature, since the cast is not checked.
  auto fn = ProviderFunction<TagDataFn>(Provider::kStorage, function);
  if (!Found(env, fn, message)) return;
  JavaText aid(env, jaid);
  if (!aid.ok()) return;
  // The copy is wiped when it goes out of scope, so the value does not stay in freed memory after
  // the call.
  JavaBytes data(env, jdata);
  if (!data.ok()) return;
  // A 10-byte value is passed as 11, counting the zero byte JavaBytes keeps after it;
  // gscBsiGcReadValue takes one byte off again. A null or empty array still reaches the provider,
  // as a null pointer with length 0.
  if (int32_t rc = fn(static_cast<uint32_t>(card), aid.c_str(), aid.LengthWithZero(), static_cast<uint8_t>(tag),
                      data.data(), data.LengthPlusOne());
      rc != 0)
    RaiseBsi(env, rc, message);
}

}  // namespace

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiGcReadValue(JNIEnv* env, jobject, jint card,
                                                                            jstring jaid, jbyte tag) {
  constexpr char kMessage[] = "gscBsiGcReadValue error";
  auto fn = ProviderFunction<ReadValueFn>(Provider::kStorage, "gscBsiGcReadValue");
  if (!Found(env, fn, kMessage)) return nullptr;
  JavaText aid(env, jaid);
  if (!aid.ok()) return nullptr;
  WipedBuffer out;
  uint32_t length = 0;
  // Both the size call and the data call carry the same tag. Java's byte is signed, so the cast
  // restores the tag's unsigned value: -2 becomes 0xFE.
  const Sized sized = SizedOutput(
      env, kMessage,
      [&](uint8_t* buffer, uint32_t* size) {
        return fn(static_cast<uint32_t>(card), aid.c_str(), aid.LengthWithZero(), static_cast<uint8_t>(tag), buffer,
                  size);
      },
      &out, &length);
  // An empty value gives null with no exception, while a provider failure gives null with a
  // BSIException pending.
  if (sized != Sized::kFilled) return nullptr;
  // The length is at least 1 here, so the subtraction cannot wrap. A reported 11 gives a 10-byte
  // array, and a reported 1 gives an empty array, which Java can tell from the null above.
  return NewByteArray(env, out.data(), length - 1, "[C code]jCardResponse");
}

JNIEXPORT void JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiGcUpdateValue(JNIEnv* env, jobject, jint card,
                                                                       jstring aid, jbyte tag, jbyteArray data) {
  // The exception text differs from the provider's function name, so Java code that looks at
  // messages sees "gcUpdateValue error".
  WriteValue(env, card, aid, tag, data, "gscBsiGcUpdateValue", "gcUpdateValue error");
}

JNIEXPORT void JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiGcDataCreate(JNIEnv* env, jobject, jint card,
                                                                      jstring aid, jbyte tag, jbyteArray data) {
  // Takes the same path as the update, so the same rule of one added zero byte holds for new
  // values.
  WriteValue(env, card, aid, tag, data, "gscBsiGcDataCreate", "gscBsiGcDataCreate error");
}

JNIEXPORT void JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiGcDataDelete(JNIEnv* env, jobject, jint card,
                                                                      jstring jaid, jbyte tag) {
  constexpr char kMessage[] = "gscBsiGcDataDelete error";
  auto fn = ProviderFunction<TagFn>(Provider::kStorage, "gscBsiGcDataDelete");
  if (!Found(env, fn, kMessage)) return;
  JavaText aid(env, jaid);
  if (!aid.ok()) return;
  // There is no output to size, so one call is enough, and the provider's nonzero result becomes
  // the exception's code.
  if (int32_t rc = fn(static_cast<uint32_t>(card), aid.c_str(), aid.LengthWithZero(), static_cast<uint8_t>(tag));
      rc != 0)
    RaiseBsi(env, rc, kMessage);
}

// The tags as unsigned values, exactly as many as the size call counted.
JNIEXPORT jshortArray JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiGcReadTagList(JNIEnv* env, jobject, jint card,
                                                                              jstring jaid) {
  constexpr char kMessage[] = "gscBsiGcReadTagList error";
  auto fn = ProviderFunction<ReadTagListFn>(Provider::kStorage, "gscBsiGcReadTagList");
  // Java gets the same plain null as for an empty tag list, so it cannot tell the two apart. The
  // other storage natives raise code 11 here.
  if (fn == nullptr) return nullptr;  // silently
  JavaText aid(env, jaid);
  if (!aid.ok()) return nullptr;
  WipedBuffer tags;
  uint32_t count = 0;
  // One tag takes one byte, so the byte length SizedOutput works with is also the number of tags.
  const Sized sized = SizedOutput(
      env, kMessage,
      [&](uint8_t* buffer, uint32_t* size) {
        return fn(static_cast<uint32_t>(card), aid.c_str(), aid.LengthWithZero(), buffer, size);
      },
      &tags, &count);
  if (sized != Sized::kFilled) return nullptr;
  // The count is what the second call reported, which is at most the size call's figure. No byte
  // is taken off, unlike in the value read.
  jshortArray array = env->NewShortArray(static_cast<jsize>(count));
  if (array == nullptr) {
    RaiseNullPointer(env, "[C code]jTagArray");
    return nullptr;
  }
  // Widening from unsigned bytes keeps the tags positive: 0xFE becomes 254, where a Java byte
  // would show -2.
  std::vector<jshort> values(tags.data(), tags.data() + count);
  env->SetShortArrayRegion(array, 0, static_cast<jsize>(count), values.data());
  return array;
}

JNIEXPORT jobject JNICALL Java_gov_gsc_classes_GSCBSI_gscBsiGcGetContainerProperties(JNIEnv* env, jobject,
                                                                                      jint card, jstring jaid) {
  constexpr char kMessage[] = "gscBsiGcGetContainerProperties error";
  auto fn = ProviderFunction<ContainerPropertiesFn>(Provider::kStorage, "gscBsiGcGetContainerProperties");
  if (!Found(env, fn, kMessage)) return nullptr;
  JavaText aid(env, jaid);
  if (!aid.ok()) return nullptr;
  // The records, sizes and version all start as zero, so whatever the provider leaves unwritten
  // reaches Java as 0 or as an empty string.
  AcrRecord acrs[kContainerAcrs] = {};
  uint32_t maxSize = 0, usedSize = 0;
  char version[kVersionSize] = {};
  if (int32_t rc = fn(static_cast<uint32_t>(card), aid.c_str(), aid.LengthWithZero(), acrs, &maxSize, &usedSize,
                      version);
      rc != 0) {
    RaiseBsi(env, rc, kMessage);
    return nullptr;
  }
  // NewStringUTF reads up to a zero byte, so one is forced at the end in case the provider filled
  // all 256 bytes.
  version[kVersionSize - 1] = '\0';
  // The Java result is built from the inside out: access rules, sizes and version text first, then
  // the object that holds all three. Each step returns at once on failure, with its exception
  // pending.
  jobject rules = NewAcrSet(env, "gov/gsc/classes/GCacr", acrs, kContainerAcrs, kMessage);
  if (rules == nullptr) return nullptr;
  jclass sizeType = env->FindClass("gov/gsc/classes/GCContainerSize");
  jmethodID sizeInit = sizeType != nullptr ? env->GetMethodID(sizeType, "<init>", "(II)V") : nullptr;
  // Made with a null object is the short way to raise code 23 and answer nullptr; the failed
  // lookup's own exception is replaced.
  if (sizeInit == nullptr) return Made(env, nullptr, kMessage);
  jobject sizes = Made(env, env->NewObject(sizeType, sizeInit, static_cast<jint>(maxSize), static_cast<jint>(usedSize)),
                       kMessage);
  if (sizes == nullptr) return nullptr;
  jstring text = env->NewStringUTF(version);
  // A string that cannot be made ends as code 23 too, not as the Java error NewStringUTF left.
  if (text == nullptr) return Made(env, nullptr, kMessage);
  jclass type = env->FindClass("gov/gsc/classes/ContainerProperties");
  jmethodID init = type != nullptr ? env->GetMethodID(type, "<init>",
                                                      "(Lgov/gsc/classes/GCacr;Lgov/gsc/classes/GCContainerSize;"
                                                      "Ljava/lang/String;)V")
                                   : nullptr;
  // The constructor signature names GCacr, GCContainerSize and String in that order, and the call
  // below must pass rules, sizes and text to match, because JNI does not check the arguments.
  if (init == nullptr) return Made(env, nullptr, kMessage);
  return Made(env, env->NewObject(type, init, rules, sizes, text), kMessage);
}

}  // extern "C"
