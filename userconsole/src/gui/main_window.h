// QTolvaneWindow: the console's main window. The reader tree on the left,
// the view stack on the right, the Change PIN wizard, the About box, the
// installed documents, the card-removal setting and, in the status bar, a
// progress bar that runs while a card task does.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <memory>

class AboutDlg;
class QAction;
class QChangePinDialog;
class QMenu;
class QNavView;
class QProgressBar;
class QReaderList;
class QReaderViewContainer;
class QTimer;

class QTolvaneWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit QTolvaneWindow(QWidget* parent = nullptr);
  ~QTolvaneWindow() override;

  QReaderList* readerList() const;
  QReaderViewContainer* viewContainer() const { return container_; }
  QAction* changePinAction() const { return changePin_; }
  QAction* minimizeAction() const { return minimize_; }
  QAction* zoomAction() const { return zoom_; }
  const QList<QAction*>& documentationActions() const { return documents_; }
  QMenu* helpMenu() const { return help_; }
  // "no action", "lock screen", "logoff".
  QAction* cardRemovalAction(int value) const { return removal_[value]; }
  QProgressBar* progressBar() const { return progress_; }
  QChangePinDialog* changePinDialog() const { return wizard_.get(); }

 public slots:
  void slotActivateToolMenu(bool enabled);
  void slotChangePin();
  void slotAbout();
  void slotLaunchDocumentation();
  void CardRemovalNoAction(bool checked);
  void CardRemovalLockScreen(bool checked);
  void CardRemovalLogOff(bool checked);
  // One step of the progress bar: it counts while a card task runs.
  void slotTimerDone();

 protected:
  bool event(QEvent* event) override;

 private:
  void createAction();
  void addTopToolBar();
  void addMenuBar();
  void addStatusBar();
  void InitMenu();
  void CreateDocumentationActions();
  void StoreCardRemoval(unsigned value);
  void ShowCardRemoval(unsigned value);

  QAction* changePin_ = nullptr;
  QAction* about_ = nullptr;
  QAction* quit_ = nullptr;
  QAction* close_ = nullptr;
  QAction* minimize_ = nullptr;
  QAction* zoom_ = nullptr;
  QList<QAction*> documents_;
  QReaderViewContainer* container_ = nullptr;
  QNavView* nav_ = nullptr;
  QMenu* help_ = nullptr;
  QMenu* file_ = nullptr;
  QMenu* tools_ = nullptr;
  QMenu* window_ = nullptr;
  QAction* removal_[3] = {};
  std::unique_ptr<QChangePinDialog> wizard_;
  QPointer<AboutDlg> aboutBox_;
  QProgressBar* progress_ = nullptr;
  QTimer* timer_ = nullptr;
  bool barHidden_ = true;
};
