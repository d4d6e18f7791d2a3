// End to end: the built card-service layer binds this chooser for a card
// whose card-table entry names one, through real pcscd and vpcd with a real
// tlcached; the card modules of the three edges are copies of the fake card
// module, so that each records what the layer asked of it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cached_harness.h"
#include "card_table_fixture.h"
#include "drxhat.h"
#include "tl/fake_module.h"
#include "registry_fixture.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/apdu.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_card.h"
#include "tl/sim/piv_card.h"
#include "tl/test_support.h"
#include "tlcache.h"
#include "tlregistry.h"

namespace {

using tl::drxh::testing::CardTableText;
using tl::drxh::testing::LibraryDef;

// CARDSIM.md: any model, through the chooser.
constexpr char kAutoAtr[] = "3B8A01544C53494D2D4155544FE6";
// Fourteen FF bytes, one for each byte of the ATR above, so that no part of it is left out of the
// comparison.
constexpr char kFullMask[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFF";
// The module names of the three edges.
const char* const kModules[3] = {"libtlfakev1", "libtlfakev2", "libtlfakepiv"};

// Builds a complete install root for each test: the three module copies, the chooser, the registry
// and a running cache daemon. A test then calls Start with a card, which inserts it and loads the
// layer, and Connect, which makes the layer choose and bind a module. Module and CardEdgeValue
// show the outcome from both sides, as calls received and as the value stored. Fn needs the layer
// loaded and CardEdgeValue needs the card, so both come after Start; Module works before it too.
class ChooserThroughLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = tl::e2e::RigAddress();
    if (!address_) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
    // Real copies, not links: the dynamic loader recognises a file it has already loaded even
    // under another name, so links would give the three edges one shared script and call list. The
    // chooser is needed once, so a link is enough for it.
    for (const char* name : kModules)
      std::filesystem::copy_file(tl::testing::BuiltFile(TL_FAKE_MODULE_PATH),
                                 root_.Path("lib/" + std::string(name) + ".so"));
    ASSERT_EQ(::symlink(tl::testing::BuiltFile(TL_CHOOSER_PATH), root_.Path("lib/libtljscrfs.so").c_str()),
              0);
    tl::gsc::testing::RegistryFixture registry;
    // The discovery lists as the chooser reads them: "Value 1" onward.
    registry.cardManagers = {{1, "A000000151000000"}};
    registry.cccAids = {{1, "A000000116DB00"}};
    registry.acaAids = {{1, "A0000000791000"}};
    registry.pivAids = {{1, "A000000308000010000100"}};
    // The number before each module name is the edge that selects it: 0 for v1, 1 for v2, 2 for
    // PIV.
    LibraryDef simAuto{"SimAuto", 4, {{0, kModules[0]}, {1, kModules[1]}, {2, kModules[2]}}, "libtljscrfs",
                       {{"T1", "Tolvane Sim Auto T=1", kAutoAtr, kFullMask, ""}}};
    registry.extra = CardTableText({simAuto}) +
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH\\DRXReaders]\n"
                     "\"GroupName\"=\"Tolvane Readers\"\n\n";
    registry.Write(root_);
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when no layer has been loaded and there
    // is nothing to look the name up in.
    if (layer_ != nullptr) (void)Fn<decltype(&DRXHCacheEnd)>("DRXHCacheEnd")();
    bridge_.reset();
  }

  // Puts the card in the reader and loads the layer.
  void Start(std::shared_ptr<tl::sim::SimCard> card) {
    // Whatever its model, the card gets the ATR of the one card-table entry, so the ATR cannot
    // tell the edges apart and the chooser has to.
    card->SetAtr(tl::sim::FromHex(kAutoAtr));
    card_ = card;
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card, *address_);
    ASSERT_TRUE(bridge_->Insert());
    layer_ = dlopen(tl::testing::BuiltFile(TL_DRXHAT_PATH), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(layer_, nullptr) << dlerror();
  }

  template <typename F>
  F Fn(const char* name) {
    auto f = reinterpret_cast<F>(dlsym(layer_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

  // The script of the module copy of an edge (the library the layer binds).
  tl::fakemodule::Script& Module(int edge) {
    const std::string path = root_.Path("lib/" + std::string(kModules[edge]) + ".so");
    // Opening the same path again gives the library instance already in the process, so this is
    // the script the layer works with. If the layer has not loaded that copy yet, it is loaded
    // here and stays loaded, because the handle is not closed; answers set before Connect are
    // therefore still there when the layer binds it.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    auto script = reinterpret_cast<tl::fakemodule::Script* (*)()>(dlsym(h, "TlFakeModuleScript"));
    return *script();
  }
  static int Count(const std::vector<std::string>& calls, const char* entry) {
    return static_cast<int>(std::count(calls.begin(), calls.end(), entry));
  }

  int32_t Connect(DRXHCnxHandle* handle) {
    // pcscd adds two two-digit numbers to the configured reader name, here both 00.
    const std::string reader = tl::e2e::RigReaderName() + " 00 00";
    auto connect = Fn<decltype(&DRXHConnectEx)>("DRXHConnectEx");
    int32_t rc = DRXH_CARD_STATE_EMPTY;
    // The card shows up in pcscd only some time after the insertion, so empty and unavailable mean
    // try again. Any other result, an error included, ends the wait and goes to the caller to
    // judge.
    EXPECT_TRUE(tl::testing::PollUntil([&] {
      rc = connect(handle, reader.c_str(), static_cast<uint32_t>(reader.size()), 0, 1);
      return rc != DRXH_CARD_STATE_EMPTY && rc != DRXH_CARD_STATE_UNAVAILABLE;
    }));
    return rc;
  }

  // Gives an empty string when the key or the value is missing. The registry cache is cleared
  // first, so that the text comes from what was stored and not from an earlier read in this
  // process.
  std::string CardEdgeValue() {
    const tl::sim::Bytes cuid = card_->Manager().GetCplc().Cuid();
    std::string key = "Software\\Marrowby\\Tolvane\\Cards\\";
    for (uint8_t b : cuid) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", b);
      key += hex;
    }
    (void)tlRegClearCache(("HKEY_LOCAL_MACHINE\\" + key).c_str());
    HKEY h = nullptr;
    if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != 0) return "";
    char text[16] = {};
    // One byte is held back, so the zeroed buffer stays terminated even if the value was stored
    // without its zero.
    uint32_t size = sizeof text - 1;
    (void)tlRegQueryValueEx(h, "CardEdge", nullptr, nullptr, text, &size);
    (void)tlRegCloseKey(h);
    return text;
  }

  // Declared first and so destroyed last: the directory outlives the daemon and the bridge.
  tl::testing::TempRoot root_;
  std::optional<tl::e2e::VpcdAddress> address_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::shared_ptr<tl::sim::SimCard> card_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  void* layer_ = nullptr;
};

struct EdgeCase {
  const char* name;
  int edge;
  std::shared_ptr<tl::sim::SimCard> (*make)();
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

// The same model as V2Card with only the applet's properties replaced, so those alone must lead
// the chooser to v1.
std::shared_ptr<tl::sim::SimCard> V1Card() {
  auto card = tl::sim::MakeGscV2Card();
  card.aca->SetProperties(0x40, tl::sim::FromHex("01050001000000300108250100"));
  return card.sim;
}
std::shared_ptr<tl::sim::SimCard> V2Card() { return tl::sim::MakeGscV2Card().sim; }
std::shared_ptr<tl::sim::SimCard> PivCard() { return tl::sim::MakePivCard().sim; }

class BindsByEdge : public ChooserThroughLayer, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(BindsByEdge, ModuleOfTheEdgeIsBound) {
  const EdgeCase& c = GetParam();
  Start(c.make());
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  ASSERT_EQ(Connect(&handle), 0);
  for (int edge = 0; edge < 3; ++edge)
    EXPECT_EQ(Count(Module(edge).Calls(), "DRXCARDInitialize"), edge == c.edge ? 1 : 0) << kModules[edge];
  EXPECT_EQ(CardEdgeValue(), std::string(c.edge == 0 ? "v1" : c.edge == 1 ? "v2" : "piv"));
  EXPECT_EQ(Fn<decltype(&DRXHDisconnect)>("DRXHDisconnect")(handle), 0);
}

INSTANTIATE_TEST_SUITE_P(Cards, BindsByEdge,
                         ::testing::Values(EdgeCase{"V1", 0, V1Card}, EdgeCase{"V2", 1, V2Card},
                                           EdgeCase{"Piv", 2, PivCard}),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

TEST_F(ChooserThroughLayer, WrongCardEdgeRefreshesOnceAndBindsTheRightModule) {
  // Another process remembered the card as v1 (with a profile chosen); the
  // v1 module finds the card is not one of its own.
  auto card = V2Card();
  // CardEdgeValue cannot be used for the key yet, since card_ is set only by Start.
  const tl::sim::Bytes cuid = card->Manager().GetCplc().Cuid();
  std::string key = "Software\\Marrowby\\Tolvane\\Cards\\";
  for (uint8_t b : cuid) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", b);
    key += hex;
  }
  HKEY h = nullptr;
  uint32_t disposition = 0;
  ASSERT_EQ(tlRegCreateKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                             &disposition),
            0);
  // The sizes count the terminating zero: 3 for v1, 6 for SimOP.
  ASSERT_EQ(tlRegSetValueEx(h, "CardEdge", 0, REG_SZ, "v1", 3), 0);
  ASSERT_EQ(tlRegSetValueEx(h, "ProfileName", 0, REG_SZ, "SimOP", 6), 0);
  ASSERT_EQ(tlRegCloseKey(h), 0);
  // Scripted before Connect, so that the module bound from the stored v1 refuses the card. One
  // call each to modules 0 and 1 then shows a single refresh and no further round.
  Module(0).Answer("DRXCARDInitialize", {DRXCARD_WRONGCARDEDGE});
  Start(card);
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  ASSERT_EQ(Connect(&handle), 0);
  EXPECT_EQ(Count(Module(0).Calls(), "DRXCARDInitialize"), 1);
  EXPECT_EQ(Count(Module(1).Calls(), "DRXCARDInitialize"), 1);
  EXPECT_EQ(Count(Module(2).Calls(), "DRXCARDInitialize"), 0);
  EXPECT_EQ(CardEdgeValue(), "v2");
  EXPECT_EQ(Fn<decltype(&DRXHDisconnect)>("DRXHDisconnect")(handle), 0);
}

}  // namespace
