/*
 * Checks the caches for card data: the applet and card-URL items kept behind the cache port, the
 * directory that maps a key to a small index, and the local copy that saves repeated port reads.
 * FakePorts stands in for the cache and counts its reads and handle lookups, so the tests judge
 * both the returned bytes and the traffic that produced them. Each test builds its own fake before
 * the context, and stores an item before it reads or searches for it. Lengths passed by pointer
 * are both input and output, so a test sets them to the buffer size again where the next call
 * depends on it.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ports.h"
#include "gscv2core.h"

namespace tl::gsc {
namespace {

using testing::FakePorts;
using testing::MakeContext;

const std::vector<uint8_t> kCuid = {0x40, 0x90, 0x78, 0x61, 0x01, 0x23, 0x11, 0x22, 0x33, 0x44};
const uint8_t kAidA[7] = {0xA0, 0, 0, 0, 0x79, 0x10, 0x00};
const uint8_t kAidB[8] = {0xA0, 0, 0, 1, 0x51, 0, 0, 0};

// The item number joins three parts: a base for the kind of data, a sub-item, and the key's index
// in the lowest byte. For the last check that is 0x30000 + 0x70 * 256 + 3 = 0x37003.
TEST(SetCacheAppletData, IndexesAreAssignedInOrderAndNameTheItem) {
  FakePorts fake;
  DRXCARDContext ctx = MakeContext(kCuid);
  const uint8_t session[42] = {1};
  ASSERT_EQ(SetCacheAppletData(&ctx, kAidA, 7, CACHE_ID_APPLET_DATA, kSubSmSession, kCardData, session, 42), 0);
  ASSERT_EQ(SetCacheAppletData(&ctx, kAidB, 8, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, session, 3), 0);
  EXPECT_TRUE(fake.Has(ctx.dataCacheHandle, 0x20D00));  // first key: index 0
  EXPECT_TRUE(fake.Has(ctx.dataCacheHandle, 0x20101));  // second key: index 1

  // Card-URL data of tag 0x70 for a card URL whose key gets index 3.
  CARD_URL url{};
  url.present = 1;
  const uint8_t rid[5] = {0xA0, 0, 0, 0, 0x79};
  std::memcpy(url.rid, rid, 5);
  url.appId[0] = 0x01;
  url.objectId[0] = 0x01;
  CARD_URL other = url;
  // This key differs from url in one object id byte only. It still takes index 2 of its own, which
  // is why url, stored next, gets 3.
  other.objectId[1] = 0x07;
  ASSERT_EQ(SetCacheCardURLData(&ctx, other, true, CACHE_ID_APPLET_DATA, kSubAppletNotFound, kCardData,
                                reinterpret_cast<const uint8_t*>("1"), 1), 0);
  const uint8_t value[2] = {5, 6};
  // This item goes to the login cache, yet its index continues the numbering begun with card data,
  // so both kinds of data share one directory.
  ASSERT_EQ(SetCacheCardURLData(&ctx, url, true, CACHE_ID_CARDURL_DATA, 0x70 * 256, kLoginData, value, 2), 0);
  EXPECT_TRUE(fake.Has(ctx.loginCacheHandle, 0x37003));
}

TEST(GetCacheAppletData, UnknownKeyReadsNoItem) {
  FakePorts fake;
  DRXCARDContext ctx = MakeContext(kCuid);
  ASSERT_EQ(SetCacheAppletData(&ctx, kAidA, 7, CACHE_ID_APPLET_DATA, kSubProperties, kCardData,
                               reinterpret_cast<const uint8_t*>("ab"), 2), 0);
  // Storing the item also reads the directory, so the counter starts again here to cover the
  // lookup alone.
  fake.gets = 0;
  uint8_t out[16];
  uint32_t length = sizeof out;
  EXPECT_EQ(GetCacheAppletData(&ctx, kAidB, 8, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, out, &length),
            DRXCARD_BADAID);
  EXPECT_EQ(fake.gets, 2);  // the two directory buffers, no item
}

TEST(GetCacheAppletData, LocalCopyServesRepeatedReads) {
  FakePorts fake;
  DRXCARDContext ctx = MakeContext(kCuid);
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(SetCacheAppletData(&ctx, kAidA, 7, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, data, 6), 0);
  // The scope opens after the item is stored, so the first read has to go through the port and can
  // then leave the local copy that the second read uses.
  LocalCacheScope scope;
  uint8_t out[16];
  uint32_t length = sizeof out;
  ASSERT_EQ(GetCacheAppletData(&ctx, kAidA, 7, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, out, &length), 0);
  const int afterFirst = fake.gets;
  // The previous call left the item's length, 6, in this variable; it must hold the buffer's
  // capacity again before the next read.
  length = sizeof out;
  ASSERT_EQ(GetCacheAppletData(&ctx, kAidA, 7, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, out, &length), 0);
  EXPECT_EQ(fake.gets, afterFirst);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(std::memcmp(out, data, 6), 0);
  // The local copy obeys the caller's capacity too: 6 bytes do not fit in 5, and the answer is the
  // same code as for an unknown key.
  length = 5;
  EXPECT_EQ(GetCacheAppletData(&ctx, kAidA, 7, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, out, &length),
            DRXCARD_BADAID);
}

// An oversized item counts as absent: 6 stored bytes against room for 4 give DRXCARD_BADAID, not a
// "buffer too small" code.
TEST(GetCacheAppletData, ItemLongerThanTheBufferIsNotCached) {
  FakePorts fake;
  DRXCARDContext ctx = MakeContext(kCuid);
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(SetCacheAppletData(&ctx, kAidA, 7, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, data, 6), 0);
  uint8_t out[4];
  uint32_t length = sizeof out;
  EXPECT_EQ(GetCacheAppletData(&ctx, kAidA, 7, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, out, &length),
            DRXCARD_BADAID);
}

TEST(SearchCacheAppletData, KeyLengthBelowSevenAsksForSeven) {
  FakePorts fake;
  DRXCARDContext ctx = MakeContext(kCuid);
  const uint8_t session[42] = {1};
  // kAidB takes the first index but has no session item, so the search must pass over it and find
  // kAidA at the second index.
  ASSERT_EQ(SetCacheAppletData(&ctx, kAidB, 8, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, session, 4), 0);
  ASSERT_EQ(SetCacheAppletData(&ctx, kAidA, 7, CACHE_ID_APPLET_DATA, kSubSmSession, kCardData, session, 42), 0);
  uint8_t key[16];
  uint8_t data[64];
  uint32_t keyLength = 6;
  uint32_t dataLength = sizeof data;
  EXPECT_EQ(SearchCacheAppletData(&ctx, CACHE_ID_APPLET_DATA, kSubSmSession, kCardData, key, &keyLength, data,
                                  &dataLength),
            DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(keyLength, 7u);
  // The first call lowered this to 7. The data length is not set again, so the failed call must
  // have left enough room in it for the 42 bytes.
  keyLength = sizeof key;
  ASSERT_EQ(SearchCacheAppletData(&ctx, CACHE_ID_APPLET_DATA, kSubSmSession, kCardData, key, &keyLength, data,
                                  &dataLength),
            0);
  EXPECT_EQ(dataLength, 42u);
  EXPECT_EQ(std::memcmp(key, kAidA, 7), 0);
}

// Only the last AID byte changes, which makes 60 distinct keys with indexes 0 to 59. The next new
// key is refused rather than replacing an older one, and the directory item stays within 1024
// bytes.
TEST(SetCacheAppletData, DirectoryHoldsSixtyKeys) {
  FakePorts fake;
  DRXCARDContext ctx = MakeContext(kCuid);
  uint8_t aid[8] = {0xA0, 0, 0, 0, 0x79, 0, 0, 0};
  for (int i = 0; i < 60; ++i) {
    aid[7] = static_cast<uint8_t>(i);
    ASSERT_EQ(SetCacheAppletData(&ctx, aid, 8, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, aid, 1), 0) << i;
  }
  aid[7] = 60;
  EXPECT_EQ(SetCacheAppletData(&ctx, aid, 8, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, aid, 1),
            DRXCARD_BADAID);
  EXPECT_LE(fake.Item(ctx.dataCacheHandle, CACHE_ID_APPLET_INDEX_TAGS).size(), 1024u);
}

TEST(CacheReadItem, HandleErrorsRenewTheHandle) {
  const struct {
    int32_t failure;
    bool renews;
  } cases[] = {{kCacheBadHandle, true}, {kCacheClientError, true}, {kCacheUnknownError, true},
               {kCacheNotFound, false}, {kCacheTooSmall, false}};
  for (const auto& c : cases) {
    FakePorts fake;
    DRXCARDContext ctx = MakeContext(kCuid);
    fake.failCache = c.failure;
    // MakeContext may look up handles itself, so only the lookups after this point count. The
    // failure code reaches the caller unchanged, whether or not the handle is renewed.
    const int before = fake.lookups;
    uint8_t out[4];
    uint32_t length = sizeof out;
    EXPECT_EQ(CacheReadItem(&ctx, kCardData, CACHE_ID_CM_STATE, out, &length), c.failure);
    EXPECT_EQ(fake.lookups - before, c.renews ? 1 : 0) << c.failure;
  }
}

TEST(LocalCache, ReplaceAndMatchOnEveryKeyPart) {
  LocalCache* cache = InitLocalCache();
  ASSERT_NE(cache, nullptr);
  const uint8_t key[3] = {1, 2, 3};
  const uint8_t a[1] = {7};
  const uint8_t b[2] = {8, 9};
  ASSERT_EQ(SetLocalCacheItem(cache, key, 3, 0x20000, 0x100, kCardData, a, 1), 0);
  // Storing under an identical key replaces the old value together with its length: one byte
  // becomes two.
  ASSERT_EQ(SetLocalCacheItem(cache, key, 3, 0x20000, 0x100, kCardData, b, 2), 0);
  const auto* item = GetLocalCacheItem(cache, key, 3, 0x20000, 0x100, kCardData);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(*item, std::vector<uint8_t>({8, 9}));
  // From here each lookup changes one part of the stored key: its length, item id, sub-item or
  // kind of data. A null key of length 0 must not match either.
  EXPECT_EQ(GetLocalCacheItem(cache, key, 2, 0x20000, 0x100, kCardData), nullptr);
  EXPECT_EQ(GetLocalCacheItem(cache, key, 3, 0x30000, 0x100, kCardData), nullptr);
  EXPECT_EQ(GetLocalCacheItem(cache, key, 3, 0x20000, 0x200, kCardData), nullptr);
  EXPECT_EQ(GetLocalCacheItem(cache, key, 3, 0x20000, 0x100, kLoginData), nullptr);
  EXPECT_EQ(GetLocalCacheItem(cache, nullptr, 0, 0x20000, 0x100, kCardData), nullptr);
  FreeLocalCache(cache);
}

}  // namespace
}  // namespace tl::gsc
