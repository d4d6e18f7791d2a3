// tlconsole: the user console. Takes no options of its own.
#include <QWidget>
#include <memory>

#include "application.h"
#include "console_windows.h"

extern QWidget* mainwindow;
QWidget* mainwindow = nullptr;

int main(int argc, char** argv) {
  TLApplication application(argc, argv);
  g_Application = &application;
  std::unique_ptr<TLConsoleWindows> windows = MakeConsoleWindows();
  mainwindow = windows->CreateMainWindow();
  mainwindow->setMinimumSize(700, 400);
  mainwindow->show();
  application.setWindows(windows.get(), mainwindow);
  application.startReadersMonitor();
  (void)application.exec();
  // Threads first (pending dialog questions answered, workers joined), so
  // that no task posts to a window that is gone; then the windows.
  application.Shutdown();
  delete mainwindow;
  mainwindow = nullptr;
  g_Application = nullptr;
  return 0;
}
