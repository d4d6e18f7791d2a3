/*
 * Looks up per-reader settings in a text file and applies them. FindValue opens the file afresh
 * for each lookup and hands its lines to ValueOfLine until one carries the key; DecimalOf or HexTo
 * then turns the token into a number. Nothing is cached, so an edited file counts from the next
 * lookup. The device's ini_path has to be set first, because an empty path reads as "no settings".
 */
#include "settings.h"

#include <cstdio>
#include <fstream>

#include "driver_log.h"
#include "tl/paths.h"

namespace tl::usbreader {

namespace {

constexpr size_t kMaxLine = 65535;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string iCreateINIPath(const DriverBuild& build, uint16_t product_id, uint32_t reader_index) {
  // Holds 47 characters plus the terminator. The fixed parts, a four-digit id and a ten-digit
  // index take 29, which leaves 18 for ini_folder before snprintf cuts the tail.
  char tail[48];
  std::snprintf(tail, sizeof tail, "/%s/%04x/doz3udo_%u.ini", build.ini_folder, product_id,
                reader_index);
  std::string path = tl::paths::DriverIniDir() + tail;
  DriverLog("INI file is [" + path + "]\n");
  return path;
}

uint32_t HexTo(std::string_view text) {
  uint32_t v = 0;
  for (char c : text) {
    const int d = HexDigit(c);
    if (d < 0) break;
    // Beyond eight digits the oldest ones are shifted out, so the last eight count.
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

std::optional<std::string_view> ValueOfLine(std::string_view line, std::string_view key) {
  // The size test must come before line[key.size()] is read. An empty key is refused because it
  // would match any line that starts with a blank.
  if (key.empty() || line.size() <= key.size() || line.substr(0, key.size()) != key ||
      !IsBlank(line[key.size()])) {
    return std::nullopt;
  }
  size_t start = key.size();
  while (start < line.size() && IsBlank(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  if (end == start) return std::nullopt;
  return line.substr(start, end - start);
}

uint32_t DecimalOf(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v never exceeds UINT32_MAX before the next multiplication and
    // the 64-bit sum cannot overflow.
    if (v > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(v);
}

std::optional<std::string> FindValue(const std::string& ini_path, std::string_view key) {
  if (ini_path.empty()) return std::nullopt;
  std::ifstream in(ini_path, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.size() > kMaxLine) continue;
    // Binary mode keeps the \r of a \r\n line end. Left in place it would join the last token, and
    // a replacement ATR would fail the hex check.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto v = ValueOfLine(line, key)) return std::string(*v);
  }
  return std::nullopt;
}

int CheckValue(const std::string& ini_path, std::string_view key, uint8_t* out) {
  const auto value = FindValue(ini_path, key);
  if (!value) return 1;
  const uint32_t n = DecimalOf(*value);
  if (n == 0) return 1;
  *out = static_cast<uint8_t>(n);
  return 0;
}

void GetBufferSizeFromReg(DEVICE_EXTENSION& device) {
  const auto value = FindValue(device.ini_path, "BufferSize");
  if (!value) return;
  const uint32_t n = DecimalOf(*value);
  if (n > 0 && n <= kMaxBufferSize) device.buffer_size = n;
}

void CheckRegistryForFAndD(const DEVICE_EXTENSION& device, uint8_t* fi, uint8_t* di) {
  uint8_t v = 0;
  // CheckValue writes v only when it returns 0, so a missing key leaves the caller's number alone
  // and one key works without the other.
  if (CheckValue(device.ini_path, "FValue", &v) == 0) *fi = v;
  if (CheckValue(device.ini_path, "DValue", &v) == 0) *di = v;
}

DriverStatus CardSpecificAtrFromRegistry(DEVICE_EXTENSION& device, PowerRecord& power) {
  const size_t n = std::min<size_t>(power.atr_length, kMaxAtr);
  // The bytes 3B 8A 01 become the key "3b8a01". An empty ATR gives an empty key, which matches no
  // line.
  std::string hex;
  for (size_t i = 0; i < n; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", power.atr[i]);
    hex += two;
  }
  return UpdateAtrFromRegistry(device, power, hex);
}

DriverStatus UpdateAtrFromRegistry(DEVICE_EXTENSION& device, PowerRecord& power,
                                   std::string_view atr_hex) {
  const auto value = FindValue(device.ini_path, atr_hex);
  // The replacement must read as a non-zero decimal number (start with a
  // digit 1 to 9, as ATRs starting 3B and 3F do).
  if (!value || DecimalOf(*value) == 0) return kStatusSuccess;
  if (value->size() % 2 != 0) return kStatusSuccess;
  for (char c : *value) {
    if (HexDigit(c) < 0) return kStatusSuccess;
  }
  // The checks are complete before the first byte is written, so a refused replacement leaves the
  // power record as it was.
  const size_t bytes = value->size() / 2;
  if (bytes > kMaxAtr) return kStatusInvalidParameter;
  for (size_t i = 0; i < bytes; ++i) {
    power.atr[i] = static_cast<uint8_t>(HexTo(std::string_view(*value).substr(2 * i, 2)));
  }
  power.atr_length = static_cast<uint16_t>(bytes);
  // ScardSetProtocol reads this flag and then skips FValue and DValue.
  device.atr_replaced = 1;
  return kStatusSuccess;
}

}  // namespace tl::usbreader
