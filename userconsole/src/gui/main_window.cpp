/*
 * Builds the console's main window and answers its menus, its toolbars and the state of card tasks
 * that run elsewhere. The constructor makes the actions first, because toolbars and menus share
 * them, then the reader tree and view stack, and last the signal links and a timer. Change PIN
 * stays disabled until the application's signal enables it; its slot picks a reader from the tree
 * and keeps one wizard at a time. The card removal choices mirror a stored setting and are put
 * back when a write fails. On each timer tick the count of g_Semaphore decides whether the
 * progress bar moves or hides.
 */
#include "main_window.h"

#include <QActionGroup>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPalette>
#include <QPixmap>
#include <QProgressBar>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QUrl>

#include "about_dialog.h"
#include "application.h"
#include "card_removal_setting.h"
#include "change_pin_dialog.h"
#include "images/tool_quit.xpm"
#include "message_box.h"
#include "reader.h"
#include "reader_tree.h"
#include "tl/paths.h"
#include "view_container.h"

namespace {

QString DocumentsFolder() { return QString::fromStdString(tl::paths::InstallPath("docs")); }

// A document is a regular file directly in the documents folder, not a link.
bool IsDocument(const QFileInfo& info) {
  // The link test is needed beside isFile(), which follows a link and is true for one that points
  // to a regular file. A file in a subfolder fails the path comparison.
  return !info.isSymLink() && info.isFile() && info.absolutePath() == QDir(DocumentsFolder()).absolutePath();
}

// The menu text of a document: its name up to the first dot, '_' shown as a
// blank, '&' shown as itself.
QString DocumentTitle(const QFileInfo& info) {
  // "User_Guide.en.pdf" becomes "User Guide", and "R&D #1.pdf" becomes "R&&D #1", which a menu
  // draws as "R&D #1". A single '&' would be taken as a shortcut mark and vanish.
  return info.baseName().replace(QLatin1Char('_'), QLatin1Char(' ')).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

QTolvaneWindow::QTolvaneWindow(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(tr("Tolvane User Console"));
  setWindowIcon(QIcon(QStringLiteral(":/images/Tolvane.png")));
  setIconSize(QSize(20, 20));
  QPalette white = palette();
  white.setColor(backgroundRole(), Qt::white);
  setPalette(white);

  createAction();
  addTopToolBar();
  addMenuBar();
  addStatusBar();
  InitMenu();

  auto* splitter = new QSplitter(this);
  nav_ = new QNavView;
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  container_ = new QReaderViewContainer;
  scroll->setWidget(container_);
  splitter->addWidget(nav_);
  splitter->addWidget(scroll);
  // Both sides start equally wide; the stretch factors 0 and 20 then give extra width to the views
  // and leave the tree as it is.
  splitter->setSizes({300, 300});
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 20);
  splitter->setAutoFillBackground(true);
  setCentralWidget(splitter);

  // Without an application object the window still comes up, but Change PIN then stays disabled,
  // as nothing calls slotActivateToolMenu.
  if (g_Application != nullptr) {
    connect(g_Application, &TLApplication::sigActivateToolMenu, this, &QTolvaneWindow::slotActivateToolMenu);
    connect(container_, &QReaderViewContainer::sigGetInfo, g_Application, &TLApplication::slotGetInfo);
  }
  // readerList() goes through nav_, so this must come after the tree is made.
  connect(readerList(), &QReaderList::sigSelectView, container_, &QReaderViewContainer::slotSelectView);

  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, &QTolvaneWindow::slotTimerDone);
  // Without an application the interval is the default of TLConsoleTimings.
  timer_->start(g_Application != nullptr ? g_Application->timings().progressMs : TLConsoleTimings{}.progressMs);
}

QTolvaneWindow::~QTolvaneWindow() = default;

QReaderList* QTolvaneWindow::readerList() const { return nav_->readerList(); }

// Must run before addTopToolBar() and addMenuBar(), which hand these pointers on. The window is
// the parent of each action and deletes it.
void QTolvaneWindow::createAction() {
  quit_ = new QAction(QIcon(QPixmap(tool_quit)), tr("&Quit"), this);
  quit_->setToolTip(tr("Quit"));
  connect(quit_, &QAction::triggered, qApp, &QCoreApplication::quit);

  close_ = new QAction(tr("&Close"), this);
  close_->setShortcut(QKeySequence(QStringLiteral("Ctrl+W")));
  // Close is in no menu, and a shortcut works only for an action attached to a widget; without
  // this line Ctrl+W would do nothing.
  addAction(close_);
  connect(close_, &QAction::triggered, this, &QWidget::close);

  minimize_ = new QAction(tr("&Minimize"), this);
  minimize_->setShortcut(QKeySequence(QStringLiteral("Ctrl+M")));
  connect(minimize_, &QAction::triggered, this, &QWidget::showMinimized);

  zoom_ = new QAction(tr("&Zoom"), this);
  connect(zoom_, &QAction::triggered, this, &QWidget::showMaximized);

  changePin_ = new QAction(QIcon(QStringLiteral(":/images/change_PIN.png")), tr("C&hange PIN..."), this);
  changePin_->setToolTip(tr("Change PIN"));
  connect(changePin_, &QAction::triggered, this, &QTolvaneWindow::slotChangePin);

  // Fills documents_, which addMenuBar() reads once to decide whether there is a Documentation
  // submenu.
  CreateDocumentationActions();

  about_ = new QAction(QIcon(QStringLiteral(":/images/about.png")), tr("&About"), this);
  about_->setToolTip(tr("About"));
  connect(about_, &QAction::triggered, this, &QTolvaneWindow::slotAbout);
}

// Runs once per window: a file added to the folder later has no menu entry until a new window is
// made. A missing folder leaves the list empty.
void QTolvaneWindow::CreateDocumentationActions() {
  const QDir folder(DocumentsFolder());
  if (!folder.exists()) return;
  // Files only: no folder, no link (which could lead out of the folder), no
  // device or pipe; hidden files are not listed.
  const QFileInfoList entries = folder.entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Name | QDir::IgnoreCase);
  for (const QFileInfo& entry : entries) {
    if (!IsDocument(entry)) continue;
    auto* action = new QAction(DocumentTitle(entry), this);
    // The title has lost the extension and the underscores, so the slot needs the full path from
    // here to find the file again.
    action->setData(entry.absoluteFilePath());
    connect(action, &QAction::triggered, this, &QTolvaneWindow::slotLaunchDocumentation);
    documents_.append(action);
  }
}

void QTolvaneWindow::addTopToolBar() {
  auto* pin = new QToolBar(this);
  pin->addAction(changePin_);
  addToolBar(pin);
  auto* about = new QToolBar(this);
  about->addAction(about_);
  addToolBar(about);
}

void QTolvaneWindow::addMenuBar() {
  file_ = menuBar()->addMenu(tr("&File"));
  file_->addAction(quit_);

  tools_ = menuBar()->addMenu(tr("&Tools"));
  tools_->addAction(changePin_);
  QMenu* removal = tools_->addMenu(tr("&Card Removal Behavior"));
  auto* group = new QActionGroup(removal);
  group->setExclusive(true);
  const QString texts[3] = {tr("no action"), tr("lock screen"), tr("logoff")};
  // The index is the stored value: 0 no action, 1 lock screen, 2 logoff. The texts, the handlers
  // and removal_ must keep this same order.
  void (QTolvaneWindow::*handlers[3])(bool) = {&QTolvaneWindow::CardRemovalNoAction, &QTolvaneWindow::CardRemovalLockScreen,
                                               &QTolvaneWindow::CardRemovalLogOff};
  // The write replaces a file in reg/: without the right to, the choices
  // are shown but cannot be made.
  const bool writable = CardRemovalBehaviorWritable();
  for (int value = 0; value < 3; ++value) {
    removal_[value] = new QAction(texts[value], group);
    removal_[value]->setCheckable(true);
    removal_[value]->setEnabled(writable);
    removal->addAction(removal_[value]);
    // triggered comes only from a user's choice or trigger(), not from setChecked(), so showing
    // the stored value does not write it again.
    connect(removal_[value], &QAction::triggered, this, handlers[value]);
  }
  // Only after the loop, as ShowCardRemoval() uses all three actions.
  ShowCardRemoval(getCardRemovalBehavior());

  window_ = menuBar()->addMenu(tr("&Window"));
  window_->addAction(minimize_);
  window_->addAction(zoom_);

  help_ = menuBar()->addMenu(tr("&Help"));
  if (!documents_.isEmpty()) {
    QMenu* documentation = help_->addMenu(tr("&Documentation"));
    documentation->addActions(documents_);
  }
  help_->addSeparator();
  help_->addAction(about_);
}

void QTolvaneWindow::addStatusBar() {
  auto* area = new QWidget;
  auto* row = new QHBoxLayout(area);
  row->setContentsMargins(5, 5, 5, 5);
  row->setSpacing(6);
  auto* message = new QLabel;
  message->setTextFormat(Qt::PlainText);
  QFont bold = message->font();
  bold.setWeight(QFont::Bold);
  message->setFont(bold);
  message->setAlignment(Qt::AlignLeft);
  // Set only to measure the height of a line of text for the minimum below; the lasting text
  // follows.
  message->setText(tr("Message"));
  message->setMinimumHeight(message->sizeHint().height());
  message->setText(tr(" Tolvane "));
  message->setToolTip(tr("Message area"));
  auto* line = new QFrame;
  line->setFrameShape(QFrame::VLine);
  line->setFrameShadow(QFrame::Sunken);
  progress_ = new QProgressBar;
  progress_->setRange(0, 100);
  // Leaves the value at -1, one below the range, so the first step in slotTimerDone() shows 0.
  progress_->reset();
  progress_->setMaximumWidth(100);
  // Matches barHidden_, which starts as true.
  progress_->hide();
  row->addWidget(message);
  row->addWidget(line);
  row->addWidget(progress_);
  row->addStretch();
  statusBar()->addWidget(area, 1);
  statusBar()->setSizeGripEnabled(true);
}

void QTolvaneWindow::InitMenu() {
  changePin_->setEnabled(false);
  about_->setEnabled(true);
  quit_->setEnabled(true);
}

// The toolbar button and the Tools entry are one action, so both change together.
void QTolvaneWindow::slotActivateToolMenu(bool enabled) { changePin_->setEnabled(enabled); }

// Takes the selected reader if its card can be handled, else the sole reader if there is just one
// and its card can be. Otherwise the wizard gets an empty name: with a locked card selected in B
// and a usable one in A, A is not chosen instead.
void QTolvaneWindow::slotChangePin() {
  QReader* reader = readerList()->getSelectedReader();
  if (reader == nullptr || !reader->CanHandleCard()) {
    reader = nullptr;
    if (readerList()->topLevelItemCount() == 1) {
      QReader* only = readerList()->getReaderAtIndex(0);
      if (only != nullptr && only->CanHandleCard()) reader = only;
    }
  }
  // A busy wizard waits for its task's result, which the task posts to it.
  if (wizard_ != nullptr && wizard_->isBusy()) {
    wizard_->show();
    wizard_->raise();
    wizard_->activateWindow();
    return;
  }
  // Destroys the old wizard before the new one is built; the assignment alone would have both
  // alive for a moment.
  wizard_.reset();
  wizard_ = std::make_unique<QChangePinDialog>(reader != nullptr ? reader->name : QString(), nullptr,
                                               Qt::Dialog | Qt::WindowStaysOnTopHint);
  wizard_->show();
}

void QTolvaneWindow::slotAbout() {
  // The QPointer turns null if the box gets deleted, and the next call then makes a new one.
  if (aboutBox_ == nullptr) aboutBox_ = new AboutDlg(this);
  aboutBox_->show();
  aboutBox_->raise();
  aboutBox_->activateWindow();
}

void QTolvaneWindow::slotLaunchDocumentation() {
  auto* action = qobject_cast<QAction*>(sender());
  // sender() is null when the slot is called directly rather than by a signal; there is then no
  // path to open.
  if (action == nullptr) return;
  // Checked again: the entry may have been replaced since the menu was made.
  const QFileInfo document(action->data().toString());
  if (!IsDocument(document)) return;
  const QString path = document.absoluteFilePath();
  // fromLocalFile() escapes the name: in "R&D #1.pdf" the '#' would otherwise start a fragment and
  // cut the path short.
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(path))) return;
  // No program opens it here (no desktop launcher): say where it is.
  TLMessageRequest request;
  request.parent = this;
  request.icon = QMessageBox::Information;
  request.title = tr("Documentation");
  request.text = tr("No program was found to open this document. It is the file\n%1").arg(path);
  TLShowMessage(request);
}

void QTolvaneWindow::CardRemovalNoAction(bool checked) {
  // In an exclusive group the chosen item reports true, even when it was checked already. The one
  // that loses its mark sends no triggered, so one choice makes one write.
  if (checked) StoreCardRemoval(0);
}
void QTolvaneWindow::CardRemovalLockScreen(bool checked) {
  if (checked) StoreCardRemoval(1);
}
void QTolvaneWindow::CardRemovalLogOff(bool checked) {
  if (checked) StoreCardRemoval(2);
}

// Qt has moved the check mark before this runs. After a failed write the mark is therefore put
// back first, and the box comes up over a menu that shows the stored value.
void QTolvaneWindow::StoreCardRemoval(unsigned value) {
  if (setCardRemovalBehavior(value)) return;
  // Nothing was stored (and nothing is left pending): show what is.
  ShowCardRemoval(getCardRemovalBehavior());
  TLShowError(this, tr("The card removal behavior could not be saved."));
}

// A value of 3 or more leaves all three unchecked, so an unknown setting is not shown as one of
// the choices.
void QTolvaneWindow::ShowCardRemoval(unsigned value) {
  for (unsigned i = 0; i < 3; ++i) {
    if (i != value) removal_[i]->setChecked(false);
  }
  if (value < 3) removal_[value]->setChecked(true);
}

// A round takes 102 ticks while a task runs: from -1 the value climbs to 100 in 101 ticks, and the
// next tick resets it to -1. The first idle tick hides the bar, and later idle ticks change
// nothing.
void QTolvaneWindow::slotTimerDone() {
  if (g_Semaphore.available() > 0) {
    if (barHidden_) {
      progress_->show();
      barHidden_ = false;
    }
    if (progress_->value() <= 99) {
      progress_->setValue(progress_->value() + 1);
    } else {
      progress_->reset();
    }
  } else if (!barHidden_) {
    progress_->reset();
    progress_->hide();
    barHidden_ = true;
  }
}

bool QTolvaneWindow::event(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) {
    // A maximized window that is then minimized carries both flags, so both are masked and only
    // maximized alone counts.
    const bool maximized = (windowState() & (Qt::WindowMaximized | Qt::WindowMinimized)) == Qt::WindowMaximized;
    minimize_->setEnabled(maximized);
    zoom_->setEnabled(!maximized);
  } else if (event->type() == QEvent::Resize) {
    minimize_->setEnabled(true);
    zoom_->setEnabled(true);
  }
  // The base class gets the event in every case; layout, painting and closing depend on it.
  return QMainWindow::event(event);
}
