/*
 * Keeps a time stamp per fault kind in the device, so a flood of one kind hides no other's line.
 */
#include "bus_faults.h"

#include <cstdarg>
#include <cstdio>

#include "device.h"
#include "driver_log.h"

namespace tl::usbreader {

bool LogBusFault(DEVICE_EXTENSION& device, BusFault kind, const char* format, ...) {
  const auto now = std::chrono::steady_clock::now();
  auto& last = device.fault_logged[static_cast<size_t>(kind)];
  if (last && now - *last < std::chrono::seconds(kBusFaultLogIntervalS)) return false;
  // Suppressed calls leave the stamp alone, so a constant fault still logs about once every 60 s.
  last = now;
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Leaves 64 bytes beyond the text buffer for the prefix.
  char line[320];
  std::snprintf(line, sizeof line, "%s reader %u: %s", device.build ? device.build->name : "tltusb",
                device.reader_index, text);
  DriverLog(kBusFaultPriority, line);
  return true;
}

}  // namespace tl::usbreader
