// tlconsole: the user console. Its one option of its own is --help (or
// -h), which prints the usage and exits before anything starts; Qt's own
// options (-platform, -display ...) pass to Qt, and any other option is
// refused with the usage before anything starts.
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "application.h"
#include "console_windows.h"
#include "keychain_wait.h"
#include "tl/session.h"

extern QWidget* mainwindow;
QWidget* mainwindow = nullptr;

// ---- screenshot hook (demonstration and checks under Xvfb) -----------------
// TOLVANE_CONSOLE_SCREENSHOT=<file.png>: once the first card's properties
// have arrived, its "Smart Card Info" is shown, the main window is saved to
// the file and the console quits; with no card within 60 s it saves what it
// shows and quits. demo/tlconsoledemo sets it. Unset, nothing changes.
static void ArmScreenshot(TLApplication& application, QWidget* window) {
  const QString path = qEnvironmentVariable("TOLVANE_CONSOLE_SCREENSHOT");
  if (path.isEmpty()) return;
  auto save = [window, path] {
    if (!window->grab().save(path, "PNG")) qWarning("tlconsole: the screenshot %s was not written", qPrintable(path));
    QCoreApplication::quit();
  };
  QTimer::singleShot(60000, window, save);
  auto showCard = [window, save](QReader* reader, TLInfoType type) {
    if (type != kInfoCard) return;
    for (QTreeWidget* tree : window->findChildren<QTreeWidget*>()) {
      for (QTreeWidgetItem* item : tree->findItems(reader->name, Qt::MatchExactly)) {
        for (int i = 0; i < item->childCount(); ++i) {
          if (item->child(i)->text(0) != QStringLiteral("Smart Card Info")) continue;
          tree->setCurrentItem(item->child(i));
          emit tree->itemPressed(item->child(i), 0);
        }
      }
    }
    QTimer::singleShot(500, window, save);  // laid out and painted first
  };
  // Connected after the windows, so the tree holds the card's items here.
  QObject::connect(&application, &TLApplication::sigNewCardInfo, window, showCard, Qt::SingleShotConnection);
}
// -----------------------------------------------------------------------------

static bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

// Qt's own options, as QApplication, QGuiApplication and the X11 platform
// take them, each also written with "--".
struct QtOption {
  const char* name;
  bool takesValue;
};
static constexpr QtOption kQtOptions[] = {
    {"platform", true},            // the platform plugin
    {"platformpluginpath", true},  // where platform plugins are looked for
    {"platformtheme", true},       // the platform theme
    {"plugin", true},              // an input plugin
    {"qwindowgeometry", true},     // the first window's geometry
    {"geometry", true},            //   its X11 name
    {"qwindowtitle", true},        // the first window's title
    {"title", true},               //   its X11 name
    {"qwindowicon", true},         // the first window's icon
    {"icon", true},                //   its X11 name
    {"session", true},             // the session manager's session
    {"qmljsdebugger", true},       // QML debugging
    {"style", true},               // the widget style
    {"stylesheet", true},          // a style sheet file
    {"display", true},             // X11: the display
    {"name", true},                // X11: the instance name
    {"visual", true},              // X11: the visual
    {"reverse", false},            // right-to-left layout
    {"testability", false},        // the testability plugin
    {"widgetcount", false},        // widget count at exit (debugging)
    {"qdevel", false},             // debugging aids
    {"qdebug", false},             //   likewise
    {"nograb", false},             // X11: no pointer or keyboard grabs
    {"dograb", false},             // X11: grabs even under a debugger
};
// Written with their value in one argument: "-style=NAME" and the like.
static constexpr const char* kQtOptionsWithEquals[] = {"style", "stylesheet", "qmljsdebugger"};

// The first argument that is no option of Qt's (or a Qt option without its
// value); nullptr when every one is Qt's. Words that are no option are
// left to Qt, which ignores them.
static const char* FirstUnknownOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.size() < 2 || argument[0] != '-') continue;
    std::string_view name = argument.substr(argument.compare(0, 2, "--") == 0 ? 2 : 1);
    const size_t equals = name.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view head = name.substr(0, equals);
      if (std::none_of(std::begin(kQtOptionsWithEquals), std::end(kQtOptionsWithEquals),
                       [&](const char* option) { return head == option; }))
        return argv[i];
      continue;
    }
    const auto* found = std::find_if(std::begin(kQtOptions), std::end(kQtOptions),
                                     [&](const QtOption& option) { return name == option.name; });
    if (found == std::end(kQtOptions)) return argv[i];
    if (found->takesValue && ++i >= argc) return argv[i - 1];
  }
  return nullptr;
}

static constexpr char kUsage[] =
    "usage: tlconsole [--help]\n"
    "The Tolvane user console: the card readers, the card in each (\"Smart Card Info\"),\n"
    "its holder's data (\"My Personal Info\") and the PIN change (Tools > Change PIN).\n"
    "Qt's own options (-platform, -display, -style ...) are passed to Qt.\n";

int main(int argc, char** argv) {
  // Before the application object: no window, no thread, no card access.
  if (AsksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (const char* unknown = FirstUnknownOption(argc, argv)) {
    std::fprintf(stderr, "tlconsole: unknown option or missing value: %s\n%s", unknown, kUsage);
    return 2;
  }
  TLApplication application(argc, argv);
  g_Application = &application;
  // Without a token folder to watch no card-properties task waits for it.
  std::unique_ptr<tl::session::Desktop> desktop = tl::session::MakeLinuxDesktop();
  (void)RegisterKeychainCallback(*desktop);
  std::unique_ptr<TLConsoleWindows> windows = MakeConsoleWindows();
  mainwindow = windows->CreateMainWindow();
  mainwindow->setMinimumSize(700, 400);
  mainwindow->show();
  application.setWindows(windows.get(), mainwindow);
  ArmScreenshot(application, mainwindow);
  application.startReadersMonitor();
  (void)application.exec();
  RemoveKeychainCallback();  // also releases tasks waiting for a change
  // Threads first (pending dialog questions answered, workers joined), so
  // that no task posts to a window that is gone; then the windows.
  application.Shutdown();
  delete mainwindow;
  mainwindow = nullptr;
  g_Application = nullptr;
  return 0;
}
