// Card status and monitoring on the fake PC/SC with the fake card module:
// presence by handle and by reader with the removal clean-up, the monitor
// slots, the three waits, their cancel from another thread, and card I/O of
// another thread going on while a wait blocks.
#include <gtest/gtest.h>

#include <PCSC/pcsclite.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "layer_fixture.h"
#include "pinpad.h"
#include "tlmutex.h"

namespace tl::drxh {
namespace {

using testing::kReader;
using testing::kSimGscAtr;
using testing::LayerTest;
using Calls = std::vector<std::string>;
namespace fake = tl::fakepcsc;

const char* const kOther = "Sim Reader 1";

uint32_t Length(const char* text) { return static_cast<uint32_t>(std::strlen(text)); }

// A drxcom context still open (the layer did not release it).
bool IsOpen(DRXCOMCONTEXT context) {
  // The null buffer asks just for the length of the reader list, so the context is checked without
  // copying names.
  uint32_t length = 0;
  return drxcomListReaders(context, nullptr, nullptr, &length) == DRXCOM_SUCCESS;
}

// "MonitorMutex" is free: no path of a call keeps it.
bool MonitorMutexFree() {
  // A time-out of zero makes a mutex kept by another thread show up as false at once, where a
  // longer wait would stall the test.
  if (WaitForSingleObject(L().monitorMutex, 0) != TL_WAIT_TAKEN) return false;
  (void)ReleaseMutex(L().monitorMutex);
  return true;
}

// Waits until a call running on another thread blocks in the fake PC/SC.
void AwaitBlocked() { ASSERT_TRUE(fake::WaitForBlockedWaits(1)); }

// Each test gets a freshly started layer whose one card module is the scripted fake, plus a
// monitor context that the teardown ends if NewMonitor made one. Tests that need several contexts
// start and end them by hand.
class Status : public LayerTest {
 protected:
  void SetUp() override {
    module_ = &Module();
    module_->Reset();
    Chooser().Reset();
    Start({FakeLibrary()});
  }
  void TearDown() override {
    // The monitor has to end while the layer is still set up; without a set-up DRXHEndMonitor
    // answers DRXH_ERROR, as the last test shows.
    if (monitor_ != -1) (void)DRXHEndMonitor(monitor_);
    LayerTest::TearDown();
  }
  DRXHCnxHandle Connect(const char* reader = kReader) {
    DRXHCnxHandle handle = DRXH_NO_CONNECTION;
    EXPECT_EQ(DRXHConnectEx(&handle, reader, Length(reader), 0, 1), 0);
    // Module calls made during the connect are forgotten, so a later comparison with Calls() sees
    // just what the tested call caused.
    module_->ClearCalls();
    return handle;
  }
  // The number is kept in monitor_ for TearDown. A second call in the same test would overwrite
  // the first one, which TearDown could then not end.
  int32_t NewMonitor() {
    EXPECT_EQ(DRXHInitMonitor(&monitor_), 0);
    return monitor_;
  }
  // Goes by the table alone: SearchCnx checks that the slot is taken and has a card handle,
  // without asking the card. A removed card still counts as in use until its record is reset.
  bool InUse(DRXHCnxHandle handle) {
    int32_t cnx = -1;
    return SearchCnx(handle, nullptr, &cnx) == 0;
  }
  fakemodule::Script* module_ = nullptr;
  int32_t monitor_ = -1;
};

// A null result pointer gets the module's code DRXCARD_BADPARAM, where the monitor calls answer
// bad arguments with DRXH_BAD_PARAM.
TEST_F(Status, DRXHGetClock_HalfSecondsSince1994AndTheModulesBadParameter) {
  EXPECT_EQ(DRXHGetClock(0, nullptr), DRXCARD_BADPARAM);
  uint32_t clock = 0;
  // Reading the time before and after the call brackets the answer, so a second that turns over in
  // between does not fail the test.
  const auto before = static_cast<uint64_t>(std::time(nullptr));
  ASSERT_EQ(DRXHGetClock(7, &clock), 0);
  const auto after = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_GE(clock, ReaderClock(before));
  EXPECT_LE(clock, ReaderClock(after));
}

// One state of the reader and the answer a query by name must give. With reader and card both
// false the fake knows no such reader, which must be an error and not an empty reader.
struct ReaderCase {
  const char* name;
  bool reader;
  bool card;
  // Zero leaves the state as the fake has it; another value is set after the card went in.
  uint32_t flags;
  int32_t expect;
};

class StatusByReader : public Status, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(StatusByReader, DRXHGetCardStatus_AnswersTheReadersState) {
  if (GetParam().reader) fake::AddReader(kReader);
  if (GetParam().card) InsertSilentCard();
  if (GetParam().flags != 0) fake::SetStateFlags(kReader, GetParam().flags);
  EXPECT_EQ(DRXHGetCardStatus(DRXH_NO_CONNECTION, kReader, Length(kReader), nullptr, nullptr), GetParam().expect);
  EXPECT_EQ(module_->Calls(), Calls{});  // no connection: no clean-up
}

// A mute card sits in the reader but does not answer, and is reported as an empty reader. An
// unpowered one still counts as present.
INSTANTIATE_TEST_SUITE_P(
    States, StatusByReader,
    ::testing::Values(ReaderCase{"Present", true, true, 0, DRXH_CARD_STATE_PRESENT},
                      ReaderCase{"PresentUnpowered", true, true, SCARD_STATE_UNPOWERED, DRXH_CARD_STATE_PRESENT},
                      ReaderCase{"Empty", true, false, 0, DRXH_CARD_STATE_EMPTY},
                      ReaderCase{"Mute", true, true, SCARD_STATE_MUTE, DRXH_CARD_STATE_EMPTY},
                      ReaderCase{"UnknownReader", false, false, 0, DRXH_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Status, DRXHGetCardStatus_ReaderNameChecks) {
  InsertSilentCard();
  const std::string longName(255, 'R');
  EXPECT_EQ(DRXHGetCardStatus(DRXH_NO_CONNECTION, nullptr, 12, nullptr, nullptr), DRXH_BAD_PARAM);
  EXPECT_EQ(DRXHGetCardStatus(DRXH_NO_CONNECTION, longName.c_str(), 255, nullptr, nullptr), DRXH_BAD_PARAM);
  // The given bytes are the name: no terminator needed, a zero ends it.
  const std::string padded = std::string(kReader) + '\0' + "junk";
  // The length passed is that of kReader plus 5: the zero and the four letters of junk. The name
  // must be cut at the zero, or no reader would match.
  EXPECT_EQ(DRXHGetCardStatus(DRXH_NO_CONNECTION, padded.data(), static_cast<uint32_t>(padded.size()), nullptr,
                              nullptr),
            DRXH_CARD_STATE_PRESENT);
}

TEST_F(Status, DRXHGetCardStatus_ByHandleReadsTheAtrAndClearsARemovedCardsConnection) {
  InsertSilentCard();
  const DRXHCnxHandle handle = Connect();
  EXPECT_EQ(DRXHGetCardStatus(handle, nullptr, 0, nullptr, nullptr), 0);
  uint8_t atr[40] = {};
  // Size of the buffer on the way in, number of ATR bytes on the way out; the comparison below
  // relies on the second meaning.
  uint32_t atrLength = sizeof atr;
  ASSERT_EQ(DRXHGetCardStatus(handle, nullptr, 0, atr, &atrLength), 0);
  EXPECT_EQ(fake::Bytes(atr, atr + atrLength), tl::sim::FromHex(kSimGscAtr));

  fake::RemoveCard(kReader);
  // This query both reports the removal and resets the record, which is why the same call on the
  // same handle then gives DRXH_INVALID_HANDLE.
  EXPECT_EQ(DRXHGetCardStatus(handle, nullptr, 0, nullptr, nullptr), DRXH_REMOVED_CARD);
  EXPECT_EQ(module_->Calls(), Calls{"DRXCARDCardRemoval"});
  EXPECT_FALSE(InUse(handle));
  EXPECT_EQ(DRXHGetCardStatus(handle, nullptr, 0, nullptr, nullptr), DRXH_INVALID_HANDLE);
}

// The removal clean-up as the module's answer decides it.
struct CleanupCase {
  const char* name;
  int32_t moduleAnswer;
  int32_t expect;
  bool kept;
  Calls calls;
};

class RemovalCleanup : public Status, public ::testing::WithParamInterface<CleanupCase> {};

// The query names just the reader, yet a connection is open on it, so that connection's module has
// to hear of the removal. Its answer decides both the result and whether the record is kept.
TEST_P(RemovalCleanup, DRXHGetCardStatus_EmptyReaderTellsTheConnectionsModule) {
  InsertSilentCard();
  const DRXHCnxHandle handle = Connect();
  fake::RemoveCard(kReader);
  module_->Answer("DRXCARDCardRemoval", {GetParam().moduleAnswer});
  EXPECT_EQ(DRXHGetCardStatus(DRXH_NO_CONNECTION, kReader, Length(kReader), nullptr, nullptr), GetParam().expect);
  EXPECT_EQ(module_->Calls(), GetParam().calls);
  EXPECT_EQ(InUse(handle), GetParam().kept);
  // A kept connection fails at its next transaction.
  if (GetParam().kept) {
    EXPECT_EQ(DRXHBeginTransaction(handle), DRXH_REMOVED_CARD);
  }
}

// With DRXCARD_REMOVEDCARD the entry is called twice: once to ask the module, and again in the
// clean-up, since CheckIfCardAbsent calls it before it resets a record. Success and the other
// failure leave the record alone, so one call is expected there.
INSTANTIATE_TEST_SUITE_P(
    Answers, RemovalCleanup,
    ::testing::Values(
        CleanupCase{"ModuleDropsItsData", 0, DRXH_CARD_STATE_EMPTY, true, {"DRXCARDCardRemoval"}},
        CleanupCase{"Removed", DRXCARD_REMOVEDCARD, DRXH_REMOVED_CARD, false,
                    {"DRXCARDCardRemoval", "DRXCARDCardRemoval"}},
        CleanupCase{"OtherFailure", DRXCARD_COMMUNICATIONERROR, DRXH_COMMUNICATION_ERROR, true,
                    {"DRXCARDCardRemoval"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Makes one context more than there are slots. The first ones fill the slots in the order they
// were made, and the last one is kept in unslottedMonitors.
TEST_F(Status, DRXHInitMonitor_TenSlotsAContextWithoutASlotIsReleasedByItsEnd) {
  EXPECT_EQ(DRXHInitMonitor(nullptr), DRXH_BAD_PARAM);
  int32_t contexts[kMonitorSlots + 1] = {};
  for (int32_t& c : contexts) ASSERT_EQ(DRXHInitMonitor(&c), 0);
  for (uint32_t i = 0; i < kMonitorSlots; ++i) EXPECT_EQ(L().monitors[i].context, contexts[i]);
  EXPECT_EQ(L().unslottedMonitors, std::vector<int32_t>{contexts[kMonitorSlots]});

  // A context without a slot is closed as soon as it ends and leaves the list, with no need of a
  // later DRXHInitMonitor.
  EXPECT_EQ(DRXHEndMonitor(contexts[kMonitorSlots]), 0);
  EXPECT_FALSE(IsOpen(contexts[kMonitorSlots]));
  EXPECT_TRUE(L().unslottedMonitors.empty());

  // Ended in a slot: open until the next DRXHInitMonitor, which releases it.
  EXPECT_EQ(DRXHEndMonitor(contexts[3]), 0);
  // Two slots are ended so that the next start shows both effects: slot 3, the lower one, is
  // reused, and slot 5 is merely emptied.
  EXPECT_EQ(DRXHEndMonitor(contexts[5]), 0);
  EXPECT_TRUE(IsOpen(contexts[3]));
  EXPECT_EQ(L().monitors[3].ended, 1u);
  int32_t again = -1;
  ASSERT_EQ(DRXHInitMonitor(&again), 0);
  EXPECT_EQ(L().monitors[3].context, again);
  EXPECT_EQ(L().monitors[3].ended, 0u);
  EXPECT_EQ(L().monitors[5].context, -1);
  // A released number may be handed out again for the new context, so a number equal to again is
  // rightly open.
  for (int32_t ended : {contexts[3], contexts[5]})
    EXPECT_TRUE(ended == again || !IsOpen(ended)) << ended;
  for (int32_t i : {0, 1, 2, 4, 6, 7, 8, 9}) EXPECT_EQ(DRXHEndMonitor(contexts[i]), 0);
  EXPECT_EQ(DRXHEndMonitor(again), 0);
}

// DRXHEndMonitor answers 0 even for a number that is no monitor, so its result proves nothing and
// the context itself has to be checked.
TEST_F(Status, DRXHEndMonitor_LeavesAContextThatIsNotAMonitorAlone) {
  DRXCOMCONTEXT other = -1;
  ASSERT_EQ(drxcomEstablishContext(&other), DRXCOM_SUCCESS);
  EXPECT_EQ(DRXHEndMonitor(other), 0);
  EXPECT_EQ(DRXHEndMonitor(-1), 0);
  int32_t monitor = -1;
  // Starting a monitor is the moment at which ended contexts are released. Doing it before the
  // IsOpen check shows that the foreign context was not marked for release either.
  ASSERT_EQ(DRXHInitMonitor(&monitor), 0);
  EXPECT_TRUE(IsOpen(other));
  EXPECT_EQ(drxcomReleaseContext(other), DRXCOM_SUCCESS);
  EXPECT_EQ(DRXHEndMonitor(monitor), 0);
}

struct BadMonitorCase {
  const char* name;
  bool validContext;
  const char* reader;
  uint32_t wanted;
};

class MonitorArguments : public Status, public ::testing::WithParamInterface<BadMonitorCase> {};

TEST_P(MonitorArguments, DRXHMonitor_RefusesBadArguments) {
  InsertSilentCard();
  const int32_t monitor = GetParam().validContext ? NewMonitor() : -1;
  const char* reader = GetParam().reader;
  EXPECT_EQ(DRXHMonitor(DRXH_NO_CONNECTION, monitor, reader, reader != nullptr ? Length(reader) : 0,
                        GetParam().wanted, -1),
            DRXH_BAD_PARAM);
}

// Kept at namespace scope because the case stores just the pointer from c_str(), which must still
// be valid when the test runs.
const std::string kLongName(257, 'R');

// The MonitorAtOnce cases show 1, 2 and the PC/SC bits for empty and present being accepted. Here
// 3 is refused although it joins the bits of 1 and 2, and so is a real state bit such as mute.
INSTANTIATE_TEST_SUITE_P(Cases, MonitorArguments,
                         ::testing::Values(BadMonitorCase{"NoContext", false, kReader, 2},
                                           BadMonitorCase{"WantedZero", true, kReader, 0},
                                           BadMonitorCase{"WantedThree", true, kReader, 3},
                                           BadMonitorCase{"WantedMute", true, kReader, SCARD_STATE_MUTE},
                                           BadMonitorCase{"NoNameNoHandle", true, nullptr, 2},
                                           BadMonitorCase{"NameTooLong", true, kLongName.c_str(), 2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WantedCase {
  const char* name;
  bool card;
  uint32_t wanted;
};

class MonitorAtOnce : public Status, public ::testing::WithParamInterface<WantedCase> {};

TEST_P(MonitorAtOnce, DRXHMonitor_AReaderInTheWantedStateAnswersAfterTheFirstReading) {
  fake::AddReader(kReader);
  if (GetParam().card) InsertSilentCard();
  const int32_t monitor = NewMonitor();
  fake::ClearLog();
  // The -1 sets no time limit: if the first reading were not enough, the call would block here
  // instead of returning 0.
  EXPECT_EQ(DRXHMonitor(DRXH_NO_CONNECTION, monitor, kReader, Length(kReader), GetParam().wanted, -1), 0);
  EXPECT_EQ(fake::Calls(fake::Fn::GetStatusChange).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Wanted, MonitorAtOnce,
                         ::testing::Values(WantedCase{"PresentAsTwo", true, 2},
                                           WantedCase{"PresentAsStateBit", true, SCARD_STATE_PRESENT},
                                           WantedCase{"EmptyAsOne", false, 1},
                                           WantedCase{"EmptyAsStateBit", false, SCARD_STATE_EMPTY}),
                         [](const auto& info) { return std::string(info.param.name); });

// Failed rounds: one is tried again after the pause, a second one in a row
// ends the call, also when the two failures differ.
struct FailureCase {
  const char* name;
  std::vector<long> injected;
  int32_t expect;
};

class MonitorFailures : public Status, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MonitorFailures, DRXHMonitor_GivesUpAtTheSecondFailedRoundInARow) {
  fake::AddReader(kReader);
  const int32_t monitor = NewMonitor();
  for (long result : GetParam().injected) fake::Inject(fake::Fn::GetStatusChange, result);
  fake::ClearLog();
  EXPECT_EQ(DRXHMonitor(DRXH_NO_CONNECTION, monitor, kReader, Length(kReader), 2, 1000), GetParam().expect);
  // Two calls show where it stopped. In the alternating case four of the six queued results stay
  // unused, and the answer is that of the second failure. Counting just equal failures would let
  // that case run on.
  EXPECT_EQ(fake::Calls(fake::Fn::GetStatusChange).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, MonitorFailures,
    ::testing::Values(FailureCase{"TwoTimeOuts", {SCARD_E_TIMEOUT, SCARD_E_TIMEOUT}, DRXH_ERROR},
                      FailureCase{"AlternatingFailures",
                                  {SCARD_E_TIMEOUT, SCARD_E_READER_UNAVAILABLE, SCARD_E_TIMEOUT,
                                   SCARD_E_READER_UNAVAILABLE, SCARD_E_TIMEOUT, SCARD_E_READER_UNAVAILABLE},
                                  DRXH_READER_UNAVAILABLE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Status, DRXHMonitor_ASuccessfulRoundBetweenFailuresStartsAgain) {
  InsertSilentCard();
  const int32_t monitor = NewMonitor();
  // Fails, reads the card, fails, then the card is seen (wanted: present).
  fake::Inject(fake::Fn::GetStatusChange, SCARD_E_TIMEOUT);
  EXPECT_EQ(DRXHMonitor(DRXH_NO_CONNECTION, monitor, kReader, Length(kReader), 2, 1000), 0);
}

// Success of this wait is reported as DRXH_REMOVED_CARD and not as 0, because the handle ties it
// to a connection whose card is now gone.
TEST_F(Status, DRXHMonitor_WantedEmptyWithAHandleCleansTheConnectionUp) {
  InsertSilentCard();
  const DRXHCnxHandle handle = Connect();
  const int32_t monitor = NewMonitor();
  module_->Answer("DRXCARDCardRemoval", {DRXCARD_REMOVEDCARD});
  // No name: the connection's reader.
  auto wait = std::async(std::launch::async, [&] { return DRXHMonitor(handle, monitor, nullptr, 0, 1, -1); });
  AwaitBlocked();
  // The card goes after the wait is known to block. Earlier, the first reading could already find
  // the reader empty and the blocked path would go untested.
  fake::RemoveCard(kReader);
  EXPECT_EQ(wait.get(), DRXH_REMOVED_CARD);
  EXPECT_FALSE(InUse(handle));
  EXPECT_EQ(DRXHMonitor(handle, monitor, nullptr, 0, 1, -1), DRXH_INVALID_HANDLE);
}

TEST_F(Status, DRXHCancelMonitor_EndsABlockedMonitorWithCancelled) {
  InsertSilentCard();
  const int32_t monitor = NewMonitor();
  auto wait = std::async(std::launch::async,
                         [&] { return DRXHMonitor(DRXH_NO_CONNECTION, monitor, kReader, Length(kReader), 1, -1); });
  AwaitBlocked();
  // Cleared while the wait is already blocked, so the count below covers just the end of that
  // wait, and a further round would raise it.
  fake::ClearLog();
  EXPECT_EQ(DRXHCancelMonitor(monitor), 0);
  EXPECT_EQ(wait.get(), DRXH_CANCELLED);
  // Ended at once: no pause and no further round.
  EXPECT_EQ(fake::Calls(fake::Fn::GetStatusChange).size(), 1u);
  EXPECT_TRUE(MonitorMutexFree());
}

// Two readers, one with a card: the records get their event states, ATRs and
// user data back; the current states stay as the caller set them.
TEST_F(Status, DRXHMonitorReaders_FillsEachRecordAndKeepsTheCurrentStates) {
  InsertSilentCard();
  fake::AddReader(kOther);
  const int32_t monitor = NewMonitor();
  // Zeroed records claim no known state, so a reader whose state can be read counts as changed and
  // the wait ends at once.
  DRXH_READERSTATE records[2] = {};
  records[0].szReader = kReader;
  records[1].szReader = kOther;
  // Claims a card in a reader that has none. The mismatch is a change, and the claim itself must
  // survive the call.
  records[1].dwCurrentState = SCARD_STATE_PRESENT;
  records[1].cbAtr = 9;
  std::memset(records[1].rgbAtr, 0xEE, sizeof records[1].rgbAtr);
  ASSERT_EQ(DRXHMonitorReaders(monitor, 0, records, 2), 0);
  // Compares the pointers and not the text: the caller's own name pointer must come back.
  EXPECT_EQ(records[0].szReader, kReader);
  EXPECT_EQ(records[0].dwCurrentState, 0u);
  EXPECT_TRUE(records[0].dwEventState & SCARD_STATE_PRESENT);
  EXPECT_EQ(fake::Bytes(records[0].rgbAtr, records[0].rgbAtr + records[0].cbAtr), tl::sim::FromHex(kSimGscAtr));
  EXPECT_EQ(records[1].dwCurrentState, static_cast<uint32_t>(SCARD_STATE_PRESENT));
  EXPECT_TRUE(records[1].dwEventState & SCARD_STATE_EMPTY);
  EXPECT_EQ(records[1].cbAtr, 0u);

  EXPECT_EQ(DRXHMonitorReaders(monitor, 0, nullptr, 2), DRXH_BAD_PARAM);
  EXPECT_EQ(DRXHMonitorReaders(monitor, 0, records, 0), DRXH_BAD_PARAM);
  EXPECT_EQ(DRXHMonitorReaders(monitor, 0, records, -3), DRXH_BAD_PARAM);
}

TEST_F(Status, DRXHMonitorReaders_TimeOutIsTheLayersError) {
  InsertSilentCard();
  const int32_t monitor = NewMonitor();
  DRXH_READERSTATE record{};
  record.szReader = kReader;
  ASSERT_EQ(DRXHMonitorReaders(monitor, 0, &record, 1), 0);
  // Feeding the event state back as the current one leaves nothing to report, so the zero time-out
  // runs out. The caller sees DRXH_ERROR, not a code of its own for time-outs.
  record.dwCurrentState = record.dwEventState;
  EXPECT_EQ(DRXHMonitorReaders(monitor, 0, &record, 1), DRXH_ERROR);
}

// While one thread waits on a reader for up to 30 s, another exchanges APDUs
// with the card; then a cancel from a third call ends the
// wait with the cancelled code.
TEST_F(Status, DRXHMonitorReaders_ALongWaitDoesNotHoldUpAnotherThreadsCardIo) {
  InsertSilentCard();
  const DRXHCnxHandle handle = Connect();  // before the wait: a connect changes the reader's state
  const int32_t monitor = NewMonitor();
  DRXH_READERSTATE record{};
  record.szReader = kReader;
  ASSERT_EQ(DRXHMonitorReaders(monitor, 0, &record, 1), 0);
  record.dwCurrentState = record.dwEventState;
  // The limit of 30000 milliseconds also matters when an ASSERT leaves the test early: the future
  // from std::async waits in its destructor until the call has ended.
  auto wait = std::async(std::launch::async, [&] { return DRXHMonitorReaders(monitor, 30000, &record, 1); });
  AwaitBlocked();

  int32_t card = 0, context = 0;
  ASSERT_EQ(DRXHGetDrxcomHandle(handle, &card, &context), 0);
  const uint8_t command[] = {0x00, 0xCA, 0x00, 0x00, 0x00};
  for (int i = 0; i < 5; ++i) {
    uint8_t answer[258];
    // Set again in each round, since the call uses it for the length of the answer as well.
    uint32_t answerLength = sizeof answer;
    ASSERT_EQ(drxcomCardTransmit(context, card, command, sizeof command, answer, &answerLength), DRXCOM_SUCCESS);
  }
  EXPECT_EQ(fake::Sent(kReader).size(), 5u);
  // The wait is still blocked: the APDUs did not wait for it.
  EXPECT_EQ(fake::BlockedWaits(), 1);
  EXPECT_EQ(wait.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  EXPECT_EQ(DRXHCancelMonitor(monitor), 0);
  EXPECT_EQ(wait.get(), DRXH_CANCELLED);
  EXPECT_EQ(DRXHDisconnect(handle), 0);
}

TEST_F(Status, DRXHMonitorReaders_ReportsInsertionAndRemoval) {
  fake::AddReader(kOther);
  const int32_t monitor = NewMonitor();
  DRXH_READERSTATE record{};
  record.szReader = kOther;
  ASSERT_EQ(DRXHMonitorReaders(monitor, 0, &record, 1), 0);
  for (bool insert : {true, false}) {
    // Without this step the next wait would compare with an outdated state and return at once.
    record.dwCurrentState = record.dwEventState;
    // The waiting thread writes to record through the reference, so the test must not touch it
    // again until wait.get() has returned.
    auto wait = std::async(std::launch::async, [&] { return DRXHMonitorReaders(monitor, -1, &record, 1); });
    AwaitBlocked();
    if (insert)
      InsertSilentCard(kOther);
    else
      fake::RemoveCard(kOther);
    ASSERT_EQ(wait.get(), 0);
    EXPECT_TRUE(record.dwEventState & SCARD_STATE_CHANGED);
    EXPECT_TRUE(record.dwEventState & (insert ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY)) << insert;
  }
}

// Takes one early exit after another and checks the mutex after each, because a path that kept it
// would hold up later callers.
TEST_F(Status, DRXHWaitCardStatus_ArgumentsAndTheMutexOnEveryPath) {
  InsertSilentCard();
  const int32_t monitor = NewMonitor();
  const std::string longName(255, 'R');
  EXPECT_EQ(DRXHWaitCardStatus(DRXH_NO_CONNECTION, -1, kReader, Length(kReader), 0), DRXH_BAD_PARAM);
  EXPECT_TRUE(MonitorMutexFree());
  EXPECT_EQ(DRXHWaitCardStatus(DRXH_NO_CONNECTION, monitor, nullptr, 0, 0), DRXH_BAD_PARAM);
  EXPECT_TRUE(MonitorMutexFree());
  EXPECT_EQ(DRXHWaitCardStatus(DRXH_NO_CONNECTION, monitor, longName.c_str(), 255, 0), DRXH_BAD_PARAM);
  EXPECT_TRUE(MonitorMutexFree());
  // A first reading that fails.
  fake::Inject(fake::Fn::GetStatusChange, SCARD_E_NO_SERVICE);
  EXPECT_EQ(DRXHWaitCardStatus(DRXH_NO_CONNECTION, monitor, kReader, Length(kReader), 0), DRXH_NO_SERVICE);
  EXPECT_TRUE(MonitorMutexFree());
  // Nothing changes within the time-out.
  EXPECT_EQ(DRXHWaitCardStatus(DRXH_NO_CONNECTION, monitor, kReader, Length(kReader), 0), DRXH_ERROR);
  EXPECT_TRUE(MonitorMutexFree());
}

TEST_F(Status, DRXHWaitCardStatus_ByHandleAnswersThePresenceOfItsCard) {
  InsertSilentCard();
  const DRXHCnxHandle handle = Connect();
  const int32_t monitor = NewMonitor();
  // With a handle the call answers from the card's present state and does not wait for a change,
  // so -1 does not block here.
  EXPECT_EQ(DRXHWaitCardStatus(handle, monitor, nullptr, 0, -1), 0);
  fake::RemoveCard(kReader);
  EXPECT_EQ(DRXHWaitCardStatus(handle, monitor, nullptr, 0, -1), DRXH_REMOVED_CARD);
  EXPECT_TRUE(InUse(handle));  // only a status query clears it
  EXPECT_EQ(DRXHWaitCardStatus(handle, -1, nullptr, 0, -1), DRXH_BAD_PARAM);
  EXPECT_TRUE(MonitorMutexFree());
}

TEST_F(Status, DRXHWaitCardStatus_ReportsArrivalThenRemovalWithTheCleanUp) {
  fake::AddReader(kReader);
  const int32_t monitor = NewMonitor();
  auto arrival = std::async(std::launch::async, [&] {
    return DRXHWaitCardStatus(DRXH_NO_CONNECTION, monitor, kReader, Length(kReader), -1);
  });
  AwaitBlocked();
  InsertSilentCard();
  EXPECT_EQ(arrival.get(), DRXH_CARD_STATE_PRESENT);

  // Gives the reader a connection, which the second wait must find by the reader's name so that
  // its module hears of the removal.
  const DRXHCnxHandle handle = Connect();
  auto removal = std::async(std::launch::async, [&] {
    return DRXHWaitCardStatus(DRXH_NO_CONNECTION, monitor, kReader, Length(kReader), -1);
  });
  AwaitBlocked();
  fake::RemoveCard(kReader);
  EXPECT_EQ(removal.get(), DRXH_CARD_STATE_EMPTY);
  EXPECT_EQ(module_->Calls(), Calls{"DRXCARDCardRemoval"});
  EXPECT_TRUE(InUse(handle));
  EXPECT_TRUE(MonitorMutexFree());
}

// A reader that goes away is not a card that arrived.
TEST_F(Status, DRXHWaitCardStatus_AReaderUnpluggedIsNoArrival) {
  fake::AddReader(kReader);
  const int32_t monitor = NewMonitor();
  auto wait = std::async(std::launch::async, [&] {
    return DRXHWaitCardStatus(DRXH_NO_CONNECTION, monitor, kReader, Length(kReader), -1);
  });
  AwaitBlocked();
  // Emptying the log while the first wait is blocked lets a new entry prove that it woke up. The
  // blocked count alone would not do, as it is 1 both before the wake-up and after it.
  fake::ClearLog();
  fake::RemoveReader(kReader);
  // The wait woke up, saw the reader gone and waits again.
  ASSERT_TRUE(tl::testing::PollUntil(
      [] { return !fake::Calls(fake::Fn::GetStatusChange).empty() && fake::BlockedWaits() == 1; }));
  EXPECT_EQ(wait.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(DRXHCancelMonitor(monitor), 0);
  EXPECT_EQ(wait.get(), DRXH_CANCELLED);
}

TEST_F(Status, DRXHGetMonitorReadersCount_CountsTheReadersOnTheMonitorContext) {
  const int32_t monitor = NewMonitor();
  uint32_t count = 99;
  // Having no reader is reported as an error and not as a count of zero.
  EXPECT_EQ(DRXHGetMonitorReadersCount(monitor, &count), DRXH_READER_UNAVAILABLE);
  fake::AddReader(kReader);
  fake::AddReader(kOther);
  ASSERT_EQ(DRXHGetMonitorReadersCount(monitor, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(DRXHGetMonitorReadersCount(-1, &count), DRXH_BAD_PARAM);
  EXPECT_EQ(DRXHGetMonitorReadersCount(monitor, nullptr), DRXH_BAD_PARAM);
}

// Does without the Status fixture because that one would start the layer in full. Here Setup stops
// for lack of the card table key, and the calls must report that instead of judging the number 10,
// which was not handed out as a monitor.
TEST(StatusSetupStoppedEarly, DRXHInitMonitor_AndTheOtherStatusCallsAnswerTheLayersError) {
  tl::testing::TempRoot root;
  gsc::testing::RegistryFixture registry;  // no card table key
  registry.Write(root);
  ASSERT_EQ(tl::drxh::Setup(), DRXH_ERROR);
  int32_t monitor = -1;
  uint32_t value = 0;
  DRXH_READERSTATE record{};
  EXPECT_EQ(DRXHInitMonitor(&monitor), DRXH_ERROR);
  EXPECT_EQ(DRXHGetClock(0, &value), DRXH_ERROR);
  EXPECT_EQ(DRXHGetCardStatus(DRXH_NO_CONNECTION, kReader, Length(kReader), nullptr, nullptr), DRXH_ERROR);
  EXPECT_EQ(DRXHWaitCardStatus(DRXH_NO_CONNECTION, 10, kReader, Length(kReader), 0), DRXH_ERROR);
  EXPECT_EQ(DRXHMonitor(DRXH_NO_CONNECTION, 10, kReader, Length(kReader), 2, 0), DRXH_ERROR);
  EXPECT_EQ(DRXHMonitorReaders(10, 0, &record, 1), DRXH_ERROR);
  EXPECT_EQ(DRXHGetMonitorReadersCount(10, &value), DRXH_ERROR);
  EXPECT_EQ(DRXHCancelMonitor(10), DRXH_ERROR);
  EXPECT_EQ(DRXHEndMonitor(10), DRXH_ERROR);
  tl::drxh::Teardown();
}

}  // namespace
}  // namespace tl::drxh
