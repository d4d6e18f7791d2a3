// The console's windows until the main window and its dialogs are built: a
// bare window, and no login dialog (nobody logs in).
#include <QWidget>

#include "app/console_windows.h"

namespace {

class BareWindows : public TLConsoleWindows {
 public:
  QWidget* CreateMainWindow() override {
    auto* window = new QWidget;
    window->setWindowTitle(QStringLiteral("Tolvane"));
    return window;
  }
  TLLoginDialog* CreateLoginDialog(QWidget*) override { return nullptr; }
};

}  // namespace

std::unique_ptr<TLConsoleWindows> MakeConsoleWindows() { return std::make_unique<BareWindows>(); }
