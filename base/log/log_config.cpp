/*
 * Turns the configuration text into a Config in two passes. The first cleans the lines and gathers
 * them under their section headers; the second applies the first DEFAULT section, then uses the
 * result as the starting settings of each other section. The sections are collected first because
 * DEFAULT may stand anywhere in the file, yet modules placed before it inherit from it too. A
 * number that can't be used leaves the earlier setting in place, and the caller's Config is
 * replaced only when reading ended without an error.
 */
#include "log_config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tl::log {
namespace {

constexpr size_t kLineBuffer = 1024;  // at most 1023 characters a line

// DEBUGLEVEL words, tested in this order; NONE is tested last of all.
struct LevelWord {
  const char* word;
  uint32_t mask;
};
constexpr LevelWord kLevelWords[] = {
    {"ERROR", 0x01},   {"INFO", 0x02},     {"WARN", 0x02},     {"VERBOSE", 0x02},
    {"DEBUG", 0x04},   {"FUNCBEG", 0x08},  {"FUNCEND", 0x10},  {"BEGINEND", 0x18},
    {"PROCINFO", 0x20}, {"ALL", 0x3F},
};

enum class Key { kDebugLevel, kLogFileName, kMaxFileSize, kMaxFileBackups, kReloadPeriod, kEnableTraces };

// Keys, tested in this order against the upper-cased line.
struct KeyName {
  Key key;
  const char* name;
  bool defaultOnly;
};
constexpr KeyName kKeys[] = {
    {Key::kDebugLevel, "DEBUGLEVEL", false},     {Key::kLogFileName, "LOGFILENAME", false},
    {Key::kMaxFileSize, "MAXFILESIZE", false},   {Key::kMaxFileBackups, "MAXFILEBACKUPS", false},
    {Key::kReloadPeriod, "RELOADPERIOD", true},  {Key::kEnableTraces, "ENABLETRACES", true},
};

struct Section {
  std::string name;
  std::vector<std::string> lines;
};

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool Contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// The number from the first digit on and the text that follows it.
bool LeadingNumber(std::string_view value, uint64_t* number, std::string_view* rest) {
  size_t start = 0;
  while (start < value.size() && !std::isdigit(static_cast<unsigned char>(value[start]))) ++start;
  if (start == value.size()) return false;
  size_t end = start;
  uint64_t n = 0;
  while (end < value.size() && std::isdigit(static_cast<unsigned char>(value[end]))) {
    uint64_t digit = static_cast<uint64_t>(value[end] - '0');
    // Stops at UINT64_MAX instead of wrapping. The test is n * 10 + digit > UINT64_MAX, rearranged
    // so that it can't overflow itself; once at the limit, n stays there for further digits.
    n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
    ++end;
  }
  *number = n;
  *rest = value.substr(end);
  return true;
}

void ApplyKey(Key key, std::string_view value, bool isDefault, ModuleSettings* module,
              Config* config) {
  uint64_t number = 0;
  std::string_view unit;
  switch (key) {
    case Key::kDebugLevel:
      module->mask = ApplyLevelWords(value, module->mask);
      break;
    case Key::kLogFileName:
      // A path that is too long is dropped, not cut, which leaves no file rather than a wrong one.
      module->file = value.size() <= kMaxPath ? std::string(value) : std::string();
      break;
    case Key::kMaxFileSize:
      if (LeadingNumber(value, &number, &unit) && number != 0) {
        // The range is checked before the shift so that no high bits are lost: 3MB gives 3 << 20 =
        // 3145728. The unit must follow the digits directly; without one the size stays.
        if (unit.starts_with("MB") && number <= (UINT64_MAX >> 20))
          module->maxSize = number << 20;
        else if (unit.starts_with("KB") && number <= (UINT64_MAX >> 10))
          module->maxSize = number << 10;
      }
      break;
    case Key::kMaxFileBackups:
      if (LeadingNumber(value, &number, &unit))
        module->backups = static_cast<uint32_t>(std::min<uint64_t>(number, kMaxBackups));
      break;
    case Key::kReloadPeriod:
      if (!isDefault) break;
      // The bound keeps the hour product within 32 bits; it applies to minutes as well. 2H gives
      // 120.
      if (LeadingNumber(value, &number, &unit) && number != 0 && number <= UINT32_MAX / 60) {
        if (unit.starts_with("H"))
          config->reloadMinutes = static_cast<uint32_t>(number * 60);
        else if (unit.starts_with("M"))
          config->reloadMinutes = static_cast<uint32_t>(number);
      }
      break;
    case Key::kEnableTraces:
      if (!isDefault) break;
      if (Contains(value, "ON"))
        config->tracesEnabled = true;
      else if (Contains(value, "OFF"))
        config->tracesEnabled = false;
      break;
  }
}

// Finds the key by looking for its name anywhere in the upper-cased line, but cuts the value from
// the original line, so level words and units stay case-sensitive. Only the first line for a key
// counts. A line without '=' still uses up its key, with an empty value.
void ApplySection(const Section& section, bool isDefault, ModuleSettings* module, Config* config) {
  bool seen[std::size(kKeys)] = {};
  for (const std::string& line : section.lines) {
    const std::string upper = Upper(line);
    size_t equals = line.find('=');
    std::string_view value =
        equals == std::string::npos ? std::string_view() : std::string_view(line).substr(equals + 1);
    for (size_t k = 0; k < std::size(kKeys); ++k) {
      if (!Contains(upper, kKeys[k].name)) continue;
      if (!seen[k] && (isDefault || !kKeys[k].defaultOnly)) {
        seen[k] = true;
        ApplyKey(kKeys[k].key, value, isDefault, module, config);
      }
      // Leaves after the first key name found, even if it was not applied, so one line never sets
      // two keys.
      break;
    }
  }
}

}  // namespace

std::string CleanLine(std::string_view raw) {
  raw = raw.substr(0, raw.find(';'));
  std::string out;
  for (char c : raw)
    if (c != ' ' && c != '\n' && c != '\r' && c != '"') out += c;
  return out;
}

uint32_t ApplyLevelWords(std::string_view value, uint32_t mask) {
  bool first = true;
  for (const LevelWord& word : kLevelWords) {
    if (!Contains(value, word.word)) continue;
    // From mask 0x3B, "ERROR|DEBUG" becomes 0x01 at the first hit and 0x05 at the second.
    mask = first ? word.mask : (mask | word.mask);
    first = false;
  }
  if (Contains(value, "NONE")) mask = 0;
  return mask;
}

bool ParseConfig(std::FILE* in, Config* out) {
  std::vector<Section> sections;
  char buffer[kLineBuffer];
  while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
    std::string line = CleanLine(buffer);
    if (line.empty()) continue;
    // With '[' at position 0, close is at least 1, so the length close - 1 below can't go
    // negative.
    size_t close = line.find(']');
    if (line[0] == '[' && close != std::string::npos) {
      std::string name = Upper(std::string_view(line).substr(1, close - 1));
      if (name.size() > kMaxModuleName) name.resize(kMaxModuleName);
      sections.push_back({std::move(name), {}});
    } else if (!sections.empty()) {
      sections.back().lines.push_back(std::move(line));
    }
  }
  // fgets returns null both at the end of the file and on an error; only ferror tells them apart.
  if (std::ferror(in)) return false;

  Config config;
  ModuleSettings defaults;
  defaults.name = kDefaultModule;
  auto first = std::find_if(sections.begin(), sections.end(),
                            [](const Section& s) { return s.name == kDefaultModule; });
  if (first != sections.end()) ApplySection(*first, true, &defaults, &config);
  config.modules.push_back(defaults);

  for (const Section& section : sections) {
    if (section.name == kDefaultModule) continue;
    ModuleSettings module = defaults;
    module.name = section.name;
    // The file is the one inherited setting that is taken back; a module needs its own
    // LOGFILENAME.
    module.file.clear();
    ApplySection(section, false, &module, &config);
    // DEFAULT counts towards the limit, and sections beyond it are dropped without failing the
    // parse.
    if (config.modules.size() < kMaxModules) config.modules.push_back(std::move(module));
  }
  *out = std::move(config);
  return true;
}

}  // namespace tl::log
