// Fixture of the layer's tests on the fake PC/SC: a TempRoot with the DRXH
// key, the discovery lists and a card table, a real tlcached on its run dir,
// and the layer set up on it (the tests link the layer's objects and run the
// set-up that the library's initialiser runs).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cached_harness.h"
#include "card_table_fixture.h"
#include "layer.h"
#include "registry_fixture.h"
#include "tl/fake_module.h"
#include "tl/fakepcsc.h"
#include "tl/libload.h"
#include "tl/sim/apdu.h"
#include "tl/test_support.h"

namespace tl::drxh::testing {

inline const char* const kReader = "Sim Reader 0";

// The built fake module's path without ".so": a name with "/" the layer
// opens as it stands plus ".so".
inline std::string WithoutSuffix(std::string path) {
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".so") == 0) path.resize(path.size() - 3);
  return path;
}

class LayerTest : public ::testing::Test {
 public:
  // A card answering nothing but its ATR (the fake module sends no APDU).
  static void InsertSilentCard(const std::string& reader = kReader, const std::string& atrHex = kSimGscAtr) {
    tl::fakepcsc::AddReader(reader);
    tl::fakepcsc::InsertCard(reader, tl::sim::FromHex(atrHex),
                             [](const tl::fakepcsc::Bytes&) { return tl::fakepcsc::Bytes{0x6D, 0x00}; });
  }

 protected:
  // Writes the registry (card table, values under the settings key, any
  // extra text), starts the daemon and sets the layer up.
  void Start(const std::vector<LibraryDef>& libraries, const std::string& settings = "",
             const std::string& extra = "") {
    gsc::testing::RegistryFixture& registry = registry_;
    registry.withDrxh = false;
    registry.extra = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH]\n"
                     "\"DisableSCardPINObfuscation\"=dword:00000000\n" +
                     settings + "\n" + CardTableText(libraries) + extra;
    registry.Write(root_);
    daemon_ = std::make_unique<cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
    ASSERT_EQ(tl::drxh::Setup(), 0);
  }
  void TearDown() override {
    tl::drxh::Teardown();
    daemon_.reset();
  }

  // The fake module or chooser as the layer bound it (same library, same script).
  // The libraries stay open until the process ends: closing them at exit
  // would leave their scripts' memory unreachable (a leak to LeakSanitizer).
  static fakemodule::Script& Module(const char* path = tl::testing::BuiltFile(TL_FAKE_MODULE_PATH)) {
    static auto* opened = new std::vector<std::unique_ptr<tl::Library>>;
    opened->push_back(std::make_unique<tl::Library>(tl::Library::Open(WithoutSuffix(path))));
    auto fn = opened->back()->Function<TlFakeModuleScriptFn>("TlFakeModuleScript");
    EXPECT_NE(fn, nullptr) << path;
    return *fn();
  }
  static fakemodule::ChooserScript& Chooser() {
    static auto* library =
        new tl::Library(tl::Library::Open(WithoutSuffix(tl::testing::BuiltFile(TL_FAKE_CHOOSER_PATH))));
    return *library->Function<TlFakeChooserScriptFn>("TlFakeChooserScript")();
  }

  // A library of the fake module for the simulated GSC ATR.
  static LibraryDef FakeLibrary(int cardType = 7, std::string chooser = "") {
    return {"Fake",
            cardType,
            {{0, WithoutSuffix(tl::testing::BuiltFile(TL_FAKE_MODULE_PATH))}},
            std::move(chooser),
            {{"T1", "Tolvane Fake Card", kSimGscAtr, kFullMask14, ""}}};
  }

  tl::testing::TempRoot root_;
  gsc::testing::RegistryFixture registry_;  // discovery lists and data models
  tl::fakepcsc::Scope fake_;
  std::unique_ptr<cached::testing::DaemonProcess> daemon_;
};

}  // namespace tl::drxh::testing
