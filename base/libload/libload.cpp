/*
 * Tries a library's candidate paths in order with dlopen and keeps the first handle that opens,
 * along with its path. Each failed try adds the loader's message to error_, and a later success
 * clears it. A handle has one owner: a move leaves null in the source, so dlclose runs once per
 * successful open.
 */
#include "tl/libload.h"

#include <dlfcn.h>

#include <utility>
#include <vector>

#include "tl/paths.h"

namespace tl {
namespace {

std::vector<std::string> Candidates(std::string_view name) {
  std::string file(name);
  file += ".so";
  if (name.find('/') != std::string_view::npos) return {file};
  return {paths::InstallPath("lib/" + file), file};
}

}  // namespace

Library::~Library() {
  if (handle_ != nullptr) dlclose(handle_);
}

Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      path_(std::move(other.path_)),
      error_(std::move(other.error_)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    // The handle held so far is released first; overwriting it would leave that library open for
    // good.
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
    error_ = std::move(other.error_);
  }
  return *this;
}

Library Library::Open(std::string_view name) {
  Library library;
  if (name.empty()) {
    library.error_ = "empty library name";
    return library;
  }
  for (const std::string& candidate : Candidates(name)) {
    void* handle = dlopen(candidate.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle != nullptr) {
      library.handle_ = handle;
      library.path_ = candidate;
      library.error_.clear();
      return library;
    }
    const char* why = dlerror();
    if (!library.error_.empty()) library.error_ += "; ";
    library.error_ += why != nullptr ? why : candidate + ": cannot open";
  }
  return library;
}

void* Library::Symbol(const char* name) {
  if (handle_ == nullptr || name == nullptr) return nullptr;
  // dlerror() also clears the pending message, so an older one can't be taken for the reason of
  // this lookup's failure.
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : std::string(name) + ": not found";
  }
  return address;
}

}  // namespace tl
