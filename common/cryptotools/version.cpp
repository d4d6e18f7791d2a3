// Version outputs of the library.
#include "version.h"

#include <algorithm>
#include <cstring>

#include "tlcryptotools.h"

namespace tl::crypto {

void FillVersion(const char* text, uint32_t number, const char* module, char* versionText,
                 uint32_t* version, char* notice, char* moduleName) {
  if (versionText != nullptr) {
    // The zero fill supplies the terminator and clears the rest. Text is cut to 27 characters; the
    // 25 of tliToolGetVersion's fit, with 3 zeros after them.
    std::memset(versionText, 0, kVersionTextSize);
    std::memcpy(versionText, text, std::min<size_t>(std::strlen(text), kVersionTextSize - 1));
  }
  if (version != nullptr) *version = number;
  if (notice != nullptr) std::memcpy(notice, kNotice, sizeof(kNotice));
  // The copy has no limit of its own, so the caller must make sure the name fits the buffer.
  if (moduleName != nullptr) std::memcpy(moduleName, module, std::strlen(module) + 1);
}

}  // namespace tl::crypto

extern "C" int tliToolGetVersion(char* versionText, uint32_t* version, char* notice,
                                 char* moduleName) {
  static constexpr char kModule[] = "Quenhold Tool Cryptographic module";
  // The name takes 34 characters and a terminator, exactly the 35 allowed, so a longer one stops
  // the build.
  static_assert(sizeof(kModule) <= tl::crypto::kModuleNameSize);
  tl::crypto::FillVersion("TliTool API Version 1.4.5", 0x01040500, kModule, versionText,
                          version, notice, moduleName);
  return TLI_OK;
}
