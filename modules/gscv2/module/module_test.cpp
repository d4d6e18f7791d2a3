#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "drxcard.h"
#include "registry_fixture.h"
#include "tl/test_support.h"

namespace {

// The binding order of the card-module interface.
const char* const kEntryPoints[DRXCARD_ENTRY_POINT_COUNT] = {
    "DRXCARDCardRemoval", "DRXCARDInitPin", "DRXCARDInitCredential", "DRXCARDGetCredentialProperties",
    "DRXCARDDataTypeUpdate", "DRXCARDDataTypeRead", "DRXCARDLogin", "DRXCARDGetLoginAPDU", "DRXCARDLogout",
    "DRXCARDPinSet", "DRXCARDGetUnlockChallenge", "DRXCARDUnlockPin", "DRXCARDPinVerifiedCheck",
    "DRXCARDGetAuthCode", "DRXCARDRSAPrivateSign", "DRXCARDRSAPrivateDecrypt", "DRXCARDRSARawPrivateSign",
    "DRXCARDSmartCardGenerateKey", "DRXCARDCredentialDelete", "DRXCARDClearCard", "DRXCARDConnect",
    "DRXCARDDisconnect", "DRXCARDEnumCredentials", "DRXCARDGetStaticLabels", "DRXCARDGetCardVersion",
    "DRXCARDUpdateCardNeeded", "DRXCARDUpdateCardVersion", "DRXCARDGetCardProperties",
    "DRXCARDGetKeyGenerationMode", "DRXCARDSetKeyGenerationMode", "DRXCARDGetContainerProperties",
    "DRXCARDGetCurrentContainer", "DRXCARDGetContainerList", "DRXCARDExternalAuth", "DRXCARDDataCreate",
    "DRXCARDDataDelete", "DRXCARDReadTagList", "DRXCARDReadValue", "DRXCARDUpdateValue",
    "DRXCARDSelectContainer", "DRXCARDAuthCheckCode", "DRXCARDGetChallenge", "DRXCARDGetContainerCertificate",
    "DRXCARDGetCardUIDData", "DRXCARDPassThru", "DRXCARDDeleteCredentialList", "DRXCARDGetLoginResponse",
    "DRXCARDStaticUnlock", "DRXCARDChangeUnlockCode", "DRXCARDGetPinContainerProperties",
    "DRXCARDGetStaticBuffer", "DRXCARDSetStaticBuffer", "DRXCARDGetTagFromAID", "DRXCARDInitialize",
    "DRXCARDGetChangePinAPDU", "DRXCARDCacheEnd", "DRXCARDGetContainerPropertiesEx",
    "DRXCARDGetDemographicAppletList", "DRXCARDIsCACCard", "DRXCARDForgetSelectedApplet",
    "DRXCARDEnumHalvernUsernames", "DRXCARDHalvernUsernameRead", "DRXCARDGetDefaultCertCredential",
    "DRXCARDGetCardManagerState", "DRXCARDGetDisableDefaultCertificate", "DRXCARDSetDisableDefaultCertificate",
    "DRXCARDCleanPIVRegistry", "DRXCARDSelectCardApplication", "DRXCARDPIVGetData", "DRXCARDPIVPutData",
    "DRXCARDGetActionAccessRight", "DRXCARDGeneralAuthenticate", "DRXCARDPIVGenerateKey",
    "DRXCARDGetCardProfileUID", "DRXCARDIsPIVCard", "DRXCARDSelectContainerByService",
    "DRXCARDCheckDataPresence", "DRXCARDGetDataModel",
};

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tl::gsc::testing::RegistryFixture{}.Write(root_);
    handle_ = dlopen(TL_GSCV2_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  template <typename F>
  F Get(const char* name) {
    return reinterpret_cast<F>(dlsym(handle_, name));
  }
  tl::testing::TempRoot root_;
  void* handle_ = nullptr;
};

TEST_F(ModuleTest, Dlopen_ResolvesAllEntryPointsInBindingOrder) {
  void* table[DRXCARD_ENTRY_POINT_COUNT];
  for (int i = 0; i < DRXCARD_ENTRY_POINT_COUNT; ++i) {
    table[i] = dlsym(handle_, kEntryPoints[i]);
    EXPECT_NE(table[i], nullptr) << i + 1 << " " << kEntryPoints[i];
  }
  EXPECT_EQ(table[55], dlsym(handle_, "DRXCARDCacheEnd"));
}

TEST_F(ModuleTest, FixedCodeEntryPointsAnswerWithoutContext) {
  using Variadic = int32_t (*)(PDRXCARDContext, ...);
  const std::pair<const char*, int32_t> cases[] = {
      {"DRXCARDUpdateCardNeeded", DRXCARD_NOTIMPLEMENTED},   {"DRXCARDUpdateCardVersion", DRXCARD_NOTIMPLEMENTED},
      {"DRXCARDSelectCardApplication", DRXCARD_NOTIMPLEMENTED}, {"DRXCARDPIVGetData", DRXCARD_NOTIMPLEMENTED},
      {"DRXCARDPIVPutData", DRXCARD_NOTIMPLEMENTED},         {"DRXCARDGeneralAuthenticate", DRXCARD_NOTIMPLEMENTED},
      {"DRXCARDPIVGenerateKey", DRXCARD_NOTIMPLEMENTED},     {"DRXCARDInitPin", DRXCARD_NOTSUPPORTED},
      {"DRXCARDStaticUnlock", DRXCARD_NOTSUPPORTED},         {"DRXCARDChangeUnlockCode", DRXCARD_NOTSUPPORTED},
      {"DRXCARDGetStaticLabels", DRXCARD_NOTSUPPORTED},      {"DRXCARDGetPinContainerProperties", DRXCARD_NOTSUPPORTED},
  };
  for (const auto& [name, code] : cases) {
    auto fn = Get<Variadic>(name);
    ASSERT_NE(fn, nullptr) << name;
    EXPECT_EQ(fn(nullptr, 0, 0, 0), code) << name;
  }
}

TEST_F(ModuleTest, NullContextIsABadParameter) {
  using One = int32_t (*)(PDRXCARDContext);
  for (const char* name : {"DRXCARDConnect", "DRXCARDDisconnect", "DRXCARDGetCardVersion", "DRXCARDCardRemoval",
                           "DRXCARDForgetSelectedApplet", "DRXCARDCleanPIVRegistry"}) {
    EXPECT_EQ(Get<One>(name)(nullptr), DRXCARD_BADPARAM) << name;
  }
  using Init = int32_t (*)(PDRXCARDContext, uint8_t, uint8_t, const char*, uint32_t, const char*, uint32_t, uint32_t);
  EXPECT_EQ(Get<Init>("DRXCARDInitialize")(nullptr, 0, 0, nullptr, 0, nullptr, 0, 0), DRXCARD_BADPARAM);
  using Pass = int32_t (*)(PDRXCARDContext, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
  EXPECT_EQ(Get<Pass>("DRXCARDPassThru")(nullptr, nullptr, 0, nullptr, nullptr), DRXCARD_BADPARAM);
  using State = int32_t (*)(PDRXCARDContext, uint32_t*);
  uint32_t state = 0;
  EXPECT_EQ(Get<State>("DRXCARDGetCardManagerState")(nullptr, &state), DRXCARD_BADPARAM);
  DRXCARDContext ctx{};
  EXPECT_EQ(Get<State>("DRXCARDGetCardManagerState")(&ctx, nullptr), DRXCARD_BADPARAM);
  using End = int32_t (*)();
  EXPECT_EQ(Get<End>("DRXCARDCacheEnd")(), 0);
}

TEST_F(ModuleTest, CardRemovalWithoutHandlesLooksBothUp) {
  using One = int32_t (*)(PDRXCARDContext);
  DRXCARDContext ctx{};
  ctx.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  ctx.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  ctx.cuidLength = 10;
  ctx.layerFlag = -1;
  // No daemon runs here: both look-ups fail and the handles stay -1.
  EXPECT_EQ(Get<One>("DRXCARDCardRemoval")(&ctx), 0);
  EXPECT_EQ(ctx.layerFlag, -1);
}

}  // namespace
