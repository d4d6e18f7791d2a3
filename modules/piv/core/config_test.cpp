/*
 * Checks what LoadRegistryInfo makes of a registry written as files, how string table entries are
 * copied out, and how values under a card's own key are read, written and cleaned. Tests that need
 * settings adjust a RegistryFixture and hand it to Loaded, which writes the files, loads them and
 * frees the result at scope end. The settings are then read through PinConfig, Config and
 * DataModelOf, which take no handle, so a Loaded must stay alive during the checks. The per-card
 * tests add a context carrying the identifier that names the card's key.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "piv_rig.h"
#include "regkey.h"

namespace tl::piv {
namespace {

using tl::gsc::testing::RegistryFixture;
using testing::PivRegistry;

// These ten bytes in hex are the last part of kCardKey, so the two constants must change together.
const std::vector<uint8_t> kCuid{0x40, 0x90, 0x78, 0x61, 0x01, 0x23, 0x11, 0x22, 0x33, 0x44};
const char kCardKey[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Cards\\40907861012311223344]\n";

// Puts a registry in place for one scope. The files must be written before LoadRegistryInfo runs,
// and root outlives the destructor body, so FreeRegistryInfo still finds the temporary files
// there.
struct Loaded {
  tl::testing::TempRoot root;
  explicit Loaded(const RegistryFixture& reg, const std::string& cardValues = "") {
    reg.Write(root);
    if (!cardValues.empty()) root.WriteFile("user/tlregcard.reg", std::string("REGEDIT4\n\n") + kCardKey + cardValues);
    LoadRegistryInfo();
  }
  ~Loaded() { FreeRegistryInfo(); }
};

// Sets the identifier and its length and leaves the rest zero, which is enough to find the card's
// key.
DRXCARDContext CardContext() {
  DRXCARDContext ctx{};
  std::memcpy(ctx.cuid, kCuid.data(), kCuid.size());
  ctx.cuidLength = static_cast<uint32_t>(kCuid.size());
  return ctx;
}

TEST(LoadRegistryInfo, WithoutTheDrxhKeyThePinSwitchesKeepTheirDefaultsAndNoListIsRead) {
  RegistryFixture reg = PivRegistry();
  reg.withDrxh = false;
  Loaded loaded(reg);
  EXPECT_EQ(PinConfig().disablePinObfuscation, 0u);
  EXPECT_EQ(PinConfig().minPinLength, 6u);
  EXPECT_EQ(PinConfig().weakPinFlag, 1u);
  EXPECT_TRUE(tl::gsc::Config().pivAids.empty());
  EXPECT_TRUE(tl::gsc::Config().cardManagers.empty());
  EXPECT_TRUE(tl::gsc::Config().dataModels.empty());
}

TEST(LoadRegistryInfo, PinSwitchesAreTakenOnlyAsDwords) {
  RegistryFixture reg = PivRegistry();
  reg.withDrxh = false;
  reg.extra =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH]\n"
      "\"DisableSCardPINObfuscation\"=dword:00000001\n\"PIVEPMinPinLen\"=dword:00000004\n"
      "\"PIVEPWeakPinFlag\"=\"0\"\n";
  Loaded loaded(reg);
  EXPECT_EQ(PinConfig().disablePinObfuscation, 1u);
  EXPECT_EQ(PinConfig().minPinLength, 4u);
  EXPECT_EQ(PinConfig().weakPinFlag, 1u);  // REG_SZ: the default
}

TEST(LoadRegistryInfo, PivAidsInIndexOrderWithGaps) {
  RegistryFixture reg = PivRegistry();
  // The higher index is given first, so the order checked below comes from the index and not from
  // the input. Index 0 has 22 hex digits, 11 bytes, and index 5 has 18, 9 bytes.
  reg.pivAids = {{5, "A00000030800001000"}, {0, "A000000308000010000100"}};
  Loaded loaded(reg);
  const auto& list = tl::gsc::Config().pivAids;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].length, 11u);
  EXPECT_EQ(list[1].length, 9u);
}

TEST(LoadRegistryInfo, ServiceListTakesFourHexDigitNamesOfTextValues) {
  RegistryFixture reg = PivRegistry();
  // One good name and one of five digits; the extra entry has a good name but a dword value. One
  // service of three must remain.
  reg.models = {{"PIV", 0x10, {{"3000", "GC-CHUID"}, {"30001", "GC-CHUID"}}, true}};
  reg.extra =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Card Discovery\\Data Model\\PIV\\ServiceList]\n"
      "\"6010\"=dword:00000015\n";
  Loaded loaded(reg);
  const tl::gsc::DataModelInfo* model = tl::gsc::DataModelOf(0x10);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->services.size(), 1u);
  EXPECT_EQ(model->services[0].objectId[0], 0x30);
  EXPECT_EQ(model->services[0].objectId[1], 0x00);
  EXPECT_EQ(model->services[0].serviceId, 20);
}

TEST(LoadString, TableEdges) {
  char buffer[8];
  // The filler makes sure that an empty result comes from a terminator written by LoadString.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(LoadString(nullptr, 31, buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), "");
  EXPECT_EQ(LoadString(nullptr, 30, buffer, sizeof buffer), 7);  // "CCCBuffer" cut to 7
  EXPECT_EQ(std::string(buffer), "CCCBuff");
  EXPECT_EQ(LoadString(nullptr, 27, nullptr, 8), 0);
  EXPECT_EQ(TableString(25), "Card Edge\\AIDPIV");
}

TEST(PerCardValues, DefaultCredentialRoundTrip) {
  Loaded loaded(PivRegistry());
  DRXCARDContext ctx = CardContext();
  ASSERT_EQ(WriteDefaultPKICredentialInRegistry(&ctx, 0x01000002), 0);
  uint32_t id = 0;
  ASSERT_EQ(ReadDefaultPKICredentialInRegistry(&ctx, &id), 0);
  EXPECT_EQ(id, 0x01000002u);
}

TEST(PerCardValues, DefaultCredentialOfAnotherTypeIsRefused) {
  // The bytes 02 00 00 01 are what a little-endian dword 0x01000002 would hold, so the type alone
  // causes the refusal.
  Loaded loaded(PivRegistry(), "\"DefaultPKICredential\"=hex:02000001\n");
  DRXCARDContext ctx = CardContext();
  uint32_t id = 0;
  EXPECT_EQ(ReadDefaultPKICredentialInRegistry(&ctx, &id), DRXCARD_UNKNOWN_ERROR);
}

TEST(PerCardValues, ContainerReadFollowsTheSizeRule) {
  Loaded loaded(PivRegistry());
  DRXCARDContext ctx = CardContext();
  uint8_t out[8];
  uint32_t length = sizeof out;
  EXPECT_EQ(ReadDefaultContainerInRegistry(&ctx, out, &length), DRXCARD_UNKNOWNATT);
  const uint8_t value[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(WriteDefaultContainerInRegistry(&ctx, value, sizeof value), 0);
  // With no output buffer the call reports the size, whatever length held before.
  length = 0;
  EXPECT_EQ(ReadDefaultContainerInRegistry(&ctx, nullptr, &length), 0);
  EXPECT_EQ(length, 5u);
  length = 4;
  EXPECT_EQ(ReadDefaultContainerInRegistry(&ctx, out, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 5u);
  length = sizeof out;
  ASSERT_EQ(ReadDefaultContainerInRegistry(&ctx, out, &length), 0);
  EXPECT_EQ(std::memcmp(out, value, 5), 0);
  // A zeroed context has no identifier and so no key to read from.
  DRXCARDContext noCard{};
  EXPECT_EQ(ReadPKIContainerInRegistry(&noCard, 0x01000002, out, &length), DRXCARD_UNKNOWN_ERROR);
}

TEST(CleanPKIContainerInRegistry, KeepsOnlyTheTwoDefaults) {
  Loaded loaded(PivRegistry(),
                "\"CCCBuffer\"=hex:F000\n\"AIDPIV\"=hex:A000000308\n\"CM\"=hex:A000000151000000\n"
              "\"01000002\"=hex:0102\n\"DefaultContainer\"=hex:0A0B\n\"DefaultPKICredential\"=dword:01000002\n");
  DRXCARDContext ctx = CardContext();
  ASSERT_EQ(CleanPKIContainerInRegistry(&ctx), 0);
  std::string path;
  ASSERT_EQ(tl::gsc::PerCardKeyPath(&ctx, &path), 0);
  tl::gsc::RegKey key;
  ASSERT_TRUE(key.Open(path));
  std::vector<std::string> names;
  for (uint32_t i = 0; i < 255; ++i) {
    char name[256];
    // The call changes size, so the full room is set again on each pass.
    uint32_t size = sizeof name;
    uint32_t type = 0;
    const int32_t rc = tlRegEnumValue(key.get(), i, name, &size, nullptr, &type, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // The unnamed default value is left out of the comparison.
    if (rc == ERROR_SUCCESS && name[0] != '\0') names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"DefaultContainer", "DefaultPKICredential"}));
}

}  // namespace
}  // namespace tl::piv
