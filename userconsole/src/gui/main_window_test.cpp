// The main window: documents from the install root's docs/ folder, the
// card-removal setting against the administrator registry file (read back
// as the card-removal monitor reads it), Minimize and Zoom after state
// changes, the progress bar while a card task runs, the Change PIN action's
// reader and wizard, and the windows the program makes.
#include "main_window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QDesktopServices>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QResizeEvent>
#include <QUrl>
#include <memory>
#include <string>

#include "application.h"
#include "application_driver.h"
#include "card_removal_setting.h"
#include "change_pin_dialog.h"
#include "console_windows.h"
#include "message_recorder.h"
#include "pin_dialog.h"
#include "reader_tree.h"
#include "removal_behavior.h"
#include "tl/test_support.h"
#include "tlregistry.h"

namespace {

// Must name the same key as kAdminSection below: one is used to drop cached values, the other to
// write the file.
constexpr const char* kAdminKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Admin";
constexpr const char* kAdminFile = "reg/tlregadmin.reg";
constexpr const char* kAdminSection = "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Admin]\n";

}  // namespace

// Takes the file URLs that QDesktopServices would open. With refuse, the
// handler names a method it lacks, so QDesktopServices::openUrl answers
// false, as it does where no desktop launcher is found.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  explicit UrlRecorder(bool refuse = false) {
    // QDesktopServices calls the handler by its method's name, so open has to stay a slot under
    // exactly this name.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), this, refuse ? "missing" : "open");
  }
  // The handler is registered for the whole process; left in place, it would point to a destroyed
  // object.
  ~UrlRecorder() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
  QList<QUrl> urls;

 public slots:
  void open(const QUrl& url) { urls.append(url); }
};

namespace {

class MainWindow : public ::testing::Test {
 protected:
  // The registry cache belongs to the process, so without this the next test could read this
  // test's setting instead of its own file.
  void TearDown() override { tlRegClearCache(kAdminKey); }

  // The cache is dropped after the write so that the next read comes from the new file. An empty
  // line gives the section without the value.
  void WriteSetting(const std::string& valueLine) {
    root_.WriteFile(kAdminFile, std::string(kAdminSection) + valueLine + "\n");
    tlRegClearCache(kAdminKey);
  }
  // Made at the first call, not in SetUp, because the constructor reads the documents and the
  // setting: a test prepares its files first. After window_.reset() the next call builds a window
  // that reads them anew.
  QTolvaneWindow& Window() {
    if (!window_) window_ = std::make_unique<QTolvaneWindow>();
    return *window_;
  }
  // The checked card-removal item, -1 for none.
  int Checked() {
    for (int value = 0; value < 3; ++value) {
      if (Window().cardRemovalAction(value)->isChecked()) return value;
    }
    return -1;
  }
  // What a card-removal monitor reading the file now finds.
  static uint32_t MonitorReads() {
    // Dropping the cache and using a new reader object means that a value changed only in this
    // process's memory, and not in the file, is not found.
    tlRegClearCache(kAdminKey);
    return tl::cardmonitor::RemovalBehavior().Refresh();
  }
  QMenu* DocumentationMenu() {
    // The window gives a submenu to one Help entry at most, so the first one found is it; null
    // means there is none.
    for (QAction* action : Window().helpMenu()->actions()) {
      if (action->menu() != nullptr) return action->menu();
    }
    return nullptr;
  }

  // Members are destroyed in reverse order, so the window goes first and its folder last.
  tl::testing::TempRoot root_;
  MessageRecorder boxes_;
  std::unique_ptr<QTolvaneWindow> window_;
};

TEST_F(MainWindow, Documentation_RegularFilesOfTheFolderByNameOpenedAsLocalFiles) {
  root_.WriteFile("docs/User_Guide.en.pdf", "%PDF");
  root_.WriteFile("docs/admin_notes.txt", "notes");
  root_.WriteFile("docs/R&D #1.pdf", "%PDF");
  // Not listed, as QDir leaves out hidden files unless asked for them.
  root_.WriteFile("docs/.hidden.pdf", "%PDF");
  // Makes a folder whose name looks like a document's; neither it nor the file inside may be
  // listed.
  root_.WriteFile("docs/Folder.pdf/inside.pdf", "%PDF");
  root_.WriteFile("elsewhere.pdf", "%PDF");
  // The target is a regular file, so only the test for links can keep this entry out.
  ASSERT_EQ(symlink(root_.Path("elsewhere.pdf").c_str(), root_.Path("docs/Link.pdf").c_str()), 0);

  QStringList texts;
  for (QAction* action : Window().documentationActions()) texts << action->text();
  // The order ignores case: with it, "admin notes" would come last, after the capitals. The '&' is
  // doubled for the menu.
  EXPECT_EQ(texts, (QStringList{"admin notes", "R&&D #1", "User Guide"}));
  QMenu* documentation = DocumentationMenu();
  ASSERT_NE(documentation, nullptr);
  EXPECT_EQ(documentation->title(), "&Documentation");
  EXPECT_EQ(documentation->actions(), Window().documentationActions());

  UrlRecorder opened;
  // By the order above, index 1 is "R&D #1" and index 2 is "User Guide".
  Window().documentationActions()[1]->trigger();
  Window().documentationActions()[2]->trigger();
  ASSERT_EQ(opened.urls.size(), 2);
  // The '#' and the '&' in the name must reach the handler as part of the path.
  EXPECT_EQ(opened.urls[0], QUrl::fromLocalFile(QString::fromStdString(root_.Path("docs/R&D #1.pdf"))));
  EXPECT_EQ(opened.urls[1].toLocalFile(), QString::fromStdString(root_.Path("docs/User_Guide.en.pdf")));

  // A document replaced by a link after the menu was made is not opened.
  ASSERT_EQ(unlink(root_.Path("docs/admin_notes.txt").c_str()), 0);
  // The action still holds the path of the old file, so the slot itself has to notice the change.
  ASSERT_EQ(symlink(root_.Path("elsewhere.pdf").c_str(), root_.Path("docs/admin_notes.txt").c_str()), 0);
  Window().documentationActions()[0]->trigger();
  EXPECT_EQ(opened.urls.size(), 2);
}

TEST_F(MainWindow, Documentation_NoProgramToOpenItShowsTheFilesPath) {
  root_.WriteFile("docs/User_Guide.pdf", "%PDF");
  ASSERT_EQ(Window().documentationActions().size(), 1);
  // Its handler method does not exist, so openUrl() answers false and the slot goes on to the
  // message box.
  UrlRecorder refused(true);
  Window().documentationActions()[0]->trigger();
  ASSERT_EQ(boxes_.shown.size(), 1);
  EXPECT_EQ(boxes_.shown[0].icon, QMessageBox::Information);
  EXPECT_EQ(boxes_.shown[0].parent, &Window());
  EXPECT_TRUE(boxes_.shown[0].text.endsWith("\n" + QString::fromStdString(root_.Path("docs/User_Guide.pdf"))))
      << boxes_.shown[0].text.toStdString();
  // Opened: no box.
  UrlRecorder opened;
  // The new recorder has taken over the "file" scheme from the refusing one, though that one still
  // lives, so the same action now succeeds.
  Window().documentationActions()[0]->trigger();
  EXPECT_EQ(opened.urls.size(), 1);
  EXPECT_EQ(boxes_.shown.size(), 1);
}

TEST_F(MainWindow, Documentation_NoFolderOrAnEmptyOneGivesNoSubmenu) {
  // The empty folder has to come first: the second round removes it, and rmdir works only on an
  // empty folder.
  for (bool folder : {true, false}) {
    if (!folder) {
      ASSERT_EQ(rmdir(root_.Path("docs").c_str()), 0);
    }
    // The menu is built in the constructor, so each round needs a new window.
    window_.reset();
    EXPECT_TRUE(Window().documentationActions().isEmpty());
    EXPECT_EQ(DocumentationMenu(), nullptr);
    const QList<QAction*> help = Window().helpMenu()->actions();
    // Only the separator and About are left, as the submenu would come before them.
    ASSERT_EQ(help.size(), 2);
    EXPECT_TRUE(help[0]->isSeparator());
    EXPECT_EQ(help[1]->text(), "&About");
  }
}

// The line is written to the registry file as it stands, and checked is the item expected from it,
// with -1 for none.
struct SettingCase {
  const char* name;
  const char* line;
  int checked;
};

class MainWindowSetting : public MainWindow, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(MainWindowSetting, CardRemoval_CheckedItemAndEachChoiceStored) {
  WriteSetting(GetParam().line);
  EXPECT_EQ(Checked(), GetParam().checked);
  // 2 and 0 differ from 1, the answer for a missing value, so a write that was lost could not pass
  // for them. In the LogOff case the first choice is the item already checked.
  for (int value : {2, 0, 1}) {
    Window().cardRemovalAction(value)->trigger();
    EXPECT_EQ(Checked(), value);
    // The check mark alone proves nothing about the file, so the value is read back from there as
    // well.
    EXPECT_EQ(MonitorReads(), static_cast<uint32_t>(value));
  }
  EXPECT_TRUE(boxes_.shown.isEmpty());
}

// A missing value or one of the wrong type counts as 1, lock screen. A stored 3 is a proper number
// without an item, so nothing is checked.
INSTANTIATE_TEST_SUITE_P(Values, MainWindowSetting,
                         ::testing::Values(SettingCase{"NoAction", "\"CardRemovalBehavior\"=dword:00000000", 0},
                                           SettingCase{"LogOff", "\"CardRemovalBehavior\"=dword:00000002", 2},
                                           SettingCase{"Three", "\"CardRemovalBehavior\"=dword:00000003", -1},
                                           SettingCase{"Missing", "", 1},
                                           SettingCase{"NotADword", "\"CardRemovalBehavior\"=\"0\"", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindow, CardRemoval_FailedWriteRestoresTheCheckAndSaysSo) {
  WriteSetting("\"CardRemovalBehavior\"=dword:00000000");
  ASSERT_EQ(Checked(), 0);
  // A folder where the file's lock belongs makes every write fail.
  ASSERT_EQ(mkdir(root_.Path("reg/tlregadmin.reg.lock").c_str(), 0755), 0);
  // Qt moves the mark to logoff before the write fails, so the 0 expected next shows that the
  // window put it back.
  Window().cardRemovalAction(2)->trigger();
  EXPECT_EQ(Checked(), 0);
  ASSERT_EQ(boxes_.shown.size(), 1);
  EXPECT_EQ(boxes_.shown[0].title, "Tolvane Error found");
  EXPECT_EQ(boxes_.shown[0].parent, &Window());
  EXPECT_EQ(getCardRemovalBehavior(), 0u);  // the change is not pending in this process

  // With the obstacle gone the same window can store again, and the count of boxes stays at one.
  ASSERT_EQ(rmdir(root_.Path("reg/tlregadmin.reg.lock").c_str()), 0);
  Window().cardRemovalAction(1)->trigger();
  EXPECT_EQ(MonitorReads(), 1u);
  EXPECT_EQ(boxes_.shown.size(), 1);
}

TEST_F(MainWindow, CardRemoval_ChoicesDisabledWhenRegFolderIsNotWritable) {
  EXPECT_TRUE(Window().cardRemovalAction(0)->isEnabled());
  // The right to write is asked once, in the constructor, so the change below shows only in a new
  // window.
  window_.reset();
  // A missing folder holds back every user, where permission bits would not stop root. The folder
  // has to be empty for this, so no setting may be written earlier in the test.
  ASSERT_EQ(rmdir(root_.Path("reg").c_str()), 0);
  ASSERT_FALSE(CardRemovalBehaviorWritable());
  for (int value = 0; value < 3; ++value) EXPECT_FALSE(Window().cardRemovalAction(value)->isEnabled());
  // With no file to read, lock screen is shown as the default, though it cannot be changed.
  EXPECT_EQ(Checked(), 1);
}

TEST_F(MainWindow, WindowState_MinimizeAndZoomFollowTheStateUntilTheNextResize) {
  struct Step {
    Qt::WindowStates state;
    bool minimize;
    bool zoom;
  };
  // Each step differs from the one before, since setWindowState() sends no event when the state
  // stays the same.
  for (const Step& step : {Step{Qt::WindowMaximized, true, false}, Step{Qt::WindowNoState, false, true},
                           Step{Qt::WindowMaximized, true, false}, Step{Qt::WindowMinimized, false, true}}) {
    Window().setWindowState(step.state);
    EXPECT_EQ(Window().minimizeAction()->isEnabled(), step.minimize) << int(step.state);
    EXPECT_EQ(Window().zoomAction()->isEnabled(), step.zoom) << int(step.state);
  }
  // Sent by hand because the window is never shown and so gets no resize of its own here.
  QResizeEvent resize(QSize(800, 500), QSize(700, 400));
  QCoreApplication::sendEvent(&Window(), &resize);
  EXPECT_TRUE(Window().minimizeAction()->isEnabled());
  EXPECT_TRUE(Window().zoomAction()->isEnabled());
}

TEST_F(MainWindow, ProgressBar_CountsWhileACardTaskRunsAndHidesAfter) {
  QProgressBar* bar = Window().progressBar();
  Window().slotTimerDone();
  EXPECT_TRUE(bar->isHidden());
  // One count stands for one running task. The acquire further down takes it back, or later tests
  // would see a task that never ends.
  g_Semaphore.release(1);  // a card task runs
  Window().slotTimerDone();
  EXPECT_FALSE(bar->isHidden());
  // The bar starts at -1, so the first step gives 0 and the hundred that follow give exactly 100.
  EXPECT_EQ(bar->value(), 0);
  for (int i = 0; i < 100; ++i) Window().slotTimerDone();
  EXPECT_EQ(bar->value(), 100);
  Window().slotTimerDone();
  EXPECT_EQ(bar->value(), -1);  // starts over
  Window().slotTimerDone();
  EXPECT_EQ(bar->value(), 0);
  g_Semaphore.acquire(1);
  Window().slotTimerDone();
  EXPECT_TRUE(bar->isHidden());
  // Hidden and reset together, so the next task starts again from an empty bar.
  EXPECT_EQ(bar->value(), -1);
}

TEST_F(MainWindow, ToolMenu_ChangePinFollowsTheUsableCards) {
  ApplicationDriver app;
  // Made before the reader is added: signals are not repeated, and a window made later would miss
  // the one that enables the action.
  Window();
  EXPECT_FALSE(Window().changePinAction()->isEnabled());
  QReader* reader = app.AddReader("Reader");
  app.CardProperties(reader, kCardFlagPiv, kPinLoginNeeded);
  EXPECT_TRUE(Window().changePinAction()->isEnabled());
  app.RemoveCard("Reader");
  EXPECT_FALSE(Window().changePinAction()->isEnabled());
}

struct ReaderChoiceCase {
  const char* name;
  QStringList usable;    // readers with a usable card
  QStringList unusable;  // readers with a locked card
  // A null pointer leaves the tree without a selection. In expected, an empty string means that
  // the wizard opens without a reader.
  const char* selected;  // nullptr: no selection
  const char* expected;  // the wizard's reader
};
// Without it googletest would print a failing case as raw bytes, as it cannot print this struct.
void PrintTo(const ReaderChoiceCase& c, std::ostream* out) { *out << c.name; }

class MainWindowChangePin : public MainWindow, public ::testing::WithParamInterface<ReaderChoiceCase> {};

TEST_P(MainWindowChangePin, ChangePin_ReaderChoice) {
  const ReaderChoiceCase& c = GetParam();
  Window();  // before the readers come, as in the program
  ApplicationDriver app;
  for (const QString& name : c.usable) app.CardProperties(app.AddReader(name), kCardFlagPiv, kPinLoginNeeded);
  for (const QString& name : c.unusable) app.CardProperties(app.AddReader(name), kCardFlagPiv, kPinLocked);
  if (c.selected != nullptr) {
    // The tree item has to exist by now, so the selection follows after the readers are added.
    Window().readerList()->getItem(ApplicationDriver::Find(c.selected), kInfoReader)->setSelected(true);
  }
  // Called directly, so it runs even in the cases where the locked card leaves the menu action
  // disabled.
  Window().slotChangePin();
  ASSERT_NE(Window().changePinDialog(), nullptr);
  EXPECT_EQ(Window().changePinDialog()->readerName(), c.expected);
  EXPECT_TRUE(Window().changePinDialog()->isVisible());
}

// The fallback needs exactly one reader: with A usable and B selected but locked there are two, so
// the name stays empty. With one locked card the fallback finds that same reader and turns it down
// again.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainWindowChangePin,
    ::testing::Values(ReaderChoiceCase{"NoSelectionTwoReaders", {"A", "B"}, {}, nullptr, ""},
                      ReaderChoiceCase{"OneUsableReader", {"A"}, {}, nullptr, "A"},
                      ReaderChoiceCase{"OneLockedCard", {}, {"A"}, nullptr, ""},
                      ReaderChoiceCase{"SelectedUsable", {"A", "B"}, {}, "B", "B"},
                      ReaderChoiceCase{"SelectedLockedOfTwo", {"A"}, {"B"}, "B", ""},
                      ReaderChoiceCase{"SelectedLockedOnly", {}, {"A"}, "A", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindow, ChangePin_BusyWizardShownAgainOtherwiseReplaced) {
  Window();
  ApplicationDriver app;
  app.CardProperties(app.AddReader("Reader"), kCardFlagPiv, kPinLoginNeeded);
  Window().slotChangePin();
  // A QPointer turns null when its object is destroyed, which is how the test tells a replaced
  // wizard from a kept one.
  QPointer<QChangePinDialog> first = Window().changePinDialog();
  ASSERT_NE(first, nullptr);
  Window().slotChangePin();  // not busy: a new wizard
  EXPECT_TRUE(first.isNull());
  QPointer<QChangePinDialog> second = Window().changePinDialog();
  ASSERT_NE(second, nullptr);

  // Puts the wizard in its busy state without typing any PIN.
  second->setState(QChangePinDialog::kSubmitted);  // the change task is queued
  ASSERT_TRUE(second->isBusy());
  // Hidden so that the next call has to bring it back, not merely leave it open.
  second->hide();
  Window().slotChangePin();
  EXPECT_EQ(Window().changePinDialog(), second.data());
  EXPECT_TRUE(second->isVisible());

  // The task's result arrives; then the wizard may go.
  while (second->isBusy()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  // No longer busy, so this call destroys the wizard and makes a new one, as the first calls did.
  Window().slotChangePin();
  EXPECT_TRUE(second.isNull());
}

TEST_F(MainWindow, ConsoleWindows_MainWindowAndALoginDialogOnTopOfIt) {
  std::unique_ptr<TLConsoleWindows> windows = MakeConsoleWindows();
  // The window has no parent to delete it, so the caller has to own it.
  std::unique_ptr<QWidget> main(windows->CreateMainWindow());
  ASSERT_NE(qobject_cast<QTolvaneWindow*>(main.get()), nullptr);
  EXPECT_EQ(main->parentWidget(), nullptr);
  // Not owned here: the main window is the dialog's parent and deletes it.
  TLLoginDialog* login = windows->CreateLoginDialog(main.get());
  auto* dialog = qobject_cast<QPinDialog*>(login->dialogObject());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->parentWidget(), main.get());
  EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(dialog->windowType(), Qt::Dialog);
  // Creating the dialog does not show it; that is left to the code that asks for a login.
  EXPECT_TRUE(dialog->isHidden());
}

}  // namespace

#include "main_window_test.moc"
