/*
 * Tests how the layer opens, shares, looks up and frees card connections, using a simulated PC/SC
 * service, a scripted card module and a scripted chooser. A typical test calls Start with its
 * library definitions, puts in a card, scripts failures or hooks, and then connects. It judges the
 * outcome by the return code, by the order of calls the module recorded, and by the layer's own
 * tables of connection records and instances. Scripting has to come before the connect it is meant
 * to affect. One test starts a second process, to check what one connection sees of a change made
 * through another.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <PCSC/pcsclite.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "layer_fixture.h"
#include "tl/test_support.h"
#include "tlcache.h"
#include "tlmutex.h"

namespace tl::drxh {
namespace {

using testing::kReader;
using testing::LayerTest;
using testing::LibraryDef;
using testing::WithoutSuffix;
using Calls = std::vector<std::string>;

// Module() and Chooser() are reset before each test, so answers, hooks and recorded calls left by
// one test cannot steer the next. Start is left to each test, because the libraries and registry
// values differ.
class Connect : public LayerTest {
 protected:
  void SetUp() override {
    module_ = &Module();
    module_->Reset();
    Chooser().Reset();
  }
  // Hooks of a test see its locals: gone before the layer is torn down.
  void TearDown() override {
    module_->Reset();
    LayerTest::TearDown();
  }
  // Passes the name's length without its terminator. The reader must not be null here, since
  // strlen reads it; the case without a reader calls DRXHConnectEx directly.
  int32_t Open(DRXHCnxHandle* handle, const char* reader = kReader) {
    return DRXHConnectEx(handle, reader, static_cast<uint32_t>(std::strlen(reader)), 0, 1);
  }
  // A free record is marked by cuidLength -1, not by 0: a card without an identifier is connected
  // with length 0 and must still count as used.
  int UsedRecords() const {
    int n = 0;
    for (const DRXCnx& c : L().cnx) n += c.cuidLength != -1;
    return n;
  }
  int UsedInstances() const {
    int n = 0;
    for (const DRXInstance& i : L().instances) n += i.cuidLength != -1;
    return n;
  }
  fakemodule::Script* module_ = nullptr;
};

TEST_F(Connect, DRXHConnectEx_BindsByAtrAndCallsTheModuleInBindingOrder) {
  Start({FakeLibrary()});
  InsertSilentCard();
  // Starts at a value that cannot be the answer, so the 0 expected below proves that the connect
  // wrote the handle. That 0 is also the index of the record in L().cnx.
  DRXHCnxHandle handle = 77;
  ASSERT_EQ(Open(&handle), 0);
  EXPECT_EQ(handle, 0u);
  // A fresh card: the module forgets it before it is initialised.
  EXPECT_EQ(module_->Calls(), (Calls{"DRXCARDConnect", "DRXCARDGetCardProperties", "DRXCARDCardRemoval",
                                     "DRXCARDInitialize"}));
  const auto init = module_->LastInitialize();
  EXPECT_EQ(init.manufacturer, "");
  const DRXCnx& c = L().cnx[0];
  EXPECT_EQ(c.cuidLength, 10);
  EXPECT_EQ(std::string(c.reader), kReader);
  EXPECT_EQ(c.shared, 1u);
  EXPECT_EQ(ModuleOf(0)->cardType, 7u);
  int32_t length = 0;
  // With a null buffer the call only reports the length, which leaves out the terminator.
  ASSERT_EQ(DRXHGetReaderByHandle(handle, nullptr, &length), 0);
  EXPECT_EQ(length, static_cast<int32_t>(std::strlen(kReader)));
  ASSERT_EQ(DRXHDisconnect(handle), 0);
  EXPECT_EQ(module_->Calls().back(), "DRXCARDDisconnect");
  EXPECT_EQ(UsedRecords(), 0);
  EXPECT_EQ(UsedInstances(), 0);
}

TEST_F(Connect, DRXHConnectEx_TwoConnectionsShareOneInstanceAndItsContext) {
  Start({FakeLibrary()});
  InsertSilentCard();
  DRXHCnxHandle a = 0, b = 0;
  ASSERT_EQ(Open(&a), 0);
  // Drops the calls of the first connect, so the list compared next holds those of the second
  // alone.
  module_->ClearCalls();
  ASSERT_EQ(Open(&b), 0);
  // The card is in use now: not fresh, so the module keeps its data.
  EXPECT_EQ(module_->Calls(), (Calls{"DRXCARDConnect", "DRXCARDGetCardProperties", "DRXCARDInitialize"}));
  ASSERT_EQ(L().cnx[a].instance, L().cnx[b].instance);
  // Both records point to the same instance and each counts as one reference. The instance and its
  // context have to outlive the first disconnect and go with the second.
  EXPECT_EQ(L().instances[static_cast<size_t>(L().cnx[a].instance)].references, 2u);
  int32_t cardA = 0, ctxA = 0, cardB = 0, ctxB = 0;
  ASSERT_EQ(DRXHGetDrxcomHandle(a, &cardA, &ctxA), 0);
  ASSERT_EQ(DRXHGetDrxcomHandle(b, &cardB, &ctxB), 0);
  EXPECT_EQ(ctxA, ctxB);
  EXPECT_NE(cardA, cardB);
  ASSERT_EQ(DRXHDisconnect(a), 0);
  // Disconnecting a must give up only a's card handle. The shared context and b's card handle
  // still answer, and b can still run a transaction.
  EXPECT_EQ(drxcomCardIsPresent(ctxB, cardB), 0u);
  EXPECT_EQ(DRXHBeginTransaction(b), 0);
  EXPECT_EQ(DRXHEndTransaction(b), 0);
  ASSERT_EQ(DRXHDisconnect(b), 0);
  // The last connection released the shared context.
  EXPECT_EQ(drxcomCardIsPresent(ctxB, cardB), static_cast<uint32_t>(DRXCOM_INVALID_HANDLE));
  // The record is already free, so a second disconnect is refused instead of lowering a count
  // again.
  EXPECT_EQ(DRXHDisconnect(b), DRXH_INVALID_HANDLE);
}

// The reader's fresh-card mutex is held from before the module is bound
// through the removal notice (the module's DRXCARDCardRemoval comes right
// after it), and free again once the connect is made.
TEST_F(Connect, DRXHConnectEx_FreshCardIsJudgedUnderTheReadersNamedMutex) {
  Start({FakeLibrary()});
  InsertSilentCard();
  const std::string name = FreshCardMutexName(kReader);
  ASSERT_EQ(name.rfind("DRXHFreshCard", 0), 0u);
  // The name is the fixed prefix plus 16 characters that depend on the reader, so connects on
  // different readers do not wait for each other.
  EXPECT_EQ(name.size(), std::string("DRXHFreshCard").size() + 16);
  EXPECT_NE(name, FreshCardMutexName("Sim Reader 1"));
  HANDLE mutex = CreateMutex(nullptr, 0, name.c_str());
  ASSERT_NE(mutex, nullptr);
  // Takes the mutex when it is free (and gives it back): true when another
  // holder has it.
  auto held = [&] {
    // A wait of zero makes this a probe. It runs inside the module's hooks, where blocking on a
    // mutex that the connect in progress holds would never end.
    if (WaitForSingleObject(mutex, 0) == TL_WAIT_TIMEOUT) return true;
    (void)ReleaseMutex(mutex);
    return false;
  };
  // All three entries are hooked but only two are expected in this list. DRXCARDInitialize missing
  // from it is the proof that the mutex was given back before the card is initialised.
  std::vector<std::string> heldAt;
  for (const char* entry : {"DRXCARDConnect", "DRXCARDCardRemoval", "DRXCARDInitialize"})
    module_->OnCall(entry, [&, entry] {
      if (held()) heldAt.push_back(entry);
    });
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  ASSERT_EQ(Open(&handle), 0);
  EXPECT_EQ(heldAt, (Calls{"DRXCARDConnect", "DRXCARDCardRemoval"}));
  EXPECT_FALSE(held());
  ASSERT_EQ(DRXHDisconnect(handle), 0);
  // A connect that fails while judging lets go of it too.
  module_->Answer("DRXCARDConnect", {DRXCARD_ACCESSDENIED});
  EXPECT_NE(Open(&handle), 0);
  EXPECT_FALSE(held());
  (void)CloseHandle(mutex);
}

// One reader state and the answer it must give. An extra of 0 leaves the state flags as the
// simulated reader sets them.
struct StateCase {
  const char* name;
  bool card;
  uint32_t extra;
  int32_t expect;
};

class ReaderState : public Connect, public ::testing::WithParamInterface<StateCase> {};

TEST_P(ReaderState, DRXHConnectEx_AnswersTheReaderState) {
  Start({FakeLibrary()});
  tl::fakepcsc::AddReader(kReader);
  if (GetParam().card) InsertSilentCard();
  if (GetParam().extra != 0) tl::fakepcsc::SetStateFlags(kReader, GetParam().extra);
  // 0 is a valid handle, so starting from it shows that a failed connect overwrites the caller's
  // variable with DRXH_NO_CONNECTION.
  DRXHCnxHandle handle = 0;
  EXPECT_EQ(Open(&handle), GetParam().expect);
  EXPECT_EQ(handle, DRXH_NO_CONNECTION);
}

INSTANTIATE_TEST_SUITE_P(States, ReaderState,
                         ::testing::Values(StateCase{"Empty", false, 0, DRXH_CARD_STATE_EMPTY},
                                           StateCase{"PresentMute", true, DRXCOM_STATE_MUTE, DRXH_CARD_STATE_EMPTY}),
                         [](const auto& info) { return std::string(info.param.name); });

// A connect that fails once it has connected the card the reader showed
// answers by what the reader shows then. pcscd goes on showing a card that
// has gone as present until it next looks at the reader, and every exchange
// with that card fails.
enum class Meanwhile { kNothing, kNoExchange, kRemoved, kSwapped };

struct FailedSetupCase {
  const char* name;
  Meanwhile meanwhile;  // what the card does while its identifier is read
  int32_t expect;
};

// GoogleTest finds this by argument lookup and prints the case's name. Without it a failure would
// show the raw bytes of the struct.
void PrintTo(const FailedSetupCase& c, std::ostream* out) { *out << c.name; }

class FailedSetup : public Connect, public ::testing::WithParamInterface<FailedSetupCase> {};

TEST_P(FailedSetup, DRXHConnectEx_AnswersWhatTheReaderShowsThen) {
  const Meanwhile meanwhile = GetParam().meanwhile;
  Start({FakeLibrary()});
  InsertSilentCard();
  // Two failing answers, so that a second read of the identifier within the same connect would
  // fail as well.
  module_->Answer("DRXCARDGetCardProperties", {DRXCARD_BADAID, DRXCARD_BADAID});
  // The card stays in the reader here and only its exchanges fail. DRXH_CARD_STATE_EMPTY must
  // therefore come from trying the card, not from the state the reader shows.
  if (meanwhile == Meanwhile::kNoExchange) tl::fakepcsc::Inject(tl::fakepcsc::Fn::Transmit, SCARD_E_NOT_TRANSACTED, 10);
  bool moved = false;
  module_->OnCall("DRXCARDGetCardProperties", [&] {
    // The hook runs at each read of the identifier, but the card may move only once; a repeated
    // read would otherwise remove the swapped card again.
    if (moved || (meanwhile != Meanwhile::kRemoved && meanwhile != Meanwhile::kSwapped)) return;
    moved = true;
    tl::fakepcsc::RemoveCard(kReader);
    if (meanwhile == Meanwhile::kSwapped) InsertSilentCard();
  });
  DRXHCnxHandle handle = 0;
  EXPECT_EQ(Open(&handle), GetParam().expect);
  EXPECT_EQ(handle, DRXH_NO_CONNECTION);
  EXPECT_EQ(UsedRecords(), 0);
}

// What counts is whether some card answers at the end, not whether it is the same one. An
// untouched card and a swapped one both keep the module's error, DRXCARD_BADAID mapped to
// DRXH_INVALID_ID, while a mute or missing card gives DRXH_CARD_STATE_EMPTY.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedSetup,
    ::testing::Values(FailedSetupCase{"ACardThatAnswersKeepsTheModulesCode", Meanwhile::kNothing, DRXH_INVALID_ID},
                      FailedSetupCase{"ACardThatAnswersNoExchangeIsNoCard", Meanwhile::kNoExchange,
                                      DRXH_CARD_STATE_EMPTY},
                      FailedSetupCase{"AReaderEmptiedMeanwhileHasNoCard", Meanwhile::kRemoved, DRXH_CARD_STATE_EMPTY},
                      FailedSetupCase{"AnotherCardMeanwhileKeepsItsCode", Meanwhile::kSwapped, DRXH_INVALID_ID}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Connect, DRXHConnectEx_BadArgumentsAndUnknownCard) {
  Start({FakeLibrary()});
  // This card matches no configured library, which gives DRXH_UNKNOWN_CARD once the arguments are
  // in order. The bad arguments above that call are refused with their own code although a card is
  // present.
  InsertSilentCard(kReader, "3B8A01544C53494D2D5049563197");
  DRXHCnxHandle handle = 0;
  EXPECT_EQ(DRXHConnectEx(nullptr, kReader, 12, 0, 1), DRXH_BAD_PARAM);
  const std::string longName(257, 'R');
  EXPECT_EQ(DRXHConnectEx(&handle, longName.c_str(), 257, 0, 1), DRXH_BAD_PARAM);
  EXPECT_EQ(handle, DRXH_NO_CONNECTION);
  EXPECT_EQ(Open(&handle), DRXH_UNKNOWN_CARD);
  // No reader named: the connect dialog is not offered.
  EXPECT_EQ(DRXHConnectEx(&handle, nullptr, 0, 0, 1), DRXH_ERROR);
  EXPECT_EQ(UsedRecords(), 0);
}

TEST_F(Connect, DRXHConnectEx_CardManagerLockedStillConnects) {
  Start({FakeLibrary()});
  InsertSilentCard();
  // This answer does not fail the connect, unlike DRXCARD_COMMUNICATIONERROR at the same step,
  // which frees the record.
  module_->Answer("DRXCARDInitialize", {DRXCARD_CM_LOCKED});
  DRXHCnxHandle handle = 0;
  EXPECT_EQ(Open(&handle), 0);
  EXPECT_NE(handle, DRXH_NO_CONNECTION);
}

TEST_F(Connect, DRXHConnectEx_WrongCardEdgeAtInitialiseRefreshesAndInitialisesAgain) {
  Start({FakeLibrary()});
  InsertSilentCard();
  // Only one such answer is scripted, so the second DRXCARDInitialize succeeds. The count of 2
  // shows one repeat.
  module_->Answer("DRXCARDInitialize", {DRXCARD_WRONGCARDEDGE});
  DRXHCnxHandle handle = 0;
  ASSERT_EQ(Open(&handle), 0);
  const Calls calls = module_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DRXCARDInitialize"), 2);
}

TEST_F(Connect, DRXHConnectEx_CardWithoutIdentifierIsReconnectedOnceThenAccepted) {
  Start({FakeLibrary()});
  InsertSilentCard();
  module_->Answer("DRXCARDGetCardProperties", {DRXCARD_NOSN, DRXCARD_NOSN});
  // Taken as a baseline, since only the difference matters: one PC/SC connect for the first
  // attempt and one for the reconnection make the 2 added below.
  const size_t connects = tl::fakepcsc::Calls(tl::fakepcsc::Fn::Connect).size();
  DRXHCnxHandle handle = 0;
  ASSERT_EQ(Open(&handle), 0);
  EXPECT_EQ(L().cnx[handle].cuidLength, 0);
  EXPECT_EQ(tl::fakepcsc::Calls(tl::fakepcsc::Fn::Connect).size(), connects + 2);
  ASSERT_EQ(DRXHDisconnect(handle), 0);
}

// A connect that fails after its record was set up leaves no record, no
// instance and no PC/SC handle behind: repeated failures never drain the table.
TEST_F(Connect, DRXHConnectEx_FailuresAfterSetupReleaseTheRecord) {
  // A table of two records makes a leak show quickly: if each failure kept its record, the third
  // of the five rounds would find the table full and answer something else.
  Start({FakeLibrary()}, "\"MaxCnxTableLength\"=dword:00000002\n");
  InsertSilentCard();
  for (int i = 0; i < 5; ++i) {
    // A scripted answer is used up by one call, so it is set again in each round. The connect
    // after the loop has none left and succeeds.
    module_->Answer("DRXCARDInitialize", {DRXCARD_COMMUNICATIONERROR});
    DRXHCnxHandle handle = 0;
    EXPECT_EQ(Open(&handle), DRXH_COMMUNICATION_ERROR);
    EXPECT_EQ(handle, DRXH_NO_CONNECTION);
    EXPECT_EQ(UsedRecords(), 0);
    EXPECT_EQ(UsedInstances(), 0);
  }
  DRXHCnxHandle handle = 0;
  EXPECT_EQ(Open(&handle), 0);
}

TEST_F(Connect, DRXHConnectEx_ChooserEdgeTwoBindsDllName2) {
  LibraryDef lib = FakeLibrary(7, WithoutSuffix(tl::testing::BuiltFile(TL_FAKE_CHOOSER_PATH)));
  // Entries 0 and 1 name a different module file from entry 2, so the chooser's edge 2 has to
  // select by index and not simply take the first entry.
  lib.modules = {{0, WithoutSuffix(tl::testing::BuiltFile(TL_FAKE_MODULE_NO48_PATH))},
                 {1, WithoutSuffix(tl::testing::BuiltFile(TL_FAKE_MODULE_NO48_PATH))},
                 {2, WithoutSuffix(tl::testing::BuiltFile(TL_FAKE_MODULE_PATH))}};
  Start({lib});
  InsertSilentCard();
  Chooser().edge = 2;
  DRXHCnxHandle handle = 0;
  ASSERT_EQ(Open(&handle), 0);
  EXPECT_EQ(ModuleOf(static_cast<int32_t>(handle))->moduleIndex, 2u);
  // With a chooser the fresh card is the chooser's to forget.
  EXPECT_EQ(module_->Calls(), (Calls{"DRXCARDConnect", "DRXCARDGetCardProperties", "DRXCARDInitialize"}));
}

TEST_F(Connect, DRXHConnectEx_ChooserAskingForANewConnectionIsAskedAgain) {
  Start({FakeLibrary(7, WithoutSuffix(tl::testing::BuiltFile(TL_FAKE_CHOOSER_PATH)))});
  InsertSilentCard();
  Chooser().answers = {DRXCARD_INVALIDCONTEXT};
  const size_t connects = tl::fakepcsc::Calls(tl::fakepcsc::Fn::Connect).size();
  DRXHCnxHandle handle = 0;
  ASSERT_EQ(Open(&handle), 0);
  // One entry per question put to the chooser: the first was answered with DRXCARD_INVALIDCONTEXT,
  // the second, after a new card connection, was accepted.
  EXPECT_EQ(Chooser().flags.size(), 2u);
  EXPECT_EQ(tl::fakepcsc::Calls(tl::fakepcsc::Fn::Connect).size(), connects + 2);
}

TEST_F(Connect, BeginTransaction_InvalidHandleReconnectsAndDropsTheReadersOtherConnections) {
  Start({FakeLibrary()});
  InsertSilentCard();
  DRXHCnxHandle a = 0, b = 0;
  ASSERT_EQ(Open(&a), 0);
  ASSERT_EQ(Open(&b), 0);
  // The single injected failure hits a's begin. The layer reconnects and begins again, so the
  // caller sees success, but b's record is dropped on the way and its handle is no longer valid.
  tl::fakepcsc::Inject(tl::fakepcsc::Fn::BeginTransaction, SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(DRXHBeginTransaction(a), 0);
  EXPECT_EQ(DRXHEndTransaction(a), 0);
  EXPECT_EQ(DRXHBeginTransaction(b), DRXH_INVALID_HANDLE);
  // Another failure is returned without a reconnection.
  tl::fakepcsc::Inject(tl::fakepcsc::Fn::BeginTransaction, SCARD_W_REMOVED_CARD);
  EXPECT_EQ(DRXHBeginTransaction(a), DRXH_REMOVED_CARD);
}

TEST_F(Connect, SearchCnx_HandlesAtTheTableSizeAndByReaderName) {
  // Four records give indexes 0 to 3. Handle 4 is past the end, 1 is within the table but free,
  // and both must be refused.
  Start({FakeLibrary()}, "\"MaxCnxTableLength\"=dword:00000004\n");
  InsertSilentCard();
  DRXHCnxHandle handle = 0;
  ASSERT_EQ(Open(&handle), 0);
  int32_t index = 9;
  EXPECT_EQ(SearchCnx(4, nullptr, &index), DRXH_INVALID_HANDLE);
  EXPECT_EQ(SearchCnx(1, nullptr, &index), DRXH_INVALID_HANDLE);
  EXPECT_EQ(index, -1);
  // DRXH_NO_CONNECTION as the handle switches the search to the reader's name, so a missing name
  // is then a bad parameter.
  EXPECT_EQ(SearchCnx(DRXH_NO_CONNECTION, kReader, &index), 0);
  EXPECT_EQ(index, static_cast<int32_t>(handle));
  EXPECT_EQ(SearchCnx(DRXH_NO_CONNECTION, "Other Reader", &index), DRXH_INVALID_HANDLE);
  EXPECT_EQ(SearchCnx(DRXH_NO_CONNECTION, nullptr, &index), DRXH_BAD_PARAM);
  EXPECT_EQ(DRXHSetSilentMode(handle, 2), 0);
  EXPECT_EQ(L().cnx[handle].silent, 2u);
  EXPECT_EQ(DRXHSetSilentMode(3, 1), DRXH_INVALID_HANDLE);
}

TEST_F(Connect, CheckIfCardAbsent_OnlyRemovedOrResetCodesFreeTheConnection) {
  Start({FakeLibrary()});
  InsertSilentCard();
  DRXHCnxHandle handle = 0;
  ASSERT_EQ(Open(&handle), 0);
  const int32_t cnx = static_cast<int32_t>(handle);
  EXPECT_EQ(CheckIfCardAbsent(DRXH_UNKNOWN_ERROR, cnx), DRXH_UNKNOWN_ERROR);
  EXPECT_EQ(UsedRecords(), 1);
  EXPECT_EQ(CheckIfCardAbsent(DRXCARD_RESETCARD, -1), DRXH_BAD_PARAM);
  module_->ClearCalls();
  // The code comes back unchanged, whether or not the record is freed. The module is told of the
  // removal and gets no DRXCARDDisconnect.
  EXPECT_EQ(CheckIfCardAbsent(DRXCARD_RESETCARD, cnx), DRXCARD_RESETCARD);
  EXPECT_EQ(module_->Calls(), (Calls{"DRXCARDCardRemoval"}));
  EXPECT_EQ(UsedRecords(), 0);
  EXPECT_EQ(UsedInstances(), 0);
}

TEST_F(Connect, ClearUnusedStrucTable_FreesConnectionsWhoseCardIsGone) {
  Start({FakeLibrary()});
  InsertSilentCard();
  DRXHCnxHandle a = 0, b = 0;
  ASSERT_EQ(Open(&a), 0);
  ASSERT_EQ(Open(&b), 0);
  ClearUnusedStrucTable(static_cast<int32_t>(b), 1);
  EXPECT_EQ(UsedRecords(), 2);  // present: kept
  tl::fakepcsc::RemoveCard(kReader);
  // The card is gone for both connections, yet the record named by the first argument is spared: b
  // stays and a is freed.
  ClearUnusedStrucTable(static_cast<int32_t>(b), 1);
  EXPECT_EQ(UsedRecords(), 1);
  // The missing output pointer is reported before the stale handle; with a pointer the same handle
  // gives DRXH_INVALID_HANDLE.
  EXPECT_EQ(SearchCnx(a, nullptr, nullptr), DRXH_BAD_PARAM);
  int32_t index = 0;
  EXPECT_EQ(SearchCnx(a, nullptr, &index), DRXH_INVALID_HANDLE);
}

// The other process of the change-record test: this test program run again
// with only this test, under the first one's roots and daemon, speaking over
// the two pipes named in TL_PEER_FDS. It connects to its own copy of the
// card and reports each check as one byte.
TEST(ContentModifiedPeer, Run) {
  // In an ordinary run the variable is not set and the test skips itself. Only the child started
  // further down has it.
  const char* fds = std::getenv("TL_PEER_FDS");
  if (fds == nullptr) GTEST_SKIP() << "the other process of a change-record test";
  int in = -1, out = -1;
  ASSERT_EQ(std::sscanf(fds, "%d,%d", &in, &out), 2);
  tl::fakepcsc::Scope fake;
  ASSERT_EQ(tl::drxh::Setup(), 0);
  LayerTest::InsertSilentCard();
  DRXHCnxHandle b = 0;
  ASSERT_EQ(DRXHConnectEx(&b, kReader, static_cast<uint32_t>(std::strlen(kReader)), 0, 1), 0);
  // An answer other than 1, an error code included, is sent as 0. The ASSERT leaves only the
  // lambda, but still fails the test and so the exit status.
  auto report = [&](int32_t answer) { ASSERT_EQ(write(out, answer == 1 ? "1" : "0", 1), 1); };
  report(DRXHIsCardContentModified(b));
  report(DRXHIsCardContentModified(b));
  char go = 0;
  // Blocks until the parent has made its change. Without this wait the next check could run too
  // early and answer 0.
  ASSERT_EQ(read(in, &go, 1), 1);
  report(DRXHIsCardContentModified(b));
  report(DRXHIsCardContentModified(b));
  EXPECT_EQ(DRXHDisconnect(b), 0);
  tl::drxh::Teardown();
}

// The change record: each connection's first check answers modified; a change
// through one connection is seen once by another process's connection and
// never by its own.
TEST_F(Connect, DRXHIsCardContentModified_AChangeIsSeenOnceByTheOtherProcess) {
  Start({FakeLibrary()});
  InsertSilentCard();
  DRXHCnxHandle a = 0;
  ASSERT_EQ(Open(&a), 0);
  // Uses up the first check, which answers modified by rule. Otherwise the later check of a could
  // not show that its own change is hidden from it.
  EXPECT_EQ(DRXHIsCardContentModified(a), 1);
  EXPECT_EQ(DRXHIsCardContentModified(a), 0);

  int toPeer[2], fromPeer[2];
  ASSERT_EQ(pipe(toPeer), 0);
  ASSERT_EQ(pipe(fromPeer), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string fds = std::to_string(toPeer[0]) + "," + std::to_string(fromPeer[1]);
    setenv("TL_PEER_FDS", fds.c_str(), 1);
    // Running the program afresh gives the peer its own layer state instead of a copy of the
    // parent's. The pipe ends stay open across execl, because pipe sets no close-on-exec flag.
    execl("/proc/self/exe", "drxhat_test", "--gtest_filter=ContentModifiedPeer.Run", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the parent's exit handlers in the copy, and 127
    // fails the status check at the end.
    _exit(127);
  }
  close(toPeer[0]);
  // While the parent held this write end, a read after the peer's death would wait forever.
  // Closed, the read returns 0 and the test fails instead.
  close(fromPeer[1]);
  auto next = [&]() {
    char answer = '?';
    EXPECT_EQ(read(fromPeer[0], &answer, 1), 1);
    return answer;
  };
  EXPECT_EQ(next(), '1');  // the peer's first check
  EXPECT_EQ(next(), '0');
  // Made only after both of the peer's first answers have arrived, so the change cannot blend into
  // its first check.
  ASSERT_EQ(CardContentModified(static_cast<int32_t>(a)), 0);
  EXPECT_EQ(DRXHIsCardContentModified(a), 0);  // never its own change
  ASSERT_EQ(write(toPeer[1], "g", 1), 1);
  EXPECT_EQ(next(), '1');  // seen once by the other process
  EXPECT_EQ(next(), '0');
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(toPeer[1]);
  close(fromPeer[0]);
}

TEST_F(Connect, InitializeStrucTable_ChangeTagsDifferBetweenConnections) {
  Start({FakeLibrary()});
  InsertSilentCard();
  std::vector<uint32_t> tags;
  for (int i = 0; i < 4; ++i) {
    DRXHCnxHandle handle = 0;
    ASSERT_EQ(Open(&handle), 0);
    tags.push_back(L().cnx[handle].changeTag);
  }
  // std::unique only finds equal neighbours, so the tags are sorted first: 5, 3, 5 would pass
  // unsorted, but as 3, 5, 5 the returned end moves. The four connections stay open, so tags in
  // use at the same time are compared.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(std::unique(tags.begin(), tags.end()), tags.end());
}

TEST(SetupStoppedEarly, EveryExportAnswersTheLayersError) {
  tl::testing::TempRoot root;
  gsc::testing::RegistryFixture registry;  // no card table key
  registry.Write(root);
  // Setup stops without the card table key, and the exports must notice that before they look at
  // their arguments. Handle 0 therefore gives DRXH_ERROR here, not DRXH_INVALID_HANDLE.
  ASSERT_EQ(tl::drxh::Setup(), DRXH_ERROR);
  DRXHCnxHandle handle = 0;
  uint32_t length = 0, count = 0, type = 0;
  int32_t card = 0, context = 0;
  EXPECT_EQ(DRXHConnectEx(&handle, kReader, 12, 0, 1), DRXH_ERROR);
  EXPECT_EQ(DRXHDisconnect(0), DRXH_ERROR);
  EXPECT_EQ(DRXHGetReadersList(nullptr, &length), DRXH_ERROR);
  EXPECT_EQ(DRXHGetReadersCount(&count), DRXH_ERROR);
  EXPECT_EQ(DRXHGetReaderType(kReader, 12, &type), DRXH_ERROR);
  EXPECT_EQ(DRXHGetDrxcomHandle(0, &card, &context), DRXH_ERROR);
  EXPECT_EQ(DRXHSetSilentMode(0, 1), DRXH_ERROR);
  EXPECT_EQ(DRXHBeginTransaction(0), DRXH_ERROR);
  EXPECT_EQ(DRXHCacheEnd(), DRXH_ERROR);
  tl::drxh::Teardown();
}

}  // namespace
}  // namespace tl::drxh
