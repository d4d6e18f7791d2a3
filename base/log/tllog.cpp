// The trace log's process-wide state and its exported functions.
#include "tllog.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "log_config.h"
#include "log_dump.h"
#include "log_file.h"
#include "tl/paths.h"

namespace {

using tl::log::Config;
using tl::log::LogFile;
using tl::log::ModuleSettings;

constexpr const char* kConfigName = "morvatrace.cfg";
constexpr const char* kVersionText = "TLLOG 1.0.13.0";
constexpr size_t kRuleWidth = 73;
// Bits 1 to 32 are the levels a line can carry. A level with none of them, such as 0 or 64, is not
// written.
constexpr uint32_t kLevelBits = 0x3F;
// A line whose level is exactly this value goes out without a prefix; 0x22 is an ordinary INFO
// line.
constexpr uint32_t kProcInfoOnly = 0x20;

// file is an index into State::files, or -1 when the module writes nowhere; several modules may
// hold the same index. In output, bit 1 selects the file and bit 2 standard error.
struct Module {
  bool inUse = false;
  std::string name;
  uint32_t mask = 0;
  int file = -1;
  uint64_t maxSize = 0;
  uint32_t backups = 0;
  uint32_t output = 0;
};

// Tag of a line: that of the lowest of its bits 1 to 16.
struct LevelTag {
  uint32_t bit;
  const char* tag;
};
// Kept from the lowest bit up, because TagOf returns the first match: level 3 gives ERR, not INFO.
constexpr LevelTag kTags[] = {
    {0x01, "ERR"}, {0x02, "INFO"}, {0x04, "DBG"}, {0x08, "FBEG"}, {0x10, "FEND"},
};

// The mutex is held through the file write as well, so lines from two threads do not mix. A reload
// leaves timeForm, current and prefix as they are.
struct State {
  std::mutex mutex;
  uint32_t reloadMinutes = 0;  // 0 until a configuration is read: look at every write
  bool tracesEnabled = false;
  int timeForm = 1;
  tl::log::FilePrefix prefix;
  Module modules[tl::log::kMaxModules];
  LogFile files[tl::log::kMaxFiles];
  std::string current;
  bool haveMtime = false;
  timespec mtime{};
  bool haveNextReload = false;
  time_t nextReload = 0;
};

// Built on the first call, so a caller that logs from a static initializer already finds it ready.
State& S() {
  static State state;
  return state;
}

// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string UpperCut(const char* name) {
  std::string out;
  for (const char* p = name; *p != '\0' && out.size() < tl::log::kMaxModuleName; ++p)
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return out;
}

// The comparison is exact, so "testmod" does not find TESTMOD. The inUse test matters because an
// unused slot has an empty name, which would match an empty current name.
int FindModule(State& s, const std::string& name) {
  for (size_t i = 0; i < tl::log::kMaxModules; ++i)
    if (s.modules[i].inUse && s.modules[i].name == name) return static_cast<int>(i);
  return -1;
}

// The record of that path, added when missing; -1 when every record is taken
// or the path is refused.
int UseFile(State& s, const std::string& path) {
  if (path.empty() || path.size() > tl::log::kMaxPath) return -1;
  int freeSlot = -1;
  for (size_t i = 0; i < tl::log::kMaxFiles; ++i) {
    if (s.files[i].inUse && s.files[i].path == path) {
      ++s.files[i].users;
      return static_cast<int>(i);
    }
    // The scan continues past a free slot, since a later record may already hold the path. Two
    // records for one path would open the file twice.
    if (!s.files[i].inUse && freeSlot < 0) freeSlot = static_cast<int>(i);
  }
  if (freeSlot < 0) return -1;
  LogFile& file = s.files[freeSlot];
  file = LogFile{};
  file.inUse = true;
  file.path = path;
  file.users = 1;
  return freeSlot;
}

// Gives up one module's use of the record. Only the last user closes the stream and frees the
// slot, so modules sharing the file keep writing.
void ReleaseFile(State& s, int index) {
  if (index < 0) return;
  LogFile& file = s.files[index];
  if (--file.users > 0) return;
  tl::log::CloseLogFile(&file);
  file = LogFile{};
}

// Replaces the whole module and file tables, which also discards what tllogSetOutput, tllogSetFile
// and tllogClose changed. Files are closed before their records are cleared, or the streams would
// be lost.
void Apply(State& s, const Config& config) {
  for (LogFile& file : s.files) {
    tl::log::CloseLogFile(&file);
    file = LogFile{};
  }
  for (Module& module : s.modules) module = Module{};
  s.reloadMinutes = config.reloadMinutes;
  s.tracesEnabled = config.tracesEnabled;
  for (size_t i = 0; i < config.modules.size() && i < tl::log::kMaxModules; ++i) {
    const ModuleSettings& from = config.modules[i];
    Module& to = s.modules[i];
    to.inUse = true;
    to.name = from.name;
    to.mask = from.mask;
    to.maxSize = from.maxSize;
    to.backups = from.backups;
    to.output = from.output;
    to.file = UseFile(s, from.file);
  }
  // DEFAULT without a file of its own shares the first file named.
  if (s.modules[0].file < 0 && s.files[0].inUse) {
    // The records were cleared above and UseFile hands out the lowest free one, so record 0
    // belongs to the first path accepted.
    s.modules[0].file = 0;
    ++s.files[0].users;
  }
}

// A process that runs with rights its caller may not have must not take its
// configuration (and so the files it writes) from the current directory.
bool Privileged() { return geteuid() == 0 || geteuid() != getuid() || getegid() != getgid(); }

// The caller closes the stream. Without a readable file in the current directory the system folder
// is tried; NULL means neither could be opened.
std::FILE* FindConfig() {
  if (!Privileged()) {
    std::FILE* in = std::fopen(kConfigName, "rb");
    if (in != nullptr) return in;
  }
  std::string system = tl::paths::SystemConfigDir() + "/" + kConfigName;
  return std::fopen(system.c_str(), "rb");
}

bool Newer(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Runs ahead of every line. A file that fails to parse leaves the tables and mtime alone, so the
// old settings stay and it is tried again at the next look.
void ReloadWhenDue(State& s) {
  time_t now = time(nullptr);
  if (s.haveNextReload && now < s.nextReload) return;
  if (std::FILE* in = FindConfig()) {
    struct stat st {};
    // The time is taken from the open stream, so it belongs to the very file that is parsed. An
    // equal or older time is not read again.
    if (fstat(fileno(in), &st) == 0 && (!s.haveMtime || Newer(st.st_mtim, s.mtime))) {
      Config config;
      if (tl::log::ParseConfig(in, &config)) {
        Apply(s, config);
        s.mtime = st.st_mtim;
        s.haveMtime = true;
      }
    }
    std::fclose(in);
  }
  // Set after Apply so that a new interval counts at once: 60 minutes read at second 1000 gives
  // 4600. With 0 minutes the next write looks again.
  s.nextReload = now + static_cast<time_t>(s.reloadMinutes) * 60;
  s.haveNextReload = true;
}

// Form 0 is empty, form 2 is seconds and milliseconds since the epoch, and form 1 is local date
// and time.
std::string TimeText(int form) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int millis = static_cast<int>(now.tv_nsec / 1000000);
  char text[64];
  if (form == 0) return "";
  if (form == 2) {
    std::snprintf(text, sizeof text, "%ld.%d", static_cast<long>(now.tv_sec), millis);
    return text;
  }
  char clock[32];
  if (ctime_r(&now.tv_sec, clock) == nullptr) return "";
  // ctime_r gives "Wed Jun 30 21:49:08 1993"; skipping 4 characters and taking 15 leaves "Jun 30
  // 21:49:08", to which the milliseconds are added.
  std::snprintf(text, sizeof text, "%.15s:%03d", clock + 4, millis);
  return text;
}

const char* TagOf(uint32_t level) {
  for (const LevelTag& entry : kTags)
    if (level & entry.bit) return entry.tag;
  return "";
}

// The module a line goes to, with its file ready; nullptr when the line is
// not written.
Module* Target(State& s, const std::string& name, uint32_t level) {
  // This comes before the lookup because it may replace the module table, and an index found
  // earlier would be stale.
  ReloadWhenDue(s);
  int index = FindModule(s, name);
  if (index < 0) {
    if (!s.tracesEnabled || !s.modules[0].inUse) return nullptr;
    index = 0;
  }
  Module& module = s.modules[index];
  // Every bit of the level must be in the mask: level 3 is refused by a mask of 1. The last test
  // rejects level 0, which passes the mask test.
  if ((level & module.mask) != level || (module.output & 3) == 0 || (level & kLevelBits) == 0)
    return nullptr;
  // WriteLine indexes files with this value, so a module without a file stops here, even if it is
  // set to standard error.
  if (module.file < 0) return nullptr;
  tl::log::PrepareLogFile(&s.files[module.file], &s.prefix, module.maxSize, module.backups);
  return &module;
}

// Needs a module returned by Target. The prefix is written with fputs, apart from the caller's
// format, so a percent sign in a module name is not taken as a conversion.
void WriteLine(State& s, Module& module, const std::string& name, uint32_t level,
               const char* format, va_list args) {
  const std::string time = TimeText(s.timeForm);
  std::string prefix;
  if (level != kProcInfoOnly) {
    char text[512];
    std::snprintf(text, sizeof text, "%s|%s|PID=%4ld|TID=%4ld|%4s|", time.c_str(), name.c_str(),
                  static_cast<long>(getpid()), static_cast<long>(gettid()), TagOf(level));
    prefix = text;
  }
  LogFile& file = s.files[module.file];
  if ((module.output & 1) && file.stream != nullptr) {
    // Opening the file clears the flag, so a rolled file gets its own header, carrying the name
    // and time of the first line written to it.
    if (!file.headerWritten) {
      const std::string rule(kRuleWidth, '-');
      std::fprintf(file.stream, "%s\n%s: Log file '%s.LOG' start %s\n%s\n", rule.c_str(),
                   kVersionText, name.c_str(), time.c_str(), rule.c_str());
      file.headerWritten = true;
    }
    va_list copy;
    // Each output formats from its own copy, because vfprintf uses up the list it is given.
    va_copy(copy, args);
    std::fputs(prefix.c_str(), file.stream);
    std::vfprintf(file.stream, format, copy);
    std::fputc('\n', file.stream);
    std::fflush(file.stream);
    va_end(copy);
  }
  if (module.output & 2) {
    va_list copy;
    va_copy(copy, args);
    std::fputs(prefix.c_str(), stderr);
    std::vfprintf(stderr, format, copy);
    std::fputc('\n', stderr);
    va_end(copy);
  }
}

// The rows follow the line just written and go to the file alone. SecretField picks the bytes that
// FormatDump is to mask.
void WriteDump(State& s, Module& module, const void* data, size_t length) {
  LogFile& file = s.files[module.file];
  if (!(module.output & 1) || file.stream == nullptr) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string dump = tl::log::FormatDump(bytes, length, tl::log::SecretField(bytes, length));
  std::fwrite(dump.data(), 1, dump.size(), file.stream);
  std::fflush(file.stream);
}

// Common path of the four writing functions. A null format, or a dump without data, drops the line
// before the lock is taken and before any configuration is read.
void Log(const char* given, uint32_t level, const void* data, size_t length, bool dump,
         const char* format, va_list args) {
  if (format == nullptr) return;
  if (dump && (data == nullptr || length == 0)) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A given name is used unchanged; NULL means the name set by tllogSetModuleName, which is read
  // here under the lock.
  const std::string name = given != nullptr ? std::string(given) : s.current;
  Module* module = Target(s, name, level);
  if (module == nullptr) return;
  WriteLine(s, *module, name, level, format, args);
  if (dump) WriteDump(s, *module, data, length);
}

}  // namespace

extern "C" {

void tllogLog(const char* module, uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log(module, level, nullptr, 0, false, format, args);
  va_end(args);
}

void tllogTrace(uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log(nullptr, level, nullptr, 0, false, format, args);
  va_end(args);
}

void tllogLogBin(const char* module, uint32_t level, const void* data, size_t length,
                 const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log(module, level, data, length, true, format, args);
  va_end(args);
}

void tllogTraceBin(uint32_t level, const void* data, size_t length, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log(nullptr, level, data, length, true, format, args);
  va_end(args);
}

// NULL clears the name, and later lines without a module of their own are then treated as coming
// from an unknown module.
void tllogSetModuleName(const char* name) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.current = name != nullptr ? UpperCut(name) : std::string();
}

void tllogSetDate(int form) {
  if (form < 0 || form > 2) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.timeForm = form;
}

// Works only on a module already in the table, so it has no effect before the first write has read
// a configuration.
void tllogSetOutput(int selector) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  int index = FindModule(s, s.current);
  if (index >= 0) s.modules[index].output = static_cast<uint32_t>(selector) & 3u;
}

void tllogSetFile(const char* path) {
  if (path == nullptr) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  int index = FindModule(s, s.current);
  if (index < 0) return;
  Module& module = s.modules[index];
  if (module.file < 0 || s.files[module.file].path == path) return;
  // Releasing first lets UseFile take the slot just freed when the table is full. If the new path
  // is refused, file becomes -1 and the module stops writing.
  ReleaseFile(s, module.file);
  module.file = UseFile(s, path);
}

// Later lines under this name are handled like those of an unknown module: dropped, or sent
// through DEFAULT when traces are enabled. The next configuration applied can bring the module
// back.
void tllogClose(const char* name) {
  if (name == nullptr) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  int index = FindModule(s, name);
  if (index < 0) return;
  ReleaseFile(s, s.modules[index].file);
  s.modules[index] = Module{};
}

}  // extern "C"
