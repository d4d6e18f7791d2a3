/*
 * Runs the shared exchange code against fake ports that count transmits and lookups and can be
 * told to fail. The SendApdu tests check that an answer comes back unchanged after one transmit
 * and that transport errors are mapped. A table test covers the access-rule codes, and the removal
 * tests follow both cache handles through being dropped, looked up again or left unset. Each test
 * builds its own ports and context, so no state passes between them.
 */
#include <gtest/gtest.h>

#include "fake_ports.h"
#include "opexchange.h"
#include "tl/sim/models.h"

namespace {

using tl::gsc::testing::FakePorts;
using tl::gsc::testing::MakeContext;

const std::vector<uint8_t> kCuid{0x40, 0x90, 0x78, 0x61, 0x01, 0x23, 0x11, 0x22, 0x33, 0x44};

TEST(SendApdu, PassesAn6D00AnswerWithoutSelectingAgain) {
  FakePorts ports;
  auto card = tl::sim::MakeCardManagerCard({});
  ports.SetCard(std::shared_ptr<tl::sim::SimCard>(std::move(card)));
  DRXCARDContext ctx = MakeContext(kCuid);
  // The card manager is selected and knows no INS 99; the remembered
  // selection must not be restored.
  const uint8_t cardManager[] = {0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};
  // Gives a reselection something to restore; without this item the transmit count below would
  // prove little.
  ports.items[ctx.dataCacheHandle][tl::gsc::CACHE_ID_SELECTED_APPLET].assign(cardManager, cardManager + 8);
  const uint8_t command[] = {0x00, 0x99, 0x00, 0x00, 0x00};
  uint8_t answer[260];
  uint32_t length = sizeof answer;
  ASSERT_EQ(tl::op::SendApdu(&ctx, command, sizeof command, answer, &length), 0);
  ASSERT_EQ(length, 2u);
  EXPECT_EQ(answer[0], 0x6D);
  EXPECT_EQ(answer[1], 0x00);
  // A retry or a renewed selection would show up as a second transmit.
  EXPECT_EQ(ports.transmits, 1);
}

TEST(SendApdu, TransportFailureIsMapped) {
  struct Row {
    uint32_t drxcom;
    int32_t expected;
  };
  // Codes 3 and 4 share one result, while 6 and 7 keep removal and reset apart.
  const Row rows[] = {{5, DRXCARD_UNKNOWN_ERROR}, {6, DRXCARD_REMOVEDCARD}, {3, DRXCARD_INVALIDCONTEXT},
                      {4, DRXCARD_INVALIDCONTEXT}, {7, DRXCARD_RESETCARD},   {100, DRXCARD_UNKNOWN_ERROR}};
  for (const Row& row : rows) {
    // Fresh ports for each row keep one failure from leaking into the next.
    FakePorts ports;
    ports.failTransmit = row.drxcom;
    DRXCARDContext ctx = MakeContext(kCuid);
    const uint8_t command[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    uint8_t answer[260];
    uint32_t length = sizeof answer;
    EXPECT_EQ(tl::op::SendApdu(&ctx, command, sizeof command, answer, &length), row.expected) << row.drxcom;
  }
}

TEST(AppletToDRXCARD_AR, Table) {
  // Codes 0 and 7 map to 200 plus the code, but 8 gives 215 and 16 gives 208. Codes 9 and 17, just
  // past those two, have no right and give -1.
  const std::pair<int32_t, int32_t> rows[] = {{0, 200}, {7, 207}, {8, 215}, {16, 208}, {9, -1}, {17, -1}};
  for (const auto& [code, right] : rows) EXPECT_EQ(tl::op::AppletToDRXCARD_AR(code), right) << code;
}

TEST(DRXCARDCardRemoval, DropsBothEntriesAndLooksThemUpAgain) {
  FakePorts ports;
  DRXCARDContext ctx = MakeContext(kCuid);
  // One item under each handle, so that dropping only one of them fails the test.
  ports.items[ctx.dataCacheHandle][0x10100] = {1};
  ports.items[ctx.loginCacheHandle][0x20000] = {2};
  // The call replaces the handles in the context, so the old ones are kept to check that their
  // items are gone.
  const uint32_t data = ctx.dataCacheHandle;
  const uint32_t login = ctx.loginCacheHandle;
  ASSERT_EQ(DRXCARDCardRemoval(&ctx), 0);
  EXPECT_FALSE(ports.Has(data, 0x10100));
  EXPECT_FALSE(ports.Has(login, 0x20000));
  EXPECT_NE(ctx.dataCacheHandle, DRXCARD_NO_CACHE_HANDLE);
  EXPECT_NE(ctx.loginCacheHandle, DRXCARD_NO_CACHE_HANDLE);
  EXPECT_EQ(ports.transmits, 0);
  EXPECT_EQ(DRXCARDCardRemoval(nullptr), DRXCARD_BADPARAM);
}

TEST(DRXCARDCardRemoval, UnsetHandlesAreOnlyLookedUp) {
  FakePorts ports;
  DRXCARDContext ctx = MakeContext(kCuid, /*withHandles=*/false);
  // Taken after the context is made, so that only the lookups of the removal count: one for each
  // handle.
  const int lookups = ports.lookups;
  ASSERT_EQ(DRXCARDCardRemoval(&ctx), 0);
  EXPECT_EQ(ports.lookups, lookups + 2);
  EXPECT_NE(ctx.dataCacheHandle, DRXCARD_NO_CACHE_HANDLE);
}

TEST(DRXCARDCardRemoval, HandleThatCannotBeLookedUpStaysUnset) {
  FakePorts ports;
  DRXCARDContext ctx = MakeContext(kCuid);
  // Set after MakeContext, so the context starts with both handles set and the test sees them
  // cleared. The call still answers 0.
  ports.failCache = tl::gsc::kCacheClientError;
  ASSERT_EQ(DRXCARDCardRemoval(&ctx), 0);
  EXPECT_EQ(ctx.dataCacheHandle, DRXCARD_NO_CACHE_HANDLE);
  EXPECT_EQ(ctx.loginCacheHandle, DRXCARD_NO_CACHE_HANDLE);
}

}  // namespace
