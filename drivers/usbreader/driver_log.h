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

// Priority of every driver log line.
inline constexpr int kLogPriority = 2;

// Writes one line through the current sink (syslog unless replaced).
void DriverLog(std::string_view line);

// Replaces the sink; nullptr restores syslog. Answers the previous one.
LogSink* SetLogSink(LogSink* sink);

}  // namespace tl::usbreader
