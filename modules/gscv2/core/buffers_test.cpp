/*
 * Drives the reading and updating of a container's tag and value buffers against a simulated card,
 * checking results, card contents and the exact commands sent. A test builds a Rig, puts items on
 * the card through Pair(), calls the module and then looks at return codes, the buffers or the
 * command log. Warm() belongs after the card is set up, because it reads the properties and access
 * rules and then clears the log. An empty log after a read proves that the answer came from a
 * cache. On the card a two-byte little-endian length precedes the data, so card offsets are data
 * offsets plus two.
 */
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ports.h"
#include "gscv2access.h"
#include "gscv2buffers.h"
#include "gscv2items.h"
#include "registry_fixture.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_aca.h"
#include "tl/sim/gscv2_card.h"

namespace tl::gsc {
namespace {

using sim::Bytes;
using sim::FromHex;
using testing::FakePorts;
using testing::MakeContext;

const Bytes kCuid = FromHex("40907861012311223344");
// Seven bytes: the five-byte RID and the two-byte applet ID. The literal 7 passed to
// GetCardURLFromAppletAid has to match this length.
const Bytes kContainerAid = FromHex("A0000000790100");

// An empty 2048-bit PKI object 01 00 with the given buffer sizes.
Bytes PkiProperties(uint16_t tagSize, uint16_t valueSize) {
  // The two sizes go in low byte first, so 0x0400 becomes 00 04. They take two bytes each whatever
  // their value, which keeps the fixed length bytes before them correct.
  Bytes p = FromHex("01050001000000 5110 41020100 4205 00");
  p.push_back(static_cast<uint8_t>(tagSize));
  p.push_back(static_cast<uint8_t>(tagSize >> 8));
  p.push_back(static_cast<uint8_t>(valueSize));
  p.push_back(static_cast<uint8_t>(valueSize >> 8));
  const Bytes key = FromHex("4303002000");
  p.insert(p.end(), key.begin(), key.end());
  return p;
}

// Repeatable pseudo-random bytes from a linear congruential generator. Bits 16 to 23 are used
// because the low bits of such a generator repeat after short periods. Seed 1 gives the state
// 0x41C67EA6 first, hence the byte C6. A shorter pattern is a prefix of a longer one with the same
// seed.
Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  uint32_t x = seed;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// The module on a simulated card with one PKI container (object 01 00).
struct Rig {
  tl::testing::TempRoot root;
  FakePorts fake;
  sim::GscV2Card card = sim::MakeGscV2Card();
  DRXCARDContext ctx{};
  CARD_URL url{};

  // A block size of 0 leaves the choice to the module's defaults. The card must be attached before
  // the CCC is loaded and the URL is looked up. The current container is set last because the Item
  // functions take no URL and find their container through the context. Checks use EXPECT, as
  // fatal gtest assertions cannot be used in a constructor.
  explicit Rig(uint8_t readBlock = 0, uint8_t updateBlock = 0) {
    testing::RegistryFixture{}.Write(root);
    LoadRegistryInfo();
    fake.SetCard(card.sim);
    ctx = MakeContext(kCuid);
    InitializeProfileCommon(&ctx, readBlock, updateBlock, nullptr, 0, nullptr, 0);
    EXPECT_EQ(LoadCCCFromCache(&ctx, false), 0);
    EXPECT_EQ(GetCardURLFromAppletAid(&ctx, kContainerAid.data(), 7, &url), 0);
    std::memcpy(ctx.currentContainer, kContainerAid.data(), kContainerAid.size());
    ctx.currentContainerLength = static_cast<uint32_t>(kContainerAid.size());
  }
  // The destructor body runs before the members are destroyed, so the registry info is freed while
  // the temporary root still exists.
  ~Rig() { FreeRegistryInfo(); }

  sim::BufferPair& Pair() { return *card.containers[0]->Object(0x0100); }
  // Commands with the given INS since the last Clear().
  std::vector<std::string> Sent(uint8_t ins) const {
    std::vector<std::string> out;
    for (const auto& e : card.sim->Log()) {
      // The instruction is the second byte of a command, so anything shorter is skipped instead of
      // being read past its end.
      if (e.command.size() >= 2 && e.command[1] == ins) out.push_back(sim::Hex(e.command));
    }
    return out;
  }
  size_t SentCount() const { return card.sim->Log().size(); }
  void Clear() { card.sim->ClearLog(); }
  // Warms the properties and the access rules so that logs hold only the
  // buffer commands.
  void Warm() {
    ContainerProps props;
    EXPECT_EQ(ReadContainerProps(&ctx, url, &props), 0);
    uint32_t flag = 0;
    EXPECT_EQ(CheckTagPresence(&ctx, url, 0x01, &flag), 0);
    Clear();
  }
  // Offers the largest buffer and reads from offset 0, which yields the data without its length
  // prefix. On failure the result is empty, so leftovers in the output cannot pass for data;
  // callers check rc to tell that from an empty buffer.
  Bytes ReadWhole(uint8_t kind, int32_t* rc) {
    Bytes out(kMaxBufferData);
    uint32_t length = kMaxBufferData;
    *rc = ReadBufferOnCard(&ctx, url, kind, out.data(), &length, 0, false);
    out.resize(*rc == 0 ? length : 0);
    return out;
  }
};

std::string ReadCmd(uint16_t offset, uint8_t kind, uint8_t n) {
  // The offset travels high byte first in P1 and P2, followed by two data bytes: the buffer kind
  // and the count wanted. ReadCmd(202, 2, 50) gives 80 52 00 CA 02 02 32.
  return sim::Hex({0x80, 0x52, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), 0x02, kind, n});
}

TEST(ReadBufferOnCard, ReadsTheLengthThenBlocksAndServesTheSecondReadFromTheCache) {
  struct Case {
    uint8_t readBlock;
    std::vector<std::string> expected;
  };
  // The two-byte length is read first, then 250 data bytes from card offset 2. Blocks of 100 give
  // offsets 2, 102 and 202 with 50 bytes left over; 255 covers all 250 in one command. Rows 100
  // and 0 expect the same commands, so the default is 100.
  const Case cases[] = {
      {100, {ReadCmd(0, 2, 2), ReadCmd(2, 2, 100), ReadCmd(102, 2, 100), ReadCmd(202, 2, 50)}},
      {0, {ReadCmd(0, 2, 2), ReadCmd(2, 2, 100), ReadCmd(102, 2, 100), ReadCmd(202, 2, 50)}},
      {255, {ReadCmd(0, 2, 2), ReadCmd(2, 2, 250)}},
      {1, {}},  // 2 + 250 single-byte reads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.readBlock);
    Rig rig(c.readBlock);
    rig.Pair().Add(0x85, Pattern(250));
    rig.Warm();
    int32_t rc = -1;
    EXPECT_EQ(rig.ReadWhole(kValueBuffer, &rc), Pattern(250));
    EXPECT_EQ(rc, 0);
    if (c.readBlock == 1) {
      // One command fetches the length and 250 fetch one data byte each, so 251 in total.
      EXPECT_EQ(rig.Sent(0x52).size(), 251u);
    } else {
      EXPECT_EQ(rig.Sent(0x52), c.expected);
    }
    rig.Clear();
    EXPECT_EQ(rig.ReadWhole(kValueBuffer, &rc), Pattern(250));
    EXPECT_EQ(rig.SentCount(), 0u);
  }
}

TEST(ReadBufferOnCard, AnswerOfAnotherLengthThanAskedIsRefusedAndNotCached) {
  for (auto kind : {sim::SwitchKind::kShort, sim::SwitchKind::kLong}) {
    Rig rig;
    rig.Pair().Add(0x85, Pattern(250));
    rig.Warm();
    // The length and the first 100-byte block pass, and the fault hits the second block. By then
    // part of the data has been read, which is what must not end up in the cache.
    rig.card.sim->AddSwitch(sim::Switch::Of(kind).OnIns(0x52).After(2).WithN(1));
    int32_t rc = 0;
    (void)rig.ReadWhole(kValueBuffer, &rc);
    EXPECT_EQ(rc, DRXCARD_READFAILED);
    rig.Clear();
    EXPECT_EQ(rig.ReadWhole(kValueBuffer, &rc), Pattern(250));
    EXPECT_EQ(rc, 0);
    // Correct data alone would not show where it came from; the logged reads show that the card
    // was asked again.
    EXPECT_FALSE(rig.Sent(0x52).empty());
  }
}

TEST(ReadBufferOnCard, PartReadsMustLieInsideTheBuffer) {
  Rig rig;
  rig.Pair().Add(0x85, Pattern(20));
  rig.Warm();
  Bytes out(64);
  // Uncached: past the value-buffer size of the properties (2048).
  uint32_t length = 10;
  // Nothing is cached yet, so the declared size is the limit: 2045 + 10 = 2055 passes even 2048
  // plus the two prefix bytes.
  EXPECT_EQ(ReadBufferOnCard(&rig.ctx, rig.url, kValueBuffer, out.data(), &length, 2045, false), DRXCARD_BADPARAM);
  int32_t rc = -1;
  (void)rig.ReadWhole(kValueBuffer, &rc);
  ASSERT_EQ(rc, 0);
  rig.Clear();
  // Cached copy of 20 bytes: inside, at its end, and one byte past it.
  length = 5;
  // A non-zero offset counts the length prefix, so 2 + 15 starts at data byte 15 and five bytes
  // end exactly at byte 20. Six bytes would need a 21st, and an offset of 2 + 21 starts beyond the
  // end.
  ASSERT_EQ(ReadBufferOnCard(&rig.ctx, rig.url, kValueBuffer, out.data(), &length, 2 + 15, false), 0);
  const Bytes stored = Pattern(20);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), Bytes(stored.begin() + 15, stored.end()));
  length = 6;
  EXPECT_EQ(ReadBufferOnCard(&rig.ctx, rig.url, kValueBuffer, out.data(), &length, 2 + 15, false), DRXCARD_BADPARAM);
  length = 1;
  EXPECT_EQ(ReadBufferOnCard(&rig.ctx, rig.url, kValueBuffer, out.data(), &length, 2 + 21, false), DRXCARD_BADPARAM);
  EXPECT_EQ(rig.SentCount(), 0u);
}

TEST(ReadBufferOnCard, LengthBeyondThePropertiesSizeIsTooSmallWithThatSize) {
  Rig rig;
  // The card holds 150 bytes while the properties allow 100. The caller's buffer is large enough
  // for either, so the error and the returned 100 stem from the declared size. The properties are
  // replaced before Warm() reads them.
  rig.card.containers[0]->SetProperties(PkiProperties(0x0400, 100));
  rig.Pair().Add(0x85, Pattern(150));
  rig.Warm();
  int32_t rc = 0;
  Bytes out(kMaxBufferData);
  uint32_t length = kMaxBufferData;
  EXPECT_EQ(ReadBufferOnCard(&rig.ctx, rig.url, kValueBuffer, out.data(), &length, 0, false), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 100u);
  (void)rc;
}

std::vector<std::string> UpdateCommands(const Rig& rig) { return rig.Sent(0x58); }

TEST(UpdateBufferOnCard, SendsTheLengthThenOnlyTheChangedBytesInBlocks) {
  struct Case {
    uint8_t updateBlock;
    uint32_t first;
    std::vector<std::pair<uint16_t, size_t>> blocks;  // card offset, data bytes
  };
  // The update block size counts the kind byte, so 150 carries 149 data bytes: 149 + 149 + 102 =
  // 400, at card offsets 2, 151 and 300. A first changed byte of 300 starts at offset 302. With
  // first equal to the length, only the length command is sent.
  const Case cases[] = {
      {150, 300, {{302, 100}}},
      {150, 0, {{2, 149}, {151, 149}, {300, 102}}},
      {0, 0, {{2, 149}, {151, 149}, {300, 102}}},  // 0: the default
      {1, 0, {{2, 149}, {151, 149}, {300, 102}}},  // no data byte per command: the default
      {2, 397, {{399, 1}, {400, 1}, {401, 1}}},
      {150, 400, {}},
  };
  const Bytes data = Pattern(400);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.updateBlock) + "/" + std::to_string(c.first));
    Rig rig(0, c.updateBlock);
    rig.Warm();
    ASSERT_EQ(UpdateBufferOnCard(&rig.ctx, rig.url, kValueBuffer, data.data(), 400, c.first, false), 0);
    const auto sent = UpdateCommands(rig);
    ASSERT_EQ(sent.size(), c.blocks.size() + 1);
    // Written at offset 0 with three data bytes: kind 02 and the length 400, or 0x0190, low byte
    // first as 90 01.
    EXPECT_EQ(sent[0], "805800000302" "9001");
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      const auto [offset, n] = c.blocks[i];
      Bytes expect = {0x80, 0x58, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                      static_cast<uint8_t>(n + 1), 0x02};
      expect.insert(expect.end(), data.begin() + (offset - 2), data.begin() + (offset - 2 + n));
      EXPECT_EQ(sent[i + 1], sim::Hex(expect));
    }
    // The cache holds the whole new data.
    rig.Clear();
    int32_t rc = -1;
    // In the row starting at 300 the card never received bytes 0 to 299, so the full data can only
    // come from the array passed to the update.
    EXPECT_EQ(rig.ReadWhole(kValueBuffer, &rc), data);
    EXPECT_EQ(rig.SentCount(), 0u);
  }
}

TEST(UpdateBufferOnCard, FailureMidwayDropsTheCachedBufferAndDecodedValues) {
  Rig rig;
  rig.Pair().Add(0x85, FromHex("0048454C4C4F"));  // flag 0, "HELLO"
  rig.Warm();
  Bytes value(16);
  uint32_t length = 16;
  // Fills the cache of decoded values, and the read below that of the raw buffer. Both have to be
  // filled, or the test could not show that the failure drops them.
  ASSERT_EQ(ReadStaticValue(&rig.ctx, rig.url, 0x85, value.data(), &length, false), 0);
  int32_t rc = -1;
  ASSERT_EQ(rig.ReadWhole(kValueBuffer, &rc).size(), 6u);
  // The second data block fails: the card holds the new length and the
  // first block.
  rig.card.sim->AddSwitch(sim::Switch::Of(sim::SwitchKind::kSw).OnIns(0x58).After(2).WithSw(0x6982));
  // With the default block size, 300 bytes go out as 149 + 149 + 2, so the failing command is the
  // one carrying bytes 149 to 297.
  Bytes data = Pattern(300);
  data[0] = 0x00;  // flag 0: item 85 now reads as data[1..5]
  EXPECT_EQ(UpdateBufferOnCard(&rig.ctx, rig.url, kValueBuffer, data.data(), 300, 0, false), DRXCARD_ACCESSDENIED);
  // The item's value is asked of the card again, and is what the card holds.
  rig.Clear();
  length = 16;
  ASSERT_EQ(ReadStaticValue(&rig.ctx, rig.url, 0x85, value.data(), &length, false), 0);
  EXPECT_EQ(Bytes(value.begin(), value.begin() + length), Bytes(data.begin() + 1, data.begin() + 6));
  // The item still spans six bytes at offset 2, flag included, and is fetched directly without
  // reading the buffer length first.
  EXPECT_EQ(rig.Sent(0x52), std::vector<std::string>{ReadCmd(2, 2, 6)});
  // So is the whole buffer: the new length and the first block.
  rig.Clear();
  const Bytes onCard = rig.ReadWhole(kValueBuffer, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(onCard.size(), 300u);
  EXPECT_EQ(Bytes(onCard.begin(), onCard.begin() + 149), Bytes(data.begin(), data.begin() + 149));
  EXPECT_FALSE(rig.Sent(0x52).empty());
}

TEST(UpdateStaticBuffer, StoresShortValuesPlainAndLongOnesCompressedWhenNotLonger) {
  const Bytes ten(10, 0x41);
  const Bytes compressible(600, 0x42);
  const Bytes random = Pattern(50, 7);
  struct Case {
    const char* name;
    const Bytes* value;
    uint8_t flag;
  };
  // The first stored byte tells whether the rest is plain (0) or compressed (1). The 50
  // pseudo-random bytes do not shrink under zlib, so they stay plain despite their length; 600
  // equal bytes shrink to a few.
  const Case cases[] = {{"ten", &ten, 0}, {"compressible", &compressible, 1}, {"random", &random, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_EQ(UpdateStaticBuffer(&rig.ctx, rig.url, 0x85, c.value->data(), static_cast<uint32_t>(c.value->size()),
                                 0, false),
              0);
    const Bytes stored = rig.Pair().values;
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored[0], c.flag);
    if (c.flag == 0) {
      EXPECT_EQ(stored, [&] { Bytes b{0}; b.insert(b.end(), c.value->begin(), c.value->end()); return b; }());
    } else {
      EXPECT_LT(stored.size(), c.value->size());
    }
    Bytes out(kMaxInflated);
    uint32_t length = kMaxInflated;
    ASSERT_EQ(ReadStaticBuffer(&rig.ctx, rig.url, 0x85, out.data(), &length, false), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), *c.value);
  }
}

// A 2,000-byte certificate-like value that zlib packs to between 1,000 and
// 1,500 bytes.
Bytes Certificate() {
  // The pseudo-random start hardly compresses, while the rest repeats every seven bytes and packs
  // well, so the compressed form is shorter than the input.
  Bytes cert = Pattern(600, 3);
  while (cert.size() < 2000) cert.push_back(static_cast<uint8_t>(cert.size() % 7));
  return cert;
}

TEST(UpdateStaticBuffer, CertificateGoesAsFlagItemThenCompressedValueAndReadsBackEqual) {
  Rig rig;
  const Bytes cert = Certificate();
  ASSERT_EQ(UpdateStaticBuffer(&rig.ctx, rig.url, 0x70, cert.data(), 2000, 0, false), 0);
  Bytes packed(compressBound(2000));
  uLongf packedLength = packed.size();
  // The test packs the value itself with zlib's default level, so the comparison below requires
  // the stored stream to match byte for byte.
  ASSERT_EQ(compress(packed.data(), &packedLength, cert.data(), 2000), Z_OK);
  packed.resize(packedLength);
  sim::BufferPair expected;
  // For tag 70 the compression flag is an item of its own, 71, and the value has no leading flag
  // byte. Whole buffers are compared, so 71 must also come before 70.
  expected.Add(0x71, {0x01});
  expected.Add(0x70, packed);
  EXPECT_EQ(rig.Pair().tags, expected.tags);
  EXPECT_EQ(rig.Pair().values, expected.values);

  Bytes out(kMaxInflated);
  uint32_t length = kMaxInflated;
  ASSERT_EQ(ReadStaticBuffer(&rig.ctx, rig.url, 0x70, out.data(), &length, false), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), cert);
  length = kMaxInflated;
  ASSERT_EQ(ReadStaticValue(&rig.ctx, rig.url, 0x70, out.data(), &length, false), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), cert);
}

TEST(UpdateStaticBuffer, WriteThatDoesNotFitSendsNoUpdate) {
  Rig rig;
  // The tag buffer holds one 2-byte entry at most: 2 + 2 bytes.
  rig.card.containers[0]->SetProperties(PkiProperties(4, 2048));
  rig.Pair().Add(0x85, {0x00, 0x01});
  rig.Warm();
  const Bytes value = {0x01, 0x02};
  // A second entry would need 2 + 4 = 6 bytes against the 4 allowed. The refusal must come before
  // any update command, or the card would be left half changed.
  EXPECT_EQ(UpdateStaticBuffer(&rig.ctx, rig.url, 0x86, value.data(), 2, 0, true), DRXCARD_NOMORESPACE);
  EXPECT_TRUE(UpdateCommands(rig).empty());
  // Replacing the one item still fits.
  EXPECT_EQ(UpdateStaticBuffer(&rig.ctx, rig.url, 0x85, value.data(), 2, 0, true), 0);
}

TEST(UpdateStaticBuffer, RemovingAnAbsentItem) {
  Rig rig;
  rig.Pair().Add(0x85, {0x00, 0x01});
  rig.Warm();
  // The 1 asks for removal, and the last argument decides whether a missing item is an error.
  // ItemDelete below reports it as one.
  EXPECT_EQ(UpdateStaticBuffer(&rig.ctx, rig.url, 0x86, nullptr, 0, 1, false), 0);
  EXPECT_EQ(UpdateStaticBuffer(&rig.ctx, rig.url, 0x86, nullptr, 0, 1, true), DRXCARD_UNKNOWNCREDID);
  EXPECT_TRUE(UpdateCommands(rig).empty());
  EXPECT_EQ(ItemDelete(&rig.ctx, 0x86), DRXCARD_UNKNOWNCREDID);
  EXPECT_EQ(ItemDelete(&rig.ctx, 0x85), 0);
  EXPECT_TRUE(rig.Pair().tags.empty());
}

// Object rules with the value buffer's READ BUFFER under the given rule id
// (00 always, 02 PIN).
void ValueReadRule(sim::GscV2Card& card, const char* rule) {
  // The rule fills exactly one byte of the table, so it must be two hex digits; any other length
  // would shift or break what follows.
  sim::AcaOf(card).SetTable(sim::kAcrStandardObjects,
                            FromHex(std::string("80 1F 01 00 82 1B 01 00 42 00 02 46 00 02 D8 00 02 52 04 01 00 52 04 "
                                                "02 ") +
                                    rule +
                                    " 58 04 01 02 58 04 02 02 80 0F 1F 00 82 0B FF FF 20 00 00 24 00 00 2C 00 03"));
}

TEST(ReadStaticValue, SecondReadOfAnAlwaysOrPinReadableValueSendsNothing) {
  struct Case {
    const char* rule;
    int32_t right;
  };
  for (const auto& c : {Case{"00", 200}, Case{"02", 206}}) {
    SCOPED_TRACE(c.right);
    Rig rig;
    ValueReadRule(rig.card, c.rule);
    rig.Pair().Add(0x84, FromHex("00 01 02"));
    rig.Pair().Add(0x85, FromHex("00 48454C4C4F"));
    uint8_t aca[16];
    uint32_t acaLength = sizeof aca;
    ASSERT_EQ(GetACAAppletAid(&rig.ctx, aca, &acaLength), 0);
    int32_t right = 0;
    // Confirms that the module sees the spliced rule as the expected right, 200 or 206. Otherwise
    // both rows could pass under one and the same rule.
    ASSERT_EQ(GetCardURLAPDUAccessRight(&rig.ctx, aca, acaLength, rig.url, kCommandReadValues, &right), 0);
    ASSERT_EQ(right, c.right);
    Bytes out(16);
    uint32_t length = 16;
    ASSERT_EQ(ReadStaticValue(&rig.ctx, rig.url, 0x85, out.data(), &length, false), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), FromHex("48454C4C4F"));
    // Only the item's own bytes came from the value buffer.
    EXPECT_EQ(rig.Sent(0x52).back(), ReadCmd(2 + 3, 2, 6));
    rig.Clear();
    length = 16;
    ASSERT_EQ(ReadStaticValue(&rig.ctx, rig.url, 0x85, out.data(), &length, false), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), FromHex("48454C4C4F"));
    EXPECT_EQ(rig.SentCount(), 0u);
  }
}

TEST(ReadStaticValue, NeverReadableValueBufferIsUnknownAttribute) {
  Rig rig;
  ValueReadRule(rig.card, "01");
  rig.Pair().Add(0x85, FromHex("00 01"));
  uint32_t length = 16;
  Bytes out(16);
  // A rule that forbids reading shows up as an unknown attribute, not as denied access, even
  // though the item is on the card.
  EXPECT_EQ(ReadStaticValue(&rig.ctx, rig.url, 0x85, out.data(), &length, false), DRXCARD_UNKNOWNATT);
}

TEST(ReadStaticBuffer, CertificateFlagOfTwoBytesAndEmptyValueBufferReadAsNothing) {
  Rig rig;
  rig.Pair().Add(0x71, {0x01, 0x01});
  rig.Pair().Add(0x70, Pattern(20));
  Bytes out(64);
  uint32_t length = 64;
  EXPECT_EQ(ReadStaticBuffer(&rig.ctx, rig.url, 0x70, out.data(), &length, false), 0);
  // The malformed flag item is reported as success with length 0, so callers have to look at the
  // length as well as the return code.
  EXPECT_EQ(length, 0u);
  length = 64;
  EXPECT_EQ(ReadStaticValue(&rig.ctx, rig.url, 0x70, out.data(), &length, false), 0);
  EXPECT_EQ(length, 0u);

  Rig empty;
  // The tag buffer lists item 85 with length 0 while the value buffer stays empty, so there is not
  // even a flag byte to read.
  empty.Pair().tags = FromHex("8500");
  length = 64;
  EXPECT_EQ(ReadStaticBuffer(&empty.ctx, empty.url, 0x85, out.data(), &length, false), 0);
  EXPECT_EQ(length, 0u);
}

TEST(ReadStaticBuffer, CorruptStreamIsCompressionError) {
  Rig rig;
  // Flag 01 sends the rest to zlib. Its header check wants the first two bytes, read as a number,
  // to be a multiple of 31; 0xDEAD leaves 27, so inflating fails at once.
  rig.Pair().Add(0x85, FromHex("01 DEADBEEF00112233"));
  Bytes out(64);
  uint32_t length = 64;
  EXPECT_EQ(ReadStaticBuffer(&rig.ctx, rig.url, 0x85, out.data(), &length, false), DRXCARD_COMPRESSIONERROR);
}

TEST(GetStaticCredentialFreeCounter, TakesTheFirstUnusedLowNibble) {
  Rig rig;
  rig.Pair().Add(0x21, {0x00});
  rig.Pair().Add(0x22, {0x00});
  uint8_t tag = 0x20;
  ASSERT_EQ(GetStaticCredentialFreeCounter(&rig.ctx, rig.url, &tag), 0);
  EXPECT_EQ(tag, 0x23);
  Rig full;
  // Takes 31 to 3F and leaves 30 free. The call still reports that no ID is left, so a low nibble
  // of 0 is not handed out.
  for (uint8_t n = 1; n <= 15; ++n) full.Pair().Add(static_cast<uint8_t>(0x30 | n), {});
  tag = 0x30;
  EXPECT_EQ(GetStaticCredentialFreeCounter(&full.ctx, full.url, &tag), DRXCARD_NOMOREID);
}

TEST(ItemGetBuffers, OutputOfExactlyTheDataLengthIsTooSmallWithTheNeededLength) {
  Rig rig;
  rig.Pair().Add(0x85, FromHex("010203"));
  // The tag data is two bytes, 85 03, but the output also carries the length prefix 02 00, so four
  // bytes are needed. The second call reuses the length reported by the first.
  Bytes tags(2), values(16);
  uint32_t tagLength = 2, valueLength = 16;
  EXPECT_EQ(ItemGetBuffers(&rig.ctx, tags.data(), &tagLength, values.data(), &valueLength), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(tagLength, 4u);
  tags.resize(4);
  ASSERT_EQ(ItemGetBuffers(&rig.ctx, tags.data(), &tagLength, values.data(), &valueLength), 0);
  EXPECT_EQ(tags, FromHex("02008503"));
  EXPECT_EQ(Bytes(values.begin(), values.begin() + valueLength), FromHex("0300010203"));
}

TEST(ItemSetBuffers, LengthOfOneIsRefusedAndLengthZeroEmptiesTheTagBuffer) {
  Rig rig;
  rig.Pair().Add(0x85, FromHex("010203"));
  rig.Warm();
  const Bytes tags = FromHex("0200 8503");
  const Bytes values = FromHex("0300 010203");
  // One byte cannot hold the two-byte length prefix, and a null pointer is refused when its length
  // is not zero. Both are caught before any command goes out.
  EXPECT_EQ(ItemSetBuffers(&rig.ctx, tags.data(), 4, values.data(), 1), DRXCARD_BADPARAM);
  EXPECT_EQ(ItemSetBuffers(&rig.ctx, nullptr, 4, values.data(), 5), DRXCARD_BADPARAM);
  EXPECT_EQ(rig.SentCount(), 0u);
  // Zero means an empty buffer, not one to leave alone: the entry for item 85 disappears although
  // the values are still there.
  ASSERT_EQ(ItemSetBuffers(&rig.ctx, tags.data(), 0, values.data(), 5), 0);
  EXPECT_TRUE(rig.Pair().tags.empty());
  EXPECT_EQ(rig.Pair().values, FromHex("010203"));
  uint32_t count = 4;
  uint8_t list[4];
  EXPECT_EQ(ItemTagList(&rig.ctx, list, &count), 0);
  EXPECT_EQ(count, 0u);
}

TEST(ItemWrite, RawValuesRoundTripAndNoContainerIsBadAid) {
  Rig rig;
  // Forty equal bytes pack very well, so finding them unchanged on the card shows that no
  // compression took place.
  const Bytes value = Bytes(40, 0x55);
  ASSERT_EQ(ItemWrite(&rig.ctx, 0x90, value.data(), 40), 0);
  EXPECT_EQ(rig.Pair().values, value);  // raw: no flag, no compression
  Bytes out(64);
  uint32_t length = 64;
  ASSERT_EQ(ItemRead(&rig.ctx, 0x90, out.data(), &length), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), value);
  uint32_t present = 0, cached = 0;
  ASSERT_EQ(ItemPresence(&rig.ctx, 0x90, &present, &cached), 0);
  EXPECT_EQ(present, 1u);
  EXPECT_EQ(cached, 1u);
  // Without a current container the Item functions have nothing to act on, and fail even for an
  // item that was just read.
  rig.ctx.currentContainerLength = 0;
  EXPECT_EQ(ItemWrite(&rig.ctx, 0x90, value.data(), 40), DRXCARD_BADAID);
  EXPECT_EQ(ItemRead(&rig.ctx, 0x90, out.data(), &length), DRXCARD_BADAID);
}

}  // namespace
}  // namespace tl::gsc
