// Test program: authenticates as the layer does when no PIN is given or
// cached, so that the PIN cache client asks tlcached for a prompt, and
// prints the answer and the PIN the verification got ("rc=<code>
// pin=<PIN>").
#include <cstdio>
#include <cstring>
#include <string>

#include "pincache.h"

namespace {

int32_t Verify(void* context, const uint8_t*, uint32_t, uint32_t, const uint8_t* pin, uint32_t length) {
  static_cast<std::string*>(context)->assign(reinterpret_cast<const char*>(pin), pin != nullptr ? length : 0);
  return tl::drxh::kZnvOk;
}

}  // namespace

int main() {
  using namespace tl::drxh;
  std::string pin;
  uint32_t object = 0;
  const uint8_t card[] = "CARD-A";
  if (ZNVAuthCreatePreferenceObject(&object) != kZnvOk ||
      ZNVAuthSetPreferenceSTR(object, kPrefEmpty, card, 0) != kZnvOk ||
      ZNVAuthSetPreferenceSTR(object, kPrefCardIdentifier, card, sizeof card - 1) != kZnvOk ||
      ZNVAuthSetPreferenceDWORD(object, kPrefKeyRef, 1) != kZnvOk ||
      ZNVAuthSetPreferenceDWORD(object, kPrefUsage, kUsageSignature) != kZnvOk ||
      ZNVAuthSetPreferenceDWORD(object, kPrefMode, kModeAuthenticate) != kZnvOk ||
      ZNVAuthSetPreferencePVOID(object, kPrefContext, &pin) != kZnvOk ||
      ZNVAuthSetPreferencePVOID(object, kPrefCallback, reinterpret_cast<void*>(&Verify)) != kZnvOk)
    return 2;
  const int32_t rc = ZNVAuthAuthenticate(object);
  (void)ZNVAuthDestroyPreferenceObject(object);
  std::printf("rc=%d pin=%s\n", rc, pin.c_str());
  return 0;
}
