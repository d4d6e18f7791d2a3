// The driver's log lines go to syslog (priority 2, LOG_CRIT) through a seam
// that tests replace to read them.
#pragma once

#include <string>
#include <string_view>

namespace tl::usbreader {

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(int priority, std::string_view line) = 0;
};

// Priority of the driver's own lines (load, unload, ini path).
inline constexpr int kLogPriority = 2;
// Priority of the lines about faults of the reader on its bus, which the
// driver recovers from (bus_faults.h).
inline constexpr int kBusFaultPriority = 4;  // LOG_WARNING

// Writes one line through the current sink (syslog unless replaced).
void DriverLog(std::string_view line);
void DriverLog(int priority, std::string_view line);

// Replaces the sink; nullptr restores syslog. Answers the previous one.
LogSink* SetLogSink(LogSink* sink);

}  // namespace tl::usbreader
