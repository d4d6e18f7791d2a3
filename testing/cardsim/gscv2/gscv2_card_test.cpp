/*
 * Drives the simulated card with raw commands and checks its buffers, object selection and
 * properties. Each test builds a fresh card and selects an applet by AID before using it. Buffer
 * offsets in the commands include the two-byte length prefix.
 */
#include "tl/sim/gscv2_card.h"

#include <gtest/gtest.h>

namespace tl::sim {
namespace {

Bytes Send(GscV2Card& card, const std::string& hex) { return card.sim->Transmit(FromHex(hex)); }

TEST(GscV2Card_Ccc, ReadBufferServesLengthPrefixAndBlocks) {
  GscV2Card card = MakeGscV2Card();
  const BufferPair ccc = StandardCcc({});
  ASSERT_EQ(Send(card, "00A4040007A0000001 16DB00"), FromHex("9000"));
  Bytes length = Send(card, "8052000002 0102");
  ASSERT_EQ(length, (Bytes{static_cast<uint8_t>(ccc.tags.size()), 0, 0x90, 0x00}));
  // Offset 2 skips the length prefix, so the four bytes read are the first four of the tag buffer.
  Bytes block = Send(card, "8052000202 0104");
  EXPECT_EQ(Bytes(block.begin(), block.end() - 2), Bytes(ccc.tags.begin(), ccc.tags.begin() + 4));
  // Past the end of the buffer.
  EXPECT_EQ(Send(card, "805200FF02 0110"), FromHex("6A86"));
}

TEST(GscV2Card_Container, SelectAnswersBare61AndObjectsSelectByOid) {
  GscV2Options options;
  // Both objects have application ID 0100, so they share one applet and OID 0201 is its second
  // object.
  options.containers = {{0x04, 0x0100, 0x0100}, {0x01, 0x0201, 0x0100}};
  GscV2Card card = MakeGscV2Card(options);
  Bytes select = Send(card, "00A4040007A000000079 0100");
  ASSERT_EQ(select.size(), 2u);
  EXPECT_EQ(select[0], 0x61);
  EXPECT_EQ(Send(card, "00A4020002 0201"), FromHex("9000"));
  EXPECT_EQ(Send(card, "00A4020002 0999"), FromHex("6A82"));
  card.containers[0]->SetSelect9000(true);
  EXPECT_EQ(Send(card, "00A4040007A000000079 0100"), FromHex("9000"));
}

TEST(GscV2Card_Container, UpdateBufferThenReadBack) {
  GscV2Card card = MakeGscV2Card();
  ASSERT_EQ(Send(card, "00A4040007A000000079 0100").at(0), 0x61);
  // Kind 01 picks the tag buffer; at offset 0 the bytes 03 00 replace its length and leave three
  // zero bytes to fill.
  EXPECT_EQ(Send(card, "8058000003 01 0300"), FromHex("9000"));        // tag length 3
  EXPECT_EQ(Send(card, "8058000204 01 700201"), FromHex("9000"));      // entries
  // Five bytes are the 2 of the length prefix and the 3 entries.
  EXPECT_EQ(Send(card, "8052000002 0105"), FromHex("0300700201 9000"));
}

TEST(GscV2Card_Properties, GetPropertiesOfContainerAndAca) {
  GscV2Card card = MakeGscV2Card();
  ASSERT_EQ(Send(card, "00A4040007A000000079 0100").at(0), 0x61);
  EXPECT_EQ(Send(card, "8056400000"),
            FromHex("01050001000000 5110 41020100 42050000040008 4303002000 9000"));
  ASSERT_EQ(Send(card, "00A4040007A000000079 1000"), FromHex("9000"));
  // The card sets properties under P1 40 alone, so 01 is refused.
  EXPECT_EQ(Send(card, "8056010000"), FromHex("6A86"));
}

}  // namespace
}  // namespace tl::sim
