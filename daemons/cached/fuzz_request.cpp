// Fuzzes the request server: the input is one connection's byte stream from
// a client, served against a fresh store with a scripted prompt.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "prompt.h"
#include "request.h"
#include "store.h"
#include "tl/pinprompt.h"

namespace {

class BufferStream : public tl::cached::Stream {
 public:
  BufferStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Read(void* buffer, size_t count) override {
    size_t n = count < size_ - pos_ ? count : size_ - pos_;
    if (n > 0) std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return n;
  }
  bool Write(const void*, size_t count) override {
    written_ += count;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t written_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tl::cached::Store store;
  static tl::pinprompt::ScriptedBackend backend;  // empty script: every prompt fails
  // Every requester taken as the process that connected, with no /proc file read.
  static tl::cached::PromptPlaces prompts(
      backend, 1, tl::cached::PromptPlaces::kPlaces,
      {{}, [](pid_t pid, uid_t, uint64_t start) {
         return std::optional<tl::pinprompt::Requester>(tl::pinprompt::Requester{pid, start});
       }});
  BufferStream stream(data, size);
  tl::cached::Peer peer{1000, 1000, 4242};
  tl::cached::ServeConnection(stream, peer, store, prompts);
  store.FreeAll();
  return 0;
}
