/*
 * Shows one view at a time and keeps at most one per reader and kind, plus a blank one. A reader
 * holds only integer references; views_ turns them into widgets, and Lookup yields null for one
 * that is gone. slotSelectView makes a missing view, shows it and asks for its data through
 * sigGetInfo; slotUpdateView fills views from the reader's card; the removal slots discard them
 * when the card or reader goes.
 */
#include "view_container.h"

#include <atomic>

#include "application.h"
#include "card_views.h"
#include "personal_info_view.h"
#include "reader.h"
#include "reader_tree.h"

namespace {

// Unique across stacks, so a reference never names another stack's view.
int NextReference() {
  static std::atomic<int> next{1};
  return next.fetch_add(1);
}

bool IsReaderType(TLInfoType type) { return type == kInfoReader || type == kInfoPersonal || type == kInfoCard; }

}  // namespace

QReaderViewContainer::QReaderViewContainer(QWidget* parent) : QStackedWidget(parent) {
  // Gives the stack a current widget from the start; the sigGetInfo it emits reaches no one, as
  // nothing can be connected yet.
  slotSelectView(nullptr, kInfoNone);
  if (g_Application != nullptr) {
    connect(g_Application, &TLApplication::sigNewCardInfo, this, &QReaderViewContainer::slotUpdateView);
    connect(g_Application, &TLApplication::sigCancelCardInfo, this, &QReaderViewContainer::slotRemoveView);
    connect(g_Application, &TLApplication::sigReaderRemoved, this, &QReaderViewContainer::slotReaderRemoved);
    connect(g_Application, &TLApplication::sigCardRemoved, this, &QReaderViewContainer::slotCardRemoved);
  }
}

QWidget* QReaderViewContainer::Lookup(int reference) const {
  QWidget* view = views_.value(reference);
  return view != nullptr && indexOf(view) >= 0 ? view : nullptr;
}

QWidget* QReaderViewContainer::GetView(QReader* reader, TLInfoType type) const {
  if (type == kInfoNone) return Lookup(blank_);
  if (!IsReaderType(type) || reader == nullptr) return nullptr;
  return Lookup(reader->view(type));
}

QWidget* QReaderViewContainer::CreateView(QReader* reader, TLInfoType type) {
  QWidget* view = nullptr;
  if (type == kInfoNone) {
    view = new QBlanckView;
  } else if (reader != nullptr && type == kInfoReader) {
    view = new QReaderView;
  } else if (reader != nullptr && type == kInfoPersonal) {
    view = new QPersonalInfoView;
  } else if (reader != nullptr && type == kInfoCard) {
    view = new QCardView;
  } else {
    return nullptr;
  }
  const int reference = NextReference();
  views_.insert(reference, view);
  (type == kInfoNone ? blank_ : reader->view(type)) = reference;
  // The stack becomes the owner, but its current widget stays unless it was empty, so
  // slotUpdateView can build views unseen.
  addWidget(view);
  return view;
}

void QReaderViewContainer::slotSelectView(QReader* reader, TLInfoType type) {
  QWidget* view = GetView(reader, type);
  const bool created = view == nullptr;
  if (created) view = CreateView(reader, type);
  if (view != nullptr) setCurrentWidget(view);
  // Sent after the view is in place, so an answer given during the emit finds it and is not
  // dropped by slotUpdateView.
  if (created) emit sigGetInfo(reader, type);
}

void QReaderViewContainer::slotUpdateView(QReader* reader, TLInfoType type) {
  if (reader == nullptr || !IsReaderType(type)) return;
  QWidget* view = GetView(reader, type);
  // Personal information goes only to the view that asked for it: one that
  // is gone went with its card, and a view made now would stand, empty or
  // with the old card's data, for the reader's next card without asking.
  if (view == nullptr && type == kInfoPersonal) return;
  if (view == nullptr) view = CreateView(reader, type);
  if (type == kInfoPersonal) {
    static_cast<QPersonalInfoView*>(view)->UpdateView(reader->card);
  } else if (type == kInfoCard) {
    static_cast<QCardView*>(view)->UpdateView(reader->card);
  }
}

void QReaderViewContainer::slotRemoveView(QReader* reader, TLInfoType type) {
  if (reader == nullptr || !IsReaderType(type)) return;
  QWidget* view = GetView(reader, type);
  if (view == nullptr) return;
  // Picks the replacement while the view is still in the stack; otherwise QStackedWidget would
  // choose one itself.
  if (view == currentWidget()) slotSelectView(type == kInfoReader ? nullptr : reader, type == kInfoReader ? kInfoNone : kInfoReader);
  removeWidget(view);
  // Needs the old reference, so it comes before the -1 is stored.
  views_.remove(reader->view(type));
  reader->view(type) = -1;
  // removeWidget only takes the view off the stack and leaves deleting it to the caller.
  delete view;
}

void QReaderViewContainer::slotCardRemoved(QReader* reader) {
  slotRemoveView(reader, kInfoCard);
  slotRemoveView(reader, kInfoPersonal);
}

void QReaderViewContainer::slotReaderRemoved(QReader* reader) {
  slotCardRemoved(reader);
  // Comes last because removing a shown card view may just have made a reader view to replace it;
  // the other order would leave that one behind.
  slotRemoveView(reader, kInfoReader);
}
