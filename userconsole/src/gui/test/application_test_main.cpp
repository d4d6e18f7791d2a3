// main of the console's window tests: one TLApplication (offscreen, worker
// pool running, no monitor) for the whole program, then every test. Tests
// drive it with the events the monitor and the tasks would post.
#include <gtest/gtest.h>

#include "tl/test_support.h"

#include "application.h"
#include "reader.h"

int main(int argc, char** argv) {
  tl::testing::SetProcessRoots();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  TLApplication app(argc, argv);
  g_Application = &app;
  qRegisterMetaType<QReader*>("QReader*");  // for QSignalSpy
  const int result = RUN_ALL_TESTS();
  app.Shutdown();
  g_Application = nullptr;
  return result;
}
