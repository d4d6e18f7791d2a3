// JNI helpers shared by the natives: exceptions, Java strings and byte
// arrays, and the two-call output protocol.
#include <cstring>

#include "bsibridge.h"

namespace tl::bsi {

// Each step runs only if the one before it gave a result, so a single test of the exception object
// covers a failure anywhere in the chain. The pending exception is cleared first because JNI does
// not allow these lookups while one is pending.
void RaiseBsi(JNIEnv* env, int32_t code, const char* message) {
  if (env->ExceptionCheck()) env->ExceptionClear();
  jclass type = env->FindClass("gov/gsc/classes/BSIException");
  jmethodID init = type != nullptr ? env->GetMethodID(type, "<init>", "(ILjava/lang/String;)V") : nullptr;
  jstring text = init != nullptr ? env->NewStringUTF(message) : nullptr;
  jobject exception = text != nullptr ? env->NewObject(type, init, static_cast<jint>(code), text) : nullptr;
  if (exception != nullptr) {
    env->Throw(static_cast<jthrowable>(exception));
    return;
  }
  // The exception class cannot be made: a NullPointerException tells why.
  if (env->ExceptionCheck()) env->ExceptionClear();
  RaiseNullPointer(env, message);
}

void RaiseNullPointer(JNIEnv* env, const char* message) {
  if (env->ExceptionCheck()) env->ExceptionClear();
  // If even this class is not found, the exception left by FindClass stays pending, so the Java
  // caller still sees a failure.
  if (jclass type = env->FindClass("java/lang/NullPointerException"); type != nullptr) env->ThrowNew(type, message);
}

JavaText::JavaText(JNIEnv* env, jstring text) : env_(env), string_(text) {
  // A failure leaves text_ null while string_ is set, the one combination for which ok() is false.
  if (string_ != nullptr) text_ = env_->GetStringUTFChars(string_, nullptr);
}

JavaText::~JavaText() {
  if (text_ != nullptr) env_->ReleaseStringUTFChars(string_, text_);
}

uint32_t JavaText::LengthWithZero() const {
  // JNI encodes a zero character inside a string as two nonzero bytes, so strlen sees the whole
  // text. "A000" gives 5.
  return text_ != nullptr ? static_cast<uint32_t>(std::strlen(text_) + 1) : 0;
}

// The buffer is one byte longer than the array and comes zero-filled, which supplies the zero byte
// after the data. Null and empty arrays return early with ok() still true and data() null.
JavaBytes::JavaBytes(JNIEnv* env, jbyteArray array) {
  const jsize length = array != nullptr ? env->GetArrayLength(array) : 0;
  if (length <= 0) return;
  if (!buffer_.Allocate(static_cast<size_t>(length) + 1)) {
    RaiseNullPointer(env, "[C code]getNativeBuffer");
    ok_ = false;
    return;
  }
  env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(buffer_.data()));
  length_ = static_cast<uint32_t>(length);
}

Sized SizedOutput(JNIEnv* env, const char* message, const SizedCall& call, WipedBuffer* out, uint32_t* length) {
  uint32_t size = 0;
  if (int32_t rc = call(nullptr, &size); rc != 0) {
    RaiseBsi(env, rc, message);
    return Sized::kRaised;
  }
  // An empty result raises nothing and leaves *length untouched; callers decide whether it is an
  // error.
  if (size == 0) return Sized::kEmpty;
  if (!out->Allocate(size)) {
    RaiseBsi(env, kCodeNoResource, message);
    return Sized::kRaised;
  }
  // A separate variable keeps size as the buffer's capacity, to compare with what the second call
  // reports.
  uint32_t filled = size;
  if (int32_t rc = call(out->data(), &filled); rc != 0) {
    RaiseBsi(env, rc, message);
    return Sized::kRaised;
  }
  // The buffer holds what the first call asked for, no more.
  if (filled > size) {
    RaiseBsi(env, kCodeNoResource, message);
    return Sized::kRaised;
  }
  *length = filled;
  // The second call may report less than the first: 100 and then 80 gives kFilled with 80 bytes,
  // and 100 and then 0 gives kEmpty.
  return filled != 0 ? Sized::kFilled : Sized::kEmpty;
}

jbyteArray NewByteArray(JNIEnv* env, const uint8_t* bytes, uint32_t length, const char* message) {
  jbyteArray array = env->NewByteArray(static_cast<jsize>(length));
  if (array == nullptr) {
    RaiseNullPointer(env, message);
    return nullptr;
  }
  // Length 0 gives an empty Java array, not null.
  if (length != 0) env->SetByteArrayRegion(array, 0, static_cast<jsize>(length), reinterpret_cast<const jbyte*>(bytes));
  return array;
}

}  // namespace tl::bsi
