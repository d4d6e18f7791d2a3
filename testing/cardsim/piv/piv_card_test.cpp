/*
 * Sends hex commands to the simulated card and checks the bytes it answers, status word included.
 * Each test builds its own card, so tries, objects and authentication start fresh, and selects the
 * application before any other command.
 */
#include "tl/sim/piv_card.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tl/sim/gscv2_pin.h"

namespace tl::sim {
namespace {

Bytes Send(PivCard& card, const std::string& hex) { return card.sim->Transmit(FromHex(hex)); }

TEST(PivCard, SelectByPrefixAnswersThePropertyTemplate) {
  PivCard card = MakePivCard();
  EXPECT_EQ(Hex(Send(card, "00A4040009A00000030800001000")), "61114F0600001000010079074F05A0000003089000");
  EXPECT_EQ(card.sim->Selected(), "piv");
}

TEST(PivCard, GetDataOfLongObjectComesIn61Parts) {
  PivCard card = MakePivCard();
  card.piv->SetObject(kPivTagChuid, Bytes(300, 0x11));
  Send(card, "00A404000BA000000308000010000100");
  Bytes first = Send(card, "00CB3FFF055C035FC10200");
  // The object is 53 82 01 2C plus 300 bytes, 304 in all. The first 256 come with a 61 status,
  // which leaves 48 bytes and a status word for GET RESPONSE.
  ASSERT_EQ(first.size(), 258u);
  EXPECT_EQ(Hex(Bytes(first.begin(), first.begin() + 4)), "5382012C");
  EXPECT_EQ(first[256], 0x61);
  Bytes rest = Send(card, "00C0000000");
  EXPECT_EQ(rest.size(), 300u + 4 - 256 + 2);
  EXPECT_EQ(Hex(Send(card, "00CB3FFF055C035FC10300")), "6A82");
}

TEST(PivCard, WritesNeedTheCardManagementKey) {
  PivCard card = MakePivCard();
  Send(card, "00A404000BA000000308000010000100");
  EXPECT_EQ(Hex(Send(card, "00DB3FFF085C035FC109530100")), "6982");
  Bytes challenge = Send(card, "0087039B047C028100");
  ASSERT_EQ(challenge.size(), 14u);
  // The 8 challenge bytes follow the header 7C 0A 81 08 and end before the status word.
  Bytes plain(challenge.begin() + 4, challenge.begin() + 12);
  Bytes key = PivOptions{}.adminKey;
  Bytes response(16);
  int n = 0, m = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, response.data(), &n, plain.data(), 8);
  EVP_EncryptFinal_ex(c, response.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  response.resize(8);
  EXPECT_EQ(Hex(Send(card, "0087039B0C7C0A8208" + Hex(response))), "9000");
  // Chained write: 10 DB ... then 00 DB ...
  EXPECT_EQ(Hex(Send(card, "10DB3FFF045C035FC1")), "9000");
  // The blocks join to 5C 03 5F C1 09 53 00, with the object tag itself split between them.
  EXPECT_EQ(Hex(Send(card, "00DB3FFF03095300")), "9000");
  ASSERT_TRUE(card.piv->Object(kPivTagPrintedInfo).has_value());
  EXPECT_TRUE(card.piv->Object(kPivTagPrintedInfo)->empty());
}

TEST(PivCard, VerifyCountsTriesAndTheLastOneBlocks) {
  PivCard card = MakePivCard();
  Send(card, "00A404000BA000000308000010000100");
  const std::string wrong = Hex(GscPinField(Bytes{'0', '0', '0', '0', '0', '0'}));
  EXPECT_EQ(Hex(Send(card, "0020008000")), "63C3");
  EXPECT_EQ(Hex(Send(card, "0020008008" + wrong)), "63C2");
  EXPECT_EQ(Hex(Send(card, "0020008008" + wrong)), "63C1");
  // The third wrong PIN takes the last try and answers 6983 at once, not 63C0; the query after it
  // costs nothing and finds the PIN blocked.
  EXPECT_EQ(Hex(Send(card, "0020008008" + wrong)), "6983");
  EXPECT_EQ(Hex(Send(card, "0020008000")), "6983");
}

}  // namespace
}  // namespace tl::sim
