/*
 * Tests the card context of the PIV module against a simulated card, registry and data cache
 * prepared by a PivRig. Most tests put a value at one source, call the function and compare its
 * result with the stored copies and with the log of APDUs, since a value that is already known
 * must cost no command. The log adds up, so it is cleared before a count that should cover one
 * call only. The cases run from the CCC and the key flags it is built from, through selecting the
 * PIV application, to the card manager AID and the card identifier.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "piv_rig.h"
#include "regkey.h"

namespace tl::piv {
namespace {

using sim::Bytes;
using sim::FromHex;
using sim::Hex;
using sim::SwitchKind;
using testing::PivRegistry;
using testing::PivRig;

std::vector<std::string> Commands(const PivRig& rig) {
  std::vector<std::string> out;
  for (const auto& e : rig.card.sim->Log()) out.push_back(Hex(e.command));
  return out;
}

// Asks for the size with a null buffer, then reads into a buffer of that size. An empty result
// means that no value could be read, which the tests use to show that nothing was kept.
Bytes StoredCcc(const DRXCARDContext& ctx) {
  uint32_t length = 0;
  if (ReadCCCFromRegistry(&ctx, nullptr, &length) != 0) return {};
  Bytes out(length);
  EXPECT_EQ(ReadCCCFromRegistry(&ctx, out.data(), &length), 0);
  return out;
}

// Object ids of the parsed card URLs, as hex.
std::vector<std::string> ParsedObjects(const DRXCARDContext& ctx) {
  tl::gsc::CccView view = tl::gsc::ContextCcc(&ctx);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < view.Count(); ++i) {
    const CARD_URL url = view.Url(i);
    out.push_back(Hex(Bytes(url.objectId, url.objectId + 2)));
  }
  return out;
}

TEST(LoadCCCFromCache, KeysTheCardHoldsGiveTheirCardUrls) {
  PivRig rig;
  // The 45 entry carries two flag bytes. 44 is 40 + 04, where 04 sets the first key flag and 40
  // the second, hence true, true, false, false below.
  rig.card.piv->SetObject(sim::kPivTagKeyPresence, FromHex("4502 4400"));  // 9A and 9C
  ASSERT_EQ(LoadCCCFromCache(&rig.ctx), 0);
  const Bytes stored = StoredCcc(rig.ctx);
  // Each key adds one card URL of 18 bytes: two keys give 183 bytes here, and all four give 183 +
  // 2 * 18 = 219 in the next test.
  EXPECT_EQ(stored.size(), 183u);
  EXPECT_EQ(stored, SynthesiseCCC(true, true, false, false));
  EXPECT_EQ(ParsedObjects(rig.ctx),
            (std::vector<std::string>{"DB00", "3000", "6010", "3001", "6030", "0101", "0100", "9000"}));
  // The next load reads the stored value: no APDU.
  rig.card.sim->ClearLog();
  ASSERT_EQ(LoadCCCFromCache(&rig.ctx), 0);
  EXPECT_EQ(rig.Commands(), 0u);
}

TEST(LoadCCCFromCache, AbsentKeyObjectGivesAllFourKeysAndIsStored) {
  PivRig rig;
  ASSERT_EQ(LoadCCCFromCache(&rig.ctx), 0);
  EXPECT_EQ(StoredCcc(rig.ctx).size(), 219u);
  EXPECT_EQ(ParsedObjects(rig.ctx), (std::vector<std::string>{"DB00", "3000", "6010", "3001", "6030", "0101", "0100",
                                                               "0102", "0500", "9000"}));
  tl::gsc::CccView view = tl::gsc::ContextCcc(&rig.ctx);
  EXPECT_EQ(view.Header().dataModel, 0x10);
  EXPECT_EQ(view.Header().e3Count, 0u);
  EXPECT_EQ(Hex(Bytes(view.Header().cardId, view.Header().cardId + 7)), "A0000003080102");
  EXPECT_EQ(view.Url(5).appType, 0x04);
  EXPECT_EQ(view.Url(0).appType, 0x01);
}

TEST(LoadCCCFromCache, AFailedProbeIsNotRemembered) {
  PivRig rig;
  rig.card.piv->SetObject(sim::kPivTagKeyPresence, FromHex("4502 0400"));
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kSw).OnIns(0xCB).WithSw(0x6982));
  // A failed probe does not fail the load. All four keys are assumed for now, which gives ten
  // URLs, but nothing is stored, because a stored guess would hide the card's real answer from
  // later loads.
  ASSERT_EQ(LoadCCCFromCache(&rig.ctx), 0);
  EXPECT_EQ(ParsedObjects(rig.ctx).size(), 10u);  // all four keys this time
  EXPECT_TRUE(StoredCcc(rig.ctx).empty());
  // The next load asks the card again and keeps its answer.
  ASSERT_EQ(LoadCCCFromCache(&rig.ctx), 0);
  EXPECT_EQ(StoredCcc(rig.ctx), SynthesiseCCC(true, false, false, false));
}

TEST(LoadCCCFromCache, WithoutACardIdentifierNothingChanges) {
  PivRig rig;
  rig.ctx.cuidLength = 0;
  // The pattern shows whether the load wrote to the profile. With no identifier it returns 0 but
  // leaves the profile alone.
  std::memset(rig.ctx.profile, 0x5A, sizeof rig.ctx.profile);
  ASSERT_EQ(LoadCCCFromCache(&rig.ctx), 0);
  EXPECT_EQ(rig.ctx.profile[500], 0x5A);
  EXPECT_EQ(rig.Commands(), 0u);
  EXPECT_EQ(LoadCCCFromCache(nullptr), DRXCARD_BADPARAM);
}

TEST(LoadCCCFromCache, StoredValueIsParsedWithTwoByteLengths) {
  PivRig rig;
  Bytes value = SynthesiseCCC(true, true, true, true);
  // The length is in the FF form: 40, 0 means 40 + 0 * 256 = 40. Taken as a plain length, FF would
  // ask for 255 bytes where only 42 remain. The entry must be skipped without adding to the ten
  // URLs.
  value.insert(value.end(), {0xC0, 0xFF, 40, 0x00});
  value.insert(value.end(), 40, 0xAB);
  ASSERT_EQ(WriteCCCInRegistry(&rig.ctx, value.data(), static_cast<uint32_t>(value.size())), 0);
  ASSERT_EQ(LoadCCCFromCache(&rig.ctx), 0);
  EXPECT_EQ(ParsedObjects(rig.ctx).size(), 10u);
  EXPECT_EQ(rig.Commands(), 0u);
}

TEST(LoadCCCFromPIVBuffer, LengthFormsAndBounds) {
  DRXCARDContext ctx{};
  uint8_t area[400];
  // FF: two length bytes, low first; an F3 of another length stays an empty record.
  Bytes data = FromHex("F5 01 10 F3 FF 10 00");
  data.insert(data.end(), 16, 0x01);
  data.insert(data.end(), {0xF3, 0x02, 0xAA, 0xBB});
  uint32_t room = sizeof area;
  ASSERT_EQ(LoadCCCFromPIVBuffer(&ctx, data.data(), static_cast<uint32_t>(data.size()), area, &room), 0);
  // On return room holds the bytes used: 80 for the header and 20 for each F3 entry, so 120. The
  // second F3 counts too, although its two bytes do not make a card URL.
  EXPECT_EQ(room, 80u + 2 * 20);
  tl::gsc::CccView view(area, sizeof area);
  ASSERT_EQ(view.Count(), 2u);
  EXPECT_EQ(view.Url(0).present, 1u);
  EXPECT_EQ(view.Url(1).present, 0u);
  EXPECT_EQ(view.Header().dataModel, 0x10);
  const std::pair<std::string, int32_t> bad[] = {
      {"F3 10 01", DRXCARD_UNKNOWN_ERROR},  // value past the end
      {"F3 FF 10", DRXCARD_UNKNOWN_ERROR},  // length cut short
      {"F5", DRXCARD_UNKNOWN_ERROR},        // entry cut short
  };
  for (const auto& [hex, code] : bad) {
    const Bytes b = FromHex(hex);
    // room is input and output at once, so it is set again before each call.
    room = sizeof area;
    EXPECT_EQ(LoadCCCFromPIVBuffer(&ctx, b.data(), static_cast<uint32_t>(b.size()), area, &room), code) << hex;
  }
  room = 79;
  EXPECT_EQ(LoadCCCFromPIVBuffer(&ctx, data.data(), static_cast<uint32_t>(data.size()), area, &room),
            DRXCARD_BUFFERTOOSMALL);
  const Bytes full = SynthesiseCCC(true, true, true, true);
  // Room for nine records, 260 bytes, where the ten URLs of the full CCC need 280.
  room = 80 + 9 * 20;
  EXPECT_EQ(LoadCCCFromPIVBuffer(&ctx, full.data(), static_cast<uint32_t>(full.size()), area, &room),
            DRXCARD_BUFFERTOOSMALL);
}

TEST(CheckPKIObjectPresence, FlagsOnlyFromTheEntry) {
  PivRig rig;
  rig.card.piv->SetObject(sim::kPivTagKeyPresence, FromHex("4502 C401"));
  // 7 marks a flag that the call has not written.
  uint32_t flags[4] = {7, 7, 7, 7};
  ASSERT_EQ(CheckPKIObjectPresence(&rig.ctx, &flags[0], &flags[1], &flags[2], &flags[3]), 0);
  EXPECT_EQ(std::vector<uint32_t>(flags, flags + 4), (std::vector<uint32_t>{1, 1, 1, 1}));
  // The 46 entry is passed over. The 45 entry has only its first byte, 80, so the first two flags
  // become 0 and the third 1, while the fourth, which belongs to the second byte, keeps its 7.
  rig.card.piv->SetObject(sim::kPivTagKeyPresence, FromHex("4601 00 4501 80"));  // cut entry: no card bit
  flags[0] = flags[1] = flags[2] = flags[3] = 7;
  ASSERT_EQ(CheckPKIObjectPresence(&rig.ctx, &flags[0], &flags[1], &flags[2], &flags[3]), 0);
  EXPECT_EQ(std::vector<uint32_t>(flags, flags + 4), (std::vector<uint32_t>{0, 0, 1, 7}));
  // The entry claims 16 bytes and 2 follow. It is ignored without an error and the flag stays as
  // it was, so a caller has to preset its flags.
  rig.card.piv->SetObject(sim::kPivTagKeyPresence, FromHex("4510 FFFF"));  // runs past the data
  flags[0] = 7;
  ASSERT_EQ(CheckPKIObjectPresence(&rig.ctx, &flags[0], nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(flags[0], 7u);
  rig.card.piv->RemoveObject(sim::kPivTagKeyPresence);
  EXPECT_EQ(CheckPKIObjectPresence(&rig.ctx, nullptr, nullptr, nullptr, nullptr), DRXCARD_UNKNOWNCREDID);
}

// ---- selection of the PIV application ----------------------------------------

std::string StoredPivAid(const DRXCARDContext& ctx) {
  // Reads the AID that selection remembers under the key of this card. A missing key and a failed
  // query both give an empty string.
  std::string path;
  EXPECT_EQ(tl::gsc::PerCardKeyPath(&ctx, &path), 0);
  tl::gsc::RegKey key;
  if (!key.Open(path)) return "";
  uint8_t aid[64];
  uint32_t size = sizeof aid;
  uint32_t type = 0;
  if (tlRegQueryValueEx(key.get(), "AIDPIV", nullptr, &type, aid, &size) != ERROR_SUCCESS) return "";
  return Hex(Bytes(aid, aid + size));
}

// The ASSERT macros leave only this helper, so the calling test runs on after a failure here.
void StorePivAid(const DRXCARDContext& ctx, const Bytes& aid) {
  std::string path;
  ASSERT_EQ(tl::gsc::PerCardKeyPath(&ctx, &path), 0);
  tl::gsc::RegKey key;
  ASSERT_TRUE(key.Create(path));
  ASSERT_EQ(tlRegSetValueEx(key.get(), "AIDPIV", 0, REG_BINARY, aid.data(), static_cast<uint32_t>(aid.size())),
            ERROR_SUCCESS);
}

TEST(GetPIVAidAndSelectIt, StaleStoredAidFallsBackToTheList) {
  PivRig rig;
  // Differs from the AID on the card only near its end, 0200 against 0100. The failed selection
  // must not end the search: the AID that answers later replaces the stored one.
  StorePivAid(rig.ctx, FromHex("A000000308000010000200"));
  ASSERT_EQ(GetPIVAidAndSelectIt(&rig.ctx, nullptr, 0, false), 0);
  EXPECT_EQ(StoredPivAid(rig.ctx), "A000000308000010000100");
  EXPECT_EQ(rig.card.sim->Selected(), "piv");
}

TEST(GetPIVAidAndSelectIt, StoredAidLongerThanAnAidIsNotSent) {
  PivRig rig;
  StorePivAid(rig.ctx, Bytes(300, 0xA0));
  ASSERT_EQ(GetPIVAidAndSelectIt(&rig.ctx, nullptr, 0, false), 0);
  // A SELECT has 5 header bytes, at most 16 AID bytes and perhaps one closing length byte, 22 in
  // all.
  for (const auto& e : rig.card.sim->Log()) EXPECT_LE(e.command.size(), 5u + 16u + 1u);
  EXPECT_EQ(StoredPivAid(rig.ctx), "A000000308000010000100");
}

TEST(GetPIVAidAndSelectIt, AidsAndCheckFlag) {
  PivRig rig;
  ASSERT_EQ(GetPIVAidAndSelectIt(&rig.ctx, FromHex("A000000308").data(), 5, false), 0);
  rig.card.sim->ClearLog();
  // Not the start of the remembered AID: refused without an APDU.
  EXPECT_EQ(GetPIVAidAndSelectIt(&rig.ctx, FromHex("A000000309").data(), 5, false), DRXCARD_BADAID);
  EXPECT_EQ(rig.Commands(), 0u);
  // The check flag compares with the current container.
  const Bytes piv = FromHex("A000000308000010000100");
  std::memcpy(rig.ctx.currentContainer, piv.data(), piv.size());
  rig.ctx.currentContainerLength = static_cast<uint32_t>(piv.size());
  EXPECT_EQ(GetPIVAidAndSelectIt(&rig.ctx, nullptr, 0, true), 0);
  rig.ctx.currentContainerLength = 7;
  EXPECT_EQ(GetPIVAidAndSelectIt(&rig.ctx, nullptr, 0, true), DRXCARD_UNKNOWN_ERROR);
}

TEST(GetPIVAidAndSelectIt, NoPivApplicationIsAnotherCardEdge) {
  auto reg = PivRegistry();
  reg.pivAids = {{0, "A000000308000010000100"}};
  PivRig rig(reg);
  // Persistent, because both calls below must find the application missing. The codes differ: a
  // search through the list ends in DRXCARD_WRONGCARDEDGE, an AID named by the caller in
  // DRXCARD_BADAID.
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kAbsentAid).Persistent());
  EXPECT_EQ(GetPIVAidAndSelectIt(&rig.ctx, nullptr, 0, false), DRXCARD_WRONGCARDEDGE);
  EXPECT_EQ(GetPIVAidAndSelectIt(&rig.ctx, FromHex("A000000308").data(), 5, false), DRXCARD_BADAID);
  reg.pivAids = {};
  PivRig empty(reg);
  EXPECT_EQ(GetPIVAidAndSelectIt(&empty.ctx, nullptr, 0, false), DRXCARD_WRONGCARDEDGE);
}

// ---- card manager, identifier and binding ----------------------------------------

TEST(GetCardManagerAid, SizeRuleAndSources) {
  PivRig rig;
  ASSERT_EQ(tl::gsc::WriteCardManagerContainerInRegistry(
                &rig.ctx, [] {
                  tl::gsc::AidRecord r{};
                  const Bytes aid = FromHex("A0000001510000");
                  std::memcpy(r.aid, aid.data(), aid.size());
                  r.length = 7;
                  return r;
                }()),
            0);
  uint8_t out[16];
  // Too few for the 7-byte AID. The call reports the size needed and fills the cache item all the
  // same.
  uint32_t length = 4;
  EXPECT_EQ(GetCardManagerAid(&rig.ctx, out, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(rig.Commands(), 0u);
  // Written to the cache item on the way.
  EXPECT_EQ(Hex(rig.ports.Item(rig.ctx.dataCacheHandle, tl::gsc::CACHE_ID_CARD_MANAGER_AID)), "A0000001510000");
  EXPECT_EQ(GetCardManagerAid(&rig.ctx, nullptr, nullptr), DRXCARD_BADPARAM);
}

TEST(GetCardManagerAid, FoundOnTheCardIsRemembered) {
  PivRig rig;
  uint8_t out[16];
  uint32_t length = sizeof out;
  ASSERT_EQ(GetCardManagerAid(&rig.ctx, out, &length), 0);
  EXPECT_EQ(Hex(Bytes(out, out + length)), "A000000151000000");
  EXPECT_EQ(Hex(rig.ports.Item(rig.ctx.dataCacheHandle, tl::gsc::CACHE_ID_CARD_MANAGER_AID)), "A000000151000000");
  tl::gsc::AidRecord rec{};
  ASSERT_EQ(tl::gsc::ReadCardManagerContainerFromRegistry(&rig.ctx, &rec), 0);
  EXPECT_EQ(rec.length, 8u);
  // Another binding of the same card: from the cache item, no APDU.
  PivRig again;
  again.ports.items = rig.ports.items;
  // The copied context brings the cache handle under which the copied items are filed. The profile
  // is cleared so that it cannot supply the AID instead.
  again.ctx = rig.ctx;
  std::memset(again.ctx.profile, 0, sizeof again.ctx.profile);
  length = sizeof out;
  ASSERT_EQ(GetCardManagerAid(&again.ctx, out, &length), 0);
  EXPECT_EQ(again.Commands(), 0u);
}

TEST(InitializeDRXCardContext, FillsTheProfile) {
  PivRig rig;
  ASSERT_EQ(InitializeDRXCardContext(&rig.ctx, 0, 0, "Maker", 5, nullptr, 0), 0);
  const uint8_t* p = rig.ctx.profile;
  EXPECT_EQ(p[0], 100);
  EXPECT_EQ(p[1], 150);
  // Byte 2 holds the length of the maker string that starts at byte 3, here 5.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 3), p[2]), "Maker");
  EXPECT_EQ(p[tl::gsc::GetIndexOfDrxcardContext(&rig.ctx, 6)], 8);
  EXPECT_EQ(p[tl::gsc::GetIndexOfDrxcardContext(&rig.ctx, 8)], 8);
}

TEST(GetCUID, ReadFromTheCardManagerWhateverIsSelected) {
  PivRig rig;
  ASSERT_EQ(SelectAppletWithoutCache(&rig.ctx, FromHex("A000000308000010000100").data(), 11, nullptr, nullptr), 0);
  // A known identifier would be returned without a read. The handle is dropped too, to show that
  // the call opens one again.
  rig.ctx.cuidLength = 0;
  rig.ctx.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  rig.card.sim->ClearLog();
  uint8_t out[16];
  uint32_t length = sizeof out;
  ASSERT_EQ(GetCUID(&rig.ctx, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), rig.card.sim->Manager().GetCplc().Cuid());
  const auto commands = Commands(rig);
  ASSERT_GE(commands.size(), 2u);
  // The last two commands are a SELECT with an 8-byte AID and GET DATA for 9F7F, the CPLC data. 2D
  // asks for 45 bytes: two of tag, one of length and 42 of value.
  EXPECT_EQ(commands[commands.size() - 2].substr(0, 10), "00A4040008");
  EXPECT_EQ(commands.back(), "80CA9F7F2D");
  EXPECT_EQ(rig.ctx.cuidLength, 10u);
  EXPECT_NE(rig.ctx.dataCacheHandle, DRXCARD_NO_CACHE_HANDLE);
  // Known identifier: no APDU; too small a room: 10.
  rig.card.sim->ClearLog();
  length = 9;
  EXPECT_EQ(GetCUID(&rig.ctx, out, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 10u);
  length = sizeof out;
  ASSERT_EQ(GetCUID(&rig.ctx, out, &length), 0);
  EXPECT_EQ(rig.Commands(), 0u);
}

TEST(GetCUID, UnreadableIdentifier) {
  PivRig rig;
  rig.ctx.cuidLength = 0;
  // A well-formed object whose 2-byte value is too short for an identifier. The length comes back
  // as 0, so no byte of out counts.
  rig.card.sim->Manager().SetCplcOverride(FromHex("9F7F02 0102"));
  uint8_t out[16];
  uint32_t length = sizeof out;
  EXPECT_EQ(GetCUID(&rig.ctx, out, &length), DRXCARD_NOSN);
  EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace tl::piv
