/*
 * Loads the built module with dlopen and checks its exported C interface with neither a card nor a
 * cache daemon. The fixture writes a registry, opens the library and hands out typed function
 * pointers by name. Through these the tests check that the listed names resolve, that calls the
 * card edge does not offer give their fixed codes, that null arguments are refused and that card
 * removal copes with an absent daemon. One test also pins a position in the name table, so the
 * order of that table matters.
 */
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

// Gives each test its own temporary root and its own dlopen and dlclose pair. The root is a
// member, so it outlives the module that TearDown closes.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry must exist before dlopen, since the module's constructor function loads the
    // configuration during that call.
    tl::gsc::testing::RegistryFixture{}.Write(root_);
    // RTLD_NOW binds every function at load, so an unresolved one fails here and not in the middle
    // of a test. RTLD_LOCAL keeps the module's names out of the global scope; they are reached
    // through this handle.
    handle_ = dlopen(tl::testing::BuiltFile(TL_GSCV2_MODULE_PATH), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown also runs after a failed dlopen, when there is nothing to close.
    if (handle_ != nullptr) dlclose(handle_);
  }
  // F has to be the exact pointer type of the exported function, because the cast from dlsym's
  // void pointer checks nothing. A name that is not exported comes back as null.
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
    // A missing name is recorded and the loop goes on, so one run lists them all. The message
    // counts from 1, while the table counts from 0.
    table[i] = dlsym(handle_, kEntryPoints[i]);
    EXPECT_NE(table[i], nullptr) << i + 1 << " " << kEntryPoints[i];
  }
  // Index 55 is the 56th name. Adding or dropping a name before it shifts the table and makes this
  // comparison fail.
  EXPECT_EQ(table[55], dlsym(handle_, "DRXCARDCacheEnd"));
}

// The twelve entry points this card edge does not offer, each called with its
// real prototype through the header, with and without a context.
TEST_F(ModuleTest, FixedCodeEntryPointsAnswerThroughTheirPrototypes) {
// Takes the pointer type from the header's declaration and the lookup name from the same token, so
// the two cannot drift apart. The operand of decltype is not evaluated, so the test needs no link
// against the module.
#define TL_ENTRY(name) Get<decltype(&name)>(#name)
  DRXCARDContext ctx{};
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[16] = {};
  // The output variables start at known values, so the checks after the loop can tell whether a
  // call wrote to them.
  uint32_t length = sizeof out;
  uint32_t word = 0;
  uint8_t needed = 0;
  uint32_t record[10] = {};
  DRXCARD_STATIC_LABEL labels[2] = {};
  DRXCARD_STATIC_LABEL_LIST list{labels, 2};
  // The same calls run with a null and a zeroed context, and the answer must not depend on which
  // one is passed. The trace names the failing pass.
  for (PDRXCARDContext c : {static_cast<PDRXCARDContext>(nullptr), &ctx}) {
    SCOPED_TRACE(c == nullptr ? "null context" : "context");
    EXPECT_EQ(TL_ENTRY(DRXCARDInitPin)(c, 1, bytes, 6, 6, 8, 3, 3, 0, 1, bytes, 8, 5, 5, &word), DRXCARD_NOTSUPPORTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDGetStaticLabels)(c, -1, &list, 0), DRXCARD_NOTSUPPORTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDUpdateCardNeeded)(c, 1, 1, 2, &needed), DRXCARD_NOTIMPLEMENTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDUpdateCardVersion)(c, 1, 2), DRXCARD_NOTIMPLEMENTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDStaticUnlock)(c, bytes, 8, bytes, 6), DRXCARD_NOTSUPPORTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDChangeUnlockCode)(c, bytes, 8, bytes, 8, 0), DRXCARD_NOTSUPPORTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDGetPinContainerProperties)(c, 0, 0, record), DRXCARD_NOTSUPPORTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDSelectCardApplication)(c, bytes, 7, out, &length), DRXCARD_NOTIMPLEMENTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDPIVGetData)(c, bytes, 7, out, &length), DRXCARD_NOTIMPLEMENTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDPIVPutData)(c, bytes, 7, bytes, 8), DRXCARD_NOTIMPLEMENTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDGeneralAuthenticate)(c, 7, 0x9A, bytes, 8, out, &length), DRXCARD_NOTIMPLEMENTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDPIVGenerateKey)(c, 7, 0x9A, bytes, 5, out, &length), DRXCARD_NOTIMPLEMENTED);
  }
  // Nothing was written.
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(needed, 0);
  // A call that treated length as in and out would have replaced the buffer size, 16, with the
  // length of its answer.
  EXPECT_EQ(length, sizeof out);
  EXPECT_EQ(list.count, 2);
#undef TL_ENTRY
}

TEST_F(ModuleTest, NullContextIsABadParameter) {
  using One = int32_t (*)(PDRXCARDContext);
  // These six share the one-argument prototype, so one pointer type serves the loop; the name in
  // the message tells which failed.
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
  // Here the context is valid and only the output pointer is null, so this covers the second
  // argument's check separately.
  EXPECT_EQ(Get<State>("DRXCARDGetCardManagerState")(&ctx, nullptr), DRXCARD_BADPARAM);
  using End = int32_t (*)();
  // This entry point takes no context and drops the result of the port's cacheEnd, so it answers 0
  // even with no daemon to disconnect from.
  EXPECT_EQ(Get<End>("DRXCARDCacheEnd")(), 0);
}

// Removal must report success even when neither cache handle can be obtained, since a caller
// cannot undo a card that has gone.
TEST_F(ModuleTest, CardRemovalWithoutHandlesLooksBothUp) {
  using One = int32_t (*)(PDRXCARDContext);
  DRXCARDContext ctx{};
  ctx.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  ctx.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  // The context was zeroed, so the identifier is ten zero bytes; the length is what makes it
  // present.
  ctx.cuidLength = 10;
  ctx.layerFlag = -1;
  // No daemon runs here: both look-ups fail and the handles stay -1.
  EXPECT_EQ(Get<One>("DRXCARDCardRemoval")(&ctx), 0);
  EXPECT_EQ(ctx.layerFlag, -1);
}

}  // namespace
