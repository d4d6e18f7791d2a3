/*
 * Feeds hand-written tag and value buffers, given as hex, to the container parser and reads the
 * result back through CccView, so writer and reader are checked against each other. The Parse
 * helper carries that round trip; the tests then look at the header fields, the URL order, the
 * error codes and the exact room limits. Two further tests cover the attribute-to-tag table and
 * the walk over tag-length-value property items.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gscv2core.h"
#include "tl/sim/apdu.h"

namespace tl::gsc {
namespace {

using Bytes = std::vector<uint8_t>;
Bytes H(const std::string& hex) { return sim::FromHex(hex); }

// The header and the URLs are filled only when rc is 0; room is what the parser left in its in/out
// argument.
struct Parsed {
  int32_t rc;
  uint32_t room;
  CARD_CCC header{};
  std::vector<CARD_URL> urls;
};

// The area is filled with EE, so a zero found in an empty slot was put there by the parser and not
// by fresh memory. The view gets the original room, not the reduced one.
Parsed Parse(const Bytes& tags, const Bytes& values, uint32_t room = 1024 - 31) {
  std::vector<uint8_t> area(room + 16, 0xEE);
  Parsed p{};
  p.room = room;
  p.rc = LoadCCCFromGSC_ISBuffer(tags.data(), static_cast<uint32_t>(tags.size()), values.data(),
                                 static_cast<uint32_t>(values.size()), area.data(), &p.room);
  if (p.rc == 0) {
    CccView view(area.data(), room);
    EXPECT_TRUE(view.Parsed());
    p.header = view.Header();
    for (uint32_t i = 0; i < view.Count(); ++i) p.urls.push_back(view.Url(i));
  }
  return p;
}

// Sixteen bytes each: a five-byte RID, the application type, the object id and the rest. The two
// differ in type and object id so that a swapped order shows.
const std::string kUrl1 = "A000000079 04 0100 0100 00 00 00000000";
const std::string kUrl2 = "A000000079 02 0200 0200 00 00 00000000";

TEST(LoadCCCFromGSC_ISBuffer, ParsesTheKnownTags) {
  // The second byte of each pair is a length in hex: F0 15 takes 21 bytes. Tag 99 is unknown to
  // the parser, and its two bytes ABCD must be consumed without effect.
  const Bytes tags = H("F015 F101 F201 F310 F401 F501 F611 FE01 E310 9902");
  const Bytes values = H("A0000000790102030405060708090A0B0C0D0E0F10 21 22" + kUrl1 +
                         "44 10 07A0000000791000 000000000000000000 7F" + kUrl2 + "ABCD");
  Parsed p = Parse(tags, values);
  ASSERT_EQ(p.rc, 0);
  // An 80-byte header plus one 20-byte slot for each of the two URLs.
  EXPECT_EQ(p.room, 80u + 2 * 20u);
  EXPECT_EQ(p.header.parsed[0], 1u);
  EXPECT_EQ(p.header.parsed[1], 1u);
  // Index 20 is the last of the 21 id bytes, which shows that the whole value was copied.
  EXPECT_EQ(p.header.cardId[20], 0x10);
  EXPECT_EQ(p.header.ccVersion, 0x21);
  EXPECT_EQ(p.header.grammarVersion, 0x22);
  EXPECT_EQ(p.header.f4, 0x44);
  EXPECT_EQ(p.header.dataModel, 0x10);
  EXPECT_EQ(p.header.aca[0], 7);
  EXPECT_EQ(p.header.errorDetection, 0x7F);
  EXPECT_EQ(p.header.f3Count, 1u);
  EXPECT_EQ(p.header.e3Count, 1u);
  ASSERT_EQ(p.urls.size(), 2u);
  EXPECT_EQ(p.urls[0].appType, 4);
  EXPECT_EQ(p.urls[1].appType, 2);  // the E3 list follows the F3 list
  EXPECT_EQ(p.urls[1].objectId[0], 0x02);
}

// Odd lengths and truncated input. In the last case the third value would start at offset 2 of a
// two-byte buffer, leaving 0 bytes for a length of 1.
TEST(LoadCCCFromGSC_ISBuffer, EdgeCases) {
  const struct {
    const char* name;
    std::string tags;
    std::string values;
    int32_t rc;
  } cases[] = {
      {"F3 of 15 bytes keeps an empty slot", "F30F F310", std::string(30, '0') + kUrl1, 0},
      {"long length form FF lo hi", "99FF1001", std::string(0x110 * 2, '0'), 0},
      {"entry cut after its tag", "F101 F5", "21", DRXCARD_UNKNOWN_ERROR},
      {"long length cut short", "F101 99FF10", "21", DRXCARD_UNKNOWN_ERROR},
      {"value past the end", "F310", "A000000079", DRXCARD_UNKNOWN_ERROR},
      {"value start past the end", "F101 F101 F101", "2122", DRXCARD_UNKNOWN_ERROR},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(H(c.tags), H(c.values));
    EXPECT_EQ(p.rc, c.rc) << c.name;
    // These checks are chosen by the start of the case name, so renaming that case would silently
    // drop them. The 15-byte F3 still counts, and the valid URL lands in the second slot.
    if (std::string(c.name).rfind("F3 of 15", 0) == 0) {
      ASSERT_EQ(p.urls.size(), 2u);
      EXPECT_EQ(p.urls[0].present, 0u);
      EXPECT_EQ(p.urls[0].appType, 0);
      EXPECT_EQ(p.urls[1].present, 1u);
      EXPECT_EQ(p.header.f3Count, 2u);
    }
  }
}

TEST(LoadCCCFromGSC_ISBuffer, AccessControlIdentifierIsBounded) {
  // F6 whose length byte claims 255 AID bytes: capped at 16.
  Parsed capped = Parse(H("F611"), H("FF A0000000791000 112233445566778899"));
  ASSERT_EQ(capped.rc, 0);
  EXPECT_EQ(capped.header.aca[0], 16);
  // An F6 value of another length than 17 leaves the field empty.
  Parsed wrong = Parse(H("F612"), H("07 A0000000791000 00000000000000000000"));
  ASSERT_EQ(wrong.rc, 0);
  EXPECT_EQ(wrong.header.aca[0], 0);
}

// Two URLs need 80 + 2 * 20 = 120 bytes, so 119 fails on the total and 79 already fails on the
// header alone.
TEST(LoadCCCFromGSC_ISBuffer, RoomDecidesWhetherTheRecordFits) {
  const Bytes tags = H("F310 F310");
  const Bytes values = H(kUrl1 + kUrl1);
  EXPECT_EQ(Parse(tags, values, 119).rc, DRXCARD_BUFFERTOOSMALL);
  Parsed fits = Parse(tags, values, 120);
  EXPECT_EQ(fits.rc, 0);
  EXPECT_EQ(fits.room, 120u);
  EXPECT_EQ(Parse(tags, values, 79).rc, DRXCARD_BUFFERTOOSMALL);
  uint32_t room = 100;
  uint8_t out[100];
  // A null tag pointer is refused even with a length of 0.
  EXPECT_EQ(LoadCCCFromGSC_ISBuffer(nullptr, 0, values.data(), 0, out, &room), DRXCARD_BADPARAM);
}

// The tag cannot be computed from the attribute: 100 is 0x64 in hex, but 102 gives 0x70, and 158
// gives a lower tag than 154. Attributes outside the table, such as 101 and -1, give 0.
TEST(GetV2TagFromV1Attribute, Table) {
  const std::pair<int32_t, uint8_t> cases[] = {{100, 0x64}, {102, 0x70}, {103, 0x67}, {104, 0x68},
                                               {105, 0x69}, {114, 0x72}, {152, 0x92}, {153, 0x93},
                                               {154, 0x95}, {157, 0x96}, {158, 0x94}, {101, 0},
                                               {-1, 0}};
  for (const auto& [attribute, tag] : cases) EXPECT_EQ(GetV2TagFromV1Attribute(attribute), tag) << attribute;
}

// An item is tag, length, value. In the first case 01 05 takes seven bytes and 30 01 three, which
// ends exactly on the tenth byte.
TEST(PropertiesWellFormed, ItemsMustLandOnTheEnd) {
  const struct {
    std::string hex;
    bool ok;
  } cases[] = {
      {"01050001000000 3001 08", true},
      {"0105000100", false},  // runs past the end
      {"3001", false},        // value missing
      {"300108 31", false},   // trailing tag without length
  };
  for (const auto& c : cases) {
    const Bytes b = H(c.hex);
    EXPECT_EQ(PropertiesWellFormed(b.data(), static_cast<uint32_t>(b.size())), c.ok) << c.hex;
  }
  const Bytes props = H("01050001000000 3001 0C 310406080100");
  const uint8_t* value = nullptr;
  uint32_t length = 0;
  // The search has to step over the five-byte item 01 to reach tag 30; tag 25 is absent and gives
  // false.
  ASSERT_TRUE(FindPropertiesItem(props.data(), static_cast<uint32_t>(props.size()), 0x30, &value, &length));
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(value[0], 0x0C);
  EXPECT_FALSE(FindPropertiesItem(props.data(), static_cast<uint32_t>(props.size()), 0x25, &value, &length));
}

}  // namespace
}  // namespace tl::gsc
