// The fresh-card judgment of a connect, one process of the user at a time
// per reader.
#include <cstring>

#include "layer.h"
#include "tlcryptotools.h"
#include "tlmutex.h"

namespace tl::drxh {
namespace {

// A holder is inside a connect; a wait this long means it is stuck, and
// the connect goes on without the mutex, judging the card as it stands.
constexpr uint32_t kFreshCardWaitMs = 30000;
constexpr uint32_t kNameHashBytes = 8;

}  // namespace

std::string FreshCardMutexName(const char* reader) {
  const size_t length = std::strlen(reader);
  if (length == 0 || length > kReaderField) return "";
  unsigned char digest[TLI_SHA256_DIGEST_LENGTH];
  if (tliToolSHA256(reinterpret_cast<const unsigned char*>(reader), static_cast<int>(length), digest) != 0) return "";
  return "DRXHFreshCard" + CardHex(digest, kNameHashBytes);
}

FreshCardHold::FreshCardHold(const char* reader) {
  const std::string name = FreshCardMutexName(reader);
  mutex_ = name.empty() ? nullptr : CreateMutex(nullptr, 0, name.c_str());
  taken_ = mutex_ != nullptr && WaitForSingleObject(mutex_, kFreshCardWaitMs) == TL_WAIT_TAKEN;
}

void FreshCardHold::Release() {
  if (taken_) (void)ReleaseMutex(mutex_);
  taken_ = false;
  if (mutex_ != nullptr) (void)CloseHandle(mutex_);
  mutex_ = nullptr;
}

}  // namespace tl::drxh
