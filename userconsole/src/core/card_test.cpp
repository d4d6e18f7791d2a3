/*
 * Checks the default values of TLCard, what its Reset clears or keeps, and how copies share the
 * objects they point to. Lifetimes are observed with a printed-information object that adds to a
 * counter in the test when it is destroyed.
 */
#include "card.h"

#include <gtest/gtest.h>

#include "card_management.h"
#include "printed_information.h"

namespace {

// Counts its deletions.
class CountedObject : public TLPIVPrintedInformation {
 public:
  CountedObject(TLCardManagement& session, int* deleted) : TLPIVPrintedInformation(session), deleted_(deleted) {}
  ~CountedObject() override { ++*deleted_; }

 private:
  // Points to a local of the test, which has to be declared before the cards so that it outlives
  // the last holder.
  int* deleted_;
};

TEST(TLCard, Construct_EmptyWithPinDefaults) {
  const TLCard card;
  EXPECT_TRUE(card.userName.isEmpty());
  EXPECT_EQ(card.pinTries, 0);
  EXPECT_EQ(card.pinStatus, kPinOtherError);
  EXPECT_FALSE(card.pinPolicy.enabled);
  EXPECT_EQ(card.pinPolicy.minLength, -1);
  EXPECT_EQ(card.pinPolicy.maxLength, -1);
  EXPECT_EQ(card.printedInformation, nullptr);
}

TEST(TLCard, Reset_KeepsPinStateClearsTheRest) {
  TLCardManagement session;
  int deleted = 0;
  TLCard card;
  card.userName = "Ann";
  card.serialNumber = "0A1B";
  card.flags = kCardFlagPiv;
  card.silent = true;
  card.facialImageSize = 1200;
  card.reserved1 = 4;
  // The PIN fields get values other than the defaults, so that keeping them can be told from
  // setting them anew.
  card.pinTries = 2;
  card.pinStatus = kPinLoginNeeded;
  card.pinPolicy = {true, 6, 8, true, true};
  card.flag1 = true;
  card.printedInformation = std::make_shared<CountedObject>(session, &deleted);
  card.Reset();
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(card.printedInformation, nullptr);
  EXPECT_TRUE(card.userName.isEmpty());
  EXPECT_TRUE(card.serialNumber.isEmpty());
  EXPECT_EQ(card.flags, 0);
  EXPECT_FALSE(card.silent);
  EXPECT_EQ(card.facialImageSize, 0);
  EXPECT_EQ(card.reserved1, 0);
  EXPECT_EQ(card.pinTries, 2);
  EXPECT_EQ(card.pinStatus, kPinLoginNeeded);
  EXPECT_TRUE(card.pinPolicy.enabled);
  EXPECT_EQ(card.pinPolicy.minLength, 6);
  EXPECT_TRUE(card.flag1);
  card.Reset();  // nothing left to delete
  EXPECT_EQ(deleted, 1);
}

// A copy (the one an event carries) holds the same object as its source;
// either may be reset or destroyed first, and the object goes once, with the
// last holder.
TEST(TLCard, Copy_SharesObjectsDeletedOnceByLastHolder) {
  TLCardManagement session;
  int deleted = 0;
  auto task = std::make_unique<TLCard>();
  task->printedInformation = std::make_shared<CountedObject>(session, &deleted);
  TLCard reader;
  {
    // The holders of the object go from 1 to 2 with this copy, back to 1 at the task's Reset, to 2
    // with the assignment to reader and to 1 at the end of the block. Only reader.Reset() brings
    // them to 0.
    const TLCard event(*task);
    EXPECT_EQ(event.printedInformation, task->printedInformation);
    task->Reset();  // the task's session moves on
    EXPECT_EQ(deleted, 0);
    reader = event;
  }
  EXPECT_EQ(deleted, 0);
  task.reset();
  EXPECT_NE(reader.printedInformation, nullptr);
  reader.Reset();
  EXPECT_EQ(deleted, 1);
}

}  // namespace
