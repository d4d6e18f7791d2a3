// PIN lengths of the PIN change, unblock and initialisation calls: a PIN
// longer than the layer passes on is refused before a byte of it is read,
// whatever buffer it points to (the sanitizer build sees any read past it).
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "frame_fixture.h"

namespace tl::drxh {
namespace {

using PinCall = std::function<int32_t(DRXHCnxHandle handle, const uint8_t* pin, uint32_t length)>;

class PinLength : public testing::FrameTest {};

TEST_F(PinLength, PinLongerThan63_RefusedBeforeItIsRead) {
  Connect();
  // A short PIN on the heap, so that a read past its 8 bytes is caught.
  const std::vector<uint8_t> shortPin(8, '1');
  const std::vector<uint8_t> valid(8, '2');
  const struct {
    const char* call;
    PinCall run;
  } calls[] = {
      {"DRXHPinSet current PIN",
       [&](DRXHCnxHandle h, const uint8_t* pin, uint32_t length) {
         return DRXHPinSet(h, 1, pin, length, valid.data(), 8, 0);
       }},
      {"DRXHPinSet new PIN",
       [&](DRXHCnxHandle h, const uint8_t* pin, uint32_t length) {
         return DRXHPinSet(h, 1, valid.data(), 8, pin, length, 0);
       }},
      {"DRXHPinUnlock new PIN",
       [&](DRXHCnxHandle h, const uint8_t* pin, uint32_t length) {
         return DRXHPinUnlock(h, 1, valid.data(), 8, pin, length);
       }},
      {"DRXHStaticUnlock new PIN",
       [&](DRXHCnxHandle h, const uint8_t* pin, uint32_t length) {
         return DRXHStaticUnlock(h, valid.data(), 8, pin, length);
       }},
      // Lengths the caller allows up to 0xFFFFFFFE: the bound still holds.
      {"DRXHPinInit PIN",
       [&](DRXHCnxHandle h, const uint8_t* pin, uint32_t length) {
         return DRXHPinInit(h, 1, pin, length, 4, 0xFFFFFFFE, 3, 0, 0, 0, nullptr, 0, 3, 0);
       }},
  };
  for (const auto& c : calls) {
    for (uint32_t length : {64u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(::testing::Message() << c.call << ", length " << length);
      module_->ClearCalls();
      EXPECT_EQ(c.run(handle_, shortPin.data(), length), DRXH_PIN_INVALID_LENGTH);
      EXPECT_TRUE(module_->Calls().empty());
      EXPECT_TRUE(Auth().auths.empty());
    }
  }
}

}  // namespace
}  // namespace tl::drxh
