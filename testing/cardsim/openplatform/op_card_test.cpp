/*
 * Drives the simulated card with raw command bytes and checks the status word and data that come
 * back. Small helpers build the commands and split off the status, and each card test makes its
 * own card, so no PIN state or try count carries over. Access rules are met either by a real
 * VERIFY in the PIN applet or by setting the shared security state directly. Expected cryptograms
 * and RSA results are computed beside the card from the same key. The last test covers the
 * registry text and the seed list, which need no card.
 */
#include "tl/sim/op_card.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/bn.h>

#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_pin.h"
#include "tl/sim/gscv2_rsa.h"

namespace tl::sim {
namespace {

// Joins the last two bytes, so an answer ending in 90 00 gives 0x9000. An answer too short for a
// status gives 0, which none of the tests expects.
uint16_t Sw(const Bytes& answer) {
  return answer.size() < 2 ? 0 : static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

// The hex part must already contain the length byte, since nothing is computed here. "8020000008"
// therefore goes with exactly eight data bytes.
Bytes Cmd(const std::string& hex, const Bytes& data = {}) {
  Bytes c = FromHex(hex);
  c.insert(c.end(), data.begin(), data.end());
  return c;
}

Bytes Select(const Bytes& aid) {
  Bytes c{0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(aid.size())};
  c.insert(c.end(), aid.begin(), aid.end());
  return c;
}

// The AID is held by pointer, so the table can be built before the constants of the other source
// file are initialised; the bytes are read only when a test runs.
struct PropertiesCase {
  const char* name;
  const Bytes* aid;
  uint8_t type;
};

// Lets GoogleTest print the case name in failures instead of the raw bytes of the struct.
void PrintTo(const PropertiesCase& c, std::ostream* os) { *os << c.name; }

class OpCardProperties : public ::testing::TestWithParam<PropertiesCase> {};

TEST_P(OpCardProperties, EveryAppletAnswersItsType) {
  OpCard card = MakeOpCard();
  ASSERT_EQ(Sw(card.sim->Transmit(Select(*GetParam().aid))), 0x9000);
  const Bytes a = card.sim->Transmit(FromHex("8056000000"));
  ASSERT_EQ(Sw(a), 0x9000);
  // The 49 property bytes are followed by two status bytes.
  ASSERT_EQ(a.size(), 49u + 2);
  EXPECT_EQ(a[0], GetParam().type);
  EXPECT_EQ(Bytes(a.begin() + 1, a.begin() + 5), kOpVersionCurrent);
}

const PropertiesCase kPropertiesCases[] = {
    {"Pin", &kOpPinAid, kOpTypePin},     {"Pki", &kOpPkiAid, kOpTypePki},     {"Cert", &kOpCertAid, kOpTypeStatic},
    {"Ski", &kOpSkiAid, kOpTypeSki},     {"Data", &kOpDataAid, kOpTypeStatic}, {"Sso", &kOpSsoAid, kOpTypeStatic},
};
INSTANTIATE_TEST_SUITE_P(Applets, OpCardProperties, ::testing::ValuesIn(kPropertiesCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpCard, UnknownAppletAndUnknownInstruction) {
  OpCard card = MakeOpCard();
  EXPECT_EQ(Sw(card.sim->Transmit(Select(FromHex("A000000167FFFF")))), 0x6A82);
  ASSERT_EQ(Sw(card.sim->Transmit(Select(kOpDataAid))), 0x9000);
  // The static applet has no handler for instruction CA, so the request falls through Command to
  // the general refusal in Process.
  EXPECT_EQ(Sw(card.sim->Transmit(FromHex("80CA9F7F2D"))), 0x6D00);
}

TEST(OpCardStatic, ReadRuleNeedsThePinAndFillerChangesNothing) {
  OpCard card = MakeOpCard();
  card.sso->AddEntry(FromHex("0000180372"), FromHex("00414E4E"));
  ASSERT_EQ(Sw(card.sim->Transmit(Select(kOpSsoAid))), 0x9000);
  // Data byte 01 selects the tags and 02 asks for two bytes. The SSO applet guards tags with rule
  // 6, so the read fails until the PIN is verified.
  EXPECT_EQ(Sw(card.sim->Transmit(FromHex("80520000020102"))), 0x6982);  // tags, PIN first

  ASSERT_EQ(Sw(card.sim->Transmit(Select(kOpPinAid))), 0x9000);
  const Bytes field = GscPinField(kOpInitialPin, 8);
  ASSERT_EQ(Sw(card.sim->Transmit(Cmd("8020000008", field))), 0x9000);
  // Only the status is checked here; the read that follows shows that the verified PIN survived
  // both the filler and the change of applet.
  EXPECT_EQ(Sw(card.sim->Transmit(Bytes(13, 0xFF))), 0x6E00);  // the filler
  ASSERT_EQ(Sw(card.sim->Transmit(Select(kOpSsoAid))), 0x9000);
  const Bytes a = card.sim->Transmit(FromHex("80520000020102"));
  ASSERT_EQ(Sw(a), 0x9000);
  // The buffer starts with its own length, low byte first, so six bytes of tags read as 06 00.
  EXPECT_EQ(Bytes(a.begin(), a.end() - 2), (Bytes{6, 0}));  // 5-byte tag and 1 length byte
}

TEST(OpCardStatic, UpdateAfterThePinWritesLengthThenChunks) {
  OpCard card = MakeOpCard();
  ASSERT_EQ(Sw(card.sim->Transmit(Select(kOpDataAid))), 0x9000);
  EXPECT_EQ(Sw(card.sim->Transmit(FromHex("8058000003020300"))), 0x6982);
  // Sets the flag directly in place of a VERIFY, which is enough for rule 6.
  card.security->pinVerified = true;
  // Buffer 02 is first given the length 3 at offset 0. The next command writes at offset 2, just
  // past the two length bytes.
  ASSERT_EQ(Sw(card.sim->Transmit(FromHex("8058000003020300"))), 0x9000);
  ASSERT_EQ(Sw(card.sim->Transmit(FromHex("8058000204020A0B0C"))), 0x9000);
  EXPECT_EQ(card.data->Buffers().values, (Bytes{0x0A, 0x0B, 0x0C}));
}

TEST(OpCardPin, WrongPinsCountDownInOpenPlatformForm) {
  OpCard card = MakeOpCard();
  ASSERT_EQ(Sw(card.sim->Transmit(Select(kOpPinAid))), 0x9000);
  const Bytes wrong = GscPinField({'9', '9', '9', '9'}, 8);
  EXPECT_EQ(Sw(card.sim->Transmit(Cmd("8020000008", wrong))), 0x6302);
  // The empty query repeats 6302 and costs no try, as the next wrong PIN still counts down to
  // 6301.
  EXPECT_EQ(Sw(card.sim->Transmit(FromHex("8020000000"))), 0x6302);
  EXPECT_EQ(Sw(card.sim->Transmit(Cmd("8020000008", wrong))), 0x6301);
  EXPECT_EQ(Sw(card.sim->Transmit(Cmd("8020000008", wrong))), 0x6983);  // the try that empties it
  // Once blocked, even the correct PIN is refused.
  EXPECT_EQ(Sw(card.sim->Transmit(Cmd("8020000008", GscPinField(kOpInitialPin, 8)))), 0x6983);
}

TEST(OpCardPin, StateQueryOfAnInitialPinAndUnblockWithTheUnlockKey) {
  OpOptions options;
  options.initialPin = true;
  OpCard card = MakeOpCard(options);
  card.pin->unlockKey = kOpUnlockKey;
  card.pin->Counter().Block();
  ASSERT_EQ(Sw(card.sim->Transmit(Select(kOpPinAid))), 0x9000);
  // The card is both blocked and still on its initial PIN, and the block has to win.
  EXPECT_EQ(Sw(card.sim->Transmit(FromHex("8020000000"))), 0x6983);
  card.pin->Counter().Unblock();
  EXPECT_EQ(Sw(card.sim->Transmit(FromHex("8020000000"))), 0x6981);

  card.pin->Counter().Block();
  Bytes challenge = card.sim->Transmit(FromHex("8084000008"));
  ASSERT_EQ(Sw(challenge), 0x9000);
  challenge.resize(8);
  Bytes bad = GscTdesEcb(kOpUnlockKey, challenge);
  // One flipped bit is enough to fail. The failure also uses up the challenge, so a new one is
  // fetched before the correct response.
  bad[0] ^= 1;
  EXPECT_EQ(Sw(card.sim->Transmit(Cmd("8042000008", bad))), 0x6300);
  challenge = card.sim->Transmit(FromHex("8084000008"));
  challenge.resize(8);
  Bytes data = GscTdesEcb(kOpUnlockKey, challenge);
  const Bytes fresh = GscPinField({'2', '7', '1', '8', '2', '8'}, 8);
  // Eight response bytes and eight bytes of the new field make the 0x10 announced in the command
  // below.
  data.insert(data.end(), fresh.begin(), fresh.end());
  EXPECT_EQ(Sw(card.sim->Transmit(Cmd("8042000010", data))), 0x9000);
  // Success shows both that the counter was unblocked and that the new PIN replaced the old one.
  EXPECT_EQ(Sw(card.sim->Transmit(Cmd("8020000008", fresh))), 0x9000);
}

TEST(OpCardSki, ExternalAuthenticationAnswers) {
  OpCard card = MakeOpCard();
  ASSERT_EQ(Sw(card.sim->Transmit(Select(kOpSkiAid))), 0x9000);
  Bytes challenge = card.sim->Transmit(FromHex("8084000008"));
  challenge.resize(8);
  // A challenge has been fetched already, so the refusal can only come from the missing key.
  EXPECT_EQ(Sw(card.sim->Transmit(Cmd("8042000008", Bytes(8, 0)))), 0x6983);  // no key
  card.ski->key = kOpSkiKey;
  challenge = card.sim->Transmit(FromHex("8084000008"));
  challenge.resize(8);
  EXPECT_EQ(Sw(card.sim->Transmit(Cmd("8042000008", GscTdesEcb(kOpSkiKey, challenge)))), 0x9000);
  EXPECT_TRUE(card.security->externalAuth);
}

TEST(OpCardPki, RawOperationAfterThePinAndCertificateInBlocks) {
  OpCard card = MakeOpCard();
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
  ASSERT_NE(key, nullptr);
  card.pki->SetKey(key);
  card.pki->certificate = Bytes(150, 0x30);
  card.pki->certificate[0] = 0x00;
  ASSERT_EQ(Sw(card.sim->Transmit(Select(kOpPkiAid))), 0x9000);
  Bytes block(128, 0x01);
  // A raw RSA input must be smaller than the modulus, and a leading zero byte guarantees that.
  block[0] = 0x00;
  // The rule is checked before the data is collected, so this refused block does not get added to
  // the one sent after the PIN.
  EXPECT_EQ(Sw(card.sim->Transmit(Cmd("8042000080", block))), 0x6982);

  ASSERT_EQ(Sw(card.sim->Transmit(Select(kOpPinAid))), 0x9000);
  ASSERT_EQ(Sw(card.sim->Transmit(Cmd("8020000008", GscPinField(kOpInitialPin, 8)))), 0x9000);
  ASSERT_EQ(Sw(card.sim->Transmit(Select(kOpPkiAid))), 0x9000);
  const Bytes a = card.sim->Transmit(Cmd("8042000080", block));
  ASSERT_EQ(Sw(a), 0x9000);
  ASSERT_EQ(a.size(), 130u);
  // x^d mod n checked with the public key: (x^d)^e = x.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
  Bytes back(128);
  size_t backLength = back.size();
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx, back.data(), &backLength, a.data(), 128), 1);
  EXPECT_EQ(back, block);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);

  const Bytes first = card.sim->Transmit(FromHex("8036000064"));
  EXPECT_EQ(first.size(), 100u + 2);
  // 150 bytes less the 100 just read leaves 50, which is 0x32 in the low status byte.
  EXPECT_EQ(Sw(first), 0x6332);  // 50 more
  const Bytes last = card.sim->Transmit(FromHex("8036000032"));
  EXPECT_EQ(last.size(), 50u + 2);
  EXPECT_EQ(Sw(last), 0x9000);
}

// Pads on the left to a fixed width, so a component that happens to start with zero bytes still
// matches the length announced in the command.
Bytes Component(EVP_PKEY* key, const char* name, size_t size) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
  Bytes out(size);
  BN_bn2binpad(bn, out.data(), static_cast<int>(size));
  BN_clear_free(bn);
  return out;
}

TEST(OpCardPki, KeyLoadedInComponentsComputesLikeTheKeyAndLengthZeroErasesIt) {
  OpCard card = MakeOpCard();
  card.security->pinVerified = true;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(Sw(card.sim->Transmit(Select(kOpPkiAid))), 0x9000);
  // The order matters, as the card uses the components by position: p, q, dp, dq, qInv.
  for (const char* name : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
    // Each component of a 1024-bit key fits in 64 bytes. With three header bytes and one trailing
    // byte that makes 68, the 0x44 in the command.
    Bytes data{0x00, 0xA3, 64};
    const Bytes c = Component(key, name, 64);
    data.insert(data.end(), c.begin(), c.end());
    data.push_back(0x00);
    ASSERT_EQ(Sw(card.sim->Transmit(Cmd("80D8000044", data))), 0x9000) << name;
  }
  EXPECT_EQ(card.pki->Properties()[46], 1);
  Bytes block(128, 0x5A);
  block[0] = 0x01;
  const Bytes a = card.sim->Transmit(Cmd("8042000080", block));
  ASSERT_EQ(Sw(a), 0x9000);
  // Comparing with the whole-key operation shows that the remainder-theorem path gives the same
  // result.
  EXPECT_EQ(Bytes(a.begin(), a.end() - 2), RsaRawPrivate(key, block));
  EVP_PKEY_free(key);
  // A length byte of zero erases the key, so the next operation reports that none is present.
  ASSERT_EQ(Sw(card.sim->Transmit(FromHex("80D800000400A30000"))), 0x9000);
  EXPECT_EQ(Sw(card.sim->Transmit(Cmd("8042000080", block))), 0x6983);
}

TEST(OpCardPki, GenerateAnswersTheModulusAndTheKeyThenWorks) {
  OpCard card = MakeOpCard();
  ASSERT_EQ(Sw(card.sim->Transmit(Select(kOpPkiAid))), 0x9000);
  // The generation rule is checked first, so no key is made before the PIN is verified.
  EXPECT_EQ(Sw(card.sim->Transmit(FromHex("80460000030100 01"))), 0x6982);  // rule 6: PIN first
  card.security->pinVerified = true;
  const Bytes a = card.sim->Transmit(FromHex("8046000003010001"));
  ASSERT_EQ(Sw(a), 0x9000);
  // The properties start with 0x80 in byte 28, which yields a 128-byte modulus.
  EXPECT_EQ(a.size(), 128u + 2);
  EXPECT_TRUE(card.pki->HasKey());
  EXPECT_EQ(Sw(card.sim->Transmit(Cmd("8042000080", Bytes(128, 0x01)))), 0x9000);
}

TEST(OpProfileRegistry, ListsEveryContainerWithItsValues) {
  const std::string text = OpProfileRegistry("SimOP", OpProfileContainers(), 1u);
  EXPECT_NE(text.find("Profiles\\SimOP]\n\"CACProfile\"=dword:00000001"), std::string::npos);
  EXPECT_NE(text.find("Profiles\\SimOP\\PIN]\n\"ContainerNameVop\"=hex:A0000001671001\n\"Family\"=dword:00000003"),
            std::string::npos);
  // The spaces separate the count, then the length with AID and the closing bytes of each applet.
  EXPECT_EQ(OpSeedAppletList(kCardManagerAid, kOpPinAid),
            FromHex("02 08A000000151000000 000601 07A0000001671001 000301"));
}

}  // namespace
}  // namespace tl::sim
