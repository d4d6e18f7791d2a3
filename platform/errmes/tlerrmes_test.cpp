/*
 * Checks that the scripted setting decides the answers in call order. Each case writes a registry
 * text under a temporary root, then a child process calls TLErrMesDisplayEx once per expected
 * answer and exits with 0 only when all of them match.
 */
#include "tlerrmes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "tl/test_support.h"

namespace {

// Each case runs in a child process: the answers are taken per process.
struct Case {
  const char* name;
  const char* setting;  // null: no value
  std::vector<int32_t> answers;
};

class Answers : public ::testing::TestWithParam<Case> {};

TEST_P(Answers, TLErrMesDisplayEx_AnswersTheScriptInOrder) {
  tl::testing::TempRoot root;
  std::string text = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\ErrMes]\n";
  // A null setting leaves the key without its value, so no script is found and the call falls
  // through to the dialog, which answers 0 with nowhere to show.
  if (GetParam().setting != nullptr) text += std::string("\"Answers\"=\"") + GetParam().setting + "\"\n";
  root.WriteFile("reg/tlregdef.reg", text);
  EXPECT_EXIT(
      {
        // Nowhere to show a dialog: the setting alone answers.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDERR_FILENO);
        for (int32_t expected : GetParam().answers)
          if (TLErrMesDisplayEx(-18003, 0, 1, 1, 1) != expected) _exit(1);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// In "x,1" the "x" answers 0 but still takes up a position, so the second call gets 1 and the
// third, past the end, 0.
INSTANTIATE_TEST_SUITE_P(Scripts, Answers,
                         ::testing::Values(Case{"RetryThenCancel", "1,0", {1, 0, 0}},
                                           Case{"RetryTwice", "1,1", {1, 1, 0}},
                                           Case{"NoSetting", nullptr, {0, 0}},
                                           Case{"Garbage", "x,1", {0, 1, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
