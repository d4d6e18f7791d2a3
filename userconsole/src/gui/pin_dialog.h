// The login PIN dialog of a personal-information request. The worker runs
// showDialog, which decides from the card's PIN status what to ask and asks
// through the dialog's TLGUITrap (events 1010 to 1012); the GUI thread shows
// the dialog and the messages and answers with the user's choice. After a
// login it runs the forced PIN change when the card demands one.
#pragma once

#include <QDialog>
#include <QMutex>
#include <QPointer>
#include <QString>

#include "console_windows.h"
#include "gui_trap.h"

class CTLEventParam;
class QChangePinDlgStandAlone;
class QLineEdit;
class QPushButton;
class QReader;

class QPinDialog : public QDialog, public TLLoginDialog {
  Q_OBJECT
 public:
  // Hidden until the worker asks for the PIN.
  QPinDialog(QWidget* parent, Qt::WindowFlags flags);
  // Wipes the PIN; deletes the forced PIN change dialog it made (by then its
  // task has ended).
  ~QPinDialog() override;

  // Worker thread: 3 when the user cancelled or the reader or card went
  // away, 4 when logged in or no login is needed, 5 when the card is locked,
  // its PIN status is an error, or a demanded PIN change was not completed.
  int showDialog(TLCardManagement& session) override;
  QObject* dialogObject() override { return this; }
  // Worker thread: posts the event to this dialog and waits for the answer.
  int sendEvent(int type, int param);

  QString readerName() const { return readerName_; }
  QLineEdit* pinField() const { return field_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }
  // The forced PIN change dialog the last PIN request made, if any.
  QChangePinDlgStandAlone* forcedDialog() const;
  // True while a PIN taken by OK waits for the worker (tests).
  bool holdsPin();

 public slots:
  // OK: the PIN goes to the worker; the field is emptied.
  void accept() override;
  // Cancel, Escape, the close box: the worker's question answered -18000.
  void reject() override;
  void slotReaderRemoved(QReader* reader);
  void slotCardRemoved(QReader* reader);

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void AskPin(const CTLEventParam& event);
  void ShowPinError(const CTLEventParam& event);
  void Finish(const CTLEventParam& event);
  void Answer(int answer);
  void SetButtonsEnabled(bool enabled);
  QString TakePin();
  void WipePin();

  QPushButton* ok_;
  QPushButton* cancel_;
  QLineEdit* field_;
  QMutex pinMutex_;  // the GUI sets and wipes the PIN, the worker takes it
  QString pin_;
  QString readerName_;  // written by the worker before its first request
  TLGUITrap trap_;
  quint64 pending_ = 0;  // the worker's request the user's choice answers
  QPointer<QChangePinDlgStandAlone> forced_;
};
