// Internal interface of libtljnibsi21: the provider configuration and
// loading, the provider functions' native forms, and the JNI helpers every
// native method shares.
#pragma once

#include <jni.h>
#include <stdint.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tl::bsi {

// ---- providers ------------------------------------------------------------------------

enum class Provider { kCrypto, kStorage, kUtility };

inline constexpr size_t kNameSize = 512;
// The three provider names read from the registry at load (empty or partly
// filled when the configuration is incomplete).
struct ProviderNames {
  char crypto[kNameSize] = {};
  char storage[kNameSize] = {};
  char utility[kNameSize] = {};
};
// Reads the names: the subkey "Quenhold" of SOFTWARE\GSC\BSI\2.1, else the
// first subkey in file order that has all three values.
void ReadConfiguration(ProviderNames* names);
const ProviderNames& ConfiguredNames();

// The provider's function, its libraries opened once per process on the
// first call; nullptr when the provider or the function is missing.
void* ProviderSymbol(Provider provider, const char* name);
template <typename Fn>
Fn ProviderFunction(Provider provider, const char* name) {
  return reinterpret_cast<Fn>(ProviderSymbol(provider, name));
}

// ---- native records ---------------------------------------------------------------------

// Access-control record as the providers fill it.
struct AcrRecord {
  uint32_t acrType;
  uint32_t keyIdOrReference[4];
  uint32_t value1;
  uint32_t value2;
};
static_assert(sizeof(AcrRecord) == 28);

inline constexpr size_t kAuthValueSize = 256;
inline constexpr size_t kMaxAuthValue = 254;
// One authenticator as gscBsiUtilAcquireContext receives it.
struct AuthenticatorRecord {
  uint32_t accessMethodType;
  uint32_t keyIdOrReference;
  char value[kAuthValueSize];
  uint32_t valueLength;
};
static_assert(sizeof(AuthenticatorRecord) == 268);

// ---- secrets and copies --------------------------------------------------------------------

// Heap bytes wiped (OPENSSL_cleanse) before they are freed: copies of Java
// data (PINs among them), authenticator records, provider output.
class WipedBuffer {
 public:
  WipedBuffer() = default;
  ~WipedBuffer() { Release(); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  // False when memory is short; the buffer is then empty. Zero-filled.
  bool Allocate(size_t size);
  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }
  size_t size() const { return size_; }
  void Release();

 private:
  uint8_t* bytes_ = nullptr;
  size_t size_ = 0;
};

// The authenticator records handed to the provider: each value copied as
// text up to its first zero byte, then a zero byte. False for a value over
// kMaxAuthValue bytes (the record is left empty).
bool FillAuthenticatorRecord(uint32_t accessMethodType, uint32_t keyIdOrReference, const uint8_t* value,
                             size_t valueLength, AuthenticatorRecord* record);

// The names of a multi-string of `length` bytes: those that start before
// length - 2, each ending at its zero byte or at the end of the buffer.
std::vector<std::string> ReaderNames(const uint8_t* list, size_t length);

// Lower-case hexadecimal text, two digits per byte.
std::string HexText(const uint8_t* bytes, size_t length);

// ---- JNI helpers ------------------------------------------------------------------------------

// Codes the bridge raises itself.
inline constexpr int32_t kCodeBadArgument = 7;
inline constexpr int32_t kCodeMissingFunction = 11;
inline constexpr int32_t kCodeNoResource = 23;

// Raises gov/gsc/classes/BSIException(code, message), clearing a pending
// exception first.
void RaiseBsi(JNIEnv* env, int32_t code, const char* message);
// Raises java/lang/NullPointerException with the message.
void RaiseNullPointer(JNIEnv* env, const char* message);

// A Java string as UTF-8, released when it goes. For a null string: no
// text, and length 0.
class JavaText {
 public:
  JavaText(JNIEnv* env, jstring text);
  ~JavaText();
  JavaText(const JavaText&) = delete;
  JavaText& operator=(const JavaText&) = delete;
  // False when the string was given and could not be taken (a Java exception
  // is then pending).
  bool ok() const { return text_ != nullptr || string_ == nullptr; }
  bool given() const { return string_ != nullptr; }
  const char* c_str() const { return text_; }
  // The length with its terminating zero byte (0 for a null string).
  uint32_t LengthWithZero() const;

 private:
  JNIEnv* env_;
  jstring string_;
  const char* text_ = nullptr;
};

// A Java byte array copied into a wiped heap buffer with a zero byte after
// it. Null or empty arrays give no buffer and length 0. Raises
// NullPointerException "[C code]getNativeBuffer" when memory is short.
class JavaBytes {
 public:
  // ok() false after an exception was raised.
  JavaBytes(JNIEnv* env, jbyteArray array);
  bool ok() const { return ok_; }
  const uint8_t* data() const { return length_ != 0 ? buffer_.data() : nullptr; }
  uint32_t length() const { return length_; }
  // Length with the appended zero byte ("+1"), 0 when there is no data.
  uint32_t LengthPlusOne() const { return length_ != 0 ? length_ + 1 : 0; }

 private:
  WipedBuffer buffer_;
  uint32_t length_ = 0;
  bool ok_ = true;
};

// The two-call output protocol: the size call (no buffer, length 0), then
// the call with a buffer of that size. kFilled with the bytes; kEmpty when a
// call reported length 0; kRaised after BSIException (a provider failure with
// its code; code 23 for memory, or a second call that reports more than the
// first).
enum class Sized { kFilled, kEmpty, kRaised };
using SizedCall = std::function<int32_t(uint8_t* buffer, uint32_t* length)>;
Sized SizedOutput(JNIEnv* env, const char* message, const SizedCall& call, WipedBuffer* out, uint32_t* length);

// A new Java byte array of the bytes; nullptr after raising
// NullPointerException with the message.
jbyteArray NewByteArray(JNIEnv* env, const uint8_t* bytes, uint32_t length, const char* message);

}  // namespace tl::bsi
