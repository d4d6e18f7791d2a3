// Fills the version outputs shared by tliToolGetVersion and tliDESGetVersion.
#ifndef TL_CRYPTOTOOLS_VERSION_H
#define TL_CRYPTOTOOLS_VERSION_H

#include <cstdint>

namespace tl::crypto {

constexpr int kVersionTextSize = 28;
constexpr int kNoticeSize = 40;
constexpr int kModuleNameSize = 35;
constexpr char kNotice[] = "Tolvane middleware crypto tools";
static_assert(sizeof(kNotice) <= kNoticeSize);

void FillVersion(const char* text, uint32_t number, const char* module, char* versionText,
                 uint32_t* version, char* notice, char* moduleName);

}  // namespace tl::crypto

#endif
