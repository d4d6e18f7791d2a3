/*
 * Asks a simulated card for access rights and compares the answers with fixed numbers. A rig
 * prepares the registry, puts in a card whose object table the test chooses, and loads the card's
 * data into a context. Its Ask method then calls the public entry point with a marker in the
 * result, so a result that was not written shows up. The two rights checks and the type mapping
 * need no card and are called directly. Cases that change the card or the current container build
 * a rig of their own, so no cached rule carries over.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ports.h"
#include "gscv2rsa.h"
#include "registry_fixture.h"
#include "tl/sim/gscv2_aca.h"
#include "tl/sim/gscv2_card.h"
#include "tl/sim/gscv2_rsa.h"

namespace tl::gsc {
namespace {

using sim::Bytes;
using sim::FromHex;
using testing::FakePorts;
using testing::MakeContext;

const Bytes kCuid = FromHex("40907861012311223344");
constexpr uint32_t kPki = 0x01140100;      // family 1, type 20, object 01 00
constexpr uint32_t kSki = 0x00160100;      // family 0, type 22, object 01 00
constexpr uint32_t kStatic = 0x020A0000;   // family 2, type 10
constexpr uint32_t kPin = 0x03180000;
// None of the expected rights has this value, so finding it after a call shows that the result was
// not written.
constexpr int32_t kUntouched = -77;

// Command entries of one object: sign 200, generate 206, key import 206,
// read tags never (201), read values 200, update tags 206, update values 200,
// authentication code 206.
const char kCommands[] = "42 00 00 46 00 02 D8 00 02 52 04 01 01 52 04 02 00 58 04 01 02 58 04 02 00 88 00 02";

// The standard object table of applet 01 (the containers' application id
// 01 00) listing the given objects with the same command entries, and the
// access-control applet's own record.
Bytes ObjectTable(const std::vector<uint16_t>& oids, const std::string& commands = kCommands) {
  const Bytes cmds = FromHex(commands);
  Bytes body = {0x01, 0x00};
  for (uint16_t oid : oids) {
    body.push_back(0x82);
    // The length counts the object id and the commands: the 28 default command bytes give 30, and
    // a body with one object is 2 + 32 = 34 bytes. Lengths are single bytes, so the body must stay
    // under 256.
    body.push_back(static_cast<uint8_t>(2 + cmds.size()));
    body.push_back(static_cast<uint8_t>(oid >> 8));
    body.push_back(static_cast<uint8_t>(oid));
    body.insert(body.end(), cmds.begin(), cmds.end());
  }
  Bytes table = {0x80, static_cast<uint8_t>(body.size())};
  table.insert(table.end(), body.begin(), body.end());
  const Bytes aca = FromHex("80 0F 1F 00 82 0B FF FF 20 00 00 24 00 00 2C 00 03");
  table.insert(table.end(), aca.begin(), aca.end());
  return table;
}

// The order of setup matters: the registry is written before LoadRegistryInfo, and the card and
// its table are in place before LoadCCCFromCache. The destructor body frees the registry data
// while root still exists, since members are destroyed after it.
struct Rig {
  tl::testing::TempRoot root;
  FakePorts fake;
  sim::GscV2Card card;
  DRXCARDContext ctx;
  explicit Rig(const sim::GscV2Options& options = {}, const std::vector<uint16_t>& oids = {0x0100},
               const std::string& commands = kCommands)
      : card(sim::MakeGscV2Card(options)) {
    testing::RegistryFixture{}.Write(root);
    LoadRegistryInfo();
    fake.SetCard(card.sim);
    sim::AcaOf(card).SetTable(sim::kAcrStandardObjects, ObjectTable(oids, commands));
    ctx = MakeContext(kCuid);
    InitializeProfileCommon(&ctx, 0, 0, nullptr, 0, nullptr, 0);
    EXPECT_EQ(LoadCCCFromCache(&ctx, false), 0);
  }
  ~Rig() { FreeRegistryInfo(); }
  void SetCurrentContainer(const Bytes& aid) {
    std::memcpy(ctx.currentContainer, aid.data(), aid.size());
    ctx.currentContainerLength = static_cast<uint32_t>(aid.size());
  }
  int32_t Ask(uint32_t action, uint32_t credential, int32_t* right, const uint32_t* services = nullptr,
              int32_t* rights = nullptr) {
    *right = kUntouched;
    return DRXCARDGetActionAccessRight(&ctx, action, credential, services, rights, nullptr, right, nullptr, nullptr);
  }
};

CARD_URL UrlOf(uint16_t oid) {
  CARD_URL url{};
  url.present = 1;
  std::memcpy(url.rid, sim::kGscRid.data(), 5);
  url.appType = 0x04;
  url.objectId[0] = static_cast<uint8_t>(oid >> 8);
  url.objectId[1] = static_cast<uint8_t>(oid);
  url.appId[0] = 0x01;
  return url;
}

// One container is asked under three families, because the family in the credential decides which
// rights are read. Action 3 shows it: PKI gives the import right 206, static the value-buffer
// update right 200. An expected -1 marks a right that is not read for that family, such as the
// authentication code (action 7) under PKI.
TEST(DRXCARDGetActionAccessRight, RightByActionForTheCurrentContainer) {
  const struct {
    uint32_t action;
    uint32_t credential;
    int32_t right;
  } cases[] = {
      {0, kPki, 201},  {1, kPki, 200},  {2, kPki, 206},  {3, kPki, 206},  {4, kPki, 201},
      {5, kPki, 206},  {6, kPki, 206},  {7, kPki, -1},   {8, kPki, 200},  {9, kPki, 200},
      {10, kPki, 206}, {11, kPki, 201}, {12, kPki, 201},
      // Symmetric-key rights: key import (command 4) and authentication code.
      {3, kSki, 206},  {6, kSki, -1},   {7, kSki, 206},  {8, kSki, -1},
      // Static family: no key import right, so updates take the value-buffer right.
      {3, kStatic, 200}, {8, kStatic, -1}, {9, kStatic, 200},
  };
  Rig rig;
  rig.SetCurrentContainer(FromHex("A0000000790100"));
  for (const auto& c : cases) {
    int32_t right = 0;
    EXPECT_EQ(rig.Ask(c.action, c.credential, &right), 0) << c.action << " " << std::hex << c.credential;
    EXPECT_EQ(right, c.right) << c.action << " " << std::hex << c.credential;
  }
}

// With no current container the answer depends on the action. 0 and 11 return at once with the
// result unwritten, 2 has a fixed 206, and 4 falls back to 200. 8 and 6 find the container through
// the credential, while the PIN credential leads to none, so its read stays -1.
TEST(DRXCARDGetActionAccessRight, WithoutCurrentContainer) {
  const struct {
    const char* name;
    uint32_t action;
    uint32_t credential;
    int32_t right;
  } cases[] = {
      {"no operation", 0, kPki, kUntouched},
      {"general authenticate", 11, kPki, kUntouched},
      {"clear card", 2, kPki, 206},
      {"tag list", 4, kPki, 200},
      {"private key by credential", 8, kPki, 200},
      {"key generation by credential", 6, kPki, 206},
      {"read of the PIN credential", 9, kPin, -1},
      {"read of the current-container value", 9, 0xFFFFFFFFu, -1},
      {"key-generation mode without its container", 5, kPki, 200},
  };
  Rig rig;
  for (const auto& c : cases) {
    int32_t right = 0;
    EXPECT_EQ(rig.Ask(c.action, c.credential, &right), 0) << c.name;
    EXPECT_EQ(right, c.right) << c.name;
  }
  // A credential whose container is not on the card.
  int32_t right = 0;
  EXPECT_EQ(rig.Ask(8, 0x01140200, &right), DRXCARD_BADAID);
  EXPECT_EQ(DRXCARDGetActionAccessRight(nullptr, 8, kPki, nullptr, nullptr, nullptr, &right, nullptr, nullptr),
            DRXCARD_BADPARAM);
  EXPECT_EQ(DRXCARDGetActionAccessRight(&rig.ctx, 8, kPki, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            DRXCARD_BADPARAM);
}

// The current container is resolved before the action is looked at, so even 0 and 2, which need no
// container, fail. The last identifier is one byte shorter than the one the other tests use.
TEST(DRXCARDGetActionAccessRight, CurrentContainerThatIsNoCardURL) {
  const Bytes cases[] = {sim::kGscAcaAid, FromHex("A000000151000000"), FromHex("A00000007901")};
  for (const Bytes& aid : cases) {
    Rig rig;
    rig.SetCurrentContainer(aid);
    for (uint32_t action : {0u, 2u, 4u, 8u, 11u}) {
      int32_t right = 0;
      EXPECT_EQ(rig.Ask(action, kPki, &right), DRXCARD_BADAID) << sim::Hex(aid) << " " << action;
      EXPECT_EQ(right, kUntouched);
    }
  }
}

TEST(DRXCARDGetActionAccessRight, ReadNeedsNoPinOnceTheValueBufferIsInTheLoginData) {
  // Value-buffer read under the PIN rule.
  Rig rig({}, {0x0100}, "42 00 00 46 00 02 D8 00 02 52 04 01 00 52 04 02 02 58 04 01 02 58 04 02 02");
  rig.SetCurrentContainer(FromHex("A0000000790100"));
  int32_t right = 0;
  ASSERT_EQ(rig.Ask(9, kPki, &right), 0);
  EXPECT_EQ(right, 206);
  const Bytes buffer = FromHex("0300AABBCC");
  // The entry goes under the same container, sub id and login-data class that ActionAccessRight
  // looks up, which is what turns the second answer from 206 into 200.
  ASSERT_EQ(SetCacheCardURLData(&rig.ctx, UrlOf(0x0100), true, CACHE_ID_APPLET_DATA, kSubValueBuffer, kLoginData,
                                buffer.data(), static_cast<uint32_t>(buffer.size())),
            0);
  ASSERT_EQ(rig.Ask(9, kPki, &right), 0);
  EXPECT_EQ(right, 200);
  // Another action keeps the card's rule.
  ASSERT_EQ(rig.Ask(10, kPki, &right), 0);
  EXPECT_EQ(right, 206);
}

// Two PKI objects in applet 01 00: 01 00 with a 2048-bit slot, 01 01 with a
// 1024-bit one; value-buffer updates under the PIN (206).
struct FitRig : Rig {
  // Static, because it supplies an argument for the Rig base before the FitRig object is built.
  static sim::GscV2Options Options() {
    sim::GscV2Options options;
    options.containers = {{0x04, 0x0100, 0x0100}, {0x04, 0x0101, 0x0100}};
    return options;
  }
  explicit FitRig(bool smallSlotUsed)
      : Rig(Options(), {0x0100, 0x0101},
            "42 00 00 46 00 02 D8 00 02 52 04 01 01 52 04 02 00 58 04 01 02 58 04 02 02 88 00 02") {
    // Both objects share one application id, so one property answer describes both. Sizes are in
    // bytes: 256 is the 2048-bit slot, 128 the 1024-bit one.
    card.containers[0]->SetProperties(sim::ContainerProperties(
        {sim::PkiObjectItem(0x0100, 256, false), sim::PkiObjectItem(0x0101, 128, smallSlotUsed)}));
  }
};

// The type in the credential picks the key size: 0x14 asks for 128 bytes, 0x15 for 256, 0x13 for
// 96. In the first case object 01 00 is refused for its 256 bytes and 01 01 fits, so the -1
// entries become 200 for signing, 206 for generation and 200 for reading, and the answer is the
// update right 206. When nothing fits, the answer is 200 and the requested rights come back
// unchanged.
TEST(DRXCARDGetActionAccessRight, CreationFindsAFreeKeyContainerOfTheSize) {
  const uint32_t services[6] = {201, 202, 203, 204, 205, 209};
  const struct {
    const char* name;
    bool smallSlotUsed;
    uint32_t credential;
    std::vector<int32_t> requested;
    int32_t right;
    std::vector<int32_t> after;
  } cases[] = {
      {"free 1024-bit slot, rights asked of it", false, 0x01140000, {-1, -1, -1, -1, -1, -1}, 206,
       {200, 200, 206, 200, 200, 200}},
      {"208 accepts the container's right", false, 0x01140000, {208, 200, 208, -1, 208, 209}, 206,
       {208, 200, 208, 200, 208, 209}},
      {"the slot is taken", true, 0x01140000, {-1, -1, -1, -1, -1, -1}, 200, {-1, -1, -1, -1, -1, -1}},
      {"a requested right the rules do not give", false, 0x01140000, {206, -1, -1, -1, -1, -1}, 200,
       {206, -1, -1, -1, -1, -1}},
      {"free 2048-bit slot", true, 0x01150000, {-1, -1, -1, -1, -1, -1}, 206, {200, 200, 206, 200, 200, 200}},
      {"no 768-bit slot", false, 0x01130000, {-1, -1, -1, -1, -1, -1}, 200, {-1, -1, -1, -1, -1, -1}},
  };
  for (const auto& c : cases) {
    FitRig rig(c.smallSlotUsed);
    std::vector<int32_t> rights = c.requested;
    int32_t right = 0;
    EXPECT_EQ(rig.Ask(1, c.credential, &right, services, rights.data()), 0) << c.name;
    EXPECT_EQ(right, c.right) << c.name;
    EXPECT_EQ(rights, c.after) << c.name;
  }
}

// The credential 20 is 0x00000014, which leaves family 0 and type 0. GetAppletAidByARConf answers
// DRXCARD_BADPARAM for that type, the search runs to its end, and the result is 200.
TEST(DRXCARDGetActionAccessRight, CreationOfABareTypeReadsAsSymmetricFamily) {
  sim::GscV2Options options;
  options.containers = {{0x04, 0x0100, 0x0100}, {0x02, 0x0300, 0x0300}};
  // Value-buffer updates under the PIN.
  Rig rig(options, {0x0100}, "42 00 00 46 00 02 D8 00 02 52 04 01 01 52 04 02 00 58 04 01 02 58 04 02 02 88 00 02");
  const uint32_t services[5] = {100, 101, 102, 103, 104};
  int32_t rights[5] = {-1, -1, -1, -1, -1};
  int32_t right = 0;
  // Family 0, type 0: every symmetric-key container refuses the type.
  EXPECT_EQ(rig.Ask(1, 20, &right, services, rights), 0);
  EXPECT_EQ(right, 200);
  // With a current container the container's value-buffer update right.
  rig.SetCurrentContainer(FromHex("A0000000790100"));
  // The current container takes the place of the search, so the arrays are not looked at.
  EXPECT_EQ(rig.Ask(1, 20, &right, services, rights), 0);
  EXPECT_EQ(right, 206);
  // Action 1 without its arrays.
  rig.ctx.currentContainerLength = 0;
  EXPECT_EQ(rig.Ask(1, kPki, &right), DRXCARD_BADPARAM);
}

// The first two cases end in DRXCARD_BADAID from the container search, yet their rights are
// already completed: 301 and 303 default to 200, 302 and 304 to 208. In the second case the
// defaults follow the service, not its place in the array. The other errors come before any
// filling, so those arrays stay as given.
TEST(DRXCARDGetActionAccessRight, StaticCreationCompletesTheRights) {
  const struct {
    const char* name;
    std::vector<uint32_t> services;
    std::vector<int32_t> rights;
    int32_t rc;
    std::vector<int32_t> after;
  } cases[] = {
      {"defaults", {301, 302, 303, 304}, {-1, -1, -1, -1}, DRXCARD_BADAID, {200, 208, 200, 208}},
      {"any order", {304, 303, 302, 301}, {-1, 206, -1, 201}, DRXCARD_BADAID, {208, 206, 208, 201}},
      {"unknown service", {301, 302, 303, 305}, {-1, -1, -1, -1}, DRXCARD_BADPARAM, {-1, -1, -1, -1}},
      {"service twice", {301, 301, 303, 304}, {-1, -1, -1, -1}, DRXCARD_BADPARAM, {-1, -1, -1, -1}},
      {"unknown right", {301, 302, 303, 304}, {-1, 207, -1, -1}, DRXCARD_UNKNOWNAR, {-1, 207, -1, -1}},
  };
  for (const auto& c : cases) {
    Rig rig;
    std::vector<int32_t> rights = c.rights;
    int32_t right = 0;
    // No static container of the type's service on this card.
    EXPECT_EQ(rig.Ask(1, kStatic, &right, c.services.data(), rights.data()), c.rc) << c.name;
    EXPECT_EQ(right, kUntouched) << c.name;
    EXPECT_EQ(rights, c.after) << c.name;
  }
}

// Type 20 needs 128 bytes: object 01 01 has them, while 01 00 with 256 is a mismatch. A type of
// the other family, or an application type other than 2 and 4, is a wrong parameter and is refused
// before the card is asked.
TEST(GetAppletAidByARConf, KindAndTypeChecks) {
  FitRig rig(false);
  const uint32_t pkiServices[6] = {201, 202, 203, 204, 205, 209};
  int32_t rights[6] = {-1, -1, -1, -1, -1, -1};
  EXPECT_EQ(GetAppletAidByARConf(&rig.ctx, UrlOf(0x0101), 4, 20, pkiServices, rights), 0);
  EXPECT_EQ(GetAppletAidByARConf(&rig.ctx, UrlOf(0x0100), 4, 20, pkiServices, rights), DRXCARD_NOMOREID);
  EXPECT_EQ(GetAppletAidByARConf(&rig.ctx, UrlOf(0x0100), 4, 22, pkiServices, rights), DRXCARD_BADPARAM);
  EXPECT_EQ(GetAppletAidByARConf(&rig.ctx, UrlOf(0x0100), 2, 20, pkiServices, rights), DRXCARD_BADPARAM);
  EXPECT_EQ(GetAppletAidByARConf(&rig.ctx, UrlOf(0x0100), 1, 20, pkiServices, rights), DRXCARD_BADPARAM);
}

// A refusal must leave the entries as asked, including -1 entries that had already matched earlier
// in the loop. In the third case generation is 201, so the request 206 for service 203 passes and
// stays, while the sign entries fill with 206 and the read entries with 200.
TEST(PKIIsAccessConditionSatisfied, EntryByEntry) {
  const uint32_t services[6] = {201, 202, 203, 204, 205, 209};
  const struct {
    const char* name;
    std::vector<int32_t> requested;
    int32_t r1, r0, r6;
    int32_t fits;
    std::vector<int32_t> after;
  } cases[] = {
      {"equal rights", {206, 206, 200, 200, 200, 200}, 200, 206, 200, 1, {206, 206, 200, 200, 200, 200}},
      {"sign right differs", {200, -1, -1, -1, -1, -1}, 200, 206, 200, 0, {200, -1, -1, -1, -1, -1}},
      {"generation never: anything goes", {-1, -1, 206, -1, -1, -1}, 201, 206, 200, 1,
       {206, 206, 206, 200, 200, 200}},
      {"generation right differs", {-1, -1, 206, -1, -1, -1}, 200, 206, 200, 0, {-1, -1, 206, -1, -1, -1}},
      {"209 is only filled", {-1, -1, -1, -1, -1, 215}, 200, 206, 200, 1, {206, 206, 200, 200, 200, 215}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> rights = c.requested;
    EXPECT_EQ(PKIIsAccessConditionSatisfied(services, rights.data(), c.r1, c.r0, c.r6), c.fits) << c.name;
    EXPECT_EQ(rights, c.after) << c.name;
  }
}

// The four container rights passed in all differ, so swapped parameters would show: 101 must get
// 204 and 104 must get 202. Service 102 is held against the fixed 200, hence a request of 206 is
// refused.
TEST(SKIIsAccessConditionSatisfied, EveryServiceChecked) {
  const struct {
    const char* name;
    std::vector<uint32_t> services;
    std::vector<int32_t> requested;
    int32_t fits;
    std::vector<int32_t> after;
  } cases[] = {
      // rights of commands 3, 8, 6, 4: 206, 202, 200, 204
      {"all asked", {100, 101, 102, 103, 104}, {-1, -1, -1, -1, -1}, 1, {206, 204, 200, 200, 202}},
      {"102 is always 200", {100, 101, 102, 103, 104}, {-1, -1, 206, -1, -1}, 0, {-1, -1, 206, -1, -1}},
      {"service outside 100-104", {100, 101, 102, 103, 105}, {-1, -1, -1, -1, -1}, 0, {-1, -1, -1, -1, -1}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> rights = c.requested;
    EXPECT_EQ(SKIIsAccessConditionSatisfied(c.services.data(), rights.data(), 206, 202, 200, 204), c.fits) << c.name;
    EXPECT_EQ(rights, c.after) << c.name;
  }
}

TEST(GetV2ServiceFromType, StaticTypes) {
  for (uint32_t t : {10u, 12u, 30u, 31u, 49u, 50u, 53u, 57u, 59u, 60u}) EXPECT_EQ(GetV2ServiceFromType(t), 15) << t;
  for (uint32_t t : {28u, 32u, 33u, 51u, 52u, 54u, 55u, 56u}) EXPECT_EQ(GetV2ServiceFromType(t), 13) << t;
  // 11, 29, 58 and 61 lie right beside listed types, so a list widened into a range would be
  // caught.
  for (uint32_t t : {0u, 11u, 29u, 58u, 61u, 255u}) EXPECT_EQ(GetV2ServiceFromType(t), 0) << t;
}

}  // namespace
}  // namespace tl::gsc
