// The reader tree and the view stack as the main window wires them, driven
// by the application object's events; items pressed with the mouse.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "application_driver.h"
#include "card_views.h"
#include "message_recorder.h"
#include "personal_info_view.h"
#include "reader_tree.h"
#include "view_container.h"

namespace {

QStringList Texts(const QTreeWidgetItem* item) {
  QStringList texts;
  for (int i = 0; i < item->childCount(); ++i) texts << item->child(i)->text(0);
  return texts;
}

// Joins a real tree and view stack in one window. Both react to the application object that app_
// drives; its events are delivered at once, so a test can check the result right after sending
// one.
class ReaderViews : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_unique<QWidget>();
    auto* row = new QHBoxLayout(window_.get());
    // Both panes are created without parents; adding them to the layout makes window_ their owner,
    // so the raw pointers need no delete.
    nav_ = new QNavView;
    stack_ = new QReaderViewContainer;
    row->addWidget(nav_);
    row->addWidget(stack_);
    // The tree and the stack do not know each other: without this connection a press would be
    // signalled but show nothing.
    QObject::connect(list(), &QReaderList::sigSelectView, stack_, &QReaderViewContainer::slotSelectView);
    window_->resize(600, 400);
    window_->show();
    // Press aims at real item positions, which need a window that is laid out and on show.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  QReaderList* list() const { return nav_->readerList(); }
  QTreeWidgetItem* Item(QReader* reader, TLInfoType kind) const { return list()->getItem(reader, kind); }
  void Press(QTreeWidgetItem* item) {
    ASSERT_NE(item, nullptr);
    // visualItemRect is in viewport coordinates, so for an item scrolled out of sight the click
    // would land outside the viewport.
    list()->scrollToItem(item);
    QTest::mousePress(list()->viewport(), Qt::LeftButton, {}, list()->visualItemRect(item).center());
    QTest::mouseRelease(list()->viewport(), Qt::LeftButton, {}, list()->visualItemRect(item).center());
  }
  // A reader whose card's properties have arrived.
  QReader* ReaderWithCard(const QString& name, int flags, const QString& user = {}) {
    QReader* reader = app_.AddReader(name);
    app_.CardProperties(reader, flags, kPinVerified, user);
    return reader;
  }

  // Members are destroyed in reverse order: window_ with the tree and stack first, then app_,
  // whose destructor removes leftover readers, and boxes_ last, so a box raised during that
  // removal is still recorded.
  MessageRecorder boxes_;
  ApplicationDriver app_;
  std::unique_ptr<QWidget> window_;
  QNavView* nav_ = nullptr;
  QReaderViewContainer* stack_ = nullptr;
};

TEST_F(ReaderViews, Start_PlaceholderAloneAndBlankViewShown) {
  ASSERT_EQ(list()->topLevelItemCount(), 1);
  auto* placeholder = static_cast<QReaderListItem*>(list()->topLevelItem(0));
  EXPECT_EQ(placeholder->text(0), "Card Reader not detected");
  EXPECT_EQ(placeholder->kind, kInfoNoReader);
  EXPECT_EQ(placeholder->reader, nullptr);
  EXPECT_NE(qobject_cast<QBlanckView*>(stack_->currentWidget()), nullptr);
  EXPECT_EQ(stack_->currentWidget(), stack_->GetView(nullptr, kInfoNone));

  QSignalSpy select(list(), &QReaderList::sigSelectView);
  Press(placeholder);
  // slotListSelected drops a press on the placeholder, which has no reader to show.
  EXPECT_EQ(select.count(), 0);
  EXPECT_EQ(list()->getSelectedReader(), nullptr);
}

TEST_F(ReaderViews, Readers_PlaceholderGoesAndComesBackAndATwiceAnnouncedReaderIsOneItem) {
  const QString name = QStringLiteral("Reader & <b>One</b>");
  QReader* one = app_.AddReader(name);
  app_.AddReader(name);
  ASSERT_EQ(list()->topLevelItemCount(), 1);
  EXPECT_EQ(list()->topLevelItem(0)->text(0), name);
  EXPECT_EQ(list()->getReaderAtIndex(0), one);
  EXPECT_EQ(list()->getReaderAtIndex(1), nullptr);
  EXPECT_EQ(Item(nullptr, kInfoNoReader), nullptr);

  QReader* two = app_.AddReader("Reader Two");
  EXPECT_EQ(list()->topLevelItemCount(), 2);
  EXPECT_EQ(list()->getReaderAtIndex(1), two);

  app_.RemoveReader(name);
  ASSERT_EQ(list()->topLevelItemCount(), 1);
  EXPECT_EQ(list()->topLevelItem(0)->text(0), "Reader Two");
  app_.RemoveReader("Reader Two");
  ASSERT_EQ(list()->topLevelItemCount(), 1);
  EXPECT_NE(Item(nullptr, kInfoNoReader), nullptr);
  // The one item left is the placeholder again, so index 0 is valid yet has no reader.
  EXPECT_EQ(list()->getReaderAtIndex(0), nullptr);
}

struct KindCase {
  const char* name;
  int flags;
  QStringList items;
};

// ReaderViews is already a Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class ReaderViewsByKind : public ReaderViews, public ::testing::WithParamInterface<KindCase> {};

TEST_P(ReaderViewsByKind, CardProperties_ChildrenPerCardKindGoneWithTheCard) {
  QReader* reader = ReaderWithCard("Reader", GetParam().flags);
  QTreeWidgetItem* item = Item(reader, kInfoReader);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(Texts(item), GetParam().items);
  EXPECT_TRUE(item->isExpanded());
  for (int i = 0; i < item->childCount(); ++i) EXPECT_EQ(static_cast<QReaderListItem*>(item->child(i))->reader, reader);

  app_.RemoveCard("Reader");
  EXPECT_EQ(item->childCount(), 0);
  EXPECT_EQ(Item(reader, kInfoReader), item);
}

// CacAndPiv sets both flags and still expects a single My Personal Info; with neither flag only
// the card entry is left.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReaderViewsByKind,
    ::testing::Values(KindCase{"Cac", kCardFlagCac, {"Smart Card Info", "My Personal Info"}},
                      KindCase{"Piv", kCardFlagPiv, {"Smart Card Info", "My Personal Info"}},
                      KindCase{"CacAndPiv", kCardFlagCac | kCardFlagPiv, {"Smart Card Info", "My Personal Info"}},
                      KindCase{"Other", 0, {"Smart Card Info"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderViews, CardRemoved_ShownCardViewGivesWayToTheReaderView) {
  QReader* reader = ReaderWithCard("Reader", kCardFlagPiv, "Jane");
  auto* card = qobject_cast<QCardView*>(stack_->GetView(reader, kInfoCard));
  ASSERT_NE(card, nullptr);  // made and filled when the properties arrived
  EXPECT_EQ(card->userName(), "Jane");
  // Arriving properties build the card view behind the current one; only a press brings it
  // forward.
  EXPECT_NE(stack_->currentWidget(), card);

  Press(Item(reader, kInfoCard));
  EXPECT_EQ(stack_->currentWidget(), card);
  app_.RemoveCard("Reader");
  EXPECT_EQ(stack_->GetView(reader, kInfoCard), nullptr);
  EXPECT_EQ(stack_->GetView(reader, kInfoPersonal), nullptr);
  // The reader view did not exist until now: slotRemoveView makes it to replace the shown card
  // view before that one is deleted.
  EXPECT_NE(qobject_cast<QReaderView*>(stack_->currentWidget()), nullptr);
  EXPECT_EQ(stack_->currentWidget(), stack_->GetView(reader, kInfoReader));
  EXPECT_EQ(stack_->count(), 2);  // the blank view and the reader view
}

TEST_F(ReaderViews, CardView_ShowsCardValuesAsTheyAre) {
  const QString user = QStringLiteral("<b>Jane</b> &amp; <img src=x>");
  QReader* reader = ReaderWithCard("Reader", 0, user);
  auto* card = qobject_cast<QCardView*>(stack_->GetView(reader, kInfoCard));
  ASSERT_NE(card, nullptr);
  QLabel* shown = nullptr;
  for (QLabel* label : card->findChildren<QLabel*>()) {
    if (label->text() == user) shown = label;
  }
  ASSERT_NE(shown, nullptr);
  // QLabel's default format guesses from the text and would render these tags; plain text shows
  // the characters themselves.
  EXPECT_EQ(shown->textFormat(), Qt::PlainText);
}

TEST_F(ReaderViews, ReaderRemoved_ShownViewGivesWayToTheBlankView) {
  QReader* reader = ReaderWithCard("Reader", kCardFlagCac);
  Press(Item(reader, kInfoPersonal));
  ASSERT_NE(qobject_cast<QPersonalInfoView*>(stack_->currentWidget()), nullptr);
  // The shown personal view first gives way to a newly made reader view, which is then removed in
  // turn for the blank view, so the count ends at 1 and not 2.
  app_.RemoveReader("Reader");
  EXPECT_EQ(stack_->currentWidget(), stack_->GetView(nullptr, kInfoNone));
  EXPECT_EQ(stack_->count(), 1);
}

TEST_F(ReaderViews, PersonalInfo_OneRequestPerViewAndANewOneAfterAFailure) {
  QReader* reader = ReaderWithCard("Reader", kCardFlagCac);
  QSignalSpy info(stack_, &QReaderViewContainer::sigGetInfo);
  ASSERT_TRUE(info.isValid());
  Press(Item(reader, kInfoPersonal));
  // The second press finds the existing view, and sigGetInfo goes out only when one is missing.
  Press(Item(reader, kInfoPersonal));
  ASSERT_EQ(info.count(), 1);
  EXPECT_EQ(info.at(0).at(0).value<QReader*>(), reader);
  EXPECT_EQ(info.at(0).at(1).value<TLInfoType>(), kInfoPersonal);

  app_.PersonalInfo(reader, -18000);  // sigCancelCardInfo with type 2
  EXPECT_EQ(stack_->GetView(reader, kInfoPersonal), nullptr);
  EXPECT_EQ(reader->view(kInfoPersonal), -1);
  EXPECT_EQ(stack_->currentWidget(), stack_->GetView(reader, kInfoReader));

  // Losing the personal view made a reader view, which emitted a sigGetInfo of its own; clearing
  // drops it, so the count below is the press alone.
  info.clear();
  Press(Item(reader, kInfoPersonal));
  ASSERT_EQ(info.count(), 1);
  EXPECT_EQ(info.at(0).at(1).value<TLInfoType>(), kInfoPersonal);
  EXPECT_NE(qobject_cast<QPersonalInfoView*>(stack_->currentWidget()), nullptr);
}

TEST_F(ReaderViews, PersonalInfo_ArrivingAfterItsCardLeftMakesNoViewForTheNextCard) {
  QReader* reader = ReaderWithCard("Reader", kCardFlagPiv);
  Press(Item(reader, kInfoPersonal));
  app_.RemoveCard("Reader");
  app_.PersonalInfo(reader, 0);  // the request's result, after the card left
  EXPECT_EQ(stack_->GetView(reader, kInfoPersonal), nullptr);

  app_.CardProperties(reader, kCardFlagPiv);  // the next card
  // Created this late so that earlier requests, the one for the replacement reader view among
  // them, are not counted.
  QSignalSpy info(stack_, &QReaderViewContainer::sigGetInfo);
  ASSERT_TRUE(info.isValid());
  // A leftover view would be found here and no request sent, so a count of 1 shows that the next
  // card starts afresh.
  Press(Item(reader, kInfoPersonal));
  ASSERT_EQ(info.count(), 1);
  EXPECT_EQ(info.at(0).at(1).value<TLInfoType>(), kInfoPersonal);
}

TEST_F(ReaderViews, SmartCardInfoAndReaderItem_AskForNoCardData) {
  QReader* reader = ReaderWithCard("Reader", kCardFlagPiv);
  QSignalSpy info(stack_, &QReaderViewContainer::sigGetInfo);
  ASSERT_TRUE(info.isValid());
  Press(Item(reader, kInfoCard));
  // The card view was already made when the properties arrived, so this press creates nothing.
  EXPECT_EQ(info.count(), 0);
  Press(Item(reader, kInfoReader));
  Press(Item(reader, kInfoCard));
  Press(Item(reader, kInfoReader));
  ASSERT_EQ(info.count(), 1);  // the reader view was made: nothing the application acts on
  EXPECT_EQ(info.at(0).at(1).value<TLInfoType>(), kInfoReader);
}

TEST_F(ReaderViews, ViewReferences_StayWithTheirReaderWhenAnotherReadersViewGoes) {
  QReader* one = ReaderWithCard("Reader 1", kCardFlagPiv, "First");
  QReader* two = ReaderWithCard("Reader 2", kCardFlagPiv, "Second");
  Press(Item(one, kInfoReader));
  Press(Item(one, kInfoPersonal));
  app_.RemoveCard("Reader 1");  // views below reader 2's leave the stack
  // The stack held blank, card 1, card 2, reader 1 and personal 1 at positions 0 to 4. Taking out
  // card 1 moves card 2 from 2 to 1, so a saved position would now point elsewhere; the references
  // that the readers hold do not shift.
  auto* card = qobject_cast<QCardView*>(stack_->GetView(two, kInfoCard));
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->userName(), "Second");
  Press(Item(two, kInfoCard));
  EXPECT_EQ(stack_->currentWidget(), card);
  app_.RemoveReader("Reader 1");
  EXPECT_EQ(stack_->GetView(two, kInfoCard), card);
}

}  // namespace
