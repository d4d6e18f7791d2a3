// The built libtljavasc opened as the card-service layer opens it: every
// entry point of the binding order resolves, and the entry points this card
// edge does not offer answer their fixed codes through their real
// prototypes.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "drxcard.h"
#include "entries.h"
#include "tl/sim/op_card.h"
#include "tl/test_support.h"

namespace {

// Loads the built module with dlopen and calls it only through symbols looked up by name, with no
// card, reader or daemon set up. A table generated from the binding-order list drives the check
// that names resolve, while the other tests cast each address to a prototype and compare return
// codes. The fixture gives every test its own temporary root and its own dlopen handle. The
// registry text has to be in that root before the load, because the module's constructor reads the
// profiles at that moment.
struct EntryPoint {
  int position;
  const char* name;
};
// The list macro expands this row once per entry point, and #name turns the identifier into the
// string for dlsym, so the table cannot drift from the list in spelling or order.
#define TL_ENTRY_ROW(position, name) EntryPoint{position, #name},
const EntryPoint kEntryPoints[] = {TL_DRXCARD_ENTRY_POINTS(TL_ENTRY_ROW)};
#undef TL_ENTRY_ROW
// Stops the build when an entry is added to or dropped from the list without the count being
// changed to match.
static_assert(sizeof kEntryPoints / sizeof kEntryPoints[0] == DRXCARD_ENTRY_POINT_COUNT);

class JavascModule : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteFile("reg/tlregdef.reg",
                    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH]\n\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Card Discovery\\Profiles]\n\n" +
                        tl::sim::OpProfileRegistry("SimOP", tl::sim::OpProfileContainers()));
    // RTLD_NOW binds the module's undefined functions at once, so an unresolved one fails here
    // with the dlerror text instead of at some later call. RTLD_LOCAL keeps its symbols out of the
    // global scope, so tests reach them through handle_.
    handle_ = dlopen(tl::testing::BuiltFile(TL_JAVASC_MODULE_PATH), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when handle_ may still be null. The close
    // comes before root_ is destroyed, so the temporary root still exists if the module's
    // destructor runs here.
    if (handle_ != nullptr) dlclose(handle_);
  }
  template <typename F>
  F Get(const char* name) {
    // dlsym returns an untyped address, so F must be the exact function pointer type of the named
    // entry point; nothing checks the cast.
    return reinterpret_cast<F>(dlsym(handle_, name));
  }
  tl::testing::TempRoot root_;
  void* handle_ = nullptr;
};

TEST_F(JavascModule, Dlopen_ResolvesEveryEntryPointOfTheBindingOrder) {
  // EXPECT lets the loop go on, so one run reports every missing name with its position.
  for (const EntryPoint& e : kEntryPoints) EXPECT_NE(dlsym(handle_, e.name), nullptr) << e.position << " " << e.name;
}

// The entry points this card edge does not offer, each called with its real
// prototype, with and without a context: the fixed code, nothing written.
TEST_F(JavascModule, FixedCodeEntryPointsAnswerThroughTheirPrototypes) {
// decltype only takes the type from the header's declaration and does not use the function, so the
// test needs no link to the module.
#define TL_ENTRY(name) Get<decltype(&name)>(#name)
  DRXCARDContext ctx{};
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[16] = {};
  uint32_t length = sizeof out;
  uint32_t words[3] = {};
  int32_t rights[2] = {};
  uint8_t needed = 0;
  uint32_t record[10] = {};
  // The cast gives both list elements one type, without which the loop's initializer list could
  // not be deduced.
  for (PDRXCARDContext c : {static_cast<PDRXCARDContext>(nullptr), &ctx}) {
    SCOPED_TRACE(c == nullptr ? "null context" : "context");
    EXPECT_EQ(TL_ENTRY(DRXCARDUpdateCardNeeded)(c, 1, 1, 2, &needed), DRXCARD_NOTIMPLEMENTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDUpdateCardVersion)(c, 1, 2), DRXCARD_NOTIMPLEMENTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDStaticUnlock)(c, bytes, 8, bytes, 6), DRXCARD_NOTSUPPORTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDChangeUnlockCode)(c, bytes, 8, bytes, 8, 0), DRXCARD_NOTSUPPORTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDGetPinContainerProperties)(c, 0, 0, record), DRXCARD_NOTSUPPORTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDCleanPIVRegistry)(c), DRXCARD_NOTSUPPORTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDSelectCardApplication)(c, bytes, 7, out, &length), DRXCARD_NOTIMPLEMENTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDPIVGetData)(c, bytes, 7, out, &length), DRXCARD_NOTIMPLEMENTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDPIVPutData)(c, bytes, 7, bytes, 8), DRXCARD_NOTIMPLEMENTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDGetActionAccessRight)(c, 1, 0x01130000, words, rights, nullptr, rights, nullptr,
                                                    nullptr),
              DRXCARD_NOTIMPLEMENTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDGeneralAuthenticate)(c, 7, 0x9A, bytes, 8, out, &length), DRXCARD_NOTIMPLEMENTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDPIVGenerateKey)(c, 7, 0x9A, bytes, 5, out, &length), DRXCARD_NOTIMPLEMENTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDSelectContainerByService)(c, 3), DRXCARD_NOTIMPLEMENTED);
    EXPECT_EQ(TL_ENTRY(DRXCARDCheckDataPresence)(c, 1, &words[0], &words[1]), DRXCARD_NOTIMPLEMENTED);
  }
  // These variables are shared by both rounds, so a write made with either context would show
  // here: length, for one, must still be 16.
  EXPECT_EQ(needed, 0);
  EXPECT_EQ(length, sizeof out);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 0u);
#undef TL_ENTRY
}

TEST_F(JavascModule, NullContextIsABadParameter) {
  using One = int32_t (*)(PDRXCARDContext);
  for (const char* name : {"DRXCARDCardRemoval", "DRXCARDConnect", "DRXCARDDisconnect", "DRXCARDGetCardVersion",
                           "DRXCARDClearCard", "DRXCARDSelectContainer", "DRXCARDForgetSelectedApplet"}) {
    EXPECT_EQ(Get<One>(name)(nullptr), DRXCARD_BADPARAM) << name;
  }
  using Flag = int32_t (*)(PDRXCARDContext, uint32_t*);
  // Starts nonzero so that an entry point clearing its output before refusing the context would be
  // caught as well as one storing a result.
  uint32_t word = 7;
  for (const char* name : {"DRXCARDGetKeyGenerationMode", "DRXCARDIsCACCard", "DRXCARDIsPIVCard",
                           "DRXCARDGetCardManagerState", "DRXCARDGetDefaultCertCredential"}) {
    EXPECT_EQ(Get<Flag>(name)(nullptr, &word), DRXCARD_BADPARAM) << name;
  }
  EXPECT_EQ(word, 7u);
#define TL_ENTRY(name) Get<decltype(&name)>(#name)
  EXPECT_EQ(TL_ENTRY(DRXCARDInitialize)(nullptr, 0, 0, nullptr, 0, nullptr, 0, 0), DRXCARD_BADPARAM);
  EXPECT_EQ(TL_ENTRY(DRXCARDPassThru)(nullptr, nullptr, 0, nullptr, nullptr), DRXCARD_BADPARAM);
  EXPECT_EQ(TL_ENTRY(DRXCARDGetCardProperties)(nullptr, nullptr, &word, nullptr, nullptr, nullptr, nullptr),
            DRXCARD_BADPARAM);
  EXPECT_EQ(TL_ENTRY(DRXCARDGetCardUIDData)(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), DRXCARD_BADPARAM);
  EXPECT_EQ(TL_ENTRY(DRXCARDGetContainerPropertiesEx)(nullptr, nullptr), DRXCARD_BADPARAM);
  EXPECT_EQ(TL_ENTRY(DRXCARDGetContainerList)(nullptr, nullptr, &word), DRXCARD_BADPARAM);
  EXPECT_EQ(TL_ENTRY(DRXCARDGetDemographicAppletList)(nullptr, nullptr, &word), DRXCARD_BADPARAM);
  EXPECT_EQ(TL_ENTRY(DRXCARDGetDataModel)(nullptr, nullptr, &word), DRXCARD_BADPARAM);
  EXPECT_EQ(TL_ENTRY(DRXCARDGetCardProfileUID)(nullptr, nullptr, &word), DRXCARD_BADPARAM);
  EXPECT_EQ(TL_ENTRY(DRXCARDLogin)(nullptr, 1, nullptr, 0), DRXCARD_BADPARAM);
  EXPECT_EQ(TL_ENTRY(DRXCARDInitPin)(nullptr, 1, nullptr, 0, 4, 8, 3, 3, 0, 0, nullptr, 0, 3, 3, &word),
            DRXCARD_BADPARAM);
#undef TL_ENTRY
  using End = int32_t (*)();
  // Takes no context, so there is nothing to refuse: it must answer 0 even though this fixture
  // starts no daemon.
  EXPECT_EQ(Get<End>("DRXCARDCacheEnd")(), 0);
}

TEST_F(JavascModule, DisconnectAndCardVersionOnlyCheckTheContext) {
  using One = int32_t (*)(PDRXCARDContext);
  // A zeroed context that was never initialized or connected is enough for both calls to succeed,
  // whereas the null one above is refused.
  DRXCARDContext ctx{};
  EXPECT_EQ(Get<One>("DRXCARDDisconnect")(&ctx), 0);
  EXPECT_EQ(Get<One>("DRXCARDGetCardVersion")(&ctx), 0);
}

}  // namespace
