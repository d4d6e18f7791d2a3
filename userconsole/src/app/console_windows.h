// Where the console's windows plug in. The application object and the card
// tasks see the main window and the login PIN dialog only through these
// interfaces; the windows' own code fills them (MakeConsoleWindows, beside
// main), so the application layer builds and is tested without them.
#pragma once

#include <memory>

class QObject;
class QWidget;
class TLCardManagement;

// The login PIN dialog (QPinDialog) as the personal-information task drives
// it: showDialog runs on the worker thread, asks the user through the
// dialog's TLGUITrap (events 1010 to 1012) and logs in on the session.
class TLLoginDialog {
 public:
  virtual ~TLLoginDialog() = default;
  // Worker thread. The task does not look at the answer.
  virtual int showDialog(TLCardManagement& session) = 0;
  // The dialog's QObject, deleted (deleteLater) once its task has reported.
  virtual QObject* dialogObject() = 0;
};

// Makes the console's windows (GUI thread).
class TLConsoleWindows {
 public:
  virtual ~TLConsoleWindows() = default;
  // The main window (QTolvaneWindow), without parent; main owns it.
  virtual QWidget* CreateMainWindow() = 0;
  // A login PIN dialog for one personal-information request, child of the
  // main window; null when nobody logs in.
  virtual TLLoginDialog* CreateLoginDialog(QWidget* mainWindow) = 0;
};

// The windows the program uses (defined beside main).
std::unique_ptr<TLConsoleWindows> MakeConsoleWindows();
