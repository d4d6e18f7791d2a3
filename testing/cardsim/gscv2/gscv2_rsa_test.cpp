#include "tl/sim/gscv2_rsa.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

namespace tl::sim {
namespace {

// A signature cut by a removal: the card resets on re-insertion and the next
// signature starts from an empty input, as on a real card.
TEST(GscV2Rsa, ResetDropsAHalfReceivedInput) {
  GscV2Card card = MakeGscV2Card();
  std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}), EVP_PKEY_free);
  ASSERT_TRUE(key);
  AddRsaKey(*card.containers[0], 0x0100, key.get());
  const std::string select = "00A4040007A0000000790100";
  const std::string first = "8042800040" + Hex(Bytes(64, 0x11));   // P1 80: more follows
  const std::string whole = "8042000080" + Hex(Bytes(128, 0x11));  // the whole input

  ASSERT_EQ(card.sim->Transmit(FromHex(select)).at(0), 0x61);
  ASSERT_EQ(card.sim->Transmit(FromHex(first)), FromHex("9000"));
  card.sim->Reset();
  ASSERT_EQ(card.sim->Transmit(FromHex(select)).at(0), 0x61);
  const Bytes answer = card.sim->Transmit(FromHex(whole));
  ASSERT_EQ(answer.size(), 130u);
  EXPECT_EQ(Bytes(answer.end() - 2, answer.end()), FromHex("9000"));
  EXPECT_EQ(Bytes(answer.begin(), answer.end() - 2), RsaRawPrivate(key.get(), Bytes(128, 0x11)));
}

}  // namespace
}  // namespace tl::sim
