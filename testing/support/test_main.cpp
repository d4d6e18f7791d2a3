// main of every test program: the process roots are set before anything
// else runs (see SetProcessRoots), then every test.
#include <gtest/gtest.h>

#include "tl/test_support.h"

int main(int argc, char** argv) {
  tl::testing::SetProcessRoots();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
