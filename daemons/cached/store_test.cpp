#include "store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace tl::cached {
namespace {

struct Card {
  CardId bytes = {};
  explicit Card(const std::string& text) { std::memcpy(bytes, text.data(), std::min<size_t>(text.size(), 32)); }
};

struct Id {
  ItemId words = {};
  Id(uint32_t w0, uint32_t w1 = 0) {
    words[0] = w0;
    words[1] = w1;
  }
};

// Process start times as the tests set them (pid -> start; 0: no process).
std::map<pid_t, uint64_t> g_starts;
uint64_t FakeStartTime(pid_t pid) {
  auto it = g_starts.find(pid);
  return it == g_starts.end() ? 0 : it->second;
}

const Peer kRoot{0, 0, 500, 10};
const Peer kAlice{1000, 1000, 501, 11};
const Peer kBob{1001, 1001, 502, 12};

// A store whose PIN items see the processes of g_starts.
class TestStore : public Store {
 public:
  TestStore() : Store(FakeStartTime) {
    g_starts = {{500, 10}, {501, 11}, {502, 12}, {777, 13}};
  }
};

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(StoreEntry, NinthCardRefusedUntilSlotFreed) {
  TestStore store;
  uint32_t handles[8];
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(store.GetOrNewEntry(kRoot, Card("card" + std::to_string(i)).bytes, UXC_TYPE_CARD, &handles[i]), UXC_OK);
  EXPECT_EQ(handles[5], UXC_HANDLE(UXC_TYPE_CARD, 5));
  uint32_t ninth = 0;
  EXPECT_EQ(store.GetOrNewEntry(kRoot, Card("card8").bytes, UXC_TYPE_CARD, &ninth), UXC_NO_MEMORY);
  // A known card still finds its slot, under the type asked for.
  uint32_t again = 0;
  EXPECT_EQ(store.GetOrNewEntry(kRoot, Card("card3").bytes, UXC_TYPE_LOGIN, &again), UXC_OK);
  EXPECT_EQ(again, UXC_HANDLE(UXC_TYPE_LOGIN, 3));

  // Removing a single item never frees a slot; clearing the last type does.
  auto data = Bytes("x");
  ASSERT_EQ(store.SetData(kAlice, handles[2], Id(1).words, data.data(), 1), UXC_OK);
  ASSERT_EQ(store.FreeItem(kAlice, handles[2], Id(1).words), UXC_OK);
  EXPECT_EQ(store.GetOrNewEntry(kRoot, Card("card8").bytes, UXC_TYPE_CARD, &ninth), UXC_NO_MEMORY);
  ASSERT_EQ(store.SetData(kAlice, handles[2], Id(1).words, data.data(), 1), UXC_OK);
  uint32_t found = 0;
  ASSERT_EQ(store.ClearCard(kRoot, Card("card2").bytes, UXC_TYPE_CARD, &found), UXC_OK);
  EXPECT_EQ(found, handles[2]);
  EXPECT_EQ(store.GetOrNewEntry(kRoot, Card("card8").bytes, UXC_TYPE_CARD, &ninth), UXC_OK);
  EXPECT_EQ(ninth, UXC_HANDLE(UXC_TYPE_CARD, 2));
}

TEST(StoreData, ResultsPerCase) {
  TestStore store;
  uint32_t h = 0;
  ASSERT_EQ(store.GetOrNewEntry(kRoot, Card("A").bytes, UXC_TYPE_CARD, &h), UXC_OK);
  auto ten = Bytes("0123456789");
  auto four = Bytes("abcd");
  std::vector<uint8_t> out;
  uint32_t size = 0;

  // Set twice: the second size wins.
  ASSERT_EQ(store.SetData(kAlice, h, Id(5).words, ten.data(), 10), UXC_OK);
  ASSERT_EQ(store.SetData(kAlice, h, Id(5).words, four.data(), 4), UXC_OK);
  ASSERT_EQ(store.GetData(kAlice, h, Id(5).words, &out), UXC_OK);
  EXPECT_EQ(out, four);

  struct Case {
    const char* what;
    int rc;
  } cases[] = {
      {"size 0", store.SetData(kAlice, h, Id(6).words, ten.data(), 0)},
      {"size 65536", store.SetData(kAlice, h, Id(6).words, ten.data(), 65536)},
      {"slot 8", store.SetData(kAlice, UXC_HANDLE(3, 8), Id(6).words, ten.data(), 1)},
      {"slot not in use", store.CheckData(kAlice, UXC_HANDLE(3, 1), Id(5).words, &size)},
      {"absent", store.CheckData(kAlice, h, Id(6).words, &size)},
      {"other type", store.CheckData(kAlice, UXC_HANDLE(UXC_TYPE_LOGIN, 0), Id(5).words, &size)},
      {"free absent", store.FreeItem(kAlice, h, Id(6).words)},
      {"free type bad slot", store.FreeCacheType(kAlice, UXC_HANDLE(3, 7))},
      {"clear unknown card", store.ClearCard(kAlice, Card("B").bytes, 0, &size)},
  };
  int expected[] = {UXC_BAD_PARAM, UXC_BAD_PARAM, UXC_BAD_HANDLE, UXC_BAD_HANDLE, UXC_NOT_FOUND,
                    UXC_NOT_FOUND, UXC_NOT_FOUND, UXC_BAD_HANDLE, UXC_NOT_FOUND};
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].rc, expected[i]) << cases[i].what;
}

TEST(StoreData, TypesAreSeparateItemsAndTypeZeroFindsFirst) {
  TestStore store;
  uint32_t h = 0;
  ASSERT_EQ(store.GetOrNewEntry(kRoot, Card("A").bytes, UXC_TYPE_CARD, &h), UXC_OK);
  auto three = Bytes("abc");
  auto five = Bytes("vwxyz");
  ASSERT_EQ(store.SetData(kAlice, h, Id(9).words, three.data(), 3), UXC_OK);
  ASSERT_EQ(store.SetData(kAlice, UXC_HANDLE(UXC_TYPE_CHANGE, 0), Id(9).words, five.data(), 5), UXC_OK);
  EXPECT_EQ(store.ItemCount(), 2u);
  uint32_t size = 0;
  ASSERT_EQ(store.CheckData(kAlice, UXC_HANDLE(UXC_TYPE_ANY, 0), Id(9).words, &size), UXC_OK);
  EXPECT_EQ(size, 3u);
  ASSERT_EQ(store.CheckData(kAlice, UXC_HANDLE(UXC_TYPE_CHANGE, 0), Id(9).words, &size), UXC_OK);
  EXPECT_EQ(size, 5u);
  // Clearing type 1 leaves the type-3 item and the slot.
  ASSERT_EQ(store.FreeCacheType(kAlice, UXC_HANDLE(UXC_TYPE_CHANGE, 0)), UXC_OK);
  EXPECT_EQ(store.ItemCount(), 1u);
  EXPECT_EQ(store.SlotsInUse(), 1);
}

TEST(StoreData, PinItemStoredEncrypted) {
  TestStore store;
  uint32_t h = 0;
  ASSERT_EQ(store.GetOrNewEntry(kRoot, Card("A").bytes, UXC_TYPE_PIN, &h), UXC_OK);
  auto pin = Bytes("0123456789ABCDEF");
  ASSERT_EQ(store.SetData(kAlice, h, Id(1, 501).words, pin.data(), 16), UXC_OK);
  uint32_t size = 0;
  ASSERT_EQ(store.CheckData(kAlice, h, Id(1, 501).words, &size), UXC_OK);
  EXPECT_EQ(size, 32u);
  std::vector<uint8_t> out;
  ASSERT_EQ(store.GetData(kAlice, h, Id(1, 501).words, &out), UXC_OK);
  EXPECT_EQ(out, pin);
}

TEST(StoreData, OwnedTypesServedOnlyToTheirUser) {
  TestStore store;
  uint32_t h = 0;
  ASSERT_EQ(store.GetOrNewEntry(kRoot, Card("A").bytes, UXC_TYPE_CARD, &h), UXC_OK);
  auto secret = Bytes("alice's");
  auto shared = Bytes("change");
  for (uint32_t type : {UXC_TYPE_LOGIN, UXC_TYPE_PIN, UXC_TYPE_CARD})
    ASSERT_EQ(store.SetData(kAlice, UXC_HANDLE(type, 0), Id(1, 501).words, secret.data(), 7), UXC_OK);
  ASSERT_EQ(store.SetData(kAlice, UXC_HANDLE(UXC_TYPE_CHANGE, 0), Id(2).words, shared.data(), 6), UXC_OK);

  std::vector<uint8_t> out;
  uint32_t size = 0;
  for (uint32_t type : {UXC_TYPE_ANY, UXC_TYPE_LOGIN, UXC_TYPE_PIN, UXC_TYPE_CARD}) {
    uint32_t handle = UXC_HANDLE(type, 0);
    EXPECT_EQ(store.CheckData(kBob, handle, Id(1, 501).words, &size), UXC_NOT_FOUND) << type;
    EXPECT_EQ(store.GetData(kBob, handle, Id(1, 501).words, &out), UXC_NOT_FOUND) << type;
    EXPECT_EQ(store.CheckData(kAlice, handle, Id(1, 501).words, &size), UXC_OK) << type;
  }
  ASSERT_EQ(store.GetData(kBob, UXC_HANDLE(UXC_TYPE_CHANGE, 0), Id(2).words, &out), UXC_OK);
  EXPECT_EQ(out, shared);
  // Another process of the same user sees the login data but not the PIN
  // item naming process 501.
  const Peer aliceOther{1000, 1000, 777};
  EXPECT_EQ(store.CheckData(aliceOther, UXC_HANDLE(UXC_TYPE_LOGIN, 0), Id(1, 501).words, &size), UXC_OK);
  EXPECT_EQ(store.CheckData(aliceOther, UXC_HANDLE(UXC_TYPE_PIN, 0), Id(1, 501).words, &size), UXC_NOT_FOUND);
  EXPECT_EQ(store.GetData(aliceOther, UXC_HANDLE(UXC_TYPE_ANY, 0), Id(1, 501).words, &out), UXC_OK);
  EXPECT_EQ(out, secret);  // the login item, first in list order

  // Bob's set of the same words makes his own item; Alice's stays.
  auto bobs = Bytes("bob");
  ASSERT_EQ(store.SetData(kBob, UXC_HANDLE(UXC_TYPE_LOGIN, 0), Id(1, 501).words, bobs.data(), 3), UXC_OK);
  ASSERT_EQ(store.GetData(kAlice, UXC_HANDLE(UXC_TYPE_LOGIN, 0), Id(1, 501).words, &out), UXC_OK);
  EXPECT_EQ(out, secret);
  ASSERT_EQ(store.GetData(kBob, UXC_HANDLE(UXC_TYPE_LOGIN, 0), Id(1, 501).words, &out), UXC_OK);
  EXPECT_EQ(out, bobs);
  // A clear of one item takes only the caller's own.
  ASSERT_EQ(store.FreeItem(kBob, UXC_HANDLE(UXC_TYPE_LOGIN, 0), Id(1, 501).words), UXC_OK);
  EXPECT_EQ(store.GetData(kAlice, UXC_HANDLE(UXC_TYPE_LOGIN, 0), Id(1, 501).words, &out), UXC_OK);
  EXPECT_EQ(store.FreeItem(kBob, UXC_HANDLE(UXC_TYPE_LOGIN, 0), Id(1, 501).words), UXC_NOT_FOUND);
}

// Card data is the storing user's own, as login data is: another user
// neither reads, replaces nor removes it, and its set makes its own item.
// The change records and the selected-applet records are every user's.
TEST(StoreData, CardDataServedOnlyToItsUserAndCardStateShared) {
  TestStore store;
  uint32_t h = 0;
  ASSERT_EQ(store.GetOrNewEntry(kAlice, Card("A").bytes, UXC_TYPE_CARD, &h), UXC_OK);
  struct Case {
    const char* what;
    uint32_t type;
    Id id;
    bool shared;
  } cases[] = {
      {"access record", UXC_TYPE_CARD, Id(0x3CFF00), false},
      {"value", UXC_TYPE_CARD, Id(0xC81A00), false},
      {"selected-applet word with a second word", UXC_TYPE_CARD, Id(UXC_ID_SELECTED_APPLET, 1), false},
      {"item of type 0", UXC_TYPE_ANY, Id(0x777), false},
      {"change record", UXC_TYPE_CHANGE, Id(1), true},
      {"selected applet", UXC_TYPE_CARD, Id(UXC_ID_SELECTED_APPLET), true},
      {"selected applet, earlier applets", UXC_TYPE_CARD, Id(UXC_ID_V1_SELECTED_APPLET), true},
  };
  const auto alices = Bytes("alice"), bobs = Bytes("bob");
  for (const Case& c : cases) {
    const uint32_t handle = UXC_HANDLE(c.type, 0);
    ASSERT_EQ(store.SetData(kAlice, handle, c.id.words, alices.data(), 5), UXC_OK) << c.what;
    std::vector<uint8_t> out;
    uint32_t size = 0;
    const int seen = c.shared ? UXC_OK : UXC_NOT_FOUND;
    EXPECT_EQ(store.CheckData(kBob, handle, c.id.words, &size), seen) << c.what;
    EXPECT_EQ(store.GetData(kBob, handle, c.id.words, &out), seen) << c.what;
    EXPECT_EQ(store.GetData(kBob, UXC_HANDLE(UXC_TYPE_ANY, 0), c.id.words, &out), seen) << c.what;
    if (c.shared) {
      EXPECT_EQ(out, alices) << c.what;
    }

    ASSERT_EQ(store.SetData(kBob, handle, c.id.words, bobs.data(), 3), UXC_OK) << c.what;
    ASSERT_EQ(store.GetData(kAlice, handle, c.id.words, &out), UXC_OK) << c.what;
    EXPECT_EQ(out, c.shared ? bobs : alices) << c.what;
    ASSERT_EQ(store.GetData(kBob, handle, c.id.words, &out), UXC_OK) << c.what;
    EXPECT_EQ(out, bobs) << c.what;
    // Bob's clear takes his own item (or the shared one), never Alice's.
    ASSERT_EQ(store.FreeItem(kBob, handle, c.id.words), UXC_OK) << c.what;
    EXPECT_EQ(store.GetData(kAlice, handle, c.id.words, &out), c.shared ? UXC_NOT_FOUND : UXC_OK) << c.what;
    EXPECT_EQ(store.FreeItem(kBob, handle, c.id.words), UXC_NOT_FOUND) << c.what;
  }
  // The card going away drops every user's items.
  ASSERT_EQ(store.SetData(kBob, h, Id(0x3CFF00).words, bobs.data(), 3), UXC_OK);
  ASSERT_EQ(store.FreeAll(), UXC_OK);
  EXPECT_EQ(store.ItemCount(), 0u);
}

// Many items, frees in the middle, a type clear and re-sets: every look-up
// answers what a walk of the items in stored order would.
TEST(StoreData, LookupsFollowStoredOrderThroughFreesAndClears) {
  Store store;
  uint32_t h = 0;
  ASSERT_EQ(store.GetOrNewEntry(kAlice, Card("A").bytes, UXC_TYPE_CARD, &h), UXC_OK);
  const auto card = Bytes("c"), change = Bytes("ch"), again = Bytes("again");
  constexpr uint32_t kItems = 2000;
  for (uint32_t i = 0; i < kItems; ++i) {
    ASSERT_EQ(store.SetData(kAlice, UXC_HANDLE(UXC_TYPE_CARD, 0), Id(i).words, card.data(), 1), UXC_OK);
    ASSERT_EQ(store.SetData(kAlice, UXC_HANDLE(UXC_TYPE_CHANGE, 0), Id(i).words, change.data(), 2), UXC_OK);
  }
  for (uint32_t i = 0; i < kItems; i += 2)
    ASSERT_EQ(store.FreeItem(kAlice, UXC_HANDLE(UXC_TYPE_CARD, 0), Id(i).words), UXC_OK);
  EXPECT_EQ(store.ItemCount(), kItems + kItems / 2);
  // Id 4's card item comes back after its change item: type 0 now finds the
  // change item, the older one.
  ASSERT_EQ(store.SetData(kAlice, UXC_HANDLE(UXC_TYPE_CARD, 0), Id(4).words, again.data(), 5), UXC_OK);
  uint32_t size = 0;
  ASSERT_EQ(store.CheckData(kAlice, UXC_HANDLE(UXC_TYPE_ANY, 0), Id(4).words, &size), UXC_OK);
  EXPECT_EQ(size, 2u);
  ASSERT_EQ(store.CheckData(kAlice, UXC_HANDLE(UXC_TYPE_ANY, 0), Id(5).words, &size), UXC_OK);
  EXPECT_EQ(size, 1u);

  ASSERT_EQ(store.FreeCacheType(kAlice, UXC_HANDLE(UXC_TYPE_CHANGE, 0)), UXC_OK);
  EXPECT_EQ(store.ItemCount(), kItems / 2 + 1);
  for (uint32_t i = 0; i < kItems; ++i) {
    const int rc = store.CheckData(kAlice, UXC_HANDLE(UXC_TYPE_ANY, 0), Id(i).words, &size);
    const bool kept = i % 2 == 1 || i == 4;
    ASSERT_EQ(rc, kept ? UXC_OK : UXC_NOT_FOUND) << i;
    if (kept) {
      EXPECT_EQ(size, i == 4 ? 5u : 1u) << i;
    }
  }
  // A card item replaced in place keeps its single slot.
  ASSERT_EQ(store.SetData(kAlice, UXC_HANDLE(UXC_TYPE_CARD, 0), Id(7).words, again.data(), 5), UXC_OK);
  EXPECT_EQ(store.ItemCount(), kItems / 2 + 1);
}

TEST(StoreFreeAll, DropsEveryItemAndSlot) {
  TestStore store;
  auto data = Bytes("zz");
  for (int i = 0; i < 3; ++i) {
    uint32_t h = 0;
    ASSERT_EQ(store.GetOrNewEntry(kRoot, Card("c" + std::to_string(i)).bytes, UXC_TYPE_PIN, &h), UXC_OK);
    ASSERT_EQ(store.SetData(kAlice, h, Id(1, 501).words, data.data(), 2), UXC_OK);
  }
  ASSERT_EQ(store.FreeAll(), UXC_OK);
  EXPECT_EQ(store.ItemCount(), 0u);
  EXPECT_EQ(store.SlotsInUse(), 0);
}

// Another user's clears of one item reach only the shared change record;
// its clear of the card takes every user's card data (the card changed) but
// leaves login data and PIN items; the owner's own clears still work.
TEST(StoreClear, AnotherUserClearsOnlySharedItemsAndTheCardsData) {
  TestStore store;
  uint32_t h = 0;
  ASSERT_EQ(store.GetOrNewEntry(kAlice, Card("A").bytes, UXC_TYPE_CARD, &h), UXC_OK);
  auto data = Bytes("alice");
  for (uint32_t type : {UXC_TYPE_CHANGE, UXC_TYPE_LOGIN, UXC_TYPE_CARD, UXC_TYPE_PIN})
    ASSERT_EQ(store.SetData(kAlice, UXC_HANDLE(type, 0), Id(1, 501).words, data.data(), 5), UXC_OK);
  auto present = [&](uint32_t type) {
    uint32_t size = 0;
    return store.CheckData(kAlice, UXC_HANDLE(type, 0), Id(1, 501).words, &size) == UXC_OK;
  };
  for (uint32_t type : {UXC_TYPE_LOGIN, UXC_TYPE_PIN, UXC_TYPE_CARD, UXC_TYPE_ANY}) {
    EXPECT_EQ(store.FreeItem(kBob, UXC_HANDLE(type, 0), Id(1, 501).words),
              type == UXC_TYPE_ANY ? UXC_OK : UXC_NOT_FOUND) << type;  // ANY: the shared change record
  }
  EXPECT_FALSE(present(UXC_TYPE_CHANGE));
  EXPECT_TRUE(present(UXC_TYPE_CARD));
  for (uint32_t type : {UXC_TYPE_LOGIN, UXC_TYPE_PIN}) ASSERT_EQ(store.FreeCacheType(kBob, UXC_HANDLE(type, 0)), UXC_OK);
  uint32_t found = 0;
  ASSERT_EQ(store.ClearCard(kBob, Card("A").bytes, UXC_TYPE_ANY, &found), UXC_OK);
  EXPECT_TRUE(present(UXC_TYPE_LOGIN));
  EXPECT_TRUE(present(UXC_TYPE_PIN));
  EXPECT_FALSE(present(UXC_TYPE_CARD));
  EXPECT_EQ(store.SlotsInUse(), 1);
  ASSERT_EQ(store.ClearCard(kAlice, Card("A").bytes, UXC_TYPE_ANY, &found), UXC_OK);
  EXPECT_EQ(store.ItemCount(), 0u);
  EXPECT_EQ(store.SlotsInUse(), 0);
}

// A pid that comes back for another process of the same user does not get
// the PIN item of the process that had it, and the item is dropped.
TEST(StorePin, ItemBoundToTheProcessStartTime) {
  TestStore store;
  uint32_t h = 0;
  ASSERT_EQ(store.GetOrNewEntry(kAlice, Card("A").bytes, UXC_TYPE_PIN, &h), UXC_OK);
  auto pin = Bytes("1234");
  ASSERT_EQ(store.SetData(kAlice, h, Id(1, 501).words, pin.data(), 4), UXC_OK);
  uint32_t size = 0;
  const Peer reborn{1000, 1000, 501, 99};
  EXPECT_EQ(store.CheckData(reborn, h, Id(1, 501).words, &size), UXC_NOT_FOUND);
  std::vector<uint8_t> out;
  EXPECT_EQ(store.GetData(reborn, UXC_HANDLE(UXC_TYPE_ANY, 0), Id(1, 501).words, &out), UXC_NOT_FOUND);
  EXPECT_EQ(store.CheckData(kAlice, h, Id(1, 501).words, &size), UXC_OK);  // the live process
  // Process 501 ends and its pid is given to another process.
  g_starts[501] = 99;
  EXPECT_EQ(store.CheckData(reborn, h, Id(1, 501).words, &size), UXC_NOT_FOUND);
  EXPECT_EQ(store.ItemCount(), 0u);
  // A peer whose start time is unknown stores no PIN item.
  const Peer unknown{1000, 1000, 600, 0};
  EXPECT_EQ(store.SetData(unknown, h, Id(1, 600).words, pin.data(), 4), UXC_BAD_PARAM);
}

// One user holding all it may: its next card slot and its next item are
// refused with no-memory, while another user and root are still served.
TEST(StoreLimits, UserAtItsLimitsLeavesOthersServed) {
  TestStore store;
  uint32_t h = 0;
  for (int i = 0; i < kUserSlots; ++i)
    ASSERT_EQ(store.GetOrNewEntry(kBob, Card("bob" + std::to_string(i)).bytes, UXC_TYPE_CARD, &h), UXC_OK);
  EXPECT_EQ(store.GetOrNewEntry(kBob, Card("bob-more").bytes, UXC_TYPE_CARD, &h), UXC_NO_MEMORY);
  // A card someone else made is still Bob's to use.
  uint32_t alices = 0;
  ASSERT_EQ(store.GetOrNewEntry(kAlice, Card("alice").bytes, UXC_TYPE_CARD, &alices), UXC_OK);
  ASSERT_EQ(store.GetOrNewEntry(kBob, Card("alice").bytes, UXC_TYPE_CARD, &h), UXC_OK);
  EXPECT_EQ(h, alices);

  std::vector<uint8_t> big(UXC_MAX_ITEM_SIZE, 'b');
  uint32_t stored = 0;
  int rc = UXC_OK;
  for (; rc == UXC_OK; ++stored)
    rc = store.SetData(kBob, alices, Id(stored).words, big.data(), UXC_MAX_ITEM_SIZE);
  EXPECT_EQ(rc, UXC_NO_MEMORY);
  EXPECT_EQ(stored - 1, kUserItemBytes / (UXC_MAX_ITEM_SIZE + kItemOverhead));
  // Replacing an item with as many bytes still fits; one more item does not.
  EXPECT_EQ(store.SetData(kBob, alices, Id(0).words, big.data(), UXC_MAX_ITEM_SIZE), UXC_OK);
  EXPECT_EQ(store.SetData(kBob, alices, Id(9999).words, big.data(), UXC_MAX_ITEM_SIZE), UXC_NO_MEMORY);
  EXPECT_EQ(store.SetData(kAlice, alices, Id(9999).words, big.data(), UXC_MAX_ITEM_SIZE), UXC_OK);
  EXPECT_EQ(store.SetData(kRoot, alices, Id(9998).words, big.data(), UXC_MAX_ITEM_SIZE), UXC_OK);
  // Clearing gives Bob's room back.
  ASSERT_EQ(store.FreeItem(kBob, alices, Id(1).words), UXC_OK);
  EXPECT_EQ(store.SetData(kBob, alices, Id(9997).words, big.data(), UXC_MAX_ITEM_SIZE), UXC_OK);
}

// Subordinate uids of one user (Alice) create its slots and hold its bytes
// together with Alice herself; a uid in the ranges of Alice and Bob counts
// against both. Another user (Carol) is still served.
TEST(StoreLimits, SubordinateUidsShareTheirUsersSlotsAndBytes) {
  TestStore store;
  Users alices;
  alices.Add(kAlice.uid);
  Users both = alices;
  both.Add(kBob.uid);
  const Peer sub1{400001, 400001, 601, 0, kOwnUid, alices};
  const Peer sub2{400002, 400002, 602, 0, kOwnUid, alices};
  const Peer shared{400003, 400003, 603, 0, kOwnUid, both};
  const Peer carol{1002, 1002, 604, 0};
  uint32_t h = 0, first = 0;
  ASSERT_EQ(store.GetOrNewEntry(kAlice, Card("alice").bytes, UXC_TYPE_CARD, &first), UXC_OK);
  ASSERT_EQ(store.GetOrNewEntry(sub1, Card("sub1").bytes, UXC_TYPE_CARD, &h), UXC_OK);
  ASSERT_EQ(store.GetOrNewEntry(sub2, Card("sub2").bytes, UXC_TYPE_CARD, &h), UXC_OK);
  for (const Peer* peer : {&kAlice, &sub1, &sub2, &shared})
    EXPECT_EQ(store.GetOrNewEntry(*peer, Card("more").bytes, UXC_TYPE_CARD, &h), UXC_NO_MEMORY) << peer->uid;
  EXPECT_EQ(store.GetOrNewEntry(carol, Card("carol").bytes, UXC_TYPE_CARD, &h), UXC_OK);

  const std::vector<uint8_t> big(UXC_MAX_ITEM_SIZE, 's');
  const uint32_t fit = kUserItemBytes / (UXC_MAX_ITEM_SIZE + kItemOverhead);
  uint32_t stored = 0;
  for (const Peer* peer : {&sub1, &sub2, &kAlice})
    for (uint32_t k = 0;
         k < fit / 2 && store.SetData(*peer, first, Id(k).words, big.data(), big.size()) == UXC_OK; ++k)
      ++stored;
  EXPECT_EQ(stored, fit);
  EXPECT_EQ(store.SetData(shared, first, Id(1).words, big.data(), big.size()), UXC_NO_MEMORY);
  // The shared uid's bytes count against Bob too.
  ASSERT_EQ(store.FreeItem(sub1, first, Id(0).words), UXC_OK);
  ASSERT_EQ(store.SetData(shared, first, Id(1).words, big.data(), big.size()), UXC_OK);
  for (uint32_t k = 0; k + 1 < fit; ++k)
    ASSERT_EQ(store.SetData(kBob, first, Id(k).words, big.data(), big.size()), UXC_OK) << k;
  EXPECT_EQ(store.SetData(kBob, first, Id(fit).words, big.data(), big.size()), UXC_NO_MEMORY);
  EXPECT_EQ(store.SetData(carol, first, Id(1).words, big.data(), big.size()), UXC_OK);
}

// Past the machine's total a new item is refused, whoever stores it, and
// every stored item stays; a replacement as large and a new item once room
// is freed still fit.
TEST(StoreLimits, MachineTotalRefusesNewItemsAndKeepsWhatIsStored) {
  constexpr size_t kSize = 100;
  Store store(FakeStartTime, 3 * (kSize + kItemOverhead));
  const std::vector<uint8_t> bytes(kSize, 'm');
  uint32_t h = 0;
  ASSERT_EQ(store.GetOrNewEntry(kAlice, Card("card").bytes, UXC_TYPE_CARD, &h), UXC_OK);
  const Peer* storers[] = {&kAlice, &kBob, &kRoot};
  for (uint32_t i = 0; i < 3; ++i)
    ASSERT_EQ(store.SetData(*storers[i], h, Id(i).words, bytes.data(), kSize), UXC_OK);
  for (const Peer* peer : storers)
    EXPECT_EQ(store.SetData(*peer, h, Id(9).words, bytes.data(), kSize), UXC_NO_MEMORY) << peer->uid;
  const std::vector<uint8_t> larger(kSize + 1, 'l');
  EXPECT_EQ(store.SetData(kBob, h, Id(1).words, larger.data(), larger.size()), UXC_NO_MEMORY);
  std::vector<uint8_t> back;
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(store.GetData(*storers[i], h, Id(i).words, &back), UXC_OK) << i;
    EXPECT_EQ(back, bytes);
  }
  EXPECT_EQ(store.SetData(kBob, h, Id(1).words, bytes.data(), kSize), UXC_OK);
  ASSERT_EQ(store.FreeItem(kAlice, h, Id(0).words), UXC_OK);
  EXPECT_EQ(store.SetData(kRoot, h, Id(9).words, bytes.data(), kSize), UXC_OK);
}

}  // namespace
}  // namespace tl::cached
