#include "tl/libload.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tl/test_support.h"

namespace {

using SampleFn = int (*)();

// Copies the alternative build into <install root>/lib/libtlsample.so.
void InstallAlternative(const tl::testing::TempRoot& root) {
  std::filesystem::copy_file(std::string(tl::testing::BuiltFile(TL_SAMPLE_DIR)) + "/libtlsample_alt.so",
                             root.Path("lib/libtlsample.so"));
}

int CallSample(const char* name) {
  tl::Library library = tl::Library::Open(name);
  if (!library) return -1;
  auto fn = library.Function<SampleFn>("tlSampleValue");
  return fn == nullptr ? -2 : fn();
}

TEST(LibraryOpen, NameResolution) {
  tl::testing::TempRoot root;
  const std::string absolute = std::string(tl::testing::BuiltFile(TL_SAMPLE_DIR)) + "/libtlsample";
  struct Case {
    std::string name;
    bool installed;  // libtlsample.so (answers 2) sits in <install root>/lib
    int expected;
  };
  const Case cases[] = {
      {"libtlsample", true, 2},            // install root first
      {"libtlsample", false, 1},           // then the loader's search path
      {absolute, true, 1},                 // a path is opened as given + ".so"
      {absolute + ".so", false, -1},       // ... so ".so" is never left out
      {"libtlsample.so", false, -1},       // a bare name always gains ".so"
      {"libtlmissing", true, -1},
      {"", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.installed ? " (installed)" : ""));
    std::error_code ignored;
    std::filesystem::remove(root.Path("lib/libtlsample.so"), ignored);
    if (c.installed) InstallAlternative(root);
    EXPECT_EQ(CallSample(c.name.c_str()), c.expected);
  }
}

TEST(LibraryOpen, PathNamesSkipInstallRoot) {
  tl::testing::TempRoot root;
  InstallAlternative(root);
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(root.path());
  // A name with "/" is opened relative to the current directory only,
  // never looked for in the install root or the loader's search path.
  tl::Library missing = tl::Library::Open("./libtlsample");
  tl::Library relative = tl::Library::Open("lib/libtlsample");
  std::filesystem::current_path(previous);

  EXPECT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative.path(), "lib/libtlsample.so");
  auto fn = relative.Function<SampleFn>("tlSampleValue");
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 2);
}

TEST(LibraryFunction, MissingSymbolAndMoves) {
  tl::testing::TempRoot root;
  tl::Library library = tl::Library::Open("libtlsample");
  ASSERT_TRUE(library);
  EXPECT_EQ(library.path(), "libtlsample.so");
  EXPECT_EQ(library.Function<SampleFn>("tlNoSuchFunction"), nullptr);
  EXPECT_NE(library.error().find("tlNoSuchFunction"), std::string::npos);

  tl::Library moved = std::move(library);
  EXPECT_FALSE(library);
  EXPECT_EQ(library.Symbol("tlSampleValue"), nullptr);
  auto fn = moved.Function<SampleFn>("tlSampleValue");
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 1);

  tl::Library empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.Symbol("tlSampleValue"), nullptr);
}

}  // namespace
