// The console's windows: QTolvaneWindow as the main window.
#include "app/console_windows.h"

#include "main_window.h"

namespace {

class ConsoleWindows : public TLConsoleWindows {
 public:
  QWidget* CreateMainWindow() override { return new QTolvaneWindow; }
  TLLoginDialog* CreateLoginDialog(QWidget*) override { return nullptr; }
};

}  // namespace

std::unique_ptr<TLConsoleWindows> MakeConsoleWindows() { return std::make_unique<ConsoleWindows>(); }
