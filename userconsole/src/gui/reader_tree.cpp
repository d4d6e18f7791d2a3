/*
 * Keeps a tree in step with the application's signals: a bold top-level item per reader, with its
 * card's entries as children. Items carry a reader pointer and a kind, and getItem finds them by
 * that pair, so the slots need no index of their own. Adding or removing a reader ends in
 * UpdateNoReaderItem, which swaps the placeholder in or out. A mouse press leaves as
 * sigSelectView, with the pressed item's reader and kind.
 */
#include "reader_tree.h"

#include <QActionGroup>
#include <QFont>
#include <QHeaderView>
#include <QIcon>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include "application.h"
#include "reader.h"

namespace {

QFont BoldFont(const QFont& base) {
  QFont bold = base;
  bold.setWeight(QFont::Bold);
  return bold;
}

// A top-level item: a reader or the placeholder.
QReaderListItem* AddTopItem(QReaderList* tree, const QString& text, TLInfoType kind, QReader* reader) {
  auto* item = new QReaderListItem(tree, text, kind);
  item->reader = reader;
  item->setIcon(0, QIcon(QStringLiteral(":/images/smart_card.png")));
  item->setFont(0, BoldFont(tree->font()));
  return item;
}

void AddCardItem(QReaderListItem* parent, const QString& text, TLInfoType kind, const QString& icon) {
  auto* item = new QReaderListItem(parent, text, kind);
  // Children repeat the reader so that a press on one, or getSelectedReader, gets it without
  // climbing to the parent.
  item->reader = parent->reader;
  item->setIcon(0, QIcon(icon));
}

}  // namespace

QReaderListItem::QReaderListItem(QTreeWidget* tree, const QString& text, TLInfoType kind)
    : QTreeWidgetItem(tree, QStringList{text}), kind(kind) {}

QReaderListItem::QReaderListItem(QReaderListItem* parent, const QString& text, TLInfoType kind)
    : QTreeWidgetItem(parent, QStringList{text}), kind(kind) {}

QReaderList::QReaderList(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(1);
  setHeaderLabels({tr("Smart Card")});
  QFont headerFont = BoldFont(header()->font());
  headerFont.setPointSize(12);
  header()->setFont(headerFont);
  setRootIsDecorated(true);
  setAllColumnsShowFocus(false);
  setIconSize(QSize(20, 20));
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSortingEnabled(false);
  setFrameStyle(QFrame::Box | QFrame::Sunken);
  setLineWidth(0);
  setMidLineWidth(1);
  // The signals are connected only here, so g_Application has to be set before the tree is built;
  // otherwise the placeholder stays until a slot is called directly.
  if (g_Application != nullptr) {
    connect(g_Application, &TLApplication::sigNewReader, this, &QReaderList::slotNewReader);
    connect(g_Application, &TLApplication::sigNewCardInfo, this, &QReaderList::slotUpdateView);
    connect(g_Application, &TLApplication::sigReaderRemoved, this, &QReaderList::slotReaderRemoved);
    connect(g_Application, &TLApplication::sigCardRemoved, this, &QReaderList::slotCardRemoved);
  }
  // itemPressed comes from the mouse alone: moving the selection with the arrow keys does not
  // change the view.
  connect(this, &QTreeWidget::itemPressed, this, &QReaderList::slotListSelected);
  actions_ = new QActionGroup(this);
  actions_->setExclusive(true);
  connect(actions_, &QActionGroup::triggered, this, &QReaderList::slotActionSelected);
  UpdateNoReaderItem();
}

QTreeWidgetItem* QReaderList::getItem(QReader* reader, TLInfoType kind) const {
  for (QTreeWidgetItemIterator it(const_cast<QReaderList*>(this)); *it != nullptr; ++it) {
    // The cast holds only while every item put in this tree is a QReaderListItem.
    auto* item = static_cast<QReaderListItem*>(*it);
    if (item->kind == kind && item->reader == reader) return item;
  }
  return nullptr;
}

QReader* QReaderList::getSelectedReader() const {
  const QList<QTreeWidgetItem*> selected = selectedItems();
  return selected.isEmpty() ? nullptr : static_cast<QReaderListItem*>(selected.first())->reader;
}

QReader* QReaderList::getReaderAtIndex(int index) const {
  if (index < 0 || index >= topLevelItemCount()) return nullptr;
  return static_cast<QReaderListItem*>(topLevelItem(index))->reader;
}

QReaderListItem* QReaderList::placeholder() const {
  return static_cast<QReaderListItem*>(getItem(nullptr, kInfoNoReader));
}

void QReaderList::UpdateNoReaderItem() {
  // The placeholder is counted too. After the first reader the count is 2 and the placeholder
  // goes, leaving 1; a second reader makes 2 again, where placeholder() is null and delete does
  // nothing.
  const int count = topLevelItemCount();
  if (count == 0) {
    AddTopItem(this, tr("Card Reader not detected"), kInfoNoReader, nullptr);
  } else if (count >= 2) {
    delete placeholder();  // takes itself out of the tree
  }
}

void QReaderList::slotNewReader(QReader* reader) {
  if (reader == nullptr || getItem(reader, kInfoReader) != nullptr) return;
  AddTopItem(this, reader->name, kInfoReader, reader);
  UpdateNoReaderItem();
}

void QReaderList::slotUpdateView(QReader* reader, TLInfoType type) {
  if (type != kInfoCard) return;
  auto* item = static_cast<QReaderListItem*>(getItem(reader, kInfoReader));
  if (item == nullptr) return;
  // Appended without looking for older children: slotCardRemoved has to have emptied the item
  // before the next card's properties arrive.
  AddCardItem(item, tr("Smart Card Info"), kInfoCard, QStringLiteral(":/images/smart_card_info.png"));
  // Either bit is enough, and both together still give one entry.
  if ((reader->card.flags & (kCardFlagCac | kCardFlagPiv)) != 0) {
    AddCardItem(item, tr("My Personal Info"), kInfoPersonal, QStringLiteral(":/images/personal_info.png"));
  }
  item->setExpanded(true);
}

void QReaderList::slotCardRemoved(QReader* reader) {
  QTreeWidgetItem* item = getItem(reader, kInfoReader);
  if (item == nullptr) return;
  // takeChildren gives up ownership, so the children have to be deleted here; the reader's own
  // item stays.
  qDeleteAll(item->takeChildren());
}

void QReaderList::slotReaderRemoved(QReader* reader) {
  QTreeWidgetItem* item = getItem(reader, kInfoReader);
  if (item == nullptr) return;
  delete takeTopLevelItem(indexOfTopLevelItem(item));
  UpdateNoReaderItem();
}

void QReaderList::slotListSelected(QTreeWidgetItem* item, int) {
  auto* entry = static_cast<QReaderListItem*>(item);
  if (entry == nullptr || entry->kind == kInfoNoReader) return;
  emit sigSelectView(entry->reader, entry->kind);
}

void QReaderList::slotActionSelected(QAction*) {}

QNavView::QNavView(QWidget* parent) : QWidget(parent), list_(new QReaderList) {
  auto* box = new QVBoxLayout(this);
  // The layout makes this widget the parent of list_, which was created without one, and so its
  // owner.
  box->addWidget(list_);
}
