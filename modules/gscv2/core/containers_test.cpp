/*
 * Runs the container functions on a simulated card: listing, properties as one record and as
 * separate values, and selection. A test builds a RealisticRig, names the current container with
 * SetCurrent where one is needed, calls the function with the rig's context and compares against
 * the AIDs and object ids that the simulator exports. Loops that build the rig inside their body
 * start each case without selections or cached data of the previous one.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gscv2credentials.h"
#include "gscv2props.h"
#include "realistic_rig.h"
#include "tl/sim/card_manager.h"

namespace tl::gsc {
namespace {

using sim::Bytes;
using sim::FromHex;
using testing::RealisticRig;

// Equals the all-ones fill of FreshRecord, so a field marked as not set and a numeric field left
// untouched look the same in the comparisons.
constexpr uint32_t kNotSet = 0xFFFFFFFFu;

// A record as the card-service layer prepares it.
DRXCARD_CONTAINER_PROPERTIES FreshRecord(uint32_t versionCapacity = 10) {
  DRXCARD_CONTAINER_PROPERTIES r;
  // Sets the numeric fields to all ones so that those a call does not write can be recognised; the
  // byte arrays are cleared afterwards.
  std::memset(&r, 0xFF, sizeof r);
  std::memset(r.version, 0, sizeof r.version);
  std::memset(r.ruleHolderId, 0, sizeof r.ruleHolderId);
  std::memset(r.containerId, 0, sizeof r.containerId);
  // The three lengths act as capacities on entry.
  r.versionLength = versionCapacity;
  r.ruleHolderIdLength = 32;
  r.containerIdLength = 32;
  return r;
}

// Builds the seven-byte identifier a card URL is expected to have: the RID, then the object id
// with its high byte first, so 0x0999 ends in 09 99.
Bytes UrlId(uint16_t oid) {
  Bytes id = sim::kGscRid;
  id.push_back(static_cast<uint8_t>(oid >> 8));
  id.push_back(static_cast<uint8_t>(oid));
  return id;
}

TEST(GetContainerList, CardManagerEveryCardUrlThenTheAccessControlApplet) {
  RealisticRig rig;
  uint32_t count = 0;
  ASSERT_EQ(GetContainerList(&rig.ctx, nullptr, &count), 0);
  ASSERT_EQ(count, 10u);  // eight card URLs
  std::vector<DRXCARD_CONTAINER_ENTRY> entries(count);
  ASSERT_EQ(GetContainerList(&rig.ctx, entries.data(), &count), 0);
  ASSERT_EQ(count, 10u);
  EXPECT_EQ(Bytes(entries[0].id, entries[0].id + entries[0].length), sim::kCardManagerAid);
  // The card URLs take entries 1 to 8, in the order of kRealOids, between the card manager at 0
  // and the access-control applet at 9.
  for (size_t i = 0; i < std::size(sim::kRealOids); ++i) {
    EXPECT_EQ(Bytes(entries[1 + i].id, entries[1 + i].id + entries[1 + i].length), UrlId(sim::kRealOids[i])) << i;
  }
  EXPECT_EQ(Bytes(entries[9].id, entries[9].id + entries[9].length), sim::kGscAcaAid);
}

TEST(GetContainerList, CountIsTheCapacityAndTooSmallAnswersTheNeededCount) {
  const uint32_t rooms[] = {0, 1, 9};
  for (uint32_t room : rooms) {
    RealisticRig rig;
    // One entry more than announced: for room 0 an empty vector could yield a null pointer, which
    // would turn the call into a count query.
    std::vector<DRXCARD_CONTAINER_ENTRY> entries(room + 1);
    // The pattern shows up as 0xABABABAB in a length that was not written.
    std::memset(entries.data(), 0xAB, entries.size() * sizeof entries[0]);
    uint32_t count = room;
    EXPECT_EQ(GetContainerList(&rig.ctx, entries.data(), &count), DRXCARD_BUFFERTOOSMALL) << room;
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(entries[0].length, 0xABABABABu) << "nothing written";
  }
}

TEST(GetDemographicAppletList, CountIsTheCapacityAndTooSmallAnswersTheNeededCount) {
  RealisticRig rig;
  uint32_t count = 0;
  ASSERT_EQ(GetDemographicAppletList(&rig.ctx, nullptr, &count), 0);
  ASSERT_EQ(count, 2u);
  DRXCARD_DEMOGRAPHIC_APPLET list[2];
  std::memset(list, 0xAB, sizeof list);
  // One entry of room for a list of two: the needed count comes back and the list keeps its fill
  // pattern.
  count = 1;
  EXPECT_EQ(GetDemographicAppletList(&rig.ctx, list, &count), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(list[0].aidLength, 0xABABABABu);
  count = 2;
  ASSERT_EQ(GetDemographicAppletList(&rig.ctx, list, &count), 0);
  EXPECT_EQ(Bytes(list[0].aid, list[0].aid + list[0].aidLength), UrlId(sim::kRealPersonOid));
  EXPECT_STREQ(list[0].label, "Cardholder information");
  EXPECT_EQ(Bytes(list[1].aid, list[1].aid + list[1].aidLength), UrlId(sim::kRealBenefitsOid));
  EXPECT_STREQ(list[1].label, "Benefits");
}

TEST(GetContainerPropertiesEx, FieldsByKindOfContainer) {
  RealisticRig rig;
  // Card manager: the family alone.
  rig.SetCurrent(sim::kCardManagerAid);
  DRXCARD_CONTAINER_PROPERTIES r = FreshRecord();
  ASSERT_EQ(GetContainerPropertiesEx(&rig.ctx, &r), 0);
  DRXCARD_CONTAINER_PROPERTIES expected = FreshRecord();
  expected.family = 6;
  // Compares the complete record, so a write to a field other than the family would fail here.
  EXPECT_EQ(std::memcmp(&r, &expected, sizeof r), 0);

  // Access-control applet: version and PIN policy.
  rig.SetCurrent(sim::kGscAcaAid);
  r = FreshRecord();
  ASSERT_EQ(GetContainerPropertiesEx(&rig.ctx, &r), 0);
  EXPECT_EQ(r.family, 3u);
  EXPECT_EQ(r.versionLength, 4u);
  EXPECT_EQ(Bytes(r.version, r.version + 4), FromHex("01 00 00 00"));
  EXPECT_EQ(r.pinMinLength, 6u);
  EXPECT_EQ(r.pinMaxLength, 8u);
  EXPECT_EQ(r.pinWeakCheck, 1u);
  EXPECT_EQ(r.pinFieldLength, 8u);
  EXPECT_EQ(r.containerProps0, 0u);
  EXPECT_EQ(r.flags, 1u);
  // The access-control applet has no key size; this is still the fill of FreshRecord.
  EXPECT_EQ(r.keySize, kNotSet);
  EXPECT_EQ(r.usageCounter, kNotSet);

  // One row per kind of container. An idLength of 32 is the untouched capacity, since the
  // identifier is written for PKI alone. An access code of 1 stands where no rule is looked up,
  // but it can also be the result of a lookup, as for updates of the person container.
  const struct {
    uint16_t oid;
    uint32_t family, readTags, readValues, updateValues, generate, sign, keyLoad, authCode, keySize, counter, flags;
    uint32_t idLength, tagSize, valueSize;
  } cases[] = {
      {sim::kRealPkiIdOid, 1, 0, 0, 6, 6, 6, 6, 1, 256, kNotSet, kNotSet, 7, 0x400, 0x800},
      {sim::kRealSkiOid, 0, 0, 0, 6, 1, 1, 6, 6, 16, 258, 1, 32, 0x100, 0x100},
      {sim::kRealGcObjectOid, 2, 0, 0, 6, 1, 1, 1, 1, kNotSet, kNotSet, kNotSet, 32, 0x400, 0x800},
      {sim::kRealPersonOid, 2, 0, 0, 1, 1, 1, 1, 1, kNotSet, kNotSet, kNotSet, 32, 0x400, 0x800},
  };
  for (const auto& c : cases) {
    rig.SetCurrent(c.oid);
    // Renewed for each case because several expectations rely on fields that keep their fill; the
    // rig itself is shared by all the cases.
    r = FreshRecord();
    ASSERT_EQ(GetContainerPropertiesEx(&rig.ctx, &r), 0) << std::hex << c.oid;
    EXPECT_EQ(r.family, c.family) << std::hex << c.oid;
    EXPECT_EQ(r.accessReadTags, c.readTags);
    EXPECT_EQ(r.accessReadValues, c.readValues);
    EXPECT_EQ(r.accessUpdateValues, c.updateValues);
    EXPECT_EQ(r.accessGenerateKey, c.generate);
    EXPECT_EQ(r.accessSign, c.sign);
    EXPECT_EQ(r.accessKeyLoad, c.keyLoad);
    EXPECT_EQ(r.accessAuthCode, c.authCode);
    EXPECT_EQ(r.constant, 1u);
    EXPECT_EQ(r.keySize, c.keySize);
    EXPECT_EQ(r.usageCounter, c.counter);
    EXPECT_EQ(r.flags, c.flags);
    EXPECT_EQ(r.tagBufferSize, c.tagSize);
    EXPECT_EQ(r.valueBufferSize, c.valueSize);
    EXPECT_EQ(r.bufferKind, 0u);
    EXPECT_EQ(r.reserved1, kNotSet);
    EXPECT_EQ(r.reserved2, kNotSet);
    EXPECT_EQ(r.versionLength, 4u);
    // The length went in as 32 and must come back as that of the AID.
    EXPECT_EQ(Bytes(r.ruleHolderId, r.ruleHolderId + r.ruleHolderIdLength), sim::kGscAcaAid);
    EXPECT_EQ(r.containerIdLength, c.idLength);
    if (c.idLength == 7) {
      EXPECT_EQ(Bytes(r.containerId, r.containerId + 7), UrlId(c.oid));
    }
  }
}

TEST(GetContainerPropertiesEx, VersionCapacityBelowFourIsTooSmall) {
  const uint16_t oids[] = {0, sim::kRealPkiIdOid};  // 0: the access-control applet
  for (uint16_t oid : oids) {
    RealisticRig rig;
    if (oid == 0) {
      rig.SetCurrent(sim::kGscAcaAid);
    } else {
      rig.SetCurrent(oid);
    }
    // A capacity of 3 is one short of the version's four bytes, and the needed length must be
    // returned for both record types.
    DRXCARD_CONTAINER_PROPERTIES r = FreshRecord(3);
    EXPECT_EQ(GetContainerPropertiesEx(&rig.ctx, &r), DRXCARD_BUFFERTOOSMALL);
    EXPECT_EQ(r.versionLength, 4u);
  }
  // SetCurrent is not called on this rig, so the context has no current container.
  RealisticRig rig;
  DRXCARD_CONTAINER_PROPERTIES r = FreshRecord();
  EXPECT_EQ(GetContainerPropertiesEx(&rig.ctx, &r), DRXCARD_BADAID);  // no current container
}

TEST(GetContainerProperties, SeparateValues) {
  // In the rules, slots 0 to 4 come from the update, read-tags and read-values commands, and slots
  // 5 to 8 start as 0, 1, 1, 1. The SKI row has its own rule in slot 6, the PKI row in slot 7. The
  // last row differs in slot 3, where reading values is also under rule 2.
  const struct {
    uint16_t oid;
    uint32_t family, type, tagEntries, valueSize, keySize, counter;
    std::vector<uint32_t> rules;
  } cases[] = {
      {sim::kRealSkiOid, 0, 23, (0x100 - 2) / 2, 0x100, 16, 258, {2, 2, 0, 0, 2, 0, 2, 1, 1}},
      {sim::kRealPkiIdOid, 1, kNotSet, (0x400 - 2) / 2, 0x800, 256, kNotSet, {2, 2, 0, 0, 2, 0, 1, 2, 1}},
      {sim::kRealGcUserOid, 2, kNotSet, (0x400 - 2) / 2, 0x800, kNotSet, kNotSet, {2, 2, 0, 2, 2, 0, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    RealisticRig rig;
    rig.SetCurrent(c.oid);
    uint32_t family = kNotSet, type = kNotSet, rules[9] = {}, sizes[2] = {}, keySize = kNotSet, counter = kNotSet,
             kind = kNotSet, versionLength = 4;
    uint8_t version[4] = {};
    // The outputs are given by position, so their order here must follow the order of the members
    // of ContainerPropertyOutputs.
    ASSERT_EQ(GetContainerProperties(&rig.ctx, {&family, &type, rules, sizes, version, &versionLength, &keySize,
                                                &counter, &kind}),
              0)
        << std::hex << c.oid;
    EXPECT_EQ(family, c.family);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(std::vector<uint32_t>(rules, rules + 9), c.rules) << std::hex << c.oid;
    EXPECT_EQ(sizes[0], c.tagEntries);
    EXPECT_EQ(sizes[1], c.valueSize);
    EXPECT_EQ(keySize, c.keySize);
    EXPECT_EQ(counter, c.counter);
    EXPECT_EQ(kind, 0u);
    EXPECT_EQ(Bytes(version, version + 4), FromHex("01 00 00 00"));
  }
  RealisticRig rig;
  rig.SetCurrent(sim::kRealPkiIdOid);
  uint8_t version[4];
  uint32_t versionLength = 3;
  // Asks for the version alone: first with a capacity one byte short, then with a buffer but no
  // length, which is a bad parameter.
  ContainerPropertyOutputs out;
  out.version = version;
  out.versionLength = &versionLength;
  EXPECT_EQ(GetContainerProperties(&rig.ctx, out), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(versionLength, 4u);
  out.versionLength = nullptr;
  EXPECT_EQ(GetContainerProperties(&rig.ctx, out), DRXCARD_BADPARAM);
}

TEST(GetCurrentContainer, LengthQueryAndShortBuffer) {
  RealisticRig rig;
  rig.SetCurrent(sim::kRealSkiOid);
  uint32_t length = 0;
  EXPECT_EQ(GetCurrentContainer(&rig.ctx, nullptr, &length), 0);
  EXPECT_EQ(length, 7u);
  uint8_t out[7];
  // One byte short. The refused call stores 7 in length, and the next call succeeds with exactly
  // that value.
  length = 6;
  EXPECT_EQ(GetCurrentContainer(&rig.ctx, out, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 7u);
  ASSERT_EQ(GetCurrentContainer(&rig.ctx, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + 7), UrlId(sim::kRealSkiOid));
  // The three calls were answered from the context; the card saw no command.
  EXPECT_EQ(rig.fake.transmits, 0);
}

TEST(SelectContainer, ByKindOfCurrentContainer) {
  // Covers a card URL, the access-control applet and an identifier unknown to the card; the empty
  // container has its own test below.
  const struct {
    Bytes current;
    int32_t rc;
    const char* selected;  // applet the card has selected afterwards
  } cases[] = {
      {UrlId(sim::kRealGcObjectPinOid), 0, "c0301"},
      {sim::kGscAcaAid, 0, "aca"},
      {UrlId(0x0999), DRXCARD_WRONGCARDEDGE, nullptr},  // no card URL carries it
  };
  for (const auto& c : cases) {
    RealisticRig rig;
    rig.SetCurrent(c.current);
    EXPECT_EQ(SelectContainer(&rig.ctx), c.rc);
    if (c.selected != nullptr) {
      ASSERT_FALSE(rig.real.card.sim->Log().empty());
      // The last logged command must have gone to the expected applet, which proves the selection
      // on the card and not just the return code.
      EXPECT_EQ(rig.real.card.sim->Log().back().applet, c.selected);
    }
  }
}

TEST(SelectContainer, EmptyOnALockedCardStillRecordsTheCardManager) {
  RealisticRig rig;
  rig.real.card.sim->Manager().SetSelectMode(sim::CardManager::SelectMode::kLocked);
  EXPECT_EQ(SelectContainer(&rig.ctx), DRXCARD_CM_LOCKED);
  // The error is returned, yet the cache must name the card manager as the selected applet.
  EXPECT_EQ(rig.fake.Item(rig.ctx.dataCacheHandle, CACHE_ID_SELECTED_APPLET), sim::kCardManagerAid);
}

TEST(SelectContainerByService, SetsTheCurrentContainer) {
  RealisticRig rig;
  ASSERT_EQ(SelectContainerByService(&rig.ctx, 3), 0);  // GC-Person
  // The context has to hold the seven-byte identifier of the resolved card URL, not the service
  // number.
  EXPECT_EQ(Bytes(rig.ctx.currentContainer, rig.ctx.currentContainer + rig.ctx.currentContainerLength),
            UrlId(sim::kRealPersonOid));
  EXPECT_EQ(SelectContainerByService(&rig.ctx, 12), DRXCARD_BADAID);  // not on this card
}

}  // namespace
}  // namespace tl::gsc
