// The built bundles, opened with dlopen as pcscd opens them, on the
// simulated CCID reader.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "ifdhandler.h"
#include "status.h"
#include "test/reader_rig.h"
#include "tl/sim/apdu.h"
#include "tl/sim/models.h"
#include "tl/test_support.h"

namespace tl::usbreader {
namespace {

using sim::Bytes;

// Looked up by name with dlsym, so they must be exported unmangled.
constexpr const char* kEntryPoints[] = {
    "IFDHCreateChannel", "IFDHCloseChannel", "IFDHGetCapabilities",
    "IFDHSetCapabilities", "IFDHSetProtocolParameters", "IFDHPowerICC",
    "IFDHTransmitToICC", "IFDHControl", "IFDHICCPresence"};

std::string LibraryOf(const DriverBuild& build) {
  return std::string(tl::testing::BuiltFile(TL_USBREADER_BUNDLES)) + "/" + build.name +
         ".bundle/Contents/Linux/lib" + build.name + ".so";
}

// Owns the dlopen handle. Function pointers from Get are valid only while the Bundle lives, as its
// destructor closes the library. RTLD_NOW makes an unresolved symbol fail at opening instead of at
// the first call, and RTLD_LOCAL keeps the library's symbols out of later lookups by other
// libraries.
class Bundle {
 public:
  explicit Bundle(const DriverBuild& build)
      : handle_(dlopen(LibraryOf(build).c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~Bundle() {
    if (handle_) dlclose(handle_);
  }
  bool ok() const { return handle_ != nullptr; }
  // F is a function type, such as decltype(IFDHPowerICC), and the result a pointer to it, or null
  // when the symbol is absent. Call it only after ok().
  template <class F>
  F* Get(const char* name) const {
    return reinterpret_cast<F*>(dlsym(handle_, name));
  }

 private:
  void* handle_;
};

struct BuildCase {
  const char* name;
  const DriverBuild* build;
};
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class BundleTest : public ::testing::TestWithParam<BuildCase> {};

// Symbols are fetched as void pointers because only their presence matters here; none is called.
TEST_P(BundleTest, ExportsTheNineVersionTwoEntryPoints) {
  Bundle bundle(*GetParam().build);
  ASSERT_TRUE(bundle.ok()) << dlerror();
  for (const char* name : kEntryPoints) EXPECT_NE(bundle.Get<void>(name), nullptr) << name;
  // Without it pcscd treats the driver as an IFD handler of version 2.
  EXPECT_EQ(bundle.Get<void>("IFDHCreateChannelByName"), nullptr);
}

TEST_P(BundleTest, ServesACardFromItsOwnBundle) {
  // Declared before the bundle, so it is destroyed after the library has been closed.
  testing::ReaderRig rig(*GetParam().build);
  Bundle bundle(*GetParam().build);
  ASSERT_TRUE(bundle.ok()) << dlerror();
  auto create = bundle.Get<decltype(IFDHCreateChannel)>("IFDHCreateChannel");
  auto close = bundle.Get<decltype(IFDHCloseChannel)>("IFDHCloseChannel");
  auto presence = bundle.Get<decltype(IFDHICCPresence)>("IFDHICCPresence");
  auto power = bundle.Get<decltype(IFDHPowerICC)>("IFDHPowerICC");
  auto transmit = bundle.Get<decltype(IFDHTransmitToICC)>("IFDHTransmitToICC");
  // The upper 16 bits of a Lun number the reader and the lower 16 the slot: 0x00030000 is reader
  // 3, slot 0.
  const DWORD lun = 3u << 16;
  ASSERT_EQ(create(lun, 0), kIfdSuccess);
  EXPECT_EQ(presence(lun), kIfdIccNotPresent);
  rig.reader.Insert(sim::MakeCardManagerCard());
  EXPECT_EQ(presence(lun), kIfdIccPresent);
  // 33 bytes is the longest ATR that ISO 7816-3 allows, counting the initial TS character.
  UCHAR atr[33];
  DWORD atr_len = sizeof atr;
  ASSERT_EQ(power(lun, kIfdPowerUp, atr, &atr_len), kIfdSuccess);
  Bytes cmd = sim::FromHex("80CA9F7F00");
  // Room for a full short response: 256 data bytes and two status bytes make 258.
  UCHAR rx[300];
  DWORD rx_len = sizeof rx;
  SCARD_IO_HEADER pci{1, 8};
  ASSERT_EQ(transmit(lun, pci, cmd.data(), static_cast<DWORD>(cmd.size()), rx, &rx_len, nullptr),
            kIfdSuccess);
  // Must hold before the next line, which indexes back from the end: the status word is the last
  // two bytes, and 0x90 is its first.
  ASSERT_GE(rx_len, 2u);
  EXPECT_EQ(rx[rx_len - 2], 0x90);
  // Presence is asked again on the same open channel, so the driver has to notice the removal
  // without being reopened.
  rig.reader.Remove();
  EXPECT_EQ(presence(lun), kIfdIccNotPresent);
  EXPECT_EQ(close(lun), kIfdSuccess);
}

INSTANTIATE_TEST_SUITE_P(Bundles, BundleTest,
                         ::testing::Values(BuildCase{"tltusbv2", &kBuildV2}, BuildCase{"tltusbv3", &kBuildV3}),
                         [](const ::testing::TestParamInfo<BuildCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tl::usbreader
