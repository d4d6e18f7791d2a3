// main of the console's widget tests: one QApplication (offscreen) for the
// whole program, then every test.
#include <gtest/gtest.h>

#include "tl/test_support.h"

#include <QApplication>

int main(int argc, char** argv) {
  tl::testing::SetProcessRoots();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
