/*
 * Checks the listing, reading and preloading of static user-name values against a simulated card
 * whose cert, data and sso applets are filled by each test. Cache contents are inspected through
 * the rig's fake, and the command log shows whether an answer came from the card or from a cache.
 * Most cases turn on which applets a walk visits, when it stops, and how its end is reported.
 */
#include <gtest/gtest.h>

#include "op_data.h"
#include "op_rig.h"

namespace tl::op {
namespace {

using sim::Bytes;
using testing::OpRig;
using testing::PutStaticRecord;
using testing::PutValue;
using testing::Text;

// User-name records (type 53) and values preloaded at login (54, 56).
constexpr uint32_t kUser0 = 0x0235FF00, kUser1 = 0x0235FF01, kUser2 = 0x0235FF02;
constexpr uint32_t kPreload54 = 0x0236FF00, kPreload56 = 0x0238FF00, kOther55 = 0x0237FF00;

// Computes the cache key the way PlaceOf does, with attribute 200: 0x0236FF00 gives 0xC83600.
uint32_t ValueItem(uint32_t id) { return (id & 0xFF) | ((id >> 16) & 0xFF) << 8 | 200u << 16; }

// A rig whose SSO applet holds values readable under the PIN and whose
// tag buffer anyone may read.
struct SsoRig : OpRig {
  SsoRig() {
    card.sso->Properties()[5] = 0x60;
    // The high half of byte 6 is the third rule, here 6, so the applet passes IsPinRead and fails
    // IsOpen.
    card.sso->Properties()[6] = 0x60;
  }
};

// The cert applet is walked first and holds two records, so the walk stops there and kUser2 in the
// data applet is not listed. The entry with attribute 201 does not count as a record.
TEST(DRXCARDEnumHalvernUsernames, RecordsOfTheFirstOpenAppletOnly) {
  OpRig rig;
  PutValue(*rig.card.cert, kUser0, 200, Text("ann"));
  PutValue(*rig.card.cert, kUser1, 200, Text("bob"));
  PutValue(*rig.card.cert, kUser1, 201, Text("not a record"));
  PutValue(*rig.card.data, kUser2, 200, Text("cy"));
  uint32_t count = 0;
  ASSERT_EQ(op::DRXCARDEnumHalvernUsernames(&rig.ctx, nullptr, &count), 0);
  EXPECT_EQ(count, 2u);
  uint32_t ids[2] = {0, 0};
  count = 1;
  EXPECT_EQ(op::DRXCARDEnumHalvernUsernames(&rig.ctx, ids, &count), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(count, 2u);
  // A refused call must not have written part of the list.
  EXPECT_EQ(ids[0], 0u);
  ASSERT_EQ(op::DRXCARDEnumHalvernUsernames(&rig.ctx, ids, &count), 0);
  EXPECT_EQ(std::vector<uint32_t>(ids, ids + 2), (std::vector<uint32_t>{kUser0, kUser1}));
  EXPECT_EQ(op::DRXCARDEnumHalvernUsernames(&rig.ctx, ids, nullptr), DRXCARD_BADPARAM);

  // Marked as a CAC card, the same card gives an empty list and still returns 0.
  rig.ctx.profile[GetIndexOfDrxcardContext(&rig.ctx, kFieldCac)] = 1;
  count = 2;
  ASSERT_EQ(op::DRXCARDEnumHalvernUsernames(&rig.ctx, ids, &count), 0);
  EXPECT_EQ(count, 0u);
}

// The cert applet has no kUser2, so its turn sets the length to 0; the data applet can answer only
// because the full room is restored for it.
TEST(DRXCARDHalvernUsernameRead, AValueOfTheSecondOpenAppletWithTheCallersWholeRoom) {
  OpRig rig;
  PutValue(*rig.card.cert, kUser0, 200, Text("ann"));
  PutValue(*rig.card.data, kUser2, 200, Text("cy@example.org"));
  uint8_t out[64];
  uint32_t length = sizeof out;
  ASSERT_EQ(op::DRXCARDHalvernUsernameRead(&rig.ctx, kUser2, 200, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), Text("cy@example.org"));
  EXPECT_EQ(rig.fake.Item(rig.ctx.dataCacheHandle, ValueItem(kUser2)), Text("cy@example.org"));

  // The second read is answered by the cache in the first applet's turn.
  rig.ClearLog();
  length = sizeof out;
  ASSERT_EQ(op::DRXCARDHalvernUsernameRead(&rig.ctx, kUser2, 200, out, &length), 0);
  // No read command (80 52) goes out, since the cache key does not depend on the applet being
  // asked.
  EXPECT_EQ(rig.CountSent("8052"), 0u);
  length = 3;
  EXPECT_EQ(op::DRXCARDHalvernUsernameRead(&rig.ctx, kUser2, 200, out, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 14u);
  length = sizeof out;
  // kUser1 is in neither applet, so the walk runs to its end and DRXCARD_BADAID comes through.
  EXPECT_EQ(op::DRXCARDHalvernUsernameRead(&rig.ctx, kUser1, 200, out, &length), DRXCARD_BADAID);
}

TEST(DRXCARDHalvernUsernameRead, AnIdentifierOutsideTheStaticTypesIsRefusedBeforeTheCard) {
  OpRig rig;
  uint8_t out[8];
  uint32_t length = sizeof out;
  rig.ClearLog();
  // 0x24 is type 36, and the next call uses attribute 202; both fail in the parameter check,
  // before the applet list is read.
  EXPECT_EQ(op::DRXCARDHalvernUsernameRead(&rig.ctx, 0x0224FF00, 200, out, &length), DRXCARD_BADPARAM);
  EXPECT_EQ(op::DRXCARDHalvernUsernameRead(&rig.ctx, kUser0, 202, out, &length), DRXCARD_BADPARAM);
  EXPECT_TRUE(rig.Sent().empty());
}

TEST(PreloadHalvernInfo, ValuesOfThePinReadAppletsGoToTheLoginData) {
  SsoRig rig;
  rig.card.security->pinVerified = true;
  PutValue(*rig.card.sso, kPreload54, 200, Text("domain"));
  PutValue(*rig.card.sso, kOther55, 200, Text("left"));
  // 400 bytes are more than one short APDU answer can hold, so the value has to be joined from
  // several reads before it is cached.
  PutValue(*rig.card.sso, kPreload56, 200, Bytes(400, 'P'));
  ASSERT_EQ(PreloadHalvernInfo(&rig.ctx), 0);
  EXPECT_EQ(rig.fake.Item(rig.ctx.loginCacheHandle, ValueItem(kPreload54)), Text("domain"));
  EXPECT_EQ(rig.fake.Item(rig.ctx.loginCacheHandle, ValueItem(kPreload56)), Bytes(400, 'P'));
  // Type 55 lies between the two preloaded types but is not one of them.
  EXPECT_FALSE(rig.fake.Has(rig.ctx.loginCacheHandle, ValueItem(kOther55)));

  // A credential whose record asks the PIN for reading is then read from the
  // login data without the card.
  PutStaticRecord(*rig.card.cert, kPreload54, {206, 206, 200, 208});
  rig.ClearLog();
  const Bytes tag = testing::Tag(kPreload54, 200);
  uint8_t out[16];
  uint32_t length = sizeof out;
  ASSERT_EQ(ReadStaticValue(&rig.ctx, sim::kOpSsoAid.data(), 7, tag.data(), 5, out, &length, false), 0);
  EXPECT_EQ(Bytes(out, out + length), Text("domain"));
  // The SSO applet was not even selected, so the value came from the login data.
  EXPECT_EQ(rig.CountSent(testing::SelectHex(sim::kOpSsoAid)), 0u);
}

TEST(PreloadHalvernInfo, ACardErrorEndsThePreload) {
  SsoRig rig;
  rig.card.security->pinVerified = true;
  PutValue(*rig.card.sso, kPreload54, 200, Text("domain"));
  // Every command with INS 0x52 now fails with 6F00, and the error must reach the caller instead
  // of the applet being skipped.
  rig.card.sim->AddSwitch(sim::Switch::Of(sim::SwitchKind::kSw).OnIns(0x52).WithSw(0x6F00).Persistent());
  EXPECT_EQ(PreloadHalvernInfo(&rig.ctx), DRXCARD_COMMUNICATIONERROR);
  // Without a PIN-read applet there is nothing to preload.
  OpRig plain;
  EXPECT_EQ(PreloadHalvernInfo(&plain.ctx), 0);
}

}  // namespace
}  // namespace tl::op
