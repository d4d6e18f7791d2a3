// Built files a test of the card model uses (modules, libraries), found at
// run time relative to the test program, which lies in
// <build>/userconsole/src/core.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <string>

namespace tl::console::testing {

// <build>/relative.
inline const char* BuiltFile(const std::string& relative) {
  static const std::string root = [] {
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    dir.resize(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
    return dir + "/../../..";
  }();
  static thread_local std::string path;
  path = root + "/" + relative;
  return path.c_str();
}

}  // namespace tl::console::testing

// What cardservice/test/layer_fixture.h opens.
#define TL_FAKE_MODULE_PATH ::tl::console::testing::BuiltFile("testing/fakemodule/libtlfakemodule.so")
#define TL_FAKE_CHOOSER_PATH ::tl::console::testing::BuiltFile("testing/fakemodule/libtlfakechooser.so")
