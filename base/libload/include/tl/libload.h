// Opens one of the system's own libraries by name and resolves its functions.
//
// A name without "/" is looked for as <install root>/lib/<name>.so, then as
// <name>.so through the loader's search path; a name that holds "/" is opened
// only as <name>.so. The library is closed when the last Library owning it
// goes away.
#pragma once

#include <string>
#include <string_view>

namespace tl {

class Library {
 public:
  Library() = default;
  ~Library();
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // An empty Library (operator bool false) when the name is empty or no
  // candidate opens; error() then tells why. Binding is lazy.
  [[nodiscard]] static Library Open(std::string_view name);

  explicit operator bool() const { return handle_ != nullptr; }

  // The path the library was opened from.
  const std::string& path() const { return path_; }
  // The loader's last complaint (open or resolve), empty when none.
  const std::string& error() const { return error_; }

  // The address of an exported symbol, or nullptr.
  [[nodiscard]] void* Symbol(const char* name);

  // The exported function `name` as the function-pointer type Fn, or nullptr.
  template <typename Fn>
  [[nodiscard]] Fn Function(const char* name) {
    return reinterpret_cast<Fn>(Symbol(name));
  }

 private:
  void* handle_ = nullptr;
  std::string path_;
  std::string error_;
};

}  // namespace tl
