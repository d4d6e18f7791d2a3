/*
 * Runs the capability container code, and the card manager, selection and profile code around it,
 * against a simulated card, a fake cache and a registry under a temporary root. A test builds a
 * rig, usually loads the container, and then compares the results with the card's command log, the
 * registry, the cache or the profile bytes. The log shows where data came from: a load served by
 * the registry leaves no read-buffer commands in it. Tests therefore clear the log between the
 * set-up and the step they examine. Faults come from switches on the simulated card or from values
 * written straight into the per-card registry key.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ports.h"
#include "gscv2core.h"
#include "registry_fixture.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_card.h"
#include "tlregistry.h"

namespace tl::gsc {
namespace {

using sim::Bytes;
using sim::FromHex;
using testing::FakePorts;
using testing::MakeContext;

// The last part of kCardKey is this identifier in hex. The two must stay equal, or the values that
// WriteCardValues stores would belong to a different card than the one in the context.
const Bytes kCuid = FromHex("40907861012311223344");
const char kCardKey[] = "SOFTWARE\\Marrowby\\Tolvane\\Cards\\40907861012311223344";

// Picks the read-buffer commands out of the log by their instruction byte, 0x52, the second byte
// of a command. Selections are left out, so an empty result means no container data was read, not
// that the card was idle.
std::vector<std::string> ReadBuffers(const sim::GscV2Card& card) {
  std::vector<std::string> out;
  for (const auto& e : card.sim->Log()) {
    if (e.command.size() >= 2 && e.command[1] == 0x52) out.push_back(sim::Hex(e.command));
  }
  return out;
}

// A module set-up on a simulated card: registry fixture, fake ports, context
// with the card's identifier and a fresh profile.
struct CccRig {
  // Declared first, so it is created before the other members and destroyed after them; the
  // registry root outlasts whatever uses it.
  tl::testing::TempRoot root;
  FakePorts fake;
  sim::GscV2Card card;
  DRXCARDContext ctx;
  explicit CccRig(const sim::GscV2Options& options = {}, const testing::RegistryFixture& reg = {})
      : card(sim::MakeGscV2Card(options)) {
    // The fixture has to be written before LoadRegistryInfo reads it, and the card must be
    // attached to the ports before a test sends a command.
    reg.Write(root);
    LoadRegistryInfo();
    fake.SetCard(card.sim);
    ctx = MakeContext(kCuid);
    InitializeProfileCommon(&ctx, 0, 0, nullptr, 0, nullptr, 0);
  }
  // The destructor body runs before the members are destroyed, so the registry information is
  // released while the temporary root still exists.
  ~CccRig() { FreeRegistryInfo(); }
};

sim::GscV2Options WithTagBufferOf250() {
  sim::GscV2Options options;
  // Pad the tag list with unknown one-byte entries up to 250 bytes.
  const size_t standard = sim::StandardCcc(options).tags.size();
  // Each added entry lengthens the tag list by two bytes, one for the tag and one for its length,
  // hence the step of 2. The final size is exactly 250 only when the standard list has an even
  // length, which the test using it asserts.
  for (size_t n = standard; n < 250; n += 2) options.extraCcc.push_back({0x99, {0x00}});
  return options;
}

TEST(LoadCCCFromCache, ReadsTheCardInBlocksOfTheReadBlockSize) {
  const sim::GscV2Options options = WithTagBufferOf250();
  ASSERT_EQ(sim::StandardCcc(options).tags.size(), 250u);
  CccRig rig(options);
  ASSERT_EQ(LoadCCCFromCache(&rig.ctx, false), 0);
  // Both lengths, then each buffer in blocks of 100 bytes from offset 2.
  std::vector<std::string> expected = {"80520000020102", "80520000020202"};
  // Builds the expected commands for one buffer. The offset skips the two length bytes, so the tag
  // blocks start at 2, 102 (0x66) and 202 (0xCA), and the last one asks for 250 - 200 = 50 bytes
  // (0x32).
  auto blocks = [&](uint8_t kind, size_t length) {
    for (size_t done = 0; done < length; done += 100) {
      const size_t n = length - done < 100 ? length - done : 100;
      const size_t offset = done + 2;
      expected.push_back(sim::Hex({0x80, 0x52, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), 0x02,
                                   kind, static_cast<uint8_t>(n)}));
    }
  };
  blocks(1, 250);
  blocks(2, sim::StandardCcc(options).values.size());
  ASSERT_EQ(expected[2], "80520002020164");
  ASSERT_EQ(expected[3], "80520066020164");
  ASSERT_EQ(expected[4], "805200CA020132");  // 100, 100 and 50 tag bytes
  const auto reads = ReadBuffers(rig.card);
  EXPECT_EQ(reads, expected);
  CccView view = ContextCcc(&rig.ctx);
  ASSERT_TRUE(view.Parsed());
  // The padding entries have an unknown tag and must not be counted as card URLs, so just the one
  // real container remains.
  EXPECT_EQ(view.Count(), 1u);
}

TEST(LoadCCCFromCache, WithoutCardIdentifierLeavesTheAreaAlone) {
  CccRig rig;
  rig.ctx.cuidLength = 0;
  // A marker byte: it survives only if the load returns before it clears the area.
  CccArea(&rig.ctx)[0] = 0x77;
  EXPECT_EQ(LoadCCCFromCache(&rig.ctx, false), 0);
  EXPECT_EQ(CccArea(&rig.ctx)[0], 0x77);
  EXPECT_TRUE(rig.card.sim->Log().empty());
  EXPECT_EQ(LoadCCCFromCache(nullptr, false), DRXCARD_BADPARAM);
}

TEST(LoadCCCFromCache, SecondProcessReadsTheRegistryCopy) {
  CccRig rig;
  ASSERT_EQ(LoadCCCFromCache(&rig.ctx, false), 0);
  ASSERT_FALSE(ReadBuffers(rig.card).empty());
  // The child shares nothing with the first load but the registry, which the rig above keeps in
  // place. The return codes 1 to 3 tell which step failed.
  const int status = tl::testing::RunInChild([] {
    FakePorts fake;  // a process of its own: empty cache, fresh card log
    sim::GscV2Card card = sim::MakeGscV2Card();
    fake.SetCard(card.sim);
    LoadRegistryInfo();
    DRXCARDContext ctx = MakeContext(kCuid);
    InitializeProfileCommon(&ctx, 0, 0, nullptr, 0, nullptr, 0);
    if (LoadCCCFromCache(&ctx, false) != 0) return 1;
    if (!card.sim->Log().empty()) return 2;  // not a single command
    if (ContextCcc(&ctx).Count() != 1) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(LoadCCCFromCache, ForcedLoadReadsTheCardAgain) {
  CccRig rig;
  ASSERT_EQ(LoadCCCFromCache(&rig.ctx, false), 0);
  rig.card.sim->ClearLog();
  // The unforced load comes first, to show that the registry copy is there and usable; only then
  // does the forced load prove that it passes the copy by.
  ASSERT_EQ(LoadCCCFromCache(&rig.ctx, false), 0);
  EXPECT_TRUE(ReadBuffers(rig.card).empty());
  ASSERT_EQ(LoadCCCFromCache(&rig.ctx, true), 0);
  EXPECT_FALSE(ReadBuffers(rig.card).empty());
}

// The skip value says how many read-buffer answers pass unharmed. Two lets both length answers
// through, so the fault hits the first data block; zero hits the length answer itself.
TEST(ReadCCCOnCard, ReadBufferAnswersMustHoldExactlyTheBytesAsked) {
  const struct {
    sim::SwitchKind kind;
    size_t n;
    int skip;
  } cases[] = {
      {sim::SwitchKind::kShort, 1, 2},  // a block one byte short
      {sim::SwitchKind::kLong, 3, 2},   // a block three bytes long
      {sim::SwitchKind::kShort, 1, 0},  // a length answer of one byte
  };
  for (const auto& c : cases) {
    CccRig rig;
    rig.card.sim->AddSwitch(testing::SwitchOn(c.kind, 0x52, false, c.skip, c.n));
    EXPECT_EQ(LoadCCCFromCache(&rig.ctx, false), DRXCARD_READFAILED) << c.skip;
    // The area was cleared at the start of the load and a failed read does not refill it.
    EXPECT_FALSE(ContextCcc(&rig.ctx).Parsed());
  }
}

// A refusal with 69 82 on the first length read ends the load as access denied. A 6C answer on the
// first data block, by contrast, is dealt with below the load, which still succeeds.
TEST(ReadCCCOnCard, StatusWordsOfReadBuffer) {
  CccRig rig;
  rig.card.sim->AddSwitch(testing::SwitchOn(sim::SwitchKind::kSw, 0x52, false, 0, 0, 0x6982));
  EXPECT_EQ(LoadCCCFromCache(&rig.ctx, false), DRXCARD_ACCESSDENIED);
  CccRig forced;
  forced.card.sim->AddSwitch(testing::SwitchOn(sim::SwitchKind::kForce6C, 0x52, false, 2));
  EXPECT_EQ(LoadCCCFromCache(&forced.ctx, false), 0);
}

// The card has no applet under the one configured AID. Having no applet left to try gives
// DRXCARD_WRONGCARDEDGE; an empty list would instead read from whatever is selected.
TEST(ReadCCCOnCard, NoConfiguredCccAppletOnTheCard) {
  testing::RegistryFixture reg;
  reg.cccAids = {{0, "A0000000790999"}};
  CccRig rig({}, reg);
  EXPECT_EQ(LoadCCCFromCache(&rig.ctx, false), DRXCARD_WRONGCARDEDGE);
}

// Writes per-card values straight into the card file, as any user could.
void WriteCardValues(const std::string& values) {
  HKEY key = nullptr;
  uint32_t disposition = 0;
  ASSERT_EQ(tlRegCreateKeyEx(HKEY_LOCAL_MACHINE, kCardKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             &disposition), 0);
  // The text is a list of name=hex pairs separated by semicolons. Nothing after the equals sign
  // stores an empty value, as in the "empty tag copy" case.
  size_t pos = 0;
  while (pos < values.size()) {
    const size_t eq = values.find('=', pos);
    size_t end = values.find(';', eq);
    // The last pair has no semicolon, so it runs to the end of the text, and the step past it ends
    // the loop.
    if (end == std::string::npos) end = values.size();
    const std::string name = values.substr(pos, eq - pos);
    const Bytes data = FromHex(values.substr(eq + 1, end - eq - 1));
    ASSERT_EQ(tlRegSetValueEx(key, name.c_str(), 0, REG_BINARY, data.data(), static_cast<uint32_t>(data.size())), 0);
    pos = end + 1;
  }
  ASSERT_EQ(tlRegCloseKey(key), 0);
}

// In the tag list F3 10 announces a 16-byte value. The first case follows it with a lone F3 that
// has no length; the second supplies only 4 of the 16 bytes. The last has more F3 entries than the
// profile area can hold. These three are refused without asking the card, whereas an empty tag
// copy counts as no copy and makes the load read the card.
TEST(LoadCCCFromCache, RegistryCopyIsParsedAsCarefullyAsTheCard) {
  const struct {
    const char* name;
    std::string values;
    int32_t rc;
    bool readsCard;
  } cases[] = {
      {"entry cut short", "CCCBufferTag=F310F3;CCCBufferValue=A000000079040100010000000000000000", DRXCARD_WRONGCARDEDGE,
       false},
      {"value past the end", "CCCBufferTag=F310;CCCBufferValue=A0000000", DRXCARD_WRONGCARDEDGE, false},
      {"empty tag copy", "CCCBufferTag=;CCCBufferValue=00", 0, true},
      {"too many card URLs for the area", "CCCBufferTag=" + std::string(2 * 2 * 60, '0') + "F300F300F300F300F300F300"
       "F300F300F300F300F300F300F300F300F300F300F300F300F300F300F300F300F300F300F300F300F300F300F300F300F300F300F300F300"
       "F300F300F300F300F300F300F300F300F300F300F300F300F300F300F300;CCCBufferValue=00",
       DRXCARD_WRONGCARDEDGE, false},
  };
  for (const auto& c : cases) {
    CccRig rig;
    WriteCardValues(c.values);
    EXPECT_EQ(LoadCCCFromCache(&rig.ctx, false), c.rc) << c.name;
    // The log separates a copy that was read and refused from one that was passed over in favour
    // of the card.
    EXPECT_EQ(!ReadBuffers(rig.card).empty(), c.readsCard) << c.name;
  }
}

TEST(RefreshCardModel, EmptiesTheRegistryCopyAndReadsTheCard) {
  CccRig rig;
  ASSERT_EQ(LoadCCCFromCache(&rig.ctx, false), 0);
  const uint8_t state[4] = {1, 0, 0, 0};
  // Plants an item in the card-data cache, so that its disappearance below shows that the refresh
  // dropped the cached items as well as the registry copy.
  ASSERT_EQ(CacheWriteItem(&rig.ctx, kCardData, CACHE_ID_CM_STATE, state, 4), 0);
  rig.card.sim->ClearLog();
  ASSERT_EQ(RefreshCardModel(&rig.ctx), 0);
  EXPECT_FALSE(ReadBuffers(rig.card).empty());
  EXPECT_FALSE(rig.fake.Has(rig.ctx.dataCacheHandle, CACHE_ID_CM_STATE));
  AidRecord rec{};
  EXPECT_EQ(ReadACAContainerFromRegistry(&rig.ctx, &rec), DRXCARD_UNKNOWN_ERROR);  // emptied
}

TEST(CardUrlLookups, ByObjectAidServiceAndType) {
  sim::GscV2Options options;
  options.containers = {{0x04, 0x0100, 0x0100}, {0x02, 0x0201, 0x0200}, {0x04, 0x0A01, 0x0A00}};
  // This entry repeats object id 0100 under another application id, 0E00. It makes the object
  // lookup ambiguous, and adds a third card URL of type 4 to the walk at the end.
  options.extraCcc = {{0xE3, sim::CardUrl(sim::kGscRid, 0x04, 0x0100, 0x0E00)}};
  testing::RegistryFixture reg;
  reg.models = {{"GSC", 0x01, {{"0100", "PKI-ID"}, {"0201", "GC-User"}, {"0A01", "PKI-Sign"}}, true}};
  CccRig rig(options, reg);
  ASSERT_EQ(LoadCCCFromCache(&rig.ctx, false), 0);

  CARD_URL url{};
  const uint8_t oid[2] = {0x01, 0x00};
  ASSERT_EQ(GetCardURLFromOID(&rig.ctx, oid, &url), 0);
  EXPECT_EQ(url.appId[0], 0x01);  // the F3 entry comes before the E3 one
  const uint8_t none[2] = {0x09, 0x09};
  EXPECT_EQ(GetCardURLFromOID(&rig.ctx, none, &url), DRXCARD_BADAID);
  EXPECT_EQ(GetCardURLFromOID(&rig.ctx, oid, nullptr), DRXCARD_BADPARAM);

  const Bytes aid = FromHex("A000000079 0201");
  ASSERT_EQ(GetCardURLFromAppletAid(&rig.ctx, aid.data(), 7, &url), 0);
  EXPECT_EQ(url.appType, 2);
  // Sixteen bytes are refused for their length alone, before any entry is compared.
  const Bytes longAid(16, 0xA0);
  EXPECT_EQ(GetCardURLFromAppletAid(&rig.ctx, longAid.data(), 16, &url), DRXCARD_BADAID);

  // Service 11 leads through the model's row for object 0A01 to the third container. Service 20
  // has no card URL in this model.
  ASSERT_EQ(GetCardURLFromService(&rig.ctx, 11, &url), 0);
  EXPECT_EQ(url.objectId[0], 0x0A);
  EXPECT_EQ(GetCardURLFromService(&rig.ctx, 20, &url), DRXCARD_BADAID);

  char label[32];
  ASSERT_EQ(GetPKILabelFromOID(&rig.ctx, url, label, sizeof label), 0);
  EXPECT_STREQ(label, "Signature Certificate");

  // The walk starts at 0 and returns the three type 4 entries in container order. It steps over
  // the type 2 entry, and the cursor stops at 4, the number of entries.
  uint32_t index = 0;
  std::vector<uint8_t> pkiApps;
  while (GetNextCardURL(&rig.ctx, 4, &index, &url) == 0) pkiApps.push_back(url.appId[0]);
  EXPECT_EQ(pkiApps, (std::vector<uint8_t>{0x01, 0x0A, 0x0E}));
  EXPECT_EQ(index, 4u);
}

// The load itself does not need the data model to be known; only the lookups that use its service
// table fail.
TEST(CardUrlLookups, UnknownDataModelIsNotSupported) {
  sim::GscV2Options options;
  options.dataModel = 0x10;
  CccRig rig(options);
  ASSERT_EQ(LoadCCCFromCache(&rig.ctx, false), 0);
  CARD_URL url{};
  EXPECT_EQ(GetCardURLFromService(&rig.ctx, 9, &url), DRXCARD_NOTSUPPORTED);
}

TEST(InitializeDRXCardContext, FindsCardManagerContainerAndPinFieldLength) {
  CccRig rig;
  ASSERT_EQ(InitializeDRXCardContext(&rig.ctx, 0, 0, "Maker", 5, "Model", 5), 0);
  // Fields of the profile have no fixed place, because the maker and model texts before them vary
  // in length. Their positions have to be asked for each time.
  EXPECT_EQ(rig.ctx.profile[GetIndexOfDrxcardContext(&rig.ctx, kCardManagerAidLength)], 8);
  EXPECT_EQ(rig.ctx.profile[GetIndexOfDrxcardContext(&rig.ctx, kPinFieldLength)], 8);
  EXPECT_TRUE(ContextCcc(&rig.ctx).Parsed());
  AidRecord cm{};
  ASSERT_EQ(ReadCardManagerContainerFromRegistry(&rig.ctx, &cm), 0);
  EXPECT_EQ(Bytes(cm.aid, cm.aid + cm.length), sim::kCardManagerAid);
}

// Finding no card manager is not an error of the initialization. It returns 0, with an AID length
// of 0 and no parsed container as the only signs.
TEST(InitializeDRXCardContext, NoConfiguredCardManagerAnswers) {
  testing::RegistryFixture reg;
  reg.cardManagers = {{0, "A0000000 99 0000"}};
  CccRig rig({}, reg);
  ASSERT_EQ(InitializeDRXCardContext(&rig.ctx, 0, 0, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(rig.ctx.profile[GetIndexOfDrxcardContext(&rig.ctx, kCardManagerAidLength)], 0);
  EXPECT_FALSE(ContextCcc(&rig.ctx).Parsed());
}

TEST(GetCardManagerAid, PerCardValueLongerThanAnAidIsRefused) {
  CccRig rig;
  // Forty hex digits make 20 bytes, more than the 16-byte buffer used here. The stored value is
  // ignored and the card is searched.
  WriteCardValues("CM=" + std::string(40, 'A'));  // 20 bytes
  uint8_t aid[16];
  uint32_t length = sizeof aid;
  ASSERT_EQ(GetCardManagerAid(&rig.ctx, aid, &length), 0);
  EXPECT_EQ(Bytes(aid, aid + length), sim::kCardManagerAid);  // found on the card instead
  // Four bytes cannot hold the AID, so the call fails and reports the 8 it needs.
  length = 4;
  EXPECT_EQ(GetCardManagerAid(&rig.ctx, aid, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 8u);
}

TEST(GetCardManagerAid, CachedItemLongerThanAnAidIsNotStored) {
  CccRig rig;
  const Bytes longItem(40, 0xA0);
  // The oversized value sits in the cache this time, not in the registry. It must reach neither
  // the caller's buffer nor the AID field of the profile, which ends up with the 8-byte AID from
  // the card.
  ASSERT_EQ(CacheWriteItem(&rig.ctx, kCardData, CACHE_ID_CARD_MANAGER_AID, longItem.data(), 40), 0);
  uint8_t aid[16];
  uint32_t length = sizeof aid;
  ASSERT_EQ(GetCardManagerAid(&rig.ctx, aid, &length), 0);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(rig.ctx.profile[GetIndexOfDrxcardContext(&rig.ctx, kCardManagerAidLength)], 8);
}

// Returns the whole log in order, selections included, for tests where the exact sequence matters.
std::vector<std::string> Commands(const sim::GscV2Card& card) {
  std::vector<std::string> out;
  for (const auto& e : card.sim->Log()) out.push_back(sim::Hex(e.command));
  return out;
}

TEST(SelectCardURL, RememberedSelectionAndObjectOnlySelection) {
  sim::GscV2Options options;
  // The two containers share application id 0100 but differ in object id. The first object id
  // equals the application id, so selecting the applet is enough; the second needs a selection of
  // its own.
  options.containers = {{0x04, 0x0100, 0x0100}, {0x01, 0x0201, 0x0100}};
  CccRig rig(options);
  ASSERT_EQ(LoadCCCFromCache(&rig.ctx, false), 0);
  CARD_URL first{}, second{};
  const uint8_t oid1[2] = {0x01, 0x00}, oid2[2] = {0x02, 0x01};
  ASSERT_EQ(GetCardURLFromOID(&rig.ctx, oid1, &first), 0);
  ASSERT_EQ(GetCardURLFromOID(&rig.ctx, oid2, &second), 0);
  rig.card.sim->ClearLog();
  ASSERT_EQ(SelectCardURL(&rig.ctx, first), 0);   // applet only: object id = application id
  ASSERT_EQ(SelectCardURL(&rig.ctx, first), 0);   // nothing sent
  ASSERT_EQ(SelectCardURL(&rig.ctx, second), 0);  // same applet: the object alone
  EXPECT_EQ(Commands(rig.card), (std::vector<std::string>{"00A4040007A0000000790100", "00A40200020201"}));
  // The remembered selection is the RID, the application id and the object id in a row: 5 + 2 + 2
  // = 9 bytes. It lets a later call skip what is already selected.
  EXPECT_EQ(rig.fake.Item(rig.ctx.dataCacheHandle, CACHE_ID_SELECTED_APPLET), FromHex("A000000079 0100 0201"));
}

TEST(SendApdu, LostCardUrlSelectionIsRestoredWithItsObject) {
  sim::GscV2Options options;
  options.containers = {{0x04, 0x0100, 0x0100}, {0x01, 0x0201, 0x0100}};
  CccRig rig(options);
  ASSERT_EQ(LoadCCCFromCache(&rig.ctx, false), 0);
  CARD_URL url{};
  const uint8_t oid[2] = {0x02, 0x01};
  ASSERT_EQ(GetCardURLFromOID(&rig.ctx, oid, &url), 0);
  ASSERT_EQ(SelectCardURL(&rig.ctx, url), 0);
  // The switch makes the card lose its selection when the read-buffer command arrives. SendApdu
  // then has to select the applet, then the object, and send the same command again. The order
  // matters, because the object is selected within its applet.
  rig.card.sim->AddSwitch(testing::SwitchOn(sim::SwitchKind::kDeselect, 0x52));
  rig.card.sim->ClearLog();
  const Bytes cmd = FromHex("80520000020102");
  uint8_t answer[260];
  uint32_t length = sizeof answer;
  ASSERT_EQ(SendApdu(&rig.ctx, cmd.data(), static_cast<uint32_t>(cmd.size()), answer, &length), 0);
  // The status word forms the last two bytes of the answer, and it must be the one from the
  // repeated command.
  EXPECT_EQ(Bytes(answer + length - 2, answer + length), FromHex("9000"));
  EXPECT_EQ(Commands(rig.card), (std::vector<std::string>{"80520000020102", "00A4040007A0000000790100",
                                                          "00A40200020201", "80520000020102"}));
}

// A refusal leads to a refresh of the card model, so the container is read again even though the
// caller still gets DRXCARD_BADAID.
TEST(SelectCardURL, RefusedCardUrlRefreshesTheModel) {
  CccRig rig;
  ASSERT_EQ(LoadCCCFromCache(&rig.ctx, false), 0);
  CARD_URL url{};
  const uint8_t oid[2] = {0x01, 0x00};
  ASSERT_EQ(GetCardURLFromOID(&rig.ctx, oid, &url), 0);
  rig.card.containers[0]->SetSelect9000(true);  // answers like an absent container
  rig.card.sim->ClearLog();
  EXPECT_EQ(SelectCardURL(&rig.ctx, url), DRXCARD_BADAID);
  EXPECT_FALSE(ReadBuffers(rig.card).empty());  // the container was read again
  // The refresh dropped the card's items, the mark with them: the next
  // selection asks the card again.
  rig.card.sim->ClearLog();
  EXPECT_EQ(SelectCardURL(&rig.ctx, url), DRXCARD_BADAID);
  ASSERT_FALSE(Commands(rig.card).empty());
  EXPECT_EQ(Commands(rig.card)[0], "00A4040007A0000000790100");
}

// The layout is the read size, the update size, then maker and model, each with a length byte in
// front. "Not Reported" has 12 characters, so the PIN field follows at 2 + 13 + 13 = 28; with
// "ACME" and "X1" it is at 2 + 5 + 3 = 10. Sizes of 0 and empty texts take the defaults shown in
// the first row.
TEST(InitializeDRXCardContext, ProfileFields) {
  const struct {
    uint8_t read, update;
    std::string manufacturer, model;
    uint8_t wantRead, wantUpdate;
    std::string wantManufacturer, wantModel;
    uint32_t pinFieldPosition;
  } cases[] = {
      {0, 0, "", "", 100, 150, "Not Reported", "Not Reported", 28},
      {64, 200, "ACME", "X1", 64, 200, "ACME", "X1", 10},
  };
  for (const auto& c : cases) {
    CccRig rig;
    ASSERT_EQ(InitializeDRXCardContext(&rig.ctx, c.read, c.update, c.manufacturer.c_str(),
                                       static_cast<uint32_t>(c.manufacturer.size()), c.model.c_str(),
                                       static_cast<uint32_t>(c.model.size())),
              0);
    const uint8_t* p = rig.ctx.profile;
    EXPECT_EQ(p[0], c.wantRead);
    EXPECT_EQ(p[1], c.wantUpdate);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 3), p[2]), c.wantManufacturer);
    const uint32_t model = GetIndexOfDrxcardContext(&rig.ctx, kModelLength);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + model + 1), p[model]), c.wantModel);
    EXPECT_EQ(GetIndexOfDrxcardContext(&rig.ctx, kPinFieldLength), c.pinFieldPosition);
    EXPECT_EQ(p[c.pinFieldPosition], 8);
    EXPECT_EQ(p[GetIndexOfDrxcardContext(&rig.ctx, kCardManagerAidLength)], 8);
  }
}

// The PIN field length is the value of item 30 in the properties: 30 01 0C gives 12. In the second
// case 30 05 announces five bytes where one is left, so the answer is discarded and the request
// repeated with P1 01, which gives 10. A refusal leads to the same second request. A well-formed
// answer without item 30 is not asked again and leaves the default of 8.
TEST(GetACAProperties, AnswerFormsAndThePinFieldLength) {
  const struct {
    const char* name;
    const char* p40;  // nullptr: refused with 6A 86
    const char* p01;
    uint8_t pinField;
  } cases[] = {
      {"well formed", "01050001000000 30010C", nullptr, 12},
      {"items past the end: asked again with P1 01", "01050001000000 30050C", "30010A", 10},
      {"refused: asked again with P1 01", nullptr, "3001 06", 6},
      {"no PIN field item", "01050001000000", nullptr, 8},
  };
  for (const auto& c : cases) {
    CccRig rig;
    // The simulated applet's own properties go first, so that a request without a value in the
    // table is refused.
    rig.card.aca->ClearProperties();
    if (c.p40 != nullptr) rig.card.aca->SetProperties(0x40, FromHex(c.p40));
    if (c.p01 != nullptr) rig.card.aca->SetProperties(0x01, FromHex(c.p01));
    ASSERT_EQ(InitializeDRXCardContext(&rig.ctx, 0, 0, nullptr, 0, nullptr, 0), 0) << c.name;
    EXPECT_EQ(rig.ctx.profile[GetIndexOfDrxcardContext(&rig.ctx, kPinFieldLength)], c.pinField) << c.name;
  }
}

}  // namespace
}  // namespace tl::gsc
