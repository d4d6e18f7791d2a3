// The card watch against the rig's real pcscd and its vpcd reader.
#include <gtest/gtest.h>
#include <unistd.h>
#include <winscard.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "cardwatch.h"
#include "card_gone.h"
#include "prompt.h"
#include "store.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/pinprompt.h"
#include "tl/test_support.h"
#include "tl/sim/models.h"
#include "users.h"

namespace tl::cached {
namespace {

using tl::testing::PollUntil;

using namespace std::chrono_literals;


// Puts a fresh simulated card into the reader slot at this address. The caller keeps the bridge to
// take the card out later; null means the insertion failed.
std::unique_ptr<e2e::VpcdBridge> Insert(const e2e::VpcdAddress& address) {
  std::shared_ptr<sim::Card> card = sim::MakeCardManagerCard({});
  auto bridge = std::make_unique<e2e::VpcdBridge>(card, address);
  if (!bridge->Insert()) return nullptr;
  return bridge;
}

TEST(CardWatchE2e, RemovalFromFirstReaderOnlyDropsItems) {
  auto address = e2e::RigAddress();
  if (!address) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
  Store store;
  pinprompt::ScriptedBackend backend;
  PromptPlaces prompts(backend, 60);
  DropAllOnCardGone sink(store, prompts);
  // No start delay, and a change wait of 1000 ms, so an idle round ends after about a second
  // instead of the default five.
  CardWatch watch(sink, CardWatchTiming{0ms, 100ms, 100ms, 50ms, 1000ms});

  auto first = Insert(*address);
  ASSERT_NE(first, nullptr);
  // The second reader slot listens on the port after the first one's.
  e2e::VpcdAddress secondSlot{address->host, static_cast<uint16_t>(address->port + 1)};
  auto second = Insert(secondSlot);
  ASSERT_NE(second, nullptr);

  uint32_t h = 0;
  CardId card = {'E'};
  ASSERT_EQ(store.GetOrNewEntry(Peer{}, card, UXC_TYPE_CARD, &h), UXC_OK);
  ItemId id = {1};
  ASSERT_EQ(store.SetData(Peer{}, h, id, reinterpret_cast<const uint8_t*>("data"), 4), UXC_OK);

  watch.Start();
  // Idle card: the watch answers "present" once per change wait.
  ASSERT_TRUE(PollUntil([&] { return watch.rounds() >= 1; }));
  backend.Push({pinprompt::Outcome::kEntered, "", true});
  std::atomic<int> answered{-1};
  std::thread requester([&] {
    std::vector<uint8_t> cipher;
    // This process as the requester: the prompt is only for the process that connected.
    const pid_t self = getpid();
    answered = prompts.Ask(Peer{0, 0, self, ProcessStartTime(self)}, 1, static_cast<uint32_t>(self), &cipher);
  });
  ASSERT_TRUE(PollUntil([&] { return prompts.OpenCount() == 1; }));

  // Taking the second card out must leave the cache and the prompt alone. The round under way may
  // have begun before the removal, so two more are awaited: the later one ran wholly after it.
  second->Remove();
  int r = watch.rounds();
  ASSERT_TRUE(PollUntil([&] { return watch.rounds() >= r + 2; }));
  EXPECT_EQ(sink.gone(), 0);
  EXPECT_EQ(store.ItemCount(), 1u);

  first->Remove();
  // The sink raises its count last, after freeing the store and cancelling the prompts, so a count
  // of 1 means both are done. The join then waits for Ask() to return, which makes its answer
  // final before it is checked.
  ASSERT_TRUE(PollUntil([&] { return sink.gone() == 1; }));
  requester.join();
  EXPECT_EQ(answered, UXC_BAD_PARAM);  // the cancel reply
  EXPECT_EQ(store.ItemCount(), 0u);
  watch.Stop();
}

}  // namespace
}  // namespace tl::cached
