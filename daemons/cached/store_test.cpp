#include "store.h"

#include <gtest/gtest.h>

#include <cstring>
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

const Peer kAlice{1000, 1000, 501};
const Peer kBob{1001, 1001, 502};

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(StoreEntry, NinthCardRefusedUntilSlotFreed) {
  Store store;
  uint32_t handles[8];
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(store.GetOrNewEntry(Card("card" + std::to_string(i)).bytes, UXC_TYPE_CARD, &handles[i]), UXC_OK);
  EXPECT_EQ(handles[5], UXC_HANDLE(UXC_TYPE_CARD, 5));
  uint32_t ninth = 0;
  EXPECT_EQ(store.GetOrNewEntry(Card("card8").bytes, UXC_TYPE_CARD, &ninth), UXC_NO_MEMORY);
  // A known card still finds its slot, under the type asked for.
  uint32_t again = 0;
  EXPECT_EQ(store.GetOrNewEntry(Card("card3").bytes, UXC_TYPE_LOGIN, &again), UXC_OK);
  EXPECT_EQ(again, UXC_HANDLE(UXC_TYPE_LOGIN, 3));

  // Removing a single item never frees a slot; clearing the last type does.
  auto data = Bytes("x");
  ASSERT_EQ(store.SetData(kAlice, handles[2], Id(1).words, data.data(), 1), UXC_OK);
  ASSERT_EQ(store.FreeItem(kAlice, handles[2], Id(1).words), UXC_OK);
  EXPECT_EQ(store.GetOrNewEntry(Card("card8").bytes, UXC_TYPE_CARD, &ninth), UXC_NO_MEMORY);
  ASSERT_EQ(store.SetData(kAlice, handles[2], Id(1).words, data.data(), 1), UXC_OK);
  uint32_t found = 0;
  ASSERT_EQ(store.ClearCard(Card("card2").bytes, UXC_TYPE_CARD, &found), UXC_OK);
  EXPECT_EQ(found, handles[2]);
  EXPECT_EQ(store.GetOrNewEntry(Card("card8").bytes, UXC_TYPE_CARD, &ninth), UXC_OK);
  EXPECT_EQ(ninth, UXC_HANDLE(UXC_TYPE_CARD, 2));
}

TEST(StoreData, ResultsPerCase) {
  Store store;
  uint32_t h = 0;
  ASSERT_EQ(store.GetOrNewEntry(Card("A").bytes, UXC_TYPE_CARD, &h), UXC_OK);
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
      {"free type bad slot", store.FreeCacheType(UXC_HANDLE(3, 7))},
      {"clear unknown card", store.ClearCard(Card("B").bytes, 0, &size)},
  };
  int expected[] = {UXC_BAD_PARAM, UXC_BAD_PARAM, UXC_BAD_HANDLE, UXC_BAD_HANDLE, UXC_NOT_FOUND,
                    UXC_NOT_FOUND, UXC_NOT_FOUND, UXC_BAD_HANDLE, UXC_NOT_FOUND};
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].rc, expected[i]) << cases[i].what;
}

TEST(StoreData, TypesAreSeparateItemsAndTypeZeroFindsFirst) {
  Store store;
  uint32_t h = 0;
  ASSERT_EQ(store.GetOrNewEntry(Card("A").bytes, UXC_TYPE_CARD, &h), UXC_OK);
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
  ASSERT_EQ(store.FreeCacheType(UXC_HANDLE(UXC_TYPE_CHANGE, 0)), UXC_OK);
  EXPECT_EQ(store.ItemCount(), 1u);
  EXPECT_EQ(store.SlotsInUse(), 1);
}

TEST(StoreData, PinItemStoredEncrypted) {
  Store store;
  uint32_t h = 0;
  ASSERT_EQ(store.GetOrNewEntry(Card("A").bytes, UXC_TYPE_PIN, &h), UXC_OK);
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
  Store store;
  uint32_t h = 0;
  ASSERT_EQ(store.GetOrNewEntry(Card("A").bytes, UXC_TYPE_CARD, &h), UXC_OK);
  auto secret = Bytes("alice's");
  auto shared = Bytes("card data");
  for (uint32_t type : {UXC_TYPE_LOGIN, UXC_TYPE_PIN})
    ASSERT_EQ(store.SetData(kAlice, UXC_HANDLE(type, 0), Id(1, 501).words, secret.data(), 7), UXC_OK);
  ASSERT_EQ(store.SetData(kAlice, UXC_HANDLE(UXC_TYPE_CARD, 0), Id(2).words, shared.data(), 9), UXC_OK);

  std::vector<uint8_t> out;
  uint32_t size = 0;
  for (uint32_t type : {UXC_TYPE_ANY, UXC_TYPE_LOGIN, UXC_TYPE_PIN}) {
    uint32_t handle = UXC_HANDLE(type, 0);
    EXPECT_EQ(store.CheckData(kBob, handle, Id(1, 501).words, &size), UXC_NOT_FOUND) << type;
    EXPECT_EQ(store.GetData(kBob, handle, Id(1, 501).words, &out), UXC_NOT_FOUND) << type;
    EXPECT_EQ(store.CheckData(kAlice, handle, Id(1, 501).words, &size), UXC_OK) << type;
  }
  ASSERT_EQ(store.GetData(kBob, h, Id(2).words, &out), UXC_OK);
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
  // A clear of one item takes the caller's own first; a clear of the card
  // takes every owner's.
  ASSERT_EQ(store.FreeItem(kBob, UXC_HANDLE(UXC_TYPE_LOGIN, 0), Id(1, 501).words), UXC_OK);
  EXPECT_EQ(store.GetData(kAlice, UXC_HANDLE(UXC_TYPE_LOGIN, 0), Id(1, 501).words, &out), UXC_OK);
  uint32_t found = 0;
  ASSERT_EQ(store.ClearCard(Card("A").bytes, UXC_TYPE_PIN, &found), UXC_OK);
  EXPECT_EQ(store.CheckData(kAlice, UXC_HANDLE(UXC_TYPE_PIN, 0), Id(1, 501).words, &size), UXC_NOT_FOUND);
}

TEST(StoreFreeAll, DropsEveryItemAndSlot) {
  Store store;
  auto data = Bytes("zz");
  for (int i = 0; i < 3; ++i) {
    uint32_t h = 0;
    ASSERT_EQ(store.GetOrNewEntry(Card("c" + std::to_string(i)).bytes, UXC_TYPE_PIN, &h), UXC_OK);
    ASSERT_EQ(store.SetData(kAlice, h, Id(1).words, data.data(), 2), UXC_OK);
  }
  ASSERT_EQ(store.FreeAll(), UXC_OK);
  EXPECT_EQ(store.ItemCount(), 0u);
  EXPECT_EQ(store.SlotsInUse(), 0);
}

}  // namespace
}  // namespace tl::cached
