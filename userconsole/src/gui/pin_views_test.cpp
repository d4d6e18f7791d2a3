// The PIN page's rules: the weak-PIN and digit checks, the rule rows a
// policy shows, and which rows a new PIN meets.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QSignalSpy>

#include "pin_views.h"

namespace {

struct WeakCase {
  const char* pin;
  bool weak;
};

class PinWeak : public ::testing::TestWithParam<WeakCase> {};

TEST_P(PinWeak, IsPinWeak_Table) {
  EXPECT_EQ(QSelPinView::IsPinWeak(QString::fromUtf8(GetParam().pin)), GetParam().weak) << GetParam().pin;
}

// A PIN is weak when the step between neighbouring characters stays the same: 1357 steps by 2,
// 7777 by 0 and 8642 by -2, while 1235 ends with a 2 after two steps of 1. One or two characters
// leave no second step to differ, so they are weak, and so is the empty PIN. 90123 passes, so the
// step does not wrap from 9 to 0. The escaped case is three consecutive characters whose bytes do
// not step evenly, so decoded characters have to be compared.
INSTANTIATE_TEST_SUITE_P(Cases, PinWeak,
                         ::testing::Values(WeakCase{"", true}, WeakCase{"7", true}, WeakCase{"12", true},
                                           WeakCase{"1234", true}, WeakCase{"7777", true}, WeakCase{"4321", true},
                                           WeakCase{"8642", true}, WeakCase{"1357", true}, WeakCase{"1235", false},
                                           WeakCase{"123456", true}, WeakCase{"161803", false},
                                           WeakCase{"abcd", true}, WeakCase{"\xC4\x80\xC4\x81\xC4\x82", true},
                                           WeakCase{"90123", false}));

// Only a character that is not a digit makes a PIN fail here, so a space counts like a letter and
// an empty PIN passes. The last case requires digits of other scripts to be accepted, which a
// plain range test from '0' to '9' would not do.
TEST(PinAlpha, IsAlphaPinWeak_Table) {
  EXPECT_FALSE(QSelPinView::IsAlphaPinWeak(QString()));
  EXPECT_FALSE(QSelPinView::IsAlphaPinWeak(QStringLiteral("0123456789")));
  EXPECT_TRUE(QSelPinView::IsAlphaPinWeak(QStringLiteral("12a4")));
  EXPECT_TRUE(QSelPinView::IsAlphaPinWeak(QStringLiteral("12 4")));
  EXPECT_FALSE(QSelPinView::IsAlphaPinWeak(QString::fromUtf8("\xD9\xA1\xD9\xA2")));  // Arabic-Indic digits
}

// A min or max of -1 switches that length limit off. weak and digits are both bool, so swapping
// them at a call still compiles and tests the wrong rule.
TLPinPolicy Policy(int min, int max, bool weak, bool digits) { return TLPinPolicy{true, min, max, weak, digits}; }

TEST(SelPinView, SetPinPolicy_DisabledHidesRulesAndMatchingEmptyPinsAreReady) {
  QSelPinView view;
  QSignalSpy ready(&view, &QSelPinView::sigNewPinReady);
  view.setPinPolicy(TLPinPolicy{});
  // Called directly because setting an empty text on an empty field changes nothing and so signals
  // nothing.
  view.slotPinChanged({});
  EXPECT_FALSE(view.rulesShown());
  ASSERT_FALSE(ready.isEmpty());
  EXPECT_TRUE(ready.last().at(0).toBool());
  view.newField()->setText(QStringLiteral("1"));
  EXPECT_FALSE(ready.last().at(0).toBool());
  view.confirmField()->setText(QStringLiteral("1"));
  EXPECT_TRUE(ready.last().at(0).toBool());
}

TEST(SelPinView, SetPinPolicy_RowsShownAndTexts) {
  QSelPinView view;
  view.setPinPolicy(Policy(4, 8, false, true));
  EXPECT_TRUE(view.rulesShown());
  EXPECT_TRUE(view.ruleShown(QSelPinView::kMinLength));
  EXPECT_TRUE(view.ruleShown(QSelPinView::kMaxLength));
  EXPECT_TRUE(view.ruleShown(QSelPinView::kDigitsOnly));
  EXPECT_TRUE(view.ruleShown(QSelPinView::kConfirmation));
  EXPECT_FALSE(view.ruleShown(QSelPinView::kNotTooSimple));
  EXPECT_EQ(view.ruleText(QSelPinView::kMinLength), "Must contains at least 4 characters");
  EXPECT_EQ(view.ruleText(QSelPinView::kMaxLength), "Must not exceed 8 characters");
  // The same view takes a second policy, so rows shown for the first one have to be hidden again.
  view.setPinPolicy(Policy(-1, -1, true, false));
  EXPECT_FALSE(view.ruleShown(QSelPinView::kMinLength));
  EXPECT_FALSE(view.ruleShown(QSelPinView::kMaxLength));
  EXPECT_FALSE(view.ruleShown(QSelPinView::kDigitsOnly));
  EXPECT_TRUE(view.ruleShown(QSelPinView::kNotTooSimple));
  EXPECT_EQ(view.ruleText(QSelPinView::kNotTooSimple), "Must not be too simple (e.g. 1234)");
}

struct RuleCase {
  // Becomes the last part of the test's name, so it has to be unique in the list and use only
  // letters, digits and underscores.
  const char* name;
  TLPinPolicy policy;
  const char* pin;
  const char* confirmation;
  bool ready;
  // Met states of rows 0 to 4 (rows whose rule is off are not looked at: -1).
  int met[5];
};

class PinRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(PinRules, SlotPinChanged_RowsAndReady) {
  QSelPinView view;
  QSignalSpy ready(&view, &QSelPinView::sigNewPinReady);
  view.setPinPolicy(GetParam().policy);
  view.newField()->setText(QString::fromUtf8(GetParam().pin));
  view.confirmField()->setText(QString::fromUtf8(GetParam().confirmation));
  ASSERT_FALSE(ready.isEmpty());
  EXPECT_EQ(ready.last().at(0).toBool(), GetParam().ready);
  for (int row = 0; row < 5; ++row) {
    if (GetParam().met[row] == -1) continue;
    // The cast ties met[] to the numeric order of Rule: minimum length, maximum length, digits
    // only, confirmation, not too simple.
    EXPECT_EQ(view.ruleMet(static_cast<QSelPinView::Rule>(row)), GetParam().met[row] == 1) << "row " << row;
  }
}

// Each case that is not ready breaks exactly one rule that is on; TooLong, for example, has 9
// characters against a limit of 8. LastStepDiffers has steps of 1, 1 and 3 and is accepted.
// TwoChars expects 1 in both length rows although its limits are -1: a length limit that is off
// counts as met.
INSTANTIATE_TEST_SUITE_P(
    Cases, PinRules,
    ::testing::Values(RuleCase{"TooShort", Policy(4, 8, false, false), "135", "135", false, {0, 1, -1, 1, -1}},
                      RuleCase{"TooLong", Policy(4, 8, false, false), "135792468", "135792468", false, {1, 0, -1, 1, -1}},
                      RuleCase{"Fits", Policy(4, 8, true, true), "161803", "161803", true, {1, 1, 1, 1, 1}},
                      RuleCase{"NotConfirmed", Policy(4, 8, false, false), "161803", "161804", false, {1, 1, -1, 0, -1}},
                      RuleCase{"Letter", Policy(4, 8, false, true), "16a803", "16a803", false, {1, 1, 0, 1, -1}},
                      RuleCase{"TwoChars", Policy(-1, -1, true, false), "19", "19", false, {1, 1, -1, 1, 0}},
                      RuleCase{"EqualDigits", Policy(4, 8, true, false), "5555", "5555", false, {1, 1, -1, 1, 0}},
                      RuleCase{"FallingByTwo", Policy(4, 8, true, false), "9753", "9753", false, {1, 1, -1, 1, 0}},
                      RuleCase{"LastStepDiffers", Policy(4, 8, true, false), "1236", "1236", true, {1, 1, -1, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SelPinView, ClearPINs_EmptiesAllFieldsAndShowClears) {
  QSelPinView view;
  view.currentField()->setText(QStringLiteral("123456"));
  view.newField()->setText(QStringLiteral("161803"));
  view.confirmField()->setText(QStringLiteral("161803"));
  // Showing the view is what has to wipe the fields; the test calls no clearing method itself.
  view.show();
  EXPECT_TRUE(view.currentPin().isEmpty());
  EXPECT_TRUE(view.newPin().isEmpty());
  EXPECT_TRUE(view.confirmField()->text().isEmpty());
  EXPECT_EQ(view.currentField()->echoMode(), QLineEdit::Password);
}

TEST(StatusPinView, SetStatus_ShownLiterally) {
  QStatusPinView view;
  view.setStatus(QStringLiteral("<b>PIN error</b>"));
  EXPECT_EQ(view.status(), "<b>PIN error</b>");
}

}  // namespace
