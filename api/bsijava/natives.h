// What the native-method files share beyond bsibridge.h.
#pragma once

#include "bsibridge.h"

namespace tl::bsi {

// A CRYPTOacr (eight records) or GCacr (five) of BSIAcr objects; nullptr
// after raising BSIException 23 with the message (a class, method or object
// not obtained) or NullPointerException "[C code]jkeyIDOrReference".
jobject NewAcrSet(JNIEnv* env, const char* className, const AcrRecord* records, size_t count,
                  const char* message);

// Raises BSIException 11 with the message and answers false when the
// function is missing.
template <typename Fn>
bool Found(JNIEnv* env, Fn function, const char* message) {
  if (function != nullptr) return true;
  RaiseBsi(env, kCodeMissingFunction, message);
  return false;
}

// Raises BSIException 23 with the message when a Java call left an
// exception or no object; answers the object (nullptr then).
inline jobject Made(JNIEnv* env, jobject object, const char* message) {
  if (object == nullptr || env->ExceptionCheck()) {
    RaiseBsi(env, kCodeNoResource, message);
    return nullptr;
  }
  return object;
}

}  // namespace tl::bsi
