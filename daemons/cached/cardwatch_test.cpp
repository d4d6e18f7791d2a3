// The card watch over the fake PC/SC library.
#include "cardwatch.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <winscard.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "card_gone.h"
#include "prompt.h"
#include "store.h"
#include "tl/fakepcsc.h"
#include "tl/pinprompt.h"
#include "tl/test_support.h"
#include "users.h"

namespace tl::cached {
namespace {

using tl::testing::PollUntil;

namespace fake = tl::fakepcsc;
using namespace std::chrono_literals;

fake::Bytes Answer9000(const fake::Bytes&) { return {0x90, 0x00}; }

class CardWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::AddReader("Reader A");
    fake::AddReader("Reader B");
    fake::InsertCard("Reader A", {0x3B, 0x00}, Answer9000);
    fake::InsertCard("Reader B", {0x3B, 0x00}, Answer9000);
    uint32_t h = 0;
    CardId card = {'C'};
    const Peer me{0, 0, getpid(), ProcessStartTime(getpid())};
    ASSERT_EQ(store_.GetOrNewEntry(me, card, UXC_TYPE_PIN, &h), UXC_OK);
    ItemId id = {1, static_cast<uint32_t>(getpid())};
    ASSERT_EQ(store_.SetData(me, h, id, reinterpret_cast<const uint8_t*>("1234"), 4), UXC_OK);
  }
  void TearDown() override { watch_.Stop(); }

  void StartWatch() {
    watch_.Start();
    // Seen the card and waiting on the first reader.
    ASSERT_TRUE(fake::WaitForBlockedWaits(1));
  }
  // Lets the watch complete a few more rounds (each blocking wait ends
  // after changeWait at the latest).
  void LetWatchRun() {
    int r = watch_.rounds();
    ASSERT_TRUE(PollUntil([&] { return watch_.rounds() >= r + 2; }));
  }

  fake::Scope scope_;
  Store store_;
  pinprompt::ScriptedBackend backend_;
  PromptPlaces prompts_{backend_, 60};
  DropAllOnCardGone sink_{store_, prompts_};
  CardWatch watch_{sink_, CardWatchTiming{0ms, 50ms, 50ms, 20ms, 200ms}};
};

TEST_F(CardWatchTest, RemoveFirstReaderCard_DropsItemsAndCancelsPrompt) {
  StartWatch();
  backend_.Push({pinprompt::Outcome::kEntered, "", true});
  std::atomic<int> answered{-1};
  std::thread requester([&] {
    std::vector<uint8_t> cipher;
    // This process as the requester: the prompt is only for the process that connected.
    const pid_t self = getpid();
    answered = prompts_.Ask(Peer{0, 0, self, ProcessStartTime(self)}, 1, static_cast<uint32_t>(self), &cipher);
  });
  ASSERT_TRUE(PollUntil([&] { return prompts_.OpenCount() == 1; }));

  fake::RemoveCard("Reader B");
  LetWatchRun();
  EXPECT_EQ(sink_.gone(), 0);
  EXPECT_EQ(store_.ItemCount(), 1u);
  EXPECT_EQ(prompts_.OpenCount(), 1);

  fake::RemoveCard("Reader A");
  ASSERT_TRUE(PollUntil([&] { return sink_.gone() == 1; }));
  requester.join();
  EXPECT_EQ(answered, UXC_BAD_PARAM);  // the cancel reply
  EXPECT_EQ(store_.ItemCount(), 0u);
  EXPECT_EQ(store_.SlotsInUse(), 0);
  EXPECT_EQ(prompts_.OpenCount(), 0);

  // An empty reader stays quiet; a new card and its removal count again.
  LetWatchRun();
  EXPECT_EQ(sink_.gone(), 1);
  fake::InsertCard("Reader A", {0x3B, 0x00}, Answer9000);
  LetWatchRun();
  fake::RemoveCard("Reader A");
  EXPECT_TRUE(PollUntil([&] { return sink_.gone() == 2; }));
}

TEST_F(CardWatchTest, UnplugOnlyReaderWithCard_DropsItems) {
  fake::RemoveReader("Reader B");
  StartWatch();
  fake::RemoveReader("Reader A");
  ASSERT_TRUE(PollUntil([&] { return sink_.gone() == 1; }));
  EXPECT_EQ(store_.ItemCount(), 0u);
  // No reader at all is not a failure: the watch goes on and sees a new one.
  LetWatchRun();
  fake::InsertCard("Reader C", {0x3B, 0x00}, Answer9000);
  LetWatchRun();
  fake::RemoveCard("Reader C");
  EXPECT_TRUE(PollUntil([&] { return sink_.gone() == 2; }));
}

TEST_F(CardWatchTest, CardInUse_RemovalStillSeen) {
  StartWatch();
  SCARDCONTEXT ctx = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  ASSERT_EQ(SCardConnect(ctx, "Reader A", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol),
            SCARD_S_SUCCESS);
  // While the card is in use the watch keeps waiting on the reader.
  size_t waits = fake::Calls(fake::Fn::GetStatusChange).size();
  ASSERT_TRUE(PollUntil([&] { return fake::Calls(fake::Fn::GetStatusChange).size() >= waits + 2; }));
  EXPECT_EQ(sink_.gone(), 0);
  fake::RemoveCard("Reader A");
  EXPECT_TRUE(PollUntil([&] { return sink_.gone() == 1; }));
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
}

}  // namespace
}  // namespace tl::cached
