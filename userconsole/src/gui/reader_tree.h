// The navigation pane of the main window: a tree of the card readers and,
// under each, what can be shown of its card. Pressing an item asks the view
// stack (QReaderViewContainer) for the view of that kind.
#pragma once

#include <QString>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QWidget>

#include "events.h"

class QAction;
class QActionGroup;
class QReader;

// The kinds of TLInfoType that only the tree and the stack use: the blank
// view and the placeholder item "Card Reader not detected".
inline constexpr TLInfoType kInfoNone = static_cast<TLInfoType>(0);
inline constexpr TLInfoType kInfoNoReader = static_cast<TLInfoType>(5);

class QReaderListItem : public QTreeWidgetItem {
 public:
  QReaderListItem(QTreeWidget* tree, const QString& text, TLInfoType kind);
  QReaderListItem(QReaderListItem* parent, const QString& text, TLInfoType kind);

  TLInfoType kind;
  QReader* reader = nullptr;
};

class QReaderList : public QTreeWidget {
  Q_OBJECT
 public:
  explicit QReaderList(QWidget* parent = nullptr);

  // The first item, each before its children, of that kind and reader.
  QTreeWidgetItem* getItem(QReader* reader, TLInfoType kind) const;
  // The reader of the first selected item; none without a selection.
  QReader* getSelectedReader() const;
  // The reader of the top-level item at index; none past the last.
  QReader* getReaderAtIndex(int index) const;
  // The placeholder in when the tree is empty, out when it has two or more
  // top-level items.
  void UpdateNoReaderItem();

 signals:
  void sigSelectView(QReader* reader, TLInfoType type);
  void onItem(QString text);

 public slots:
  void slotNewReader(QReader* reader);
  void slotUpdateView(QReader* reader, TLInfoType type);
  void slotReaderRemoved(QReader* reader);
  void slotCardRemoved(QReader* reader);
  void slotListSelected(QTreeWidgetItem* item, int column);
  void slotActionSelected(QAction* action);

 private:
  QReaderListItem* placeholder() const;

  QActionGroup* actions_;
};

// The left pane: the reader tree in a vertical box.
class QNavView : public QWidget {
 public:
  explicit QNavView(QWidget* parent = nullptr);
  QReaderList* readerList() const { return list_; }

 private:
  QReaderList* list_;
};
