// PC/SC results and table results to drxcom codes.
#pragma once

#include <winscard.h>

#include "drxcom.h"

namespace tl::drxcom {

// The layer's own failure values that travel in the PC/SC result's place.
inline constexpr LONG kNoMemory = 10000;
inline constexpr LONG kInternal10001 = 10001;
inline constexpr LONG kInternal10002 = 10002;
inline constexpr LONG kInternal10003 = 10003;
inline constexpr LONG kInternal10004 = 10004;

// Every PC/SC result (and internal value) to its drxcom code; 100 for a
// value the table does not hold.
[[nodiscard]] DRXCOMRESULT MapPcscResult(LONG result);

}  // namespace tl::drxcom
