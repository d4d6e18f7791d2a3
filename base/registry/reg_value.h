// Stored text of a value: made from a caller's typed data on set, decoded
// into a caller's buffer on query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "reg_text.h"

namespace tl::registry {

// The stored text for (type, data, size); nullopt for type 0. A NULL data
// pointer or a size of 0 stores an empty value. kBadArgument for a refused
// type or REG_DWORD data shorter than four bytes; kTooLong for data that
// cannot fit a value line.
[[nodiscard]] Status EncodeValue(uint32_t type, const void* data, uint32_t size,
                                 std::optional<std::string>& text);

// Decodes a stored value. out NULL: the size needed is written to *size (when
// size is not NULL). Else *size is the buffer size: kTooLong with the needed
// size written back when it is too small, kUndecodable for bad hex digits.
// Strings come back with a terminator and *size = text length; binary and
// dword data with *size = byte count. kBadArgument for a type-0 value.
[[nodiscard]] Status DecodeValue(const ValueSlot& slot, void* out, uint32_t* size);

// The size a query with a NULL buffer answers.
uint32_t NeededSize(const ValueSlot& slot);

}  // namespace tl::registry
