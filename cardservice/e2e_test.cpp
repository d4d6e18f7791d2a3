// End to end: connections and readers of the built libdrxhat.so through real
// pcscd and vpcd on the realistic simulated GSC-IS v2 card (the fixture is
// test/layer_e2e_fixture.h). Runs under testing/e2e's rig.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "layer_e2e_fixture.h"
#include "tl/sim/card_manager.h"
#include "tlcache.h"

namespace {

using tl::drxh::testing::LayerE2e;

struct ChangeRecord {
  uint32_t cardType, counter, connection, setupCount, tag;
};

TEST_F(LayerE2e, DRXHConnectEx_BindsTheRealModuleByAtrAndReadsTheCardIdentifier) {
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  ASSERT_EQ(Connect(&handle), 0);
  // The layer set up the card's change record under the identifier it read
  // through the module: the card manager's CPLC identifier.
  const tl::sim::Bytes cuid = real_.card.sim->Manager().GetCplc().Cuid();
  uint32_t cache = 0;
  ASSERT_EQ(CacheLookupDataID(cuid.data(), static_cast<uint32_t>(cuid.size()), CACHE_KIND_CHANGE, &cache), 0);
  ChangeRecord record{};
  uint32_t length = sizeof record;
  ASSERT_EQ(CacheGetData(1, 0, &cache, reinterpret_cast<uint8_t*>(&record), &length), 0);
  EXPECT_EQ(record.cardType, 1u);
  EXPECT_EQ(record.setupCount, 1u);
  EXPECT_EQ(Fn<decltype(&DRXHIsCardContentModified)>("DRXHIsCardContentModified")(handle), 1);
  EXPECT_EQ(Fn<decltype(&DRXHIsCardContentModified)>("DRXHIsCardContentModified")(handle), 0);
  EXPECT_EQ(Fn<decltype(&DRXHDisconnect)>("DRXHDisconnect")(handle), 0);
  (void)CacheEnd();
}

// The layer connecting, as an application starting, while its reader's card
// leaves and a card comes back, round after round: pcscd goes on showing the
// card present for a moment after it left (until it next looks at the
// reader), then shows the reader empty, then the card again. Every connect
// either finds the card or finds none; after an answer of none the
// application waits for the reader to change, as it would, and connects
// again. Once the card is back (pcscd shows it), the connect finds it.
TEST_F(LayerE2e, DRXHConnectEx_WhileTheCardLeavesAndComesBack_FindsTheCardOrNoneEveryTime) {
  constexpr int kRounds = 20;
  auto connect = Fn<decltype(&DRXHConnectEx)>("DRXHConnectEx");
  auto disconnect = Fn<decltype(&DRXHDisconnect)>("DRXHDisconnect");
  auto monitor = Fn<decltype(&DRXHMonitorReaders)>("DRXHMonitorReaders");
  int32_t context = -1;
  ASSERT_EQ(Fn<decltype(&DRXHInitMonitor)>("DRXHInitMonitor")(&context), 0);
  const std::string reader = tl::e2e::RigReaderName() + " 00 00";
  std::map<int32_t, int> others;  // answers neither the card nor none, by code
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> back{false};
    bool inserted = false;
    std::thread mover([&] {
      bridge_->Remove();
      inserted = bridge_->Insert();
      back = true;
    });
    DRXH_READERSTATE record{};
    record.szReader = reader.c_str();
    int32_t rc = DRXH_OK;
    for (bool last = false; !last;) {
      last = back.load();
      DRXHCnxHandle handle = DRXH_NO_CONNECTION;
      rc = connect(&handle, reader.c_str(), static_cast<uint32_t>(reader.size()), 0, 1);
      if (rc == DRXH_OK) {
        (void)disconnect(handle);  // DRXH_REMOVED_CARD when the card has just left
        continue;
      }
      if (rc != DRXH_CARD_STATE_EMPTY) ++others[rc];
      if (last) break;
      // None found: wait for the reader to change (the first wait answers
      // its state at once).
      const int32_t waited = monitor(context, 30000, &record, 1);
      if (waited != DRXH_OK) {
        ADD_FAILURE() << "the reader showed no change: " << waited;
        break;
      }
      record.dwCurrentState = record.dwEventState;
    }
    mover.join();
    ASSERT_TRUE(inserted) << "round " << round;
    EXPECT_EQ(rc, DRXH_OK) << "round " << round << ": the connect once pcscd showed the card back";
  }
  std::ostringstream seen;
  for (const auto& [code, count] : others) seen << " " << code << " x" << count;
  EXPECT_TRUE(others.empty()) << "connects that found neither the card nor none:" << seen.str();
  (void)Fn<decltype(&DRXHEndMonitor)>("DRXHEndMonitor")(context);
}

TEST_F(LayerE2e, DRXHGetReadersList_ListsTheRigsReadersWhateverTheGroup) {
  uint32_t length = 0;
  auto list = Fn<decltype(&DRXHGetReadersList)>("DRXHGetReadersList");
  ASSERT_EQ(list(nullptr, &length), 0);
  std::string readers(length, '\0');
  ASSERT_EQ(list(readers.data(), &length), 0);
  EXPECT_NE(readers.find(tl::e2e::RigReaderName() + " 00 00"), std::string::npos);
  uint32_t count = 0;
  ASSERT_EQ(Fn<decltype(&DRXHGetReadersCount)>("DRXHGetReadersCount")(&count), 0);
  EXPECT_GE(count, 1u);
}

}  // namespace
