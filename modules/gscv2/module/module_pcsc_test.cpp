// The module as the card-service layer drives it, on a simulated card behind
// the fake PC/SC library, with a real cache daemon.
#include <dlfcn.h>

#include <cstring>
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
#include "tl/sim/gscv2_card.h"
#include "tl/test_support.h"

namespace {

using tl::sim::Bytes;

class ModulePcscTest : public tl::gsc::testing::PcscModuleFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartRig());
    card_ = tl::sim::MakeGscV2Card();
  }
  // Inserts the card, connects and loads the module; the context is the one
  // the layer prepares for a new connection, with the card's identifier.
  void Connect() { ConnectModule(card_.sim, false); }

  int32_t PassThru(const std::string& hex, Bytes* answer) {
    const Bytes cmd = tl::sim::FromHex(hex);
    answer->assign(260, 0);
    uint32_t length = 260;
    using Pass = int32_t (*)(PDRXCARDContext, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    const int32_t rc = Fn<Pass>("DRXCARDPassThru")(&ctx_, cmd.data(), static_cast<uint32_t>(cmd.size()),
                                                    answer->data(), &length);
    answer->resize(length);
    return rc;
  }

  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& e : card_.sim->Log()) out.push_back(tl::sim::Hex(e.command));
    return out;
  }
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& c : Commands()) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  tl::sim::GscV2Card card_;
};

TEST_F(ModulePcscTest, Initialize_ReadsTheContainerOnceThenFromTheCache) {
  Connect();
  ASSERT_EQ(Initialize(&ctx_), 0);
  EXPECT_NE(ctx_.dataCacheHandle, DRXCARD_NO_CACHE_HANDLE);
  EXPECT_EQ(Count("80520000020102"), 1u);
  EXPECT_EQ(Count("8052000202"), 2u);  // the first 100-byte block of each buffer at offset 2
  EXPECT_EQ(Count("8056400000"), 1u);  // the access-control applet's properties

  // A new connection of the same process: the card manager comes from the
  // cache, the container from the per-card registry copy; the selections
  // that are in place cost nothing.
  card_.sim->ClearLog();
  DRXCARDContext again = NewContext();
  ASSERT_EQ(Initialize(&again), 0);
  EXPECT_EQ(Count("8052"), 0u) << ::testing::PrintToString(Commands());
  EXPECT_EQ(std::memcmp(again.profile, ctx_.profile, sizeof again.profile), 0);
}

TEST_F(ModulePcscTest, PassThru_SecondSelectionSendsNothingAndLostSelectionIsRestored) {
  Connect();
  ASSERT_EQ(Initialize(&ctx_), 0);
  // The last selection was the access-control applet; select the CCC applet
  // through a READ BUFFER that the card refuses with 6D 00.
  card_.sim->ClearLog();
  Bytes answer;
  ASSERT_EQ(PassThru("80520000020102", &answer), 0);
  EXPECT_EQ(answer, tl::sim::FromHex("6D00"));  // the ACA knows no READ BUFFER; it stays selected
  const std::vector<std::string> refused = Commands();
  ASSERT_EQ(refused.size(), 3u);  // the command, one re-selection, one resend
  EXPECT_EQ(refused[1].substr(0, 10), "00A4040007");

  card_.sim->ClearLog();
  card_.sim->AddSwitch([] {
    tl::sim::Switch s;
    s.kind = tl::sim::SwitchKind::kDeselect;
    s.ins = 0x56;
    return s;
  }());
  ASSERT_EQ(PassThru("8056400000", &answer), 0);
  EXPECT_EQ(answer.size() > 2 ? answer[answer.size() - 2] : 0, 0x90);
  const std::vector<std::string> restored = Commands();
  ASSERT_EQ(restored.size(), 3u);
  EXPECT_EQ(restored[0], "8056400000");
  EXPECT_EQ(restored[1].substr(0, 24), "00A4040007A0000000791000");
  EXPECT_EQ(restored[2], "8056400000");
}

TEST_F(ModulePcscTest, GetCardManagerState_LockedCardManager) {
  card_.sim->Manager().SetSelectMode(tl::sim::CardManager::SelectMode::kLocked);
  Connect();
  EXPECT_EQ(Initialize(&ctx_), 0);
  uint32_t state = 0;
  using State = int32_t (*)(PDRXCARDContext, uint32_t*);
  EXPECT_EQ(Fn<State>("DRXCARDGetCardManagerState")(&ctx_, &state), 0);
  EXPECT_EQ(state, DRXCARD_CM_STATE_LOCKED);
}

TEST_F(ModulePcscTest, CardRemoval_DropsTheCardItems) {
  Connect();
  ASSERT_EQ(Initialize(&ctx_), 0);
  using One = int32_t (*)(PDRXCARDContext);
  ASSERT_EQ(Fn<One>("DRXCARDCardRemoval")(&ctx_), 0);
  EXPECT_NE(ctx_.dataCacheHandle, DRXCARD_NO_CACHE_HANDLE);
  // The card manager state is asked of the card again.
  card_.sim->ClearLog();
  uint32_t state = 0;
  using State = int32_t (*)(PDRXCARDContext, uint32_t*);
  ASSERT_EQ(Fn<State>("DRXCARDGetCardManagerState")(&ctx_, &state), 0);
  EXPECT_EQ(state, DRXCARD_CM_STATE_OPEN);
  EXPECT_EQ(Count("00A4040008"), 1u);
}

TEST_F(ModulePcscTest, ForgetSelectedApplet_DropsTheSelectedAppletRecord) {
  Connect();
  ASSERT_EQ(Initialize(&ctx_), 0);
  using One = int32_t (*)(PDRXCARDContext);
  ASSERT_EQ(Fn<One>("DRXCARDForgetSelectedApplet")(&ctx_), 0);
  // Without a record a 6D 00 answer has nothing to restore: one command.
  card_.sim->ClearLog();
  Bytes answer;
  ASSERT_EQ(PassThru("80520000020102", &answer), 0);
  EXPECT_EQ(answer, tl::sim::FromHex("6D00"));
  EXPECT_EQ(Commands().size(), 1u);
}

}  // namespace
