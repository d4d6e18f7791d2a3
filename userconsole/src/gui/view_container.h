// The right pane of the main window: a stack of views, one shown at a time.
// The blank view belongs to the stack; every other view is one reader's, of
// one type (1 reader, 2 personal information, 3 card), named by the reader's
// view reference of that type.
#pragma once

#include <QHash>
#include <QPointer>
#include <QStackedWidget>

#include "events.h"

class QReader;

class QReaderViewContainer : public QStackedWidget {
  Q_OBJECT
 public:
  explicit QReaderViewContainer(QWidget* parent = nullptr);

  // Type 0 the blank view, 1 to 3 the reader's view of that type; none for
  // other types and for a reference to a view that is not in the stack.
  QWidget* GetView(QReader* reader, TLInfoType type) const;
  // Adds a new view of the type to the stack (not made current) and keeps
  // its reference; none for other types.
  QWidget* CreateView(QReader* reader, TLInfoType type);

 signals:
  // A view was made for a reader and type: the application brings its data.
  void sigGetInfo(QReader* reader, TLInfoType type);

 public slots:
  void slotUpdateView(QReader* reader, TLInfoType type);
  void slotSelectView(QReader* reader, TLInfoType type);
  void slotRemoveView(QReader* reader, TLInfoType type);
  void slotCardRemoved(QReader* reader);
  void slotReaderRemoved(QReader* reader);

 private:
  QWidget* Lookup(int reference) const;

  int blank_ = -1;
  // A view reference is a number given once in the run, never the view's
  // index in the stack, which shifts when a view below it goes.
  QHash<int, QPointer<QWidget>> views_;
};
