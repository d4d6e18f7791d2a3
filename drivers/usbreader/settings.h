// Per-reader settings from the driver's ini file
// <driver ini root>/<build folder>/<product id %04x>/doz3udo_<reader index>.ini.
//
// A line holds a key, one or more blanks (space or tab) and a value; a key
// matches only in full and followed by a blank (case counts). Line ends
// (\n, \r\n) are not part of the value. A missing or unreadable file means
// every key is absent; lines longer than 65535 bytes never match.
//
//   key            value                    effect
//   BufferSize     decimal                  transfer buffer size (at least 0x20000)
//   FValue/DValue  decimal Fi / Di index    offered at protocol set-up
//   <ATR as lower-case hex>  replacement ATR in hex  used after a power-on with that ATR
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device.h"
#include "status.h"

namespace tl::usbreader {

// Largest buffer size taken from the file (larger values are ignored).
inline constexpr uint32_t kMaxBufferSize = 0x1000000;

// Builds this reader's ini path and logs "INI file is [<path>]".
std::string iCreateINIPath(const DriverBuild& build, uint16_t product_id, uint32_t reader_index);

// Hexadecimal digits (0-9, a-f, A-F) up to the first other character.
uint32_t HexTo(std::string_view text);

// The value of one line for a key: the token after the key and its blanks,
// up to the next blank. nullopt when the line does not start with the key
// followed by a blank, or has no value.
std::optional<std::string_view> ValueOfLine(std::string_view line, std::string_view key);

// Decimal digits up to the first non-digit; 0 when there are none
// (saturates at UINT32_MAX).
uint32_t DecimalOf(std::string_view text);

// The value of the first line that carries the key, or nullopt.
std::optional<std::string> FindValue(const std::string& ini_path, std::string_view key);

// `CheckValue`: 0 with the low byte of the key's non-zero decimal value in
// *out; 1 when the key is absent or its value is 0 or not a number.
int CheckValue(const std::string& ini_path, std::string_view key, uint8_t* out);

// Sets the device's buffer size from "BufferSize" when it holds a value
// from 1 to kMaxBufferSize.
void GetBufferSizeFromReg(DEVICE_EXTENSION& device);

// Replaces *fi / *di by the FValue / DValue lines where present.
void CheckRegistryForFAndD(const DEVICE_EXTENSION& device, uint8_t* fi, uint8_t* di);

// The ATR replacement for the ATR in `power` (written as lower-case hex):
// a line <atr hex> <replacement hex> whose replacement starts with a digit
// 1 to 9 and is even-length hexadecimal. Replaced: the power record takes
// it and the device's ATR-replaced flag is set. A replacement of more than
// 33 bytes is refused with kStatusInvalidParameter; anything else answers
// kStatusSuccess (with or without a replacement).
[[nodiscard]] DriverStatus CardSpecificAtrFromRegistry(DEVICE_EXTENSION& device, PowerRecord& power);
[[nodiscard]] DriverStatus UpdateAtrFromRegistry(DEVICE_EXTENSION& device, PowerRecord& power,
                                                 std::string_view atr_hex);

}  // namespace tl::usbreader
