/*
 * Runs the credential functions against the simulated card of RealisticRig and compares return
 * codes, identifiers, rights and the tags left in its containers. The tests are mostly tables of
 * cases, and cases that write to the card build a new rig each, so that one case's changes and
 * cached lists can't reach the next. Cases that must update a container verify the PIN first. The
 * constants below spell out the identifiers that the rig's card is expected to list, and the
 * transmit counter shows which calls were answered without the card.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gscv2credentials.h"
#include "realistic_rig.h"

namespace tl::gsc {
namespace {

using sim::Bytes;
using sim::FromHex;
using testing::RealisticRig;

// Identifiers of the realistic card.
constexpr uint32_t kPkiId = 0x01150100;          // 2048-bit key: type 21
constexpr uint32_t kPkiSign = 0x01140101;        // 1024-bit key: type 20
// Read from the top byte: family 0, type 0x17 = 23, then the object id bytes 02 00.
constexpr uint32_t kSki = 0x00170200;            // key flag bit 0 set: type 23
// For a static identifier the second lowest byte is the access byte, read code above update code,
// and the lowest is the tag: 0x66 is 6 and 6, the tag is 0x85, and 0x20 is type 32.
constexpr uint32_t kUser32 = 0x02206685;         // GC-User, read and update with the PIN
constexpr uint32_t kUser51 = 0x02336687;
constexpr uint32_t kSso1 = 0x02350671;           // GC-Object: read always (0), update with the PIN (6)
constexpr uint32_t kSso2 = 0x02350672;
constexpr uint32_t kSharedOpen = 0x02390691;     // tag 91 in the open GC-Object container
// Type 0x0A = 10 in the open container, hence access byte 06, with tag 0xA1.
constexpr uint32_t kObject10 = 0x020A06A1;
constexpr uint32_t kSharedPin = 0x02396691;      // tag 91 in the PIN GC-Object container
constexpr uint32_t kPin = 0x03180000;

// The static rows show how the access byte is packed: read 215 has code 8 and update 201 has code
// 1, so the byte is 0x81 and tag 0x86 of type 28 gives 0x021C8186.
TEST(ComputeCredentialId, PacksEachFamily) {
  const struct {
    int32_t family, type;
    uint8_t high, low;
    int32_t rc;
    uint32_t id;
  } cases[] = {
      {1, 20, 0x01, 0x02, 0, 0x01140102},                                    // PKI: object id bytes in card order
      {0, 23, 0x02, 0x00, 0, 0x00170200},                                    // SKI
      {2, 57, StaticAccessByte(200, 206), 0x93, 0, 0x02390693},              // read code 0, update code 6
      {2, 32, StaticAccessByte(206, 206), 0x85, 0, 0x02206685},
      {2, 53, StaticAccessByte(200, 208), 0x71, 0, 0x02351071},              // code 16 for 208 sets bit 12
      {2, 28, StaticAccessByte(215, 201), 0x86, 0, 0x021C8186},              // 215 is code 8
      {3, 24, 0x00, 0x00, 0, kPin},
      {1, -1, 0x01, 0x00, DRXCARD_UNKNOWNCREDID, 0xDEADBEEF},
  };
  for (const auto& c : cases) {
    // The preset value shows up in the refused row, which proves that a failed call leaves the
    // output untouched.
    uint32_t id = 0xDEADBEEF;
    EXPECT_EQ(ComputeCredentialId(c.family, c.type, c.high, c.low, &id), c.rc) << c.family << "/" << c.type;
    EXPECT_EQ(id, c.id) << std::hex << c.id;
  }
  EXPECT_EQ(ComputeCredentialId(1, 20, 0, 0, nullptr), DRXCARD_BADPARAM);
}

// Each entry is a tag and a length byte, and the lengths describe values held elsewhere, so the
// walk doesn't skip over them. In the second row 87 is followed by FF 10 01, and the next tag is
// therefore 8B.
TEST(WalkTagBuffer, EntriesBoundedByTheBuffer) {
  const struct {
    const char* hex;
    int32_t rc;
    std::vector<uint8_t> tags;
  } cases[] = {
      {"", 0, {}},
      {"85 03 87 FF 10 01 8B 02", 0, {0x85, 0x87, 0x8B}},  // FF: two more length bytes
      {"85", DRXCARD_CORRUPTEDCARD, {}},                   // length byte missing
      {"85 03 87 FF 10", DRXCARD_CORRUPTEDCARD, {}},        // long length cut short
  };
  for (const auto& c : cases) {
    const Bytes data = FromHex(c.hex);
    std::vector<uint8_t> tags;
    EXPECT_EQ(WalkTagBuffer(data.data(), static_cast<uint32_t>(data.size()), &tags), c.rc) << c.hex;
    // The tags are compared only after success; what a failed walk leaves in the vector is not
    // laid down here.
    if (c.rc == 0) {
      EXPECT_EQ(tags, c.tags) << c.hex;
    }
  }
}

// The bytes are in list form, lowest first: 0A 00 14 01 is 0x0114000A, whose type byte 0x14 is 20.
// The rows pin the reversed order under a type filter, the list order under -1, and an empty
// result for a type that isn't there.
TEST(GetCredentialListByType, TypeKeepsItsEntriesLastFirst) {
  // A type 20, B type 21, C type 20.
  const Bytes list = FromHex("0A 00 14 01  0B 00 15 01  0C 00 14 01");
  const struct {
    int32_t type;
    std::vector<uint32_t> ids;
  } cases[] = {
      {20, {0x0114000C, 0x0114000A}},
      {21, {0x0115000B}},
      {-1, {0x0114000A, 0x0115000B, 0x0114000C}},
      {19, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(GetCredentialListByType(list.data(), 12, c.type), c.ids) << c.type;
}

TEST(EnumCredentials, RealisticCardByFamilyAndType) {
  const struct {
    int32_t family, type;
    std::vector<uint32_t> ids;
  } cases[] = {
      {1, -1, {kPkiId, kPkiSign}},
      {1, 20, {kPkiSign}},
      {0, -1, {kSki}},
      {2, -1, {kUser32, kUser51, kSso1, kSso2, kSharedOpen, kObject10, kSharedPin}},
      {2, 53, {kSso2, kSso1}},
      {3, -1, {kPin}},
      // Any family: PKI, static and PIN; SKI credentials only when asked for.
      {-1, -1, {kPkiId, kPkiSign, kUser32, kUser51, kSso1, kSso2, kSharedOpen, kObject10, kSharedPin, kPin}},
  };
  for (const auto& c : cases) {
    RealisticRig rig;
    uint32_t count = 0;
    // With null arrays the call only answers the number of identifiers, which then sizes the
    // arrays for the second call on the same rig.
    ASSERT_EQ(EnumCredentials(&rig.ctx, c.family, c.type, nullptr, nullptr, nullptr, &count), 0) << c.family;
    ASSERT_EQ(count, c.ids.size()) << c.family << "/" << c.type;
    std::vector<uint32_t> ids(count);
    std::vector<int32_t> types(count), families(count);
    // The count goes in as the room of the arrays, still holding the answer of the first call.
    ASSERT_EQ(EnumCredentials(&rig.ctx, c.family, c.type, ids.data(), types.data(), families.data(), &count), 0);
    EXPECT_EQ(ids, c.ids) << c.family << "/" << c.type;
    for (size_t i = 0; i < ids.size(); ++i) {
      // The family and type arrays must agree with the identifier's own bytes: 0x02350671 gives
      // family 2 and type 0x35 = 53.
      EXPECT_EQ(families[i], static_cast<int32_t>(ids[i] >> 24));
      EXPECT_EQ(types[i], static_cast<int32_t>((ids[i] >> 16) & 0xFF));
    }
  }
}

// Family -1 totals 10: two PKI, seven static and one PIN identifier. The count must come back as
// the full total, not as the number that would have fitted.
TEST(EnumCredentials, ShortArrayAnswersTheTotalAndFillsNothing) {
  RealisticRig rig;
  const struct {
    int32_t family;
    uint32_t room, total;
  } cases[] = {{-1, 9, 10}, {2, 1, 7}, {1, 0, 2}};
  for (const auto& c : cases) {
    // One element more than the stated room keeps the pointer non-null even for room 0, so that
    // row tests a short array and not a count query. The fill pattern shows any write.
    std::vector<uint32_t> ids(c.room + 1, 0xAAAAAAAA);
    uint32_t count = c.room;
    EXPECT_EQ(EnumCredentials(&rig.ctx, c.family, -1, ids.data(), nullptr, nullptr, &count), DRXCARD_BUFFERTOOSMALL);
    EXPECT_EQ(count, c.total) << c.family;
    EXPECT_EQ(ids, std::vector<uint32_t>(c.room + 1, 0xAAAAAAAA));
  }
}

TEST(EnumCredentials, ListedFamilyIsServedFromTheCacheAfterwards) {
  RealisticRig rig;
  uint32_t count = 8;
  std::vector<uint32_t> ids(count);
  ASSERT_EQ(EnumCredentials(&rig.ctx, 2, -1, ids.data(), nullptr, nullptr, &count), 0);
  // The first listing must leave the family's item in the data cache.
  EXPECT_TRUE(rig.fake.Has(rig.ctx.dataCacheHandle, CACHE_ID_STATIC_CREDENTIALS));
  const int sent = rig.fake.transmits;
  count = 8;
  ASSERT_EQ(EnumCredentials(&rig.ctx, 2, -1, ids.data(), nullptr, nullptr, &count), 0);
  EXPECT_EQ(count, 7u);
  // An unchanged transmit counter proves that the second listing sent nothing to the card.
  EXPECT_EQ(rig.fake.transmits, sent);
}

// A null service array asks only how many services the family needs. The PKI row with rights still
// gets its count of 6 along with the error, while the PIN family is refused with a count of 0.
TEST(InitCredential, NullServicesAnswerTheCountWithoutTheCard) {
  const struct {
    int32_t family;
    bool withRights;
    int32_t rc;
    uint32_t count;
  } cases[] = {
      {DRXCARD_FAMILY_PKI, false, 0, 6},
      {DRXCARD_FAMILY_SKI, false, 0, 5},
      {DRXCARD_FAMILY_STATIC, false, 0, 4},
      {DRXCARD_FAMILY_PIN, false, DRXCARD_BADPARAM, 0},
      {DRXCARD_FAMILY_PKI, true, DRXCARD_BADPARAM, 6},  // rights without services
  };
  // Indexed by the family number: 0 is SKI, 1 PKI, 2 static and 3 PIN, so the order must not
  // change.
  const int32_t types[] = {22, 20, 57, 24};
  for (const auto& c : cases) {
    RealisticRig rig;
    int32_t rights[6] = {-1, -1, -1, -1, -1, -1};
    uint32_t count = 0;
    EXPECT_EQ(InitCredential(&rig.ctx, c.family, types[c.family], nullptr, c.withRights ? rights : nullptr, &count,
                             nullptr),
              c.rc)
        << c.family;
    EXPECT_EQ(count, c.count) << c.family;
    EXPECT_EQ(rig.fake.transmits, 0) << c.family;
  }
}

// A new credential of type 57 gets the next free tag of its range: 0x91 is taken, so it becomes
// 0x92, and with access byte 06 the identifier is 0x02390692. Type 10 moves from 0xA1 to 0xA2 in
// the same way.
TEST(InitCredential, StaticCredentialTakesAFreeIndexOrIsRefused) {
  const struct {
    int32_t type;
    int32_t rc;
    uint32_t id;
    uint16_t container;
    uint8_t tag;
  } cases[] = {
      {57, 0, 0x02390692, sim::kRealGcObjectOid, 0x92},  // 91 taken: index 2 in the open container
      {10, 0, 0x020A06A2, sim::kRealGcObjectOid, 0xA2},
      {32, DRXCARD_NOMOREID, 0, 0, 0},                   // GC-User already holds 85
      {11, DRXCARD_NOMOREID, 0, 0, 0},                   // a static type outside the table
  };
  for (const auto& c : cases) {
    RealisticRig rig;
    rig.VerifyPin();  // the data containers' updates need the PIN
    int32_t services[4] = {301, 302, 303, 304};
    // Rights of -1 are left for the call to fill in, which the checks on rights[0] and rights[1]
    // confirm.
    int32_t rights[4] = {-1, -1, -1, -1};
    uint32_t count = 0, id = 0;
    EXPECT_EQ(InitCredential(&rig.ctx, DRXCARD_FAMILY_STATIC, c.type, services, rights, &count, &id), c.rc) << c.type;
    // A refused type has no identifier or container to look at.
    if (c.rc != 0) continue;
    EXPECT_EQ(id, c.id) << std::hex << id;
    // Reads the container's tags back, since a correct identifier alone would not show that the
    // item was created.
    const std::vector<uint8_t> tags = rig.Tags(c.container);
    EXPECT_NE(std::find(tags.begin(), tags.end(), c.tag), tags.end());
    EXPECT_EQ(rights[0], 200);  // completed: read always, update any
    EXPECT_EQ(rights[1], 208);
  }
}

// Each row spoils a list by one entry: 210 stands in place of 209, 105 in place of 104, and 301
// appears twice so that 302 is missing. A foreign service and an incomplete set give different
// errors.
TEST(InitCredential, ServicesOutsideTheFamilyAreRefused) {
  const struct {
    int32_t family, type;
    std::vector<int32_t> services;
    int32_t rc;
  } cases[] = {
      {DRXCARD_FAMILY_PKI, 21, {201, 202, 203, 204, 205, 210}, DRXCARD_UNKNOWNAR},
      {DRXCARD_FAMILY_SKI, 23, {100, 101, 102, 103, 105}, DRXCARD_UNKNOWNAR},
      {DRXCARD_FAMILY_STATIC, 57, {301, 301, 303, 304}, DRXCARD_BADPARAM},  // 302 missing
  };
  for (const auto& c : cases) {
    RealisticRig rig;
    std::vector<int32_t> services = c.services, rights(c.services.size(), -1);
    uint32_t count = 0, id = 0;
    EXPECT_EQ(InitCredential(&rig.ctx, c.family, c.type, services.data(), rights.data(), &count, &id), c.rc)
        << c.family;
  }
}

// Deleting an item that is already absent succeeds, so a delete can be repeated. The PIN family is
// known but can't be deleted, whereas family byte 4 is not known at all.
TEST(CredentialDelete, StaticItemsAndRefusedFamilies) {
  const struct {
    uint32_t id;
    int32_t rc;
    uint16_t container;
    uint8_t gone;
  } cases[] = {
      {kObject10, 0, sim::kRealGcObjectOid, 0xA1},
      {0x02390695, 0, sim::kRealGcObjectOid, 0x95},  // already absent: success
      {kPin, DRXCARD_NOTSUPPORTED, 0, 0},
      {0x04000000, DRXCARD_UNKNOWNCREDID, 0, 0},
  };
  for (const auto& c : cases) {
    RealisticRig rig;
    rig.VerifyPin();  // the data containers' updates need the PIN
    EXPECT_EQ(CredentialDelete(&rig.ctx, c.id), c.rc) << std::hex << c.id;
    // Container 0 marks the refused rows, which have no tag to look for.
    if (c.container == 0) continue;
    const std::vector<uint8_t> tags = rig.Tags(c.container);
    EXPECT_EQ(std::find(tags.begin(), tags.end(), c.gone), tags.end());
    // The other GC-Object container must keep its single tag, whatever is deleted from the open
    // one.
    EXPECT_EQ(rig.Tags(sim::kRealGcObjectPinOid), std::vector<uint8_t>{sim::kRealSharedTag});
  }
}

// kSharedOpen and kSharedPin have the same type and the same tag 0x91 and differ only in the
// access byte, 06 against 66. Deleting by tag alone would hit the wrong container or both, so each
// row states what is left in the two.
TEST(DeleteCredentialList, RemovesEachItemOnlyFromTheContainerItsIdentifierNames) {
  const struct {
    std::vector<uint32_t> ids;
    std::vector<uint8_t> openLeft, pinLeft;
  } cases[] = {
      {{kSharedOpen}, {0x71, 0x72, 0xA1}, {0x91}},
      {{kSharedPin}, {0x71, 0x72, 0x91, 0xA1}, {}},
      {{kSharedOpen, kObject10, kSso2}, {0x71}, {0x91}},
      {{kSharedPin, kSharedOpen}, {0x71, 0x72, 0xA1}, {}},
  };
  for (const auto& c : cases) {
    RealisticRig rig;
    rig.VerifyPin();
    EXPECT_EQ(DeleteCredentialList(&rig.ctx, DRXCARD_FAMILY_STATIC, c.ids.data(), static_cast<uint32_t>(c.ids.size())),
              0);
    EXPECT_EQ(rig.Tags(sim::kRealGcObjectOid), c.openLeft);
    EXPECT_EQ(rig.Tags(sim::kRealGcObjectPinOid), c.pinLeft);
    // The values left still belong to their tags.
    if (!c.pinLeft.empty()) {
      // Removing a tag must take its value along and no other; a shifted value buffer would show
      // here even though the tags looked right.
      EXPECT_EQ(rig.Container(sim::kRealGcObjectPinOid).Object(sim::kRealGcObjectPinOid)->values,
                sim::StoredText("note in the PIN container"));
    }
  }
}

// The second row mixes families: its first identifier is a PKI one, so the call fails before the
// static entry behind it is deleted. The last row has a valid list and fails only for want of the
// PIN.
TEST(DeleteCredentialList, RefusalsLeaveTheCardAlone) {
  const struct {
    int32_t family;
    std::vector<uint32_t> ids;
    bool verify;
    int32_t rc;
  } cases[] = {
      {DRXCARD_FAMILY_PKI, {kPkiId}, true, DRXCARD_NOTSUPPORTED},
      {DRXCARD_FAMILY_STATIC, {kPkiId, kSharedOpen}, true, DRXCARD_BADAID},  // must start with a static one
      {DRXCARD_FAMILY_STATIC, {kSharedOpen}, false, DRXCARD_ACCESSDENIED},   // PIN right, PIN not verified
  };
  for (const auto& c : cases) {
    RealisticRig rig;
    if (c.verify) rig.VerifyPin();
    EXPECT_EQ(DeleteCredentialList(&rig.ctx, c.family, c.ids.data(), static_cast<uint32_t>(c.ids.size())), c.rc);
    // The open container's tags must be exactly as before, even where a later entry of the list
    // could have been deleted.
    EXPECT_EQ(rig.Tags(sim::kRealGcObjectOid), (std::vector<uint8_t>{0x71, 0x72, 0x91, 0xA1}));
  }
}

// The rights of a static credential match its access byte: kSharedOpen has 06, so service 301
// answers 200 and service 302 answers 206, while kUser32 with 66 answers 206 for both.
TEST(GetCredentialProperties, ServicesWithTheirRights) {
  const struct {
    uint32_t id;
    std::vector<int32_t> services, rights;
    uint32_t usable;
  } cases[] = {
      {kPin, {401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412},
       {201, 201, 200, 200, 201, 200, 201, 200, 200, 201, 201, 200}, 0},
      {kSharedOpen, {301, 302, 303, 304}, {200, 206, 201, 201}, 1},
      {kUser32, {301, 302, 303, 304}, {206, 206, 201, 201}, 1},
      {kPkiId, {201, 202, 203, 204, 205, 209}, {206, 206, 206, 200, 200, 206}, 1},
      {kSki, {100, 101, 102, 103, 104}, {206, 206, 200, 200, 206}, 1},
  };
  for (const auto& c : cases) {
    RealisticRig rig;
    int32_t family = -1, type = -1;
    // Twelve slots fit the longest answer, that of the PIN.
    int32_t services[12] = {}, rights[12] = {};
    // Starts at a value that is neither 0 nor 1, so a call that never set it would fail the check.
    uint32_t count = 0, usable = 9;
    ASSERT_EQ(GetCredentialProperties(&rig.ctx, c.id, &family, &type, services, rights, &count, &usable), 0)
        << std::hex << c.id;
    ASSERT_EQ(count, c.services.size());
    EXPECT_EQ(std::vector<int32_t>(services, services + count), c.services);
    EXPECT_EQ(std::vector<int32_t>(rights, rights + count), c.rights) << std::hex << c.id;
    EXPECT_EQ(family, static_cast<int32_t>(c.id >> 24));
    EXPECT_EQ(type, static_cast<int32_t>((c.id >> 16) & 0xFF));
    EXPECT_EQ(usable, c.usable);
    // The PIN's properties must come without any command to the card.
    if (c.id == kPin) {
      EXPECT_EQ(rig.fake.transmits, 0);
    }
  }
}

// The names are the type 53 identifiers in card order, not reversed as a listing by that type is.
// One slot for two names must fail and still answer 2, so the caller knows what to allocate.
TEST(EnumHalvernUsernames, RecordsOfTheOpenObjectContainer) {
  RealisticRig rig;
  uint32_t count = 0;
  ASSERT_EQ(EnumHalvernUsernames(&rig.ctx, nullptr, &count), 0);
  EXPECT_EQ(count, 2u);
  uint32_t ids[2] = {};
  count = 1;
  EXPECT_EQ(EnumHalvernUsernames(&rig.ctx, ids, &count), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(count, 2u);
  count = 2;
  ASSERT_EQ(EnumHalvernUsernames(&rig.ctx, ids, &count), 0);
  EXPECT_EQ(std::vector<uint32_t>(ids, ids + 2), (std::vector<uint32_t>{kSso1, kSso2}));
}

// Tag 0x75 is not on the card, and the read still succeeds with length 0. Callers therefore have
// to look at the length, not the return code, to see whether there is a name.
TEST(HalvernUsernameRead, ValueOrEmptyWhenTheItemIsGone) {
  const struct {
    uint32_t id;
    std::string value;
  } cases[] = {{kSso1, "ann.tester"}, {kSso2, "ann@tolvane.test"}, {0x02350675, ""}};
  for (const auto& c : cases) {
    RealisticRig rig;
    uint8_t out[64] = {};
    uint32_t length = sizeof out;
    ASSERT_EQ(HalvernUsernameRead(&rig.ctx, c.id, 200, out, &length), 0) << std::hex << c.id;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.value);
  }
}

}  // namespace
}  // namespace tl::gsc

namespace tl::gsc {
namespace {

// Without a current container both families are refused because their keys are in use. With one
// set, the same request succeeds and returns the identifier of that container, object id 01 01 for
// PKI type 20 and 02 00 for SKI type 23.
TEST(InitCredential, KeyContainers) {
  const struct {
    int32_t family, type;
    uint16_t current;  // 0: none
    int32_t rc;
    uint32_t id;
  } cases[] = {
      {DRXCARD_FAMILY_PKI, 20, 0, DRXCARD_NOMOREID, 0},  // both keys in use
      {DRXCARD_FAMILY_SKI, 23, 0, DRXCARD_NOMOREID, 0},
      {DRXCARD_FAMILY_PKI, 20, sim::kRealPkiSignOid, 0, 0x01140101},
      {DRXCARD_FAMILY_SKI, 23, sim::kRealSkiOid, 0, 0x00170200},
  };
  for (const auto& c : cases) {
    RealisticRig rig;
    rig.VerifyPin();
    if (c.current != 0) rig.SetCurrent(c.current);
    // The lists have six and five services, the counts that a null service array answers for these
    // families.
    std::vector<int32_t> services = c.family == DRXCARD_FAMILY_PKI ? std::vector<int32_t>{201, 202, 203, 204, 205, 209}
                                                                   : std::vector<int32_t>{100, 101, 102, 103, 104};
    std::vector<int32_t> rights(services.size(), -1);
    uint32_t count = 0, id = 0;
    EXPECT_EQ(InitCredential(&rig.ctx, c.family, c.type, services.data(), rights.data(), &count, &id), c.rc)
        << c.family << "/" << c.current;
    if (c.rc == 0) {
      EXPECT_EQ(id, c.id);
    }
  }
}

// The PIN is not verified here, yet the data model alone decides the PKI row: creation ends in
// DRXCARD_NOMOREID, where the static family answers DRXCARD_ACCESSDENIED.
TEST(InitCredential, CacDataModelRefusesCreation) {
  const struct {
    int32_t family, type;
    int32_t rc;
  } cases[] = {
      {DRXCARD_FAMILY_PKI, 21, DRXCARD_NOMOREID},
      {DRXCARD_FAMILY_STATIC, 57, DRXCARD_ACCESSDENIED},
  };
  for (const auto& c : cases) {
    RealisticRig rig(0x02);
    std::vector<int32_t> services = c.family == DRXCARD_FAMILY_PKI ? std::vector<int32_t>{201, 202, 203, 204, 205, 209}
                                                                   : std::vector<int32_t>{301, 302, 303, 304};
    std::vector<int32_t> rights(services.size(), -1);
    uint32_t count = 0, id = 0;
    EXPECT_EQ(InitCredential(&rig.ctx, c.family, c.type, services.data(), rights.data(), &count, &id), c.rc);
  }
}

TEST(CredentialDelete, CacDataModelRefusals) {
  const struct {
    uint32_t id;
    int32_t rc;
  } cases[] = {{kPkiId, DRXCARD_NOTSUPPORTED}, {kCacPivStaticId, DRXCARD_ACCESSDENIED}};
  for (const auto& c : cases) {
    // Uses 0x10, the other data model that IsCacOrPiv accepts.
    RealisticRig rig(0x10);
    EXPECT_EQ(CredentialDelete(&rig.ctx, c.id), c.rc) << std::hex << c.id;
  }
}

// Room for two identifiers and an answer of one show that the list holds nothing but the fixed
// identifier.
TEST(EnumCredentials, CacDataModelHasOneStaticIdentifier) {
  RealisticRig rig(0x02);
  uint32_t ids[2] = {};
  uint32_t count = 2;
  ASSERT_EQ(EnumCredentials(&rig.ctx, DRXCARD_FAMILY_STATIC, -1, ids, nullptr, nullptr, &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ids[0], kCacPivStaticId);
}

}  // namespace
}  // namespace tl::gsc

namespace tl::gsc {
namespace {

TEST(PreloadHalvernInfo, ReadsTheUserContainersTagBuffer) {
  const struct {
    bool configured;
    size_t reads;  // READ BUFFER commands sent
  } cases[] = {{true, 2}, {false, 0}};  // without the data model there is nothing to read
  for (const auto& c : cases) {
    RealisticRig rig(0x01, c.configured);
    EXPECT_EQ(PreloadHalvernInfo(&rig.ctx), 0);
    size_t reads = 0;
    // The second byte of a command APDU is its instruction. The size test comes first, so a short
    // command is never indexed, and it limits the count to commands longer than five bytes.
    for (const auto& e : rig.real.card.sim->Log()) reads += e.command.size() > 5 && e.command[1] == 0x52;
    EXPECT_EQ(reads, c.reads);
  }
}

}  // namespace
}  // namespace tl::gsc
