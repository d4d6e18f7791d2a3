// The trace log's configuration file, parsed into plain settings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tl::log {

inline constexpr size_t kMaxModules = 128;
inline constexpr size_t kMaxFiles = 128;
inline constexpr size_t kMaxModuleName = 33;
inline constexpr size_t kMaxPath = 511;
inline constexpr uint32_t kMaxBackups = 999;

inline constexpr uint32_t kDefaultMask = 0x3B;
inline constexpr uint64_t kDefaultMaxSize = 0xA00000;
inline constexpr uint32_t kDefaultBackups = 5;
inline constexpr uint32_t kDefaultOutput = 1;
inline constexpr uint32_t kDefaultReloadMinutes = 60;
inline constexpr const char* kDefaultModule = "DEFAULT";

struct ModuleSettings {
  std::string name;
  uint32_t mask = kDefaultMask;
  uint64_t maxSize = kDefaultMaxSize;
  uint32_t backups = kDefaultBackups;
  uint32_t output = kDefaultOutput;
  std::string file;  // empty: none
};

struct Config {
  uint32_t reloadMinutes = kDefaultReloadMinutes;
  bool tracesEnabled = false;
  std::vector<ModuleSettings> modules;  // [0] is DEFAULT; at most kMaxModules
};

// A line as the parser sees it: cut at the first ';', without spaces, line
// ends and double quotes.
std::string CleanLine(std::string_view raw);

// The mask after a DEBUGLEVEL value: the first level word found replaces
// `mask`, later ones add to it, NONE gives 0, no word leaves it.
uint32_t ApplyLevelWords(std::string_view value, uint32_t mask);

// Reads the whole file; false on a read error.
bool ParseConfig(std::FILE* in, Config* out);

}  // namespace tl::log
