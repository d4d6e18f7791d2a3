// The one answer-gathering loop of the PIV command layer (internal).
#pragma once

#include <cstdint>
#include <memory>

#include "pivcore.h"

namespace tl::piv {

using StatusMap = int32_t (*)(uint16_t);

// A heap buffer of kGatherSize bytes for the length of one command, wiped
// (OPENSSL_cleanse, then 0xFF) over what it holds and freed at scope end.
class GatherBuffer {
 public:
  GatherBuffer();
  ~GatherBuffer();
  GatherBuffer(const GatherBuffer&) = delete;
  GatherBuffer& operator=(const GatherBuffer&) = delete;

  bool ok() const { return bytes_ != nullptr; }
  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  uint32_t size() const { return size_; }
  // Appends; false (nothing written) when it would pass kGatherSize.
  bool Append(const uint8_t* p, uint32_t n);
  void Clear();

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  uint32_t size_ = 0;
};

// Sends the command and gathers its answer data into out: 90 00 ends it;
// 61 xx asks GET RESPONSE xx, 6C xx sends the last command again unchanged
// (answer room xx + 2, 258 for 00); any other status word ends it through
// map. At most kMaxGatherRounds follow-ups and kGatherSize bytes
// (DRXCARD_COMMUNICATIONERROR beyond); an answer without a status word is
// DRXCARD_COMMUNICATIONERROR.
[[nodiscard]] int32_t Gather(DRXCARDContext* ctx, const uint8_t* command, uint32_t length, StatusMap map,
                             GatherBuffer* out);

// Answer room for the xx of a 61 xx or 6C xx.
inline uint32_t FollowUpRoom(uint8_t xx) { return xx == 0 ? 258u : xx + 2u; }

}  // namespace tl::piv

namespace tl::piv {

// Command headers of the PIV application.
inline constexpr tl::gsc::Template kPivGetData{0x00, 0xCB, 0x3F, 0xFF, 0x05};
inline constexpr tl::gsc::Template kPivPutData{0x00, 0xDB, 0x3F, 0xFF, 0x00};
inline constexpr tl::gsc::Template kPivVerify{0x00, 0x20, 0x00, 0x80, 0x08};
inline constexpr tl::gsc::Template kPivIsPinVerified{0x00, 0x20, 0x00, 0x80, 0x00};
inline constexpr tl::gsc::Template kPivChangeReferenceData{0x00, 0x24, 0x00, 0x80, 0x10};
inline constexpr tl::gsc::Template kPivResetRetryCounter{0x00, 0x2C, 0x00, 0x80, 0x10};
inline constexpr tl::gsc::Template kPivGenerateKey{0x00, 0x47, 0x00, 0x00, 0x00};
inline constexpr tl::gsc::Template kPivGeneralAuthenticate{0x00, 0x87, 0x00, 0x00, 0x00};
constexpr uint8_t kClaChained = 0x10;

// The 10-byte GET DATA of an object: 00 CB 3F FF 05 5C 03 T1 T2 T3.
void BuildGetData(uint32_t tag, uint8_t command[10]);

}  // namespace tl::piv
