/*
 * Runs the key functions against a simulated card and checks both their return codes and the exact
 * commands the card received. Rig builds the card, the registry and a context whose current
 * container is the one under test, then clears the command log so that each test sees its own
 * traffic. The RSA tests take an OpenSSL key, turn it into a blob and compare the commands with
 * components read directly from that key. Several tests depend on the container properties being
 * cached by Rig, and on key updates changing that cached copy.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ports.h"
#include "gscv2buffers.h"
#include "registry_fixture.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_card.h"
#include "tl/sim/gscv2_keys.h"
#include "tl/sim/gscv2_rsa.h"
#include "tlkeyblob.h"

namespace tl::gsc {
namespace {

using sim::Bytes;
using sim::FromHex;
using testing::FakePorts;
using testing::MakeContext;

const Bytes kCuid = FromHex("40907861012311223344");
// Ends in 01 00, the object that MakeCard puts on the card.
const Bytes kContainerAid = FromHex("A0000000790100");

// The module on a simulated card with one container (object 01 00) of the
// given application type and properties, with the key commands.
struct Rig {
  // Declared first and so destroyed last: the temporary root outlives the other members and is
  // still there when the destructor frees the registry information.
  tl::testing::TempRoot root;
  FakePorts fake;
  sim::GscV2Card card;
  std::shared_ptr<sim::ContainerKeys> keys;
  DRXCARDContext ctx{};
  CARD_URL url{};

  Rig(uint8_t appType, const Bytes& properties) : card(MakeCard(appType)) {
    testing::RegistryFixture{}.Write(root);
    // Has to follow the write of the fixture, since it loads what was just written.
    LoadRegistryInfo();
    card.containers[0]->SetProperties(properties);
    keys = sim::AddKeyCommands(*card.containers[0]);
    fake.SetCard(card.sim);
    ctx = MakeContext(kCuid);
    InitializeProfileCommon(&ctx, 0, 0, nullptr, 0, nullptr, 0);
    EXPECT_EQ(LoadCCCFromCache(&ctx, false), 0);
    EXPECT_EQ(GetCardURLFromAppletAid(&ctx, kContainerAid.data(), 7, &url), 0);
    // Makes this the current container, without which ExternalAuth would stop at DRXCARD_BADAID.
    std::memcpy(ctx.currentContainer, kContainerAid.data(), kContainerAid.size());
    ctx.currentContainerLength = static_cast<uint32_t>(kContainerAid.size());
    ContainerProps props;
    // Reads the properties once before the log is cleared. Later calls then find them cached, and
    // tests that compare the whole log don't see property reads in it.
    EXPECT_EQ(ReadContainerProps(&ctx, url, &props), 0);
    card.sim->ClearLog();
  }
  ~Rig() { FreeRegistryInfo(); }

  static sim::GscV2Card MakeCard(uint8_t appType) {
    sim::GscV2Options options;
    options.containers = {{appType, 0x0100, 0x0100}};
    return sim::MakeGscV2Card(options);
  }
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& e : card.sim->Log()) out.push_back(sim::Hex(e.command));
    return out;
  }
  // Keeps the commands whose second byte, the instruction, matches. Tests use it to ignore
  // selections and other side traffic.
  std::vector<std::string> Sent(uint8_t ins) const {
    std::vector<std::string> out;
    for (const auto& e : card.sim->Log()) {
      if (e.command.size() >= 2 && e.command[1] == ins) out.push_back(sim::Hex(e.command));
    }
    return out;
  }
  // Goes through the same property read as the module, so it reports what the module believes, not
  // what the simulated card holds. Tests check the card's own state through keys.
  uint32_t KeyPresent() {
    ContainerProps props;
    EXPECT_EQ(ReadContainerProps(&ctx, url, &props), 0);
    return props.keyPresent;
  }
};

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A component most significant byte first, left-padded to n bytes.
Bytes Component(EVP_PKEY* key, const char* name, size_t n) {
  // Starting from null makes OpenSSL allocate the number, which is then ours to free.
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
  Bytes out(n);
  // The fixed width matters: a value that happens to start with a zero byte would otherwise come
  // out one byte short, and the comparison would fail for some random keys.
  BN_bn2binpad(bn, out.data(), static_cast<int>(n));
  BN_clear_free(bn);
  return out;
}

Bytes Reversed(Bytes b) { return Bytes(b.rbegin(), b.rend()); }

// The private-key blob of a key: little-endian components.
Bytes BlobOf(EVP_PKEY* key, uint32_t bits) {
  // Half the modulus in bytes: 1024 / 16 = 64. Primes, their exponents and the coefficient take
  // one half each, the modulus and private exponent two.
  const size_t half = bits / 16;
  Bytes n = Reversed(Component(key, OSSL_PKEY_PARAM_RSA_N, 2 * half));
  Bytes p = Reversed(Component(key, OSSL_PKEY_PARAM_RSA_FACTOR1, half));
  Bytes q = Reversed(Component(key, OSSL_PKEY_PARAM_RSA_FACTOR2, half));
  Bytes dp = Reversed(Component(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, half));
  Bytes dq = Reversed(Component(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, half));
  Bytes qi = Reversed(Component(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half));
  Bytes d = Reversed(Component(key, OSSL_PKEY_PARAM_RSA_D, 2 * half));
  TLKEYBLOB_PARTS parts{};
  parts.modulus = {n.data(), static_cast<uint32_t>(n.size())};
  parts.prime1 = {p.data(), static_cast<uint32_t>(p.size())};
  parts.prime2 = {q.data(), static_cast<uint32_t>(q.size())};
  parts.exponent1 = {dp.data(), static_cast<uint32_t>(dp.size())};
  parts.exponent2 = {dq.data(), static_cast<uint32_t>(dq.size())};
  parts.coefficient = {qi.data(), static_cast<uint32_t>(qi.size())};
  parts.privateExponent = {d.data(), static_cast<uint32_t>(d.size())};
  uint32_t size = 0;
  // The first call passes no buffer and just learns the size; the second fills the blob.
  EXPECT_EQ(PrivateKeyToBlob(bits, &parts, nullptr, &size), 0);
  Bytes blob(size);
  EXPECT_EQ(PrivateKeyToBlob(bits, &parts, blob.data(), &size), 0);
  return blob;
}

// The expected command for one component. For 64 bytes the command length is 68, so it starts 80
// D8 P1 00 44 00 A3 40, followed by the value and a closing 00.
std::string PutComponent(uint8_t p1, const Bytes& value) {
  const auto n = static_cast<uint8_t>(value.size());
  return sim::Hex({0x80, 0xD8, p1, 0x00, static_cast<uint8_t>(n + 4), 0x00, 0xA3, n}) + sim::Hex(value) + "00";
}

TEST(UpdateRSABlob, SendsEachComponentMostSignificantByteFirstInTheCardOrder) {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  ASSERT_NE(key, nullptr);
  Rig rig(0x04, sim::PkiObjectProperties(0x0100, 128, false));
  const Bytes blob = BlobOf(key.get(), 1024);
  // Passing selected as true keeps a selection command out of the log, so the five component
  // commands can be compared as the complete traffic.
  ASSERT_EQ(UpdateRSABlob(&rig.ctx, rig.url, 20, blob.data(), static_cast<int32_t>(blob.size()), true), 0);
  const std::vector<std::string> expected = {
      PutComponent(0x80, Component(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, 64)),
      PutComponent(0x80, Component(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, 64)),
      PutComponent(0x80, Component(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, 64)),
      PutComponent(0x80, Component(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, 64)),
      PutComponent(0x00, Component(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 64)),
  };
  EXPECT_EQ(rig.Sent(), expected);
  EXPECT_TRUE(rig.keys->objects[0x0100].rsaPresent) << "the card found qInv x q = 1 mod p";
  // The cached properties show the key without asking the card.
  rig.card.sim->ClearLog();
  EXPECT_EQ(rig.KeyPresent(), 1u);
  EXPECT_TRUE(rig.Sent().empty());

  ASSERT_EQ(UpdateRSABlob(&rig.ctx, rig.url, 20, nullptr, 0, true), 0);
  // Command length 4 and the body 00 A3 00 00: an empty component with P1 0x80.
  EXPECT_EQ(rig.Sent(), std::vector<std::string>{"80D88000" "0400A30000"});
  EXPECT_FALSE(rig.keys->objects[0x0100].rsaPresent);
  EXPECT_EQ(rig.KeyPresent(), 0u);
}

TEST(UpdateRSABlob, UnknownTypeOrShortBlobIsInvalidKeyWithNothingSent) {
  Rig rig(0x04, sim::PkiObjectProperties(0x0100, 128, false));
  // A 1024-bit modulus and five half-size components take 2 * 64 + 5 * 64 = 448 bytes. This blob
  // has exactly that size, and the second call below offers one byte less.
  const Bytes blob(7 * 64, 0x01);
  EXPECT_EQ(UpdateRSABlob(&rig.ctx, rig.url, 22, blob.data(), static_cast<int32_t>(blob.size()), true),
            DRXCARD_INVALIDKEY);
  EXPECT_EQ(UpdateRSABlob(&rig.ctx, rig.url, 20, blob.data(), 7 * 64 - 1, true), DRXCARD_INVALIDKEY);
  EXPECT_TRUE(rig.Sent().empty());
}

TEST(KeyCommands, InputsThatDoNotFitTheCommandAreRefusedBeforeAnyApdu) {
  Rig rig(0x02, sim::ContainerProperties({sim::SkiObjectItem(0x0100, 0, 2, true)}));
  const Bytes big(256, 0x11);
  uint8_t out[300];
  uint32_t outLength = sizeof out;
  uint8_t modulus[256];
  uint32_t modulusLength = sizeof modulus;
  struct Case {
    const char* name;
    int32_t rc;
  };
  // The calls run while this table is being filled, in the order written; the loop afterwards just
  // compares the stored results.
  const Case cases[] = {
      {"component of 252", UpdateRsaComponent(&rig.ctx, rig.url, big.data(), 252, 0xA4, true)},
      {"symmetric key of 252", UpdateKey(&rig.ctx, 0x83, 1, rig.url, big.data(), 252, true)},
      {"challenge of 256", GetCode(&rig.ctx, rig.url, big.data(), 256, out, &outLength, true)},
      {"exponent of 256", GenerateKey(&rig.ctx, rig.url, 2048, big.data(), 256, nullptr, nullptr, modulus,
                                      &modulusLength, false)},
      {"host key of 12", ExternalAuth(&rig.ctx, 0, big.data(), 12)},
      {"host key of 24", ExternalAuth(&rig.ctx, 0, big.data(), 24)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rc, DRXCARD_BADPARAM) << c.name;
  // GenerateKey refuses the exponent but still selects the card manager on its way out, so
  // selections are allowed in the log and anything else is not.
  for (const auto& cmd : rig.Sent()) {
    EXPECT_EQ(cmd.substr(0, 4), "00A4") << "only the card manager selection after generation: " << cmd;
  }
  // A component of 251 bytes still goes.
  EXPECT_EQ(UpdateRsaComponent(&rig.ctx, rig.url, big.data(), 251, 0xA4, false), 0);
}

TEST(GenerateKey, KeyAlreadyPresentIsRefusedAndLeavesTheCardManagerSelected) {
  Rig rig(0x04, sim::PkiObjectProperties(0x0100, 128, true));
  uint8_t manager[16];
  uint32_t managerLength = sizeof manager;
  ASSERT_EQ(GetCardManagerAid(&rig.ctx, manager, &managerLength), 0);
  // Puts the card on the container first, so the selection of the card manager seen at the end
  // must come from GenerateKey.
  ASSERT_EQ(SelectCardURL(&rig.ctx, rig.url), 0);
  rig.card.sim->ClearLog();
  uint8_t modulus[128];
  uint32_t modulusLength = sizeof modulus;
  EXPECT_EQ(GenerateKey(&rig.ctx, rig.url, 1024, nullptr, 0, nullptr, nullptr, modulus, &modulusLength, false),
            DRXCARD_KEYALEADYUSED);
  EXPECT_TRUE(rig.Sent(0x46).empty());
  const std::string select = sim::Hex({0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(managerLength)}) +
                             sim::Hex(Bytes(manager, manager + managerLength));
  ASSERT_FALSE(rig.Sent().empty());
  // Compares the start alone, leaving open what may follow the identifier in the command.
  EXPECT_EQ(rig.Sent().back().substr(0, select.size()), select);
}

TEST(GenerateKey, ModulusComesLeastSignificantByteFirstAndNeedsRoomBeforeTheCommand) {
  Rig rig(0x04, sim::PkiObjectProperties(0x0100, 128, false));
  uint8_t modulus[128];
  // One byte less than the 128-byte modulus. The call must report the needed size and send no
  // generate command, or the card would hold a key whose modulus the caller never got.
  uint32_t modulusLength = 127;
  EXPECT_EQ(GenerateKey(&rig.ctx, rig.url, 1024, nullptr, 0, nullptr, nullptr, modulus, &modulusLength, false),
            DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(modulusLength, 128u);
  EXPECT_TRUE(rig.Sent(0x46).empty());
  // The previous call raised modulusLength to 128, so this refusal comes from the key size: 2048 /
  // 8 = 256 does not match the 128-byte slot.
  EXPECT_EQ(GenerateKey(&rig.ctx, rig.url, 2048, nullptr, 0, nullptr, nullptr, modulus, &modulusLength, false),
            DRXCARD_BADPARAM)
      << "key bits of another size than the slot's";

  const Bytes exponent = {0x01, 0x00, 0x01};
  uint8_t exponentOut[4];
  uint32_t exponentOutLength = sizeof exponentOut;
  modulusLength = sizeof modulus;
  ASSERT_EQ(GenerateKey(&rig.ctx, rig.url, 1024, exponent.data(), 3, exponentOut, &exponentOutLength, modulus,
                        &modulusLength, false),
            0);
  // Exactly one generate command: length 3, then the exponent bytes in the order given.
  EXPECT_EQ(rig.Sent(0x46), std::vector<std::string>{"8046000003010001"});
  ASSERT_EQ(modulusLength, 128u);
  const auto& generated = rig.keys->objects[0x0100].generated;
  ASSERT_NE(generated, nullptr);
  EXPECT_EQ(Bytes(modulus, modulus + 128), Reversed(Component(generated.get(), OSSL_PKEY_PARAM_RSA_N, 128)));
  // exponentOutLength went in as 4 and must come back as 3 for this comparison to hold.
  EXPECT_EQ(Bytes(exponentOut, exponentOut + exponentOutLength), exponent);
  EXPECT_EQ(rig.KeyPresent(), 1u);
}

TEST(ExternalAuth, DesAndTripleDesKeysRightAndWrong) {
  struct Case {
    const char* name;
    Bytes cardKey;
    Bytes hostKey;
    int32_t rc;
  };
  const Bytes des = FromHex("0123456789ABCDEF");
  const Bytes tdes = FromHex("0123456789ABCDEF FEDCBA9876543210");
  // The wrong keys differ from the right ones in bit 1 of the last byte (EF to ED, 10 to 12). Bit
  // 0 would not do, since DES ignores it as parity and the key would still work. The last case
  // offers just the first half of the two-key value.
  const Case cases[] = {
      {"DES right", des, des, 0},
      {"DES wrong", des, FromHex("0123456789ABCDED"), DRXCARD_BADAUTHENTICATION},
      {"3DES right", tdes, tdes, 0},
      {"3DES wrong", tdes, FromHex("0123456789ABCDEF FEDCBA9876543212"), DRXCARD_BADAUTHENTICATION},
      {"3DES key as DES", tdes, des, DRXCARD_BADAUTHENTICATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The slot's type follows the key on the card: 1 for 8 bytes, 2 for 16.
    Rig rig(0x02, sim::ContainerProperties({sim::SkiObjectItem(0x0100, 0, c.cardKey.size() == 8 ? 1 : 2, false)}));
    ASSERT_EQ(UpdateKey(&rig.ctx, 0x83, 1, rig.url, c.cardKey.data(), static_cast<uint32_t>(c.cardKey.size()), false),
              0);
    rig.card.sim->ClearLog();
    EXPECT_EQ(ExternalAuth(&rig.ctx, 0x01, c.hostKey.data(), static_cast<uint32_t>(c.hostKey.size())), c.rc);
    const auto auth = rig.Sent(0x82);
    // One authenticate command also for the wrong keys, which shows that the refusal comes from
    // the card and not from a check in the host.
    ASSERT_EQ(auth.size(), 1u);
    // The key reference 01 appears in P2, followed by the length 08 of the cryptogram.
    EXPECT_EQ(auth[0].substr(0, 10), "8082000108");
  }
}

TEST(GetCode, CodeOfTheChallengeAndSizeRules) {
  const Bytes key = FromHex("0123456789ABCDEF FEDCBA9876543210");
  Rig rig(0x02, sim::ContainerProperties({sim::SkiObjectItem(0x0100, 0, 2, false)}));
  uint8_t out[16];
  uint32_t length = sizeof out;
  const Bytes challenge = FromHex("1122334455667788");
  // The slot starts empty. Once UpdateKey has set the key-used mark, the same call succeeds.
  EXPECT_EQ(GetCode(&rig.ctx, rig.url, challenge.data(), 8, out, &length, false), DRXCARD_KEYNOTINITIALIZED);
  ASSERT_EQ(UpdateKey(&rig.ctx, 0x83, 1, rig.url, key.data(), 16, false), 0);
  rig.card.sim->ClearLog();
  ASSERT_EQ(GetCode(&rig.ctx, rig.url, challenge.data(), 8, out, &length, false), 0);
  EXPECT_EQ(Bytes(out, out + length), sim::SymmetricEcb(key, challenge));
  EXPECT_EQ(rig.Sent(0x88), std::vector<std::string>{"80880000081122334455667788"});
  // One byte less than the 8-byte code.
  length = 7;
  EXPECT_EQ(GetCode(&rig.ctx, rig.url, challenge.data(), 8, out, &length, false), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 7u) << "the length is left as given";

  // This container does have a key, so the refusal can come from its application type alone.
  Rig pki(0x04, sim::PkiObjectProperties(0x0100, 128, true));
  length = sizeof out;
  EXPECT_EQ(GetCode(&pki.ctx, pki.url, challenge.data(), 8, out, &length, false), DRXCARD_BADAID);
}

TEST(KeyGenerationMode, WithoutTheModeContainer) {
  // The default card has no static container for the mode: generation on
  // the card is reported, and a PIV data model stores nothing.
  Rig rig(0x04, sim::PkiObjectProperties(0x0100, 128, false));
  // A value that the function doesn't return here, so the check proves that mode was written.
  uint32_t mode = 7;
  ASSERT_EQ(GetKeyGenerationMode(&rig.ctx, &mode), 0);
  EXPECT_EQ(mode, 1u);
  EXPECT_EQ(GetKeyGenerationMode(&rig.ctx, nullptr), DRXCARD_BADPARAM);
  // Success although nothing is stored: the call returns before it gets to UpdateStaticValue.
  EXPECT_EQ(SetKeyGenerationMode(&rig.ctx, 0), 0);
  EXPECT_TRUE(rig.Sent(0x58).empty());
  EXPECT_EQ(SetKeyGenerationMode(nullptr, 0), DRXCARD_BADPARAM);
}

}  // namespace
}  // namespace tl::gsc
