/*
 * Builds a temporary folder tree on the first FuzzRoot call and points the TOLVANE_ variables into
 * it, so a target has to call FuzzRoot or WriteRootFile before any code that reads those
 * variables.
 */
#include "tl/fuzz/fuzz_root.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tl::fuzz {

namespace {

std::string MakeRoot() {
  char dir[] = "/tmp/tlfuzz_XXXXXX";
  // mkdtemp overwrites the X's in place, so dir has to be a writable array and holds the real path
  // afterwards.
  if (mkdtemp(dir) == nullptr) std::abort();
  const std::string r = dir;
  for (const char* sub : {"run", "named", "ini", "etc", "user"}) std::filesystem::create_directories(r + "/" + sub);
  std::filesystem::permissions(r + "/user", std::filesystem::perms::owner_all);
  setenv("TOLVANE_ROOT", r.c_str(), 1);
  setenv("TOLVANE_RUN_DIR", (r + "/run").c_str(), 1);
  setenv("TOLVANE_NAMED_DIR", (r + "/named").c_str(), 1);
  setenv("TOLVANE_DRIVER_INI_DIR", (r + "/ini").c_str(), 1);
  setenv("TOLVANE_ETC_DIR", (r + "/etc").c_str(), 1);
  setenv("TOLVANE_USER_DIR", (r + "/user").c_str(), 1);
  return r;
}

void RemoveRoot() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the exit handler.
  std::filesystem::remove_all(FuzzRoot(), ec);
}

}  // namespace

const std::string& FuzzRoot() {
  static const std::string root = MakeRoot();
  // Registered after root is made, so it runs before root is destroyed.
  [[maybe_unused]] static const int cleanup = std::atexit(RemoveRoot);
  return root;
}

void WriteRootFile(std::string_view relative, std::string_view text) {
  const std::filesystem::path path = std::filesystem::path(FuzzRoot()) / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace tl::fuzz
