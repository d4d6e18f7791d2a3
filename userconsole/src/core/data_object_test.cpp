/*
 * Drives TLDataObjectReader and TLPIVPrintedInformation against a scripted fake of the card layer
 * that logs its calls as text. A test scripts a container, runs the reads, then compares result
 * codes, outcomes and the log. Several tests keep the reader in an inner block, because the
 * clean-up reaches the log only when its destructor runs. The fake is shared by the tests, so each
 * starts by resetting it.
 */
#include "data_object.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "card_management.h"
#include "printed_information.h"
#include "tl/drxh_fake.h"

namespace {

using tl::drxhfake::Fake;
using Outcome = TLDataObjectReader::Outcome;

// What the reader's destructor logs, in that order.
const std::vector<std::string> kCleanUp = {"DRXHSetSilentMode 0", "DRXHSelectContainerEx null 0 1"};

// Gives each test a connected session on a freshly reset fake, with the connection's own calls
// removed from the log.
class DataObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake().Reset();
    // A fatal failure here keeps the test body from running without a connection.
    ASSERT_EQ(session_.Connect(), DRXH_OK);
    Fake().ClearCalls();
  }
  void TearDown() override { (void)session_.Disconnect(); }

  // The calls' last two lines are the clean-up.
  static bool EndsWithCleanUp() {
    const auto& calls = Fake().Calls();
    // The size is checked first, because end() - 2 on a shorter log would point before its start.
    return calls.size() >= 2 && std::vector<std::string>(calls.end() - 2, calls.end()) == kCleanUp;
  }

  TLCardManagement session_{QStringLiteral("Sim Reader 0")};
};

// One scripted answer and what ReadValue must make of it. The outcome and text count only in rows
// whose result is DRXH_OK; in the others they are fillers.
struct OutcomeCase {
  const char* name;
  std::function<void(tl::drxhfake::Container&)> script;
  int result;
  Outcome outcome;
  std::string text;
};

class ReadOutcome : public DataObjectTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ReadOutcome, ReadValue_OutcomeOfTheSizeQuery) {
  GetParam().script(Fake().Service(22));
  bool silent = false;
  {
    TLDataObjectReader reader(session_, silent);
    ASSERT_EQ(reader.SelectByService(22), DRXH_OK);
    // Starts non-empty, so the rows that expect an empty text also prove that ReadValue empties
    // the value.
    TLByteArray value("AA");
    Outcome outcome = Outcome::kValue;
    EXPECT_EQ(reader.ReadValue(0x01, &value, &outcome), GetParam().result);
    if (GetParam().result == DRXH_OK) {
      EXPECT_EQ(outcome, GetParam().outcome);
      EXPECT_EQ(TLDataObjectReader::Text(value), QString::fromStdString(GetParam().text));
    }
  }
  // The reader's block has ended, so its destructor has already logged the clean-up, in the
  // failing rows too.
  EXPECT_TRUE(EndsWithCleanUp());
}

// The test reads tag 0x01 in every row; "unknown_id" scripts tag 0x02 alone, which leaves 0x01
// absent. In "latin1" the single byte F8 is expected as C3 B8, since the expected text is decoded
// as UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReadOutcome,
    ::testing::Values(
        OutcomeCase{"text", [](auto& c) { c.Text(0x01, "Ann Tester"); }, DRXH_OK, Outcome::kValue, "Ann Tester"},
        OutcomeCase{"zero_inside", [](auto& c) { c.Raw(0x01, {'A', 'n', 0, 'x'}); }, DRXH_OK, Outcome::kValue, "An"},
        OutcomeCase{"latin1", [](auto& c) { c.Raw(0x01, {'J', 0xF8, 'r', 'n'}); }, DRXH_OK, Outcome::kValue,
                    "J\xC3\xB8rn"},
        OutcomeCase{"empty", [](auto& c) { c.Text(0x01, ""); }, DRXH_OK, Outcome::kEmpty, ""},
        OutcomeCase{"not_authenticated", [](auto& c) { c.Code(0x01, DRXH_NOT_AUTHENTICATED); }, DRXH_OK,
                    Outcome::kProtected, ""},
        OutcomeCase{"unknown_id", [](auto& c) { c.Code(0x02, DRXH_OK); }, DRXH_OK, Outcome::kUnknownId, ""},
        OutcomeCase{"query_fails", [](auto& c) { c.Code(0x01, DRXH_READ_FAILURE); }, DRXH_READ_FAILURE,
                    Outcome::kValue, ""},
        OutcomeCase{"read_fails",
                    [](auto& c) {
                      c.Text(0x01, "Ann");
                      c.values[0x01].readCode = DRXH_REMOVED_CARD;
                    },
                    DRXH_REMOVED_CARD, Outcome::kValue, ""},
        // A length with no room left for the terminating zero.
        OutcomeCase{"length_wraps",
                    [](auto& c) {
                      c.Text(0x01, "Ann");
                      // Adding one to this length would wrap to 0 in a 32-bit size, so ReadValue
                      // must refuse it before it allocates.
                      c.values[0x01].sizeAnswer = 0xFFFFFFFFu;
                    },
                    DRXH_NO_MEMORY, Outcome::kValue, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One cancelled prompt has to serve the whole task: the second guarded tag, and a later load given
// the same flag, come back as protected without asking again.
TEST_F(DataObjectTest, ReadValue_CancelTurnsSilentOnForTheRestOfTheTask) {
  Fake().Service(22).Guarded(0x01, "Ann").Guarded(0x02, "Staff");
  bool silent = false;
  {
    TLDataObjectReader reader(session_, silent);
    ASSERT_EQ(reader.SelectByService(22), DRXH_OK);
    TLByteArray value;
    Outcome outcome{};
    ASSERT_EQ(reader.ReadValue(0x01, &value, &outcome), DRXH_OK);
    EXPECT_EQ(outcome, Outcome::kProtected);
    // The reader writes through its reference, so the change is visible while it still lives.
    EXPECT_TRUE(silent);
    ASSERT_EQ(reader.ReadValue(0x02, &value, &outcome), DRXH_OK);
    EXPECT_EQ(outcome, Outcome::kProtected);
  }
  EXPECT_EQ(Fake().card().prompts, 1);
  // The next load of the task starts silent.
  Fake().ClearCalls();
  TLPIVPrintedInformation printed(session_);
  EXPECT_EQ(printed.Load(silent), DRXH_OK);
  // The constructor passes the flag on before anything is selected, so silent mode is already on
  // when the reads begin.
  EXPECT_EQ(Fake().Calls().front(), "DRXHSetSilentMode 1");
  EXPECT_EQ(Fake().card().prompts, 1);
  EXPECT_EQ(printed.GetCode(1), "<protected>");
}

// Takes a present tag, an absent one and a guarded one through the same reader and the same output
// variable.
TEST_F(DataObjectTest, CheckPresence_PresentAbsentAndCancelled) {
  Fake().Service(23).Text(0xBC, "image").Guarded(0xBD, "pin");
  bool silent = false;
  {
    TLDataObjectReader reader(session_, silent);
    ASSERT_EQ(reader.SelectByService(23), DRXH_OK);
    bool present = false;
    EXPECT_EQ(reader.CheckPresence(0xBC, &present), DRXH_OK);
    EXPECT_TRUE(present);
    EXPECT_EQ(reader.CheckPresence(0x01, &present), DRXH_UNKNOWN_ID);
    // CheckPresence clears the output before its call, so the true left by 0xBC does not survive a
    // failure.
    EXPECT_FALSE(present);
    EXPECT_EQ(reader.CheckPresence(0xBD, &present), DRXH_CANCELLED);
    EXPECT_FALSE(present);
    EXPECT_TRUE(silent);
    // Checked inside the block, because the destructor adds its own lines after this one.
    EXPECT_EQ(Fake().Calls().back(), "DRXHSetSilentMode 1");
  }
  EXPECT_TRUE(EndsWithCleanUp());
}

TEST_F(DataObjectTest, ReadTagList_SizeThenTags) {
  Fake().Service(22).Text(0x03, "x").Text(0x01, "y");
  bool silent = false;
  TLDataObjectReader reader(session_, silent);
  ASSERT_EQ(reader.SelectByService(22), DRXH_OK);
  TLByteArray tags("FF");
  ASSERT_EQ(reader.ReadTagList(&tags), DRXH_OK);
  // The tags keep the container's order, 03 before 01; sorting them is the caller's task.
  EXPECT_TRUE(tags.isEqual(TLByteArray("0301")));
  Fake().Service(22).tags.clear();
  ASSERT_EQ(reader.SelectByService(22), DRXH_OK);
  ASSERT_EQ(reader.ReadTagList(&tags), DRXH_OK);
  // The list is emptied before the count is looked at, so the two tags read earlier are gone.
  EXPECT_TRUE(tags.isEmpty());
  Fake().Service(22).tagListCode = DRXH_NOT_AUTHENTICATED;
  EXPECT_EQ(reader.ReadTagList(&tags), DRXH_NOT_AUTHENTICATED);
}

// Uses no fixture, because it needs a session that was never connected. The empty log shows that
// neither the reader's constructor nor its destructor calls the layer in that state.
TEST(DataObject, Load_ClosedSessionCallsNothing) {
  Fake().Reset();
  TLCardManagement session(QStringLiteral("Sim Reader 0"));
  TLPIVPrintedInformation printed(session);
  bool silent = false;
  EXPECT_EQ(printed.Load(silent), DRXH_ERROR);
  EXPECT_TRUE(Fake().Calls().empty());
  EXPECT_TRUE(printed.GetCode(4).isNull());
}

TEST_F(DataObjectTest, Load_SelectionFailureEndsAfterCleanUp) {
  Fake().Service(22).selectCode = DRXH_INVALID_ID;
  TLPIVPrintedInformation printed(session_);
  bool silent = false;
  EXPECT_EQ(printed.Load(silent), DRXH_INVALID_ID);
  // The whole log is compared: the constructor's line, the failed selection, then the clean-up,
  // with no read between them.
  EXPECT_EQ(Fake().Calls(), (std::vector<std::string>{"DRXHSetSilentMode 0", "DRXHSelectContainerByService 22",
                                                      "DRXHSetSilentMode 0", "DRXHSelectContainerEx null 0 1"}));
}

// A second load over an object that already holds "old1" to "old3"; silent is the flag's value
// when that load starts.
struct PrintedCase {
  const char* name;
  std::function<void(tl::drxhfake::Container&)> script;
  bool silent;
  int result;
  std::vector<std::string> fields;  // indices 1 to 6
};

class PrintedInformation : public DataObjectTest, public ::testing::WithParamInterface<PrintedCase> {};

TEST_P(PrintedInformation, Load_FieldsByTag) {
  TLPIVPrintedInformation printed(session_);
  // What an earlier load left.
  Fake().Service(22).Text(0x01, "old1").Text(0x02, "old2").Text(0x03, "old3");
  bool silent = false;
  ASSERT_EQ(printed.Load(silent), DRXH_OK);
  // Drops the first script, so an old text seen after the second load can come only from the
  // printed object itself.
  Fake().card().byService.clear();
  GetParam().script(Fake().Service(22));
  // Without this, the first load's clean-up could pass for that of the second.
  Fake().ClearCalls();
  silent = GetParam().silent;
  EXPECT_EQ(printed.Load(silent), GetParam().result);
  for (int index = 1; index <= 6; ++index) {
    // Field indices start at 1 and the vector at 0, so index 1 is compared with fields[0].
    EXPECT_EQ(printed.GetCode(index).toStdString(), GetParam().fields[static_cast<size_t>(index - 1)]) << index;
    EXPECT_EQ(printed.GetDefaultValue(index), printed.GetCode(index)) << index;
  }
  EXPECT_TRUE(printed.GetCode(7).isEmpty());
  EXPECT_TRUE(EndsWithCleanUp());
  // The row with guarded values runs silent, so it must not prompt either.
  EXPECT_EQ(Fake().card().prompts, 0);
}

// Ten characters followed by 22 zero bytes; the expected field holds just the ten characters.
const tl::drxhfake::Bytes kPaddedName = [] {
  tl::drxhfake::Bytes name(32, 0);
  const std::string text = "ANN TESTER";
  std::copy(text.begin(), text.end(), name.begin());
  return name;
}();

// An absent or empty tag clears the old text and the load goes on, while a failing tag stops it:
// in "tag_2_fails" field 1 is new and fields 2 and 3 keep "old2" and "old3".
INSTANTIATE_TEST_SUITE_P(
    Cards, PrintedInformation,
    ::testing::Values(
        PrintedCase{"all_three",
                    [](auto& c) { c.Raw(0x01, kPaddedName).Text(0x02, "Staff").Text(0x03, "Lab 4"); },
                    false, DRXH_OK, {"ANN TESTER", "Staff", "Lab 4", "", "", ""}},
        PrintedCase{"no_tag_3", [](auto& c) { c.Text(0x01, "Ann").Text(0x02, "Staff"); }, false, DRXH_OK,
                    {"Ann", "Staff", "", "", "", ""}},
        PrintedCase{"empty_tag_2", [](auto& c) { c.Text(0x01, "Ann").Text(0x02, "").Text(0x03, "Lab"); }, false,
                    DRXH_OK, {"Ann", "", "Lab", "", "", ""}},
        PrintedCase{"tag_2_fails",
                    [](auto& c) { c.Text(0x01, "Ann").Code(0x02, DRXH_READ_FAILURE).Text(0x03, "Lab"); }, false,
                    DRXH_READ_FAILURE, {"Ann", "old2", "old3", "", "", ""}},
        PrintedCase{"pin_silent",
                    [](auto& c) { c.Guarded(0x01, "Ann").Guarded(0x02, "Staff").Guarded(0x03, "Lab"); }, true,
                    DRXH_OK, {"<protected>", "<protected>", "<protected>", "", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
