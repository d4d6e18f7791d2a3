// Credential and container entry points of the built module on the realistic
// simulated card, behind the fake PC/SC library, with a real cache daemon.
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cached_harness.h"
#include "drxcard.h"
#include "drxcom.h"
#include "pcsc_module_fixture.h"
#include "registry_fixture.h"
#include "tl/fakepcsc.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_pin.h"
#include "tl/sim/gscv2_realistic.h"
#include "tl/test_support.h"

namespace {

using tl::sim::Bytes;

class EntryCredentialsTest : public tl::gsc::testing::PcscModuleFixture {
 protected:
  void SetUp() override {
    tl::gsc::testing::RegistryFixture registry;
    registry.models = {{"GSC", 0x01, tl::sim::RealisticGscServices(), true}};
    ASSERT_NO_FATAL_FAILURE(StartRig(registry));
    ConnectModule(real_.card.sim, true);
  }
  uint32_t Enum(int32_t family, uint32_t* ids, uint32_t count, int32_t* rc) {
    using EnumFn = int32_t (*)(PDRXCARDContext, int32_t, int32_t, uint32_t*, int32_t*, int32_t*, uint32_t*);
    *rc = Fn<EnumFn>("DRXCARDEnumCredentials")(&ctx_, family, -1, ids, nullptr, nullptr, &count);
    return count;
  }
  std::vector<uint8_t> Tags(size_t container, uint16_t oid) {
    const tl::sim::BufferPair& pair = *real_.card.containers[container]->Object(oid);
    std::vector<uint8_t> tags;
    for (size_t pos = 0; pos + 1 < pair.tags.size(); pos += pair.tags[pos + 1] == 0xFF ? 4 : 2)
      tags.push_back(pair.tags[pos]);
    return tags;
  }

  tl::sim::RealisticGscCard real_ = tl::sim::MakeRealisticGscCard();
};

TEST_F(EntryCredentialsTest, DRXCARDGetContainerList_TooSmallAnswersTheNeededCount) {
  using ListFn = int32_t (*)(PDRXCARDContext, DRXCARD_CONTAINER_ENTRY*, uint32_t*);
  uint32_t count = 0;
  ASSERT_EQ(Fn<ListFn>("DRXCARDGetContainerList")(&ctx_, nullptr, &count), 0);
  EXPECT_EQ(count, 10u);
  std::vector<DRXCARD_CONTAINER_ENTRY> entries(10);
  count = 4;
  EXPECT_EQ(Fn<ListFn>("DRXCARDGetContainerList")(&ctx_, entries.data(), &count), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(count, 10u);
  ASSERT_EQ(Fn<ListFn>("DRXCARDGetContainerList")(&ctx_, entries.data(), &count), 0);
  EXPECT_EQ(Bytes(entries[9].id, entries[9].id + entries[9].length), tl::sim::kGscAcaAid);
}

TEST_F(EntryCredentialsTest, DRXCARDDeleteCredentialList_KeepsTheSameTagOfTheOtherContainer) {
  int32_t rc = 0;
  EXPECT_EQ(Enum(2, nullptr, 0, &rc), 7u);
  ASSERT_EQ(rc, 0);
  using LoginFn = int32_t (*)(PDRXCARDContext, int32_t, const uint8_t*, uint32_t);
  ASSERT_EQ(Fn<LoginFn>("DRXCARDLogin")(&ctx_, 1, tl::sim::kGscTestPin.data(),
                                         static_cast<uint32_t>(tl::sim::kGscTestPin.size())),
            0);
  const uint32_t list[] = {0x02390691};  // tag 91 of the open GC-Object container
  using DeleteFn = int32_t (*)(PDRXCARDContext, int32_t, const uint32_t*, uint32_t);
  ASSERT_EQ(Fn<DeleteFn>("DRXCARDDeleteCredentialList")(&ctx_, 2, list, 1), 0);
  EXPECT_EQ(Tags(4, tl::sim::kRealGcObjectOid), (std::vector<uint8_t>{0x71, 0x72, 0xA1}));
  EXPECT_EQ(Tags(5, tl::sim::kRealGcObjectPinOid), std::vector<uint8_t>{0x91});
  // The renewed cache entry lists the card afresh.
  std::vector<uint32_t> ids(6);
  EXPECT_EQ(Enum(2, ids.data(), 6, &rc), 6u);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ids.back(), 0x02396691u);
}

TEST_F(EntryCredentialsTest, DRXCARDHalvernUsernameRead_RecordValue) {
  using EnumFn = int32_t (*)(PDRXCARDContext, uint32_t*, uint32_t*);
  uint32_t ids[2] = {};
  uint32_t count = 2;
  ASSERT_EQ(Fn<EnumFn>("DRXCARDEnumHalvernUsernames")(&ctx_, ids, &count), 0);
  ASSERT_EQ(count, 2u);
  using ReadFn = int32_t (*)(PDRXCARDContext, uint32_t, int32_t, uint8_t*, uint32_t*);
  uint8_t out[32];
  uint32_t length = sizeof out;
  ASSERT_EQ(Fn<ReadFn>("DRXCARDHalvernUsernameRead")(&ctx_, ids[1], 200, out, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), "ann@tolvane.test");
}

}  // namespace
