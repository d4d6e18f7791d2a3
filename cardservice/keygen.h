// Authentication-code text of symmetric-key credentials (keygen.cpp).
#pragma once

#include <stdint.h>

#include <string>

namespace tl::drxh {

// The time value of an event-and-time credential: the reader clock shifted
// right by shift mod 32 bits, 0 for a shift of exactly 32.
uint32_t AuthCodeTime(uint32_t clock, uint32_t shift);

// The code as text: the first (digits + 1) / 2 code bytes as upper-case hex,
// after the time's and the counter's last decimal digits for type 23 (module
// numbering); without digitOutput, hex letters A to F (either case) become
// 0 to 5. DRXH_ERROR when the code is shorter than those bytes or empty.
int32_t AuthCodeText(int32_t type, uint32_t counter, uint32_t time, const uint8_t* code, uint32_t codeLength,
                     uint32_t digits, bool digitOutput, std::string* text);

}  // namespace tl::drxh
