/*
 * Checks the process-wide table that maps context handles to entries and card handles to slots,
 * and the PC/SC context shared behind it. The fixture rebuilds the table for each of its tests, so
 * the handle numbers expected there count from an empty table of 100 entries. Those tests reach
 * the table both through the drxcom calls, which leave an entry in use, and through the CONTEXT_
 * functions, which expose reserved and free states. The plain tests cover number translation, the
 * lifetime of the shared context and the constant stubs.
 */
#include "context_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tl/fakepcsc.h"

namespace tl::drxcom {
namespace {

namespace fake = tl::fakepcsc;

class ContextTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table outlives a single test, so entries left by an earlier one would shift the handle
    // numbers expected below.
    CONTEXT_FreeTable();
    ASSERT_EQ(CONTEXT_InitTable(), kTableOk);
  }
  void TearDown() override { CONTEXT_FreeTable(); }

  DRXCOMCONTEXT Establish() {
    DRXCOMCONTEXT handle = 0;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(drxcomEstablishContext(&handle), DRXCOM_SUCCESS);
    return handle;
  }

  fake::Scope fake_;
};

TEST_F(ContextTableTest, EstablishContext_HandlesFromTenLowestFreeFirst) {
  EXPECT_EQ(Establish(), 10);
  EXPECT_EQ(Establish(), 11);
  EXPECT_EQ(Establish(), 12);
  ASSERT_EQ(drxcomReleaseContext(10), DRXCOM_SUCCESS);
  EXPECT_EQ(Establish(), 10);
  EXPECT_EQ(ContextTableLength(), 100);
}

TEST_F(ContextTableTest, EstablishContext_GrowsTheTableByHundred) {
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Establish(), 10 + i);
  EXPECT_EQ(ContextTableLength(), 100);
  // The 101st context takes index 100, hence handle 110; growing must keep the records already
  // handed out.
  EXPECT_EQ(Establish(), 110);
  EXPECT_EQ(ContextTableLength(), 200);
  ContextRecord record;
  for (DRXCOMCONTEXT h : {10, 55, 109, 110}) EXPECT_EQ(CONTEXT_GetContext(h, &record), kTableOk) << h;
  EXPECT_EQ(record.state, kInUse);
  // Handle 111 is index 101, inside the 200 entries but free (102); 210 is index 200, one past the
  // end (101).
  EXPECT_EQ(CONTEXT_GetContext(111, &record), kTableBadContext);
  EXPECT_EQ(CONTEXT_GetContext(210, &record), kTableBadParam);
}

struct ContextCase {
  DRXCOMCONTEXT handle;
  int result;
};

TEST_F(ContextTableTest, GetContext_HandleChecks) {
  ASSERT_EQ(Establish(), 10);
  // With 100 entries the handles run from 10 to 109. A negative handle counts as a bad context,
  // while 0, 9 and 110 are bad parameters.
  const ContextCase cases[] = {
      {-1, kTableBadContext}, {0, kTableBadParam},  {9, kTableBadParam},
      {10, kTableOk},         {11, kTableBadContext}, {110, kTableBadParam},
  };
  ContextRecord record;
  for (const ContextCase& c : cases) EXPECT_EQ(CONTEXT_GetContext(c.handle, &record), c.result) << c.handle;
  EXPECT_EQ(CONTEXT_GetContext(10, nullptr), kTableBadParam);
  DRXCOMCONTEXT reserved = 0;
  ASSERT_EQ(CONTEXT_GetNewContext(&reserved, &record), kTableOk);
  EXPECT_EQ(record.state, kReserved);
  EXPECT_EQ(CONTEXT_GetContext(reserved, &record), kTableBadContext);  // reserved, not in use
  EXPECT_EQ(CONTEXT_FreeContext(reserved), kTableOk);
  EXPECT_EQ(CONTEXT_FreeContext(reserved), kTableBadContext);
}

struct CardCase {
  const char* name;
  VirtualCardDataID card;
  int result;
};

TEST_F(ContextTableTest, GetCardData_CardHandleChecks) {
  DRXCOMCONTEXT first = Establish(), second = Establish();
  int slot = -1;
  ASSERT_EQ(CONTEXT_GetFreeCardDataIdInContext(first, &slot), kTableOk);
  CardSlot connected;
  connected.state = kInUse;
  connected.handle = 0x1234;
  connected.protocol = 2;
  ASSERT_EQ(CONTEXT_SetCardData(first, CONTEXT_GetVirtualCardDataID(0, slot), connected), kTableOk);
  ASSERT_EQ(CONTEXT_GetFreeCardDataIdInContext(second, &slot), kTableOk);
  ASSERT_EQ(CONTEXT_SetCardData(second, CONTEXT_GetVirtualCardDataID(1, slot), connected), kTableOk);

  // Card 20 is 1 x 20 + 0, a connected slot, yet it is refused because it belongs to the second
  // context's entry. 21 x 100 - 1 = 2099 is the first number refused for its size alone.
  const CardCase cases[] = {
      {"own slot 0", 0, kTableOk},
      {"own free slot", 1, kTableBadCard},
      {"negative", -1, kTableBadCard},
      {"second context's slot 0", 20, kTableBadCard},
      {"past 21 x length - 1", 21 * 100 - 1, kTableBadCard},
  };
  CardSlot out;
  for (const CardCase& c : cases) EXPECT_EQ(CONTEXT_GetCardData(first, c.card, &out), c.result) << c.name;
  EXPECT_EQ(CONTEXT_GetCardData(second, 20, &out), kTableOk);
  EXPECT_EQ(out.handle, 0x1234);
  EXPECT_EQ(CONTEXT_GetCardData(first, 0, nullptr), kTableBadParam);
}

TEST_F(ContextTableTest, GetFreeCardDataId_TwentySlots) {
  DRXCOMCONTEXT h = Establish();
  int slot = -1;
  // No card data is stored between the calls, so each call must itself reserve the slot it
  // returns; otherwise slot 0 would come back every time.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(CONTEXT_GetFreeCardDataIdInContext(h, &slot), kTableOk);
    EXPECT_EQ(slot, i);
  }
  EXPECT_EQ(CONTEXT_GetFreeCardDataIdInContext(h, &slot), kTableNoFreeSlot);
  EXPECT_EQ(slot, -1);
  EXPECT_EQ(CONTEXT_GetFreeCardDataIdInContext(h, nullptr), kTableBadParam);
  // Releasing the context frees every slot at once.
  ASSERT_EQ(drxcomReleaseContext(h), DRXCOM_SUCCESS);
  h = Establish();
  ASSERT_EQ(CONTEXT_GetFreeCardDataIdInContext(h, &slot), kTableOk);
  EXPECT_EQ(slot, 0);
}

TEST(ContextTable, TableCode_Translation) {
  // 106 and 0 are not table results and fall to the default code 100.
  const std::pair<int, DRXCOMRESULT> cases[] = {
      {kTableOk, 0}, {kTableBadParam, 1}, {kTableBadContext, 3}, {kTableBadCard, 3},
      {kTableNoMemory, 4}, {kTableNoFreeSlot, 4}, {106, 100}, {0, 100},
  };
  for (const auto& [table, code] : cases) EXPECT_EQ(TableCode(table), code) << table;
  EXPECT_EQ(CONTEXT_GetTrueCardDataID(47), 7);
  EXPECT_EQ(CONTEXT_GetVirtualCardDataID(2, 7), 47);
}

TEST(ContextTable, SharedPcscContext_OnePerProcessUntilClosed) {
  fake::Scope scope;
  SCARDCONTEXT a = 0, b = 0;
  EXPECT_EQ(SCardEstablishContextMacOSX(SCARD_SCOPE_SYSTEM, nullptr, nullptr, nullptr), SCARD_E_INVALID_PARAMETER);
  ASSERT_EQ(SCardEstablishContextMacOSX(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &a), SCARD_S_SUCCESS);
  ASSERT_EQ(SCardEstablishContextMacOSX(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &b), SCARD_S_SUCCESS);
  EXPECT_EQ(a, b);
  // Release answers success but leaves the context open, since others may share it; Close is what
  // ends it.
  EXPECT_EQ(SCardReleaseContextMacOSX(a), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardIsValidContext(a), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardCloseContextMacOSX(a), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardIsValidContext(a), SCARD_E_INVALID_HANDLE);
  ASSERT_EQ(SCardEstablishContextMacOSX(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &b), SCARD_S_SUCCESS);
  EXPECT_NE(a, b);
}

// The library's unload releases the shared context and the wait contexts.
TEST(ContextTable, ReleaseProcessContexts_LeavesNoContextOpen) {
  fake::Scope scope;
  fake::AddReader("R");
  DRXCOMCONTEXT handle = 0;
  ASSERT_EQ(drxcomEstablishContext(&handle), DRXCOM_SUCCESS);
  uint32_t state = DRXCOM_STATE_UNAWARE;
  ASSERT_EQ(drxcomGetCardState(handle, 0, "R", &state), DRXCOM_SUCCESS);
  // One context is the shared one; the state query opened another for itself.
  EXPECT_GE(fake::OpenContexts(), 2);
  ReleaseProcessContexts();
  EXPECT_EQ(fake::OpenContexts(), 0);
  // The table entry outlives its PC/SC context, so the handle can still be released.
  EXPECT_EQ(drxcomReleaseContext(handle), DRXCOM_SUCCESS);
  // The next establish opens a new one.
  ASSERT_EQ(drxcomEstablishContext(&handle), DRXCOM_SUCCESS);
  EXPECT_EQ(fake::OpenContexts(), 1);
  EXPECT_EQ(drxcomReleaseContext(handle), DRXCOM_SUCCESS);
}

TEST(ContextTable, Stubs_ConstantAnswers) {
  int dummy = 0;
  EXPECT_EQ(MUTEX_RequestOwnership(&dummy), 200);
  EXPECT_EQ(MUTEX_ReleaseOwnership(nullptr), 201);
  EXPECT_EQ(LoadDynamicWtsapi32(), 0);
  EXPECT_EQ(IsTServicesEnabled(), 0);
  char id[32];
  EXPECT_EQ(GetUniqueClientID(id, sizeof id), 1);
  EXPECT_EQ(std::string(id), "UCID-" + std::to_string(getpid()));
}

}  // namespace
}  // namespace tl::drxcom
