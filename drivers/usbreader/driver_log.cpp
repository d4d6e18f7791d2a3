/*
 * Sends log lines to syslog through one process-wide atomic sink pointer that each write loads
 * afresh; SetLogSink swaps it and turns null into the syslog sink, so writers need no null check.
 */
#include "driver_log.h"

#include <syslog.h>

#include <atomic>

namespace tl::usbreader {

namespace {

class SyslogSink final : public LogSink {
 public:
  void Write(int priority, std::string_view line) override {
    syslog(priority, "%.*s", static_cast<int>(line.size()), line.data());
  }
};

SyslogSink g_syslog;
std::atomic<LogSink*> g_sink{&g_syslog};

}  // namespace

void DriverLog(std::string_view line) { DriverLog(kLogPriority, line); }

void DriverLog(int priority, std::string_view line) { g_sink.load()->Write(priority, line); }

LogSink* SetLogSink(LogSink* sink) { return g_sink.exchange(sink ? sink : &g_syslog); }

}  // namespace tl::usbreader
