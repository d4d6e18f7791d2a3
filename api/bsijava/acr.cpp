// Java objects of the access-control records.
#include "natives.h"

namespace tl::bsi {

namespace {

// A BSIAcr of the record; nullptr after raising an exception.
jobject NewAcr(JNIEnv* env, const AcrRecord& record, const char* message) {
  // The constructor signature reads int, int array, int, int, so the arguments at the end must
  // stay in the order acrType, keys, value1, value2.
  jclass type = env->FindClass("gov/gsc/classes/BSIAcr");
  jmethodID init = type != nullptr ? env->GetMethodID(type, "<init>", "(I[III)V") : nullptr;
  if (init == nullptr) {
    RaiseBsi(env, kCodeNoResource, message);
    return nullptr;
  }
  jintArray keys = env->NewIntArray(4);
  if (keys == nullptr) {
    RaiseNullPointer(env, "[C code]jkeyIDOrReference");
    return nullptr;
  }
  jint values[4];
  // The provider's words are unsigned and Java's int is signed: 0xFFFFFFFF arrives as -1, with the
  // bits unchanged.
  for (int i = 0; i < 4; ++i) values[i] = static_cast<jint>(record.keyIdOrReference[i]);
  env->SetIntArrayRegion(keys, 0, 4, values);
  return Made(env,
              env->NewObject(type, init, static_cast<jint>(record.acrType), keys, static_cast<jint>(record.value1),
                             static_cast<jint>(record.value2)),
              message);
}

}  // namespace

jobject NewAcrSet(JNIEnv* env, const char* className, const AcrRecord* records, size_t count,
                  const char* message) {
  // The constructor must take exactly one BSIAcr per record, so the signature grows with count:
  // eight parameters for CRYPTOacr, five for GCacr.
  std::string signature = "(";
  for (size_t i = 0; i < count; ++i) signature += "Lgov/gsc/classes/BSIAcr;";
  signature += ")V";
  jclass type = env->FindClass(className);
  jmethodID init = type != nullptr ? env->GetMethodID(type, "<init>", signature.c_str()) : nullptr;
  // The count test keeps the loop below inside args[8]. It shares the branch of a failed lookup,
  // whose pending Java exception RaiseBsi replaces.
  if (init == nullptr || count > 8) {
    RaiseBsi(env, kCodeNoResource, message);
    return nullptr;
  }
  jvalue args[8];
  for (size_t i = 0; i < count; ++i) {
    args[i].l = NewAcr(env, records[i], message);
    // NewAcr has already raised its exception, so nothing more is raised here.
    if (args[i].l == nullptr) return nullptr;
  }
  return Made(env, env->NewObjectA(type, init, args), message);
}

}  // namespace tl::bsi
