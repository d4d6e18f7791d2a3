// The console's windows: QTolvaneWindow as the main window, and a login PIN
// dialog per personal-information request.
#include "app/console_windows.h"

#include "main_window.h"
#include "pin_dialog.h"

namespace {

class ConsoleWindows : public TLConsoleWindows {
 public:
  QWidget* CreateMainWindow() override { return new QTolvaneWindow; }
  // A child of the main window that stays on top of other windows.
  TLLoginDialog* CreateLoginDialog(QWidget* mainWindow) override {
    return new QPinDialog(mainWindow, Qt::Dialog | Qt::WindowStaysOnTopHint);
  }
};

}  // namespace

std::unique_ptr<TLConsoleWindows> MakeConsoleWindows() { return std::make_unique<ConsoleWindows>(); }
