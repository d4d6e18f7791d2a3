// The authenticator reader on arbitrary bytes: every template found lies in
// the input, and each gives a PIN or a clear status.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "pivapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> input(data, data + size);
  std::vector<tl::pivapi::AuthenticatorTemplate> templates;
  if (tl::pivapi::ParseAuthenticator(input.data(), static_cast<uint32_t>(input.size()), &templates) != PIV_OK)
    return 0;
  for (const tl::pivapi::AuthenticatorTemplate& entry : templates) {
    if (entry.value < input.data() || entry.value + entry.length > input.data() + input.size()) __builtin_trap();
    tl::pivapi::CValueBERTLV pin;
    const int rc = tl::pivapi::TemplatePin(entry, &pin);
    if (rc == PIV_OK && (pin.size() == 0 || pin.size() > entry.length)) __builtin_trap();
  }
  return 0;
}
