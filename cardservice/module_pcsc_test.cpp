// The layer with the real GSC-IS v2 module bound by name, on the realistic
// simulated card behind the fake PC/SC, with a real cache daemon; readers,
// ATRs and card registration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "layer_fixture.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_realistic.h"
#include "tl/sim/models.h"
#include "tl/sim/sim_card.h"
#include "tl/test_support.h"

namespace tl::drxh {
namespace {

using testing::kReader;

// Exercises the layer's exported calls end to end: connection, reader properties, ATR reading,
// card naming and registration, and version texts. Each test first calls StartWithModule, which
// puts the module where the layer will look for it and starts the layer, and then plugs readers
// and cards into the fake PC/SC as it needs them. The expected CUID and ATRs are read from the
// same simulated card that was inserted, so they follow the simulator if its data changes.
class RealModule : public testing::LayerTest {
 protected:
  // The symlinks and the model entry must be in place before Start, which takes the finished
  // environment. The function returns void because the ASSERT macros require it.
  void StartWithModule(const std::string& settings = "", const std::string& extra = "") {
    ASSERT_EQ(
        ::symlink(tl::testing::BuiltFile(TL_GSCV2_MODULE_PATH), root_.Path("lib/libtljvscv2.so").c_str()), 0);
    ASSERT_EQ(::symlink(tl::testing::BuiltFile(TL_CSP_LIBRARY_PATH), root_.Path("lib/libtlcsp.so").c_str()),
              0);
    registry_.models = {{"GSC", 0x01, tl::sim::RealisticGscServices(), true}};
    Start({testing::SimGsc()}, settings, extra);
  }
  // A fixture member, so a test can both insert the card and later ask it for the expected bytes.
  tl::sim::RealisticGscCard real_ = tl::sim::MakeRealisticGscCard();
};

TEST_F(RealModule, DRXHConnectEx_BindsLibtljvscv2ByAtrAndReadsTheCardIdentifier) {
  StartWithModule();
  tl::fakepcsc::AddReader(kReader);
  tl::fakepcsc::InsertCard(kReader, real_.card.sim);
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  ASSERT_EQ(DRXHConnectEx(&handle, kReader, static_cast<uint32_t>(std::strlen(kReader)), 0, 1), 0);
  // The handle doubles as the index into the connection table, which lets the test look at the
  // internal state behind the public call.
  const DRXCnx& c = L().cnx[handle];
  const tl::sim::Bytes cuid = real_.card.sim->Manager().GetCplc().Cuid();
  // An ASSERT, because the next line builds a byte range from this length.
  ASSERT_EQ(c.cuidLength, static_cast<int32_t>(cuid.size()));
  EXPECT_EQ(tl::sim::Bytes(c.cuid, c.cuid + c.cuidLength), cuid);
  const DRXCARDFunc* module = ModuleOf(static_cast<int32_t>(handle));
  ASSERT_NE(module, nullptr);
  // Matches a part of the path, since the root directory in front of it belongs to the test run.
  EXPECT_NE(module->library->path().find("libtljvscv2"), std::string::npos);
  // UINT32_MAX marks a connection without a data cache, so this shows that the cache daemon was
  // reached.
  EXPECT_NE(c.dataCacheHandle, UINT32_MAX);
  // The module's profile area came back from its initialisation.
  EXPECT_NE(std::count(c.profile, c.profile + DRXCARD_PROFILE_SIZE, 0), DRXCARD_PROFILE_SIZE);
  DRXH_READER_PROPERTIES properties{};
  char vendor[32] = {}, name[64] = {};
  properties = {vendor, sizeof vendor, name, sizeof name, {}};
  ASSERT_EQ(DRXHGetReaderProperties(handle, &properties), 0);
  EXPECT_STREQ(name, kReader);
  EXPECT_STREQ(vendor, "Unknown");
  EXPECT_EQ(properties.capability[0], 1u);
  EXPECT_EQ(properties.capability[1], 0u);
  // The sizes are in/out: the second call passes the capacities again.
  properties = {vendor, sizeof vendor, name, sizeof name, {}};
  // Here the reader is found by its name, without a connection, and a name length of 0 is
  // accepted.
  EXPECT_EQ(DRXHGetReaderPropertiesEx(DRXH_NO_CONNECTION, kReader, 0, &properties), 0);
  properties = {vendor, sizeof vendor, name, 5, {}};
  EXPECT_EQ(DRXHGetReaderProperties(handle, &properties), DRXH_INSUFFICIENT_BUFFER);
  // On a short buffer the needed size comes back, terminator included: the 12 characters of the
  // name plus 1 give 13, against the 5 offered.
  EXPECT_EQ(properties.readerNameSize, 13u);
  EXPECT_EQ(DRXHCacheEnd(), 0);
  EXPECT_EQ(DRXHDisconnect(handle), 0);
}

TEST_F(RealModule, DRXHGetReadersList_TheFullListWhateverTheGroup) {
  StartWithModule("", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH\\DRXReaders]\n"
                      "\"GroupName\"=\"Tolvane Readers\"\n\n");
  // Starts at a value the test never expects, so an output left unwritten cannot pass for a
  // result.
  uint32_t count = 9;
  // Without a reader the count call fails instead of reporting zero.
  EXPECT_EQ(DRXHGetReadersCount(&count), DRXH_READER_UNAVAILABLE);
  tl::fakepcsc::AddReader("Reader A");
  tl::fakepcsc::AddReader("Pellwick Reader B");
  uint32_t length = 0;
  // A null buffer asks for the size, and the second call fills a buffer of that size.
  ASSERT_EQ(DRXHGetReadersList(nullptr, &length), 0);
  std::string list(length, '\0');
  ASSERT_EQ(DRXHGetReadersList(list.data(), &length), 0);
  // The length is given explicitly because the list contains NULs: 8 + 1 for the first name, 17 +
  // 1 for the second and 1 closing NUL make 28.
  EXPECT_EQ(list.substr(0, length), std::string("Reader A\0Pellwick Reader B\0\0", 28));
  ASSERT_EQ(DRXHGetReadersCount(&count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(DRXHGetReadersList(nullptr, nullptr), DRXH_BAD_PARAM);
  uint32_t type = 9;
  // Both readers were added in the same way and differ in their names, yet the reported types
  // differ.
  ASSERT_EQ(DRXHGetReaderType("Pellwick Reader B", 17, &type), 0);
  EXPECT_EQ(type, 1u);
  ASSERT_EQ(DRXHGetReaderType("Reader A", 8, &type), 0);
  EXPECT_EQ(type, 0u);
  const std::string longName(300, 'R');
  EXPECT_EQ(DRXHGetReaderType(longName.c_str(), 300, &type), DRXH_BAD_PARAM);
}

TEST_F(RealModule, DRXHGetATR_ThroughATemporaryConnection) {
  StartWithModule();
  tl::fakepcsc::AddReader(kReader);
  tl::fakepcsc::AddReader("Empty Reader");
  tl::fakepcsc::InsertCard(kReader, real_.card.sim);
  uint8_t atr[40];
  uint32_t length = sizeof atr;
  ASSERT_EQ(DRXHGetATR(kReader, 12, atr, &length), 0);
  EXPECT_EQ(tl::sim::Bytes(atr, atr + length), real_.card.sim->Atr());
  // A reader that exists but holds no card has its own code, distinct from a bad parameter.
  EXPECT_EQ(DRXHGetATR("Empty Reader", 12, atr, &length), DRXH_CARD_STATE_EMPTY);
  const std::string longName(255, 'R');
  EXPECT_EQ(DRXHGetATR(longName.c_str(), 255, atr, &length), DRXH_BAD_PARAM);
  uint8_t small[4];
  length = sizeof small;
  EXPECT_EQ(DRXHGetATR(kReader, 12, small, &length), DRXH_INSUFFICIENT_BUFFER);
  uint8_t cold[40], warm[40];
  uint32_t warmLength = sizeof warm;
  // The cold ATR's length pointer may be null; the warm ATR is still delivered.
  ASSERT_EQ(DRXHGetDoubleATR(kReader, 12, cold, nullptr, warm, &warmLength), 0);
  EXPECT_EQ(tl::sim::Bytes(warm, warm + warmLength), real_.card.sim->Atr());
}

// A card that neither the PC/SC card database nor the card table knows: its
// card manager answers, a default name is proposed, and the card is
// registered under it.
TEST_F(RealModule, DRXHCheckCard_UnknownCardIsNamedAndRegistered) {
  StartWithModule();
  tl::sim::CardOptions options;
  options.model = tl::sim::Model::kOp;
  std::shared_ptr<tl::sim::SimCard> unknown = tl::sim::MakeCardManagerCard(options);
  tl::fakepcsc::AddReader(kReader);
  tl::fakepcsc::InsertCard(kReader, unknown);
  const tl::sim::Bytes atr = unknown->Atr();
  DRXCOMCONTEXT context = 0;
  ASSERT_EQ(drxcomEstablishContext(&context), 0u);
  char state[8] = {}, name[261];
  // The state and the proposed name are filled in although the code is not 0, and the next call
  // registers the card under that name.
  ASSERT_EQ(DRXHCheckCard(context, atr.data(), static_cast<uint32_t>(atr.size()), state, name, kReader),
            DRXH_UNKNOWN_CARD);
  EXPECT_STREQ(state, "ACCESS");
  EXPECT_STREQ(name, "Marrowby Tolvane (JavaCard #1)");
  ASSERT_EQ(DRXHAddCardInRegistry(context, atr.data(), static_cast<uint32_t>(atr.size()), "SimGSC", name), 0);
  // The same ATR is now recognised, so the registration takes effect without a restart of the
  // layer.
  EXPECT_EQ(DRXHCheckCard(context, atr.data(), static_cast<uint32_t>(atr.size()), state, name, kReader), 0);
  // The entry lands in the card table after its existing card "T1".
  RegKey key;
  EXPECT_TRUE(key.Open(String(kIdCardTableKey) + "\\SimGSC\\CARD2"));
  // A card-table card that the database does not know yet is registered.
  const tl::sim::Bytes gsc = real_.card.sim->Atr();
  EXPECT_EQ(DRXHCheckCard(context, gsc.data(), static_cast<uint32_t>(gsc.size()), state, name, kReader), 0);
  EXPECT_STREQ(name, "Tolvane Sim GSC T=1");
  uint32_t size = 0;
  ASSERT_EQ(drxcomListCards(context, gsc.data(), static_cast<uint32_t>(gsc.size()), nullptr, &size), 0u);
  // An empty multi-string needs at most two characters, so a larger size proves that a card name
  // is listed.
  EXPECT_GT(size, 2u);
  // Bad arguments are refused before anything is looked at.
  const tl::sim::Bytes tooLong(34, 0x3B);
  EXPECT_EQ(DRXHCheckCard(context, tooLong.data(), 34, state, name, kReader), DRXH_BAD_PARAM);
  // The model name becomes part of a registry path, as the key opened above shows, so one with a
  // path separator is refused.
  EXPECT_EQ(DRXHAddCardInRegistry(context, atr.data(), 2, "..\\DRXH", name), DRXH_BAD_PARAM);
  EXPECT_EQ(DRXHAddCardInRegistry(context, atr.data(), 2, "SimGSC", ""), DRXH_ERROR);
  (void)drxcomReleaseContext(context);
}

TEST_F(RealModule, DRXHGetVersion_TextsBoundedByTheCallersBuffers) {
  StartWithModule();
  char version[16], notice[128], third[4];
  uint32_t versionLength = sizeof version, noticeLength = sizeof notice, thirdLength = sizeof third, number = 0;
  ASSERT_EQ(DRXHGetVersion(version, &versionLength, &number, notice, &noticeLength, third, &thirdLength), 0);
  EXPECT_STREQ(version, "2.0.0");
  // On success the length leaves out the terminator: 5 for "2.0.0", although the buffer holds 16.
  EXPECT_EQ(versionLength, 5u);
  EXPECT_EQ(number, 0x0200001Bu);
  EXPECT_EQ(noticeLength, std::strlen(notice));
  EXPECT_EQ(thirdLength, 0u);
  char small[3];
  uint32_t smallLength = sizeof small;
  // Three bytes cannot hold the five characters. The null outputs are tolerated, as the code
  // returned is about the buffer.
  EXPECT_EQ(DRXHGetVersion(small, &smallLength, nullptr, nullptr, nullptr, nullptr, nullptr),
            DRXH_INSUFFICIENT_BUFFER);
  // A text buffer without a length to bound it is refused.
  EXPECT_EQ(DRXHGetVersion(version, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), DRXH_BAD_PARAM);
  uint32_t flag = 5;
  EXPECT_EQ(DRXHIsBioEnabled(0, &flag), 0);
  EXPECT_EQ(flag, 0u);
}

}  // namespace
}  // namespace tl::drxh
