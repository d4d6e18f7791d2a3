/*
 * Runs the RSA calls of the module against a simulated card and checks both what they return and
 * which commands they sent. Most tests build a Rig, call the layer through its context, then read
 * the simulator's command log, which the Rig empties at the end of its setup. Card results are
 * proved with OpenSSL: the test holds the same key as the card, so the public operation has to
 * turn an answer back into its input. Faults are injected by switches on the simulator. The
 * certificate helpers need no card and run against a CspRig, which decides whether the library
 * they open is there.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "fake_ports.h"
#include "gscv2rsa.h"
#include "registry_fixture.h"
#include "tl/sim/gscv2_card.h"
#include "tl/sim/gscv2_rsa.h"
#include "tl/test_support.h"

namespace tl::gsc {
namespace {

using sim::Bytes;
using sim::FromHex;
using testing::FakePorts;
using testing::MakeContext;
using testing::SwitchOn;

const Bytes kCuid = FromHex("40907861012311223344");
constexpr uint32_t kPkiCredential = 0x01140100;  // family 1, type 20, object 01 00
constexpr uint8_t kInsCompute = 0x42;
constexpr uint8_t kInsGetProperties = 0x56;

// One key per size for the whole run (made at test time, never stored).
EVP_PKEY* Key(unsigned bits, int which = 0) {
  using Owned = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  // The map owns the keys until the process ends, so a returned pointer stays valid across tests.
  // The second half of the map key tells apart two keys of one size: Key(1024) and Key(1024, 1)
  // differ.
  static std::map<std::pair<unsigned, int>, Owned> keys;
  auto found = keys.find({bits, which});
  if (found == keys.end()) {
    // The bit count is a variadic argument that OpenSSL reads as size_t for RSA, so the cast is
    // required; a plain unsigned would be passed with the wrong width.
    Owned made(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), &EVP_PKEY_free);
    found = keys.emplace(std::make_pair(bits, which), std::move(made)).first;
  }
  // The pointer is borrowed from the map; callers must not free it.
  return found->second.get();
}

// block^e mod n: the cryptogram whose private-key operation gives block.
Bytes PublicRaw(EVP_PKEY* key, const Bytes& block) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  EXPECT_EQ(EVP_PKEY_encrypt_init(pctx.get()), 1);
  // Without padding the block must be exactly as long as the modulus and numerically below it, or
  // the encryption fails.
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_NO_PADDING), 1);
  size_t n = 0;
  // With a null output OpenSSL only reports the size needed; the second call does the work.
  EXPECT_EQ(EVP_PKEY_encrypt(pctx.get(), nullptr, &n, block.data(), block.size()), 1);
  Bytes out(n);
  EXPECT_EQ(EVP_PKEY_encrypt(pctx.get(), out.data(), &n, block.data(), block.size()), 1);
  out.resize(n);
  return out;
}

// Both ids go in high byte first, so 0x0100 becomes 01 00. With the defaults the URL names object
// 01 00 in the container the Rig fills first.
CARD_URL UrlOf(uint16_t oid, uint16_t appId = 0x0100) {
  CARD_URL url{};
  url.present = 1;
  std::memcpy(url.rid, sim::kGscRid.data(), 5);
  url.appType = 0x04;
  url.objectId[0] = static_cast<uint8_t>(oid >> 8);
  url.objectId[1] = static_cast<uint8_t>(oid);
  url.appId[0] = static_cast<uint8_t>(appId >> 8);
  url.appId[1] = static_cast<uint8_t>(appId);
  return url;
}

// The minimal card with a key of `bits` in container A0 00 00 00 79 01 00,
// object 01 00, and its properties saying so.
struct Rig {
  tl::testing::TempRoot root;
  FakePorts fake;
  sim::GscV2Card card;
  DRXCARDContext ctx;
  // With bits of 0 the container gets neither key nor properties, so a test can describe an object
  // of its own.
  explicit Rig(unsigned bits = 1024, const sim::GscV2Options& options = {}) : card(sim::MakeGscV2Card(options)) {
    // The fixture has to be written before LoadRegistryInfo, which runs once per Rig and is undone
    // in the destructor.
    testing::RegistryFixture{}.Write(root);
    LoadRegistryInfo();
    fake.SetCard(card.sim);
    if (bits != 0) {
      sim::AddRsaKey(Container(), 0x0100, Key(bits));
      // Key sizes in the properties are in bytes: 1024 bits are given as 128.
      Container().SetProperties(sim::PkiObjectProperties(0x0100, bits / 8, true));
    }
    ctx = MakeContext(kCuid);
    InitializeProfileCommon(&ctx, 0, 0, nullptr, 0, nullptr, 0);
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(LoadCCCFromCache(&ctx, false), 0);
    // From here on the log holds only what the test itself causes, which lets tests compare exact
    // command counts.
    card.sim->ClearLog();
  }
  // The body runs before the members are destroyed, so the registry data is released while the
  // temporary root still exists.
  ~Rig() { FreeRegistryInfo(); }
  sim::ContainerApplet& Container(size_t i = 0) { return *card.containers[i]; }

  // Commands the card received with the given INS, as hex.
  std::vector<std::string> Sent(uint8_t ins) const {
    std::vector<std::string> out;
    for (const auto& e : card.sim->Log()) {
      // INS is the second byte of a command; the size check keeps shorter entries from being
      // indexed.
      if (e.command.size() >= 2 && e.command[1] == ins) out.push_back(sim::Hex(e.command));
    }
    return out;
  }
  // The AID has to fit the context's field, since all of its bytes are copied. The length is what
  // marks a container as current: setting it to 0 is enough to have none.
  void SetCurrentContainer(const Bytes& aid) {
    std::memcpy(ctx.currentContainer, aid.data(), aid.size());
    ctx.currentContainerLength = static_cast<uint32_t>(aid.size());
  }
};

// Neighbouring bytes differ by 7, so a shifted or swapped chunk shows up. Pattern(128, 3) starts
// 00 0A 11 18. The length must be at least 1, because the first byte is written in any case.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  b[0] = 0x00;  // below the modulus
  return b;
}

// ---- the compute commands -------------------------------------------------

TEST(CardRSARawPrivateSign, ChunksOfAtMost255Bytes) {
  // A short command carries at most 255 data bytes, so the 256 bytes of a 2048-bit key need two:
  // 255 with P1 80, then 1 with P1 00. A 1024-bit block fits in one command with P1 00.
  const struct {
    unsigned bits;
    std::vector<std::string> headers;  // CLA INS P1 P2 Lc of each compute command
    std::vector<size_t> dataLengths;
  } cases[] = {
      {1024, {"8042000080"}, {128}},
      {2048, {"80428000FF", "8042000001"}, {255, 1}},
  };
  for (const auto& c : cases) {
    Rig rig(c.bits);
    const Bytes input = Pattern(c.bits / 8, 3);
    uint8_t out[256];
    uint32_t length = sizeof out;
    ASSERT_EQ(CardRSARawPrivateSign(&rig.ctx, UrlOf(0x0100), input.data(), static_cast<uint32_t>(input.size()), out,
                                    &length, false),
              0)
        << c.bits;
    const auto sent = rig.Sent(kInsCompute);
    // This must be fatal: the loop below indexes the expected headers by the number of commands
    // sent.
    ASSERT_EQ(sent.size(), c.headers.size()) << c.bits;
    size_t offset = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      // Five header bytes are ten hex digits, so the data starts at character 10.
      EXPECT_EQ(sent[i].substr(0, 10), c.headers[i]) << c.bits;
      const Bytes chunk(input.begin() + static_cast<long>(offset),
                        input.begin() + static_cast<long>(offset + c.dataLengths[i]));
      // Comparing the whole rest of the command also shows that nothing, such as an Le byte,
      // follows the data.
      EXPECT_EQ(sent[i].substr(10), sim::Hex(chunk)) << c.bits;
      offset += c.dataLengths[i];
    }
    // The result is the private-key operation: the public one gives the input back.
    ASSERT_EQ(length, c.bits / 8);
    EXPECT_EQ(PublicRaw(Key(c.bits), Bytes(out, out + length)), input);
  }
}

TEST(CardRSARawPrivateSign, T0CardAnnouncesTheWholeKeyWith6100) {
  Rig rig(2048);
  // Under T=0 the answer is fetched with GET RESPONSE. One byte cannot express 256, so the length
  // is 00 both in the card's status and in the request that follows.
  rig.card.sim->SetProtocol(0);
  const Bytes input = Pattern(256, 5);
  uint8_t out[256];
  uint32_t length = sizeof out;
  ASSERT_EQ(CardRSARawPrivateSign(&rig.ctx, UrlOf(0x0100), input.data(), 256, out, &length, false), 0);
  // 61 00 counts as 256 bytes.
  EXPECT_EQ(rig.Sent(0xC0), std::vector<std::string>{"00C0000000"});
  ASSERT_EQ(length, 256u);
  EXPECT_EQ(PublicRaw(Key(2048), Bytes(out, out + length)), input);
}

TEST(DRXCARDRSAPrivateSign, SignatureVerifiesAgainstTheCardsPublicKey) {
  Rig rig(2048);
  const std::string message = "Tolvane signs this";
  // DigestInfo of SHA-256, as the layer hands it over.
  Bytes digestInfo = FromHex("3031300d060960864801650304020105000420");
  uint8_t digest[32];
  unsigned digestLength = 0;
  ASSERT_EQ(EVP_Digest(message.data(), message.size(), digest, &digestLength, EVP_sha256(), nullptr), 1);
  digestInfo.insert(digestInfo.end(), digest, digest + digestLength);

  uint32_t length = 0;
  // A null signature buffer asks for the size only, so length may start at 0.
  ASSERT_EQ(DRXCARDRSAPrivateSign(&rig.ctx, kPkiCredential, digestInfo.data(), 51, nullptr, &length), 0);
  EXPECT_EQ(length, 256u);
  Bytes signature(length);
  ASSERT_EQ(DRXCARDRSAPrivateSign(&rig.ctx, kPkiCredential, digestInfo.data(), 51, signature.data(), &length), 0);
  ASSERT_EQ(length, 256u);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest is computed again from the message here, so verification fails if the DigestInfo,
  // the padding or the key used by the card is wrong.
  ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, Key(2048)), 1);
  EXPECT_EQ(EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                             reinterpret_cast<const uint8_t*>(message.data()), message.size()),
            1);
  // Two compute commands: 255 bytes with P1 80, then the last byte.
  const auto sent = rig.Sent(kInsCompute);
  // The log covers both calls above. Two commands in total means that the size query sent no
  // compute command.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].substr(0, 10), "80428000FF");
  EXPECT_EQ(sent[1].substr(0, 10), "8042000001");
}

// PKCS #1 type 1 padding takes 11 bytes: 00 01, at least eight FF and a 00. A 128-byte block
// therefore holds at most 117 bytes of data; 118 would leave only seven FF.
TEST(CardRSAPrivateSign, InputLimits) {
  const Bytes data(200, 0x5A);
  const struct {
    const char* name;
    const uint8_t* data;
    uint32_t length;
    int32_t rc;
  } cases[] = {
      {"117 bytes fill a 1024-bit block", data.data(), 117, 0},
      {"118 bytes leave too little padding", data.data(), 118, DRXCARD_BADPARAM},
      {"empty data", data.data(), 0, 0},
      {"null data with a length", nullptr, 20, DRXCARD_BADPARAM},
  };
  for (const auto& c : cases) {
    Rig rig(1024);
    uint8_t out[128];
    uint32_t length = sizeof out;
    EXPECT_EQ(CardRSAPrivateSign(&rig.ctx, UrlOf(0x0100), c.data, c.length, out, &length, false), c.rc) << c.name;
    if (c.rc != 0) {
      // Bad input is turned down before a compute command goes out.
      EXPECT_TRUE(rig.Sent(kInsCompute).empty()) << c.name;
      continue;
    }
    // The card got 00 01 FF.. 00 data.
    Bytes block = {0x00, 0x01};
    // 117 bytes of data give the minimum of 128 - 117 - 3 = 8 padding bytes, and empty data gives
    // 125.
    block.insert(block.end(), 128 - c.length - 3, 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), c.data, c.data + c.length);
    EXPECT_EQ(PublicRaw(Key(1024), Bytes(out, out + length)), block) << c.name;
  }
}

// A valid block is 00 02, at least eight nonzero bytes, a 00 and then the message. Each case is
// built in the clear and encrypted with the public key, so the simulated card's private operation
// yields exactly that block.
TEST(CardRSAPrivateDecrypt, PaddingCases) {
  constexpr uint32_t k = 128;
  // Joins the parts in order. The counts derived from k have to bring each block to 128 bytes, for
  // example 2 + 8 + 1 + 117; the ASSERT in the loop checks this.
  auto block = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  const Bytes head = {0x00, 0x02};
  // The first zero after the type byte ends the padding. In the last row it comes after four
  // bytes, so the block is refused although many bytes follow. A zero in the very last place would
  // mean an empty message, which is refused as well.
  const struct {
    const char* name;
    Bytes block;
    int32_t rc;
    uint32_t messageLength;
  } cases[] = {
      {"eight padding bytes", block({head, Bytes(8, 0x11), {0x00}, Bytes(k - 11, 0x42)}), 0, k - 11},
      {"seven padding bytes", block({head, Bytes(7, 0x11), {0x00}, Bytes(k - 10, 0x42)}), DRXCARD_INVALIDDECRYPTION, 0},
      {"long padding, 16-byte message", block({head, Bytes(k - 19, 0x99), {0x00}, Bytes(16, 0x42)}), 0, 16},
      {"only zero is the last byte", block({head, Bytes(k - 3, 0x99), {0x00}}), DRXCARD_INVALIDDECRYPTION, 0},
      {"no zero at all", block({head, Bytes(k - 2, 0x99)}), DRXCARD_INVALIDDECRYPTION, 0},
      {"block type 1", block({{0x00, 0x01}, Bytes(8, 0xFF), {0x00}, Bytes(k - 11, 0x42)}), DRXCARD_INVALIDDECRYPTION, 0},
      {"first byte not zero", block({{0x01, 0x02}, Bytes(8, 0x11), {0x00}, Bytes(k - 11, 0x42)}),
       DRXCARD_INVALIDDECRYPTION, 0},
      {"zero inside the padding", block({head, Bytes(4, 0x11), {0x00}, Bytes(k - 7, 0x42)}),
       DRXCARD_INVALIDDECRYPTION, 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.block.size(), k) << c.name;
    Rig rig(1024);
    // Even the block starting with 01 is below the modulus, whose top bit is set, so the unpadded
    // encryption accepts every row.
    const Bytes cryptogram = PublicRaw(Key(1024), c.block);
    uint8_t out[256];
    uint32_t length = sizeof out;
    EXPECT_EQ(CardRSAPrivateDecrypt(&rig.ctx, UrlOf(0x0100), cryptogram.data(), k, out, &length, false), c.rc)
        << c.name;
    if (c.rc != 0) continue;
    ASSERT_EQ(length, c.messageLength) << c.name;
    // The message is the tail of the block, so its expected value is counted back from the end.
    EXPECT_EQ(Bytes(out, out + length), Bytes(c.block.end() - c.messageLength, c.block.end())) << c.name;
  }
}

TEST(DRXCARDRSAPrivateDecrypt, OutputBufferForms) {
  Rig rig(1024);
  // The block is 2 + 100 + 1 + 25 = 128 bytes, which leaves a 25-byte message.
  Bytes plain = {0x00, 0x02};
  plain.insert(plain.end(), 100, 0x33);
  plain.push_back(0x00);
  plain.insert(plain.end(), 25, 0x77);
  const Bytes cryptogram = PublicRaw(Key(1024), plain);

  // No buffer: the card still decrypts; the length comes back.
  uint32_t length = 0;
  EXPECT_EQ(DRXCARDRSAPrivateDecrypt(&rig.ctx, kPkiCredential, cryptogram.data(), 128, nullptr, &length), 0);
  EXPECT_EQ(length, 25u);
  EXPECT_EQ(rig.Sent(kInsCompute).size(), 1u);
  // Too small: the needed length.
  uint8_t out[64];
  // One byte less than the message needs, to hit the limit exactly.
  length = 24;
  EXPECT_EQ(DRXCARDRSAPrivateDecrypt(&rig.ctx, kPkiCredential, cryptogram.data(), 128, out, &length),
            DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 25u);
  // length was overwritten with the needed size, so it is set back to the real capacity before the
  // next try.
  length = sizeof out;
  EXPECT_EQ(DRXCARDRSAPrivateDecrypt(&rig.ctx, kPkiCredential, cryptogram.data(), 128, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), Bytes(25, 0x77));
  // A cryptogram of another length never reaches the card.
  rig.card.sim->ClearLog();
  EXPECT_EQ(DRXCARDRSAPrivateDecrypt(&rig.ctx, kPkiCredential, cryptogram.data(), 127, out, &length),
            DRXCARD_BADPARAM);
  EXPECT_TRUE(rig.Sent(kInsCompute).empty());
}

// ---- what the card reports ------------------------------------------------

TEST(CardRSARawPrivateSign, KeySizeOutsideTheBuffersIsAnInvalidKey) {
  const struct {
    uint8_t units;  // item 43 byte 1
    int32_t rc;
  } cases[] = {
      {0x00, DRXCARD_INVALIDKEY}, {0x01, 0}, {0x20, 0}, {0x21, DRXCARD_INVALIDKEY}, {0xFF, DRXCARD_INVALIDKEY},
  };
  for (const auto& c : cases) {
    Rig rig(0);
    rig.Container().SetProperties(sim::PkiObjectProperties(0x0100, c.units * 8u, true));
    uint32_t length = 0;
    // With no input and no output this is a size query, and it already applies the limits.
    EXPECT_EQ(CardRSARawPrivateSign(&rig.ctx, UrlOf(0x0100), nullptr, 0, nullptr, &length, false), c.rc)
        << int(c.units);
    if (c.rc == 0) {
      EXPECT_EQ(length, c.units * 8u);
    }
    const Bytes input(static_cast<size_t>(c.units) * 8, 0x00);
    uint8_t out[300];
    length = sizeof out;
    // Only refused sizes are tried with real buffers, to show that no compute command follows. The
    // accepted ones stop at the size query, because this Rig put no key on the card.
    if (c.rc != 0) {
      EXPECT_EQ(CardRSARawPrivateSign(&rig.ctx, UrlOf(0x0100), input.data(), static_cast<uint32_t>(input.size()), out,
                                      &length, false),
                c.rc);
      EXPECT_TRUE(rig.Sent(kInsCompute).empty());
    }
  }
}

TEST(CardRSARawPrivateSign, AnswerOfAnotherLengthThanTheKeyIsRefused) {
  const struct {
    const char* name;
    sim::SwitchKind kind;
    bool decrypt;
  } cases[] = {
      {"raw, one byte short", sim::SwitchKind::kShort, false},
      {"raw, one byte long", sim::SwitchKind::kLong, false},
      {"decrypt, one byte short", sim::SwitchKind::kShort, true},
      {"decrypt, one byte long", sim::SwitchKind::kLong, true},
  };
  for (const auto& c : cases) {
    Rig rig(1024);
    // The padding is valid, 2 + 20 + 1 + 105 = 128 bytes, so in the decrypt rows the refusal comes
    // from the answer's length and not from the block.
    Bytes block = {0x00, 0x02};
    block.insert(block.end(), 20, 0x33);
    block.push_back(0x00);
    block.insert(block.end(), 105, 0x77);
    const Bytes input = PublicRaw(Key(1024), block);
    rig.card.sim->AddSwitch(SwitchOn(c.kind, kInsCompute, false, 0, 1));
    uint8_t out[256];
    uint32_t length = sizeof out;
    const int32_t rc = c.decrypt
                           ? CardRSAPrivateDecrypt(&rig.ctx, UrlOf(0x0100), input.data(), 128, out, &length, false)
                           : CardRSARawPrivateSign(&rig.ctx, UrlOf(0x0100), input.data(), 128, out, &length, false);
    EXPECT_EQ(rc, DRXCARD_COMMUNICATIONERROR) << c.name;
    // On failure the caller's length keeps the value it came in with.
    EXPECT_EQ(length, sizeof out) << c.name;
  }
}

// Each part has its own scope, so one Rig has released the registry data before the next one loads
// it.
TEST(CardRSAPrivateSign, EmptyKeySlotAndCardRefusals) {
  {
    Rig rig(0);
    // The object states a 128-byte key but marks the slot as empty. The layer goes by that mark
    // and reports a missing key, leaving length as it was.
    rig.Container().SetProperties(sim::PkiObjectProperties(0x0100, 128, false));
    uint8_t out[128];
    uint32_t length = sizeof out;
    EXPECT_EQ(CardRSAPrivateSign(&rig.ctx, UrlOf(0x0100), out, 20, out, &length, false), DRXCARD_KEYNOTINITIALIZED);
    EXPECT_EQ(length, sizeof out);
  }
  {
    Rig rig(1024);
    // Status 69 82 is ISO 7816's "security status not satisfied", which has to come back as an
    // access error.
    rig.card.sim->AddSwitch(SwitchOn(sim::SwitchKind::kSw, kInsCompute, false, 0, 0, 0x6982));
    uint8_t out[128];
    uint32_t length = sizeof out;
    EXPECT_EQ(CardRSAPrivateSign(&rig.ctx, UrlOf(0x0100), out, 20, out, &length, false), DRXCARD_ACCESSDENIED);
  }
  {
    // 61 xx on the last chunk: GET RESPONSE fetches the result.
    Rig rig(1024);
    rig.card.sim->AddSwitch(SwitchOn(sim::SwitchKind::kForce61, kInsCompute));
    const Bytes data(20, 0x01);
    uint8_t out[128];
    uint32_t length = sizeof out;
    ASSERT_EQ(CardRSAPrivateSign(&rig.ctx, UrlOf(0x0100), data.data(), 20, out, &length, false), 0);
    EXPECT_EQ(length, 128u);
    // The Le byte 80 asks for exactly the 128 bytes of a 1024-bit result.
    EXPECT_EQ(rig.Sent(0xC0), std::vector<std::string>{"00C0000080"});
  }
}

TEST(DRXCARDRSARawPrivateSign, CurrentContainerOutranksTheCredential) {
  sim::GscV2Options options;
  options.containers = {{0x04, 0x0100, 0x0100}, {0x04, 0x0200, 0x0200}};
  Rig rig(1024, options);
  // The second container gets a different key of the same size, so an answer from the wrong
  // container fails the check below instead of passing by chance.
  sim::AddRsaKey(rig.Container(1), 0x0200, Key(1024, 1));
  rig.Container(1).SetProperties(sim::PkiObjectProperties(0x0200, 128, true));
  rig.SetCurrentContainer(FromHex("A0000000790200"));
  const Bytes input = Pattern(128, 9);
  uint8_t out[128];
  uint32_t length = sizeof out;
  // The credential names object 01 00; the current container holds 02 00.
  ASSERT_EQ(DRXCARDRSARawPrivateSign(&rig.ctx, kPkiCredential, input.data(), 128, out, &length), 0);
  EXPECT_EQ(PublicRaw(Key(1024, 1), Bytes(out, out + length)), input);
  for (const auto& e : rig.card.sim->Log()) {
    if (e.command[1] == kInsCompute) {
      EXPECT_EQ(e.applet, "c0200");
    }
  }
  // Without a current container the credential decides.
  rig.ctx.currentContainerLength = 0;
  ASSERT_EQ(DRXCARDRSARawPrivateSign(&rig.ctx, kPkiCredential, input.data(), 128, out, &length), 0);
  EXPECT_EQ(PublicRaw(Key(1024), Bytes(out, out + length)), input);
  // A current container that is no card URL.
  rig.SetCurrentContainer(sim::kGscAcaAid);
  // The credential would still lead to a key, yet the call fails instead of falling back to it.
  EXPECT_EQ(DRXCARDRSARawPrivateSign(&rig.ctx, kPkiCredential, input.data(), 128, out, &length), DRXCARD_BADAID);
  EXPECT_EQ(DRXCARDRSARawPrivateSign(nullptr, kPkiCredential, input.data(), 128, out, &length), DRXCARD_BADPARAM);
}

// ---- properties ---------------------------------------------------------------

TEST(GetProperties, AskedOfTheCardOncePerApplet) {
  Rig rig(1024);
  const Bytes data(36, 0x01);
  for (int i = 0; i < 3; ++i) {
    uint8_t out[128];
    uint32_t length = sizeof out;
    ASSERT_EQ(DRXCARDRSAPrivateSign(&rig.ctx, kPkiCredential, data.data(), 36, out, &length), 0);
  }
  // Three signatures cause one read, with P1 40; the later ones use the properties kept from the
  // first. A change that drops them between calls shows up here as extra commands.
  EXPECT_EQ(rig.Sent(kInsGetProperties), std::vector<std::string>{"8056400000"});
  EXPECT_EQ(rig.Sent(kInsCompute).size(), 3u);
}

// The faults match only commands starting 80 56 40, so the repeat with P1 01 gets a normal answer.
// A well-formed refusal and an answer with a surplus byte both have to lead to that repeat.
TEST(GetProperties, P140RefusedOrMalformedIsAskedAgainWithP101) {
  const struct {
    const char* name;
    sim::Switch fault;
  } cases[] = {
      {"6A 86", sim::Switch::Of(sim::SwitchKind::kSw).OnPrefix(FromHex("805640")).WithSw(0x6A86)},
      {"trailing byte past the items", sim::Switch::Of(sim::SwitchKind::kLong).OnPrefix(FromHex("805640")).WithN(1)},
  };
  for (const auto& c : cases) {
    Rig rig(1024);
    rig.card.sim->AddSwitch(c.fault);
    uint32_t size = 0;
    uint32_t present = 0;
    CardURLPropertyOutputs out;
    out.keySize = &size;
    out.keyPresent = &present;
    ASSERT_EQ(GetProperties(&rig.ctx, UrlOf(0x0100), out), 0) << c.name;
    EXPECT_EQ(size, 128u) << c.name;
    EXPECT_EQ(present, 1u) << c.name;
    EXPECT_EQ(rig.Sent(kInsGetProperties), (std::vector<std::string>{"8056400000", "8056010000"})) << c.name;
  }
  // A refusal of P1 01 ends the read.
  Rig rig(1024);
  // This switch matches the instruction whatever its P1 and stays active, so both forms of the
  // command are refused.
  rig.card.sim->AddSwitch(sim::Switch::Of(sim::SwitchKind::kSw).OnIns(kInsGetProperties).WithSw(0x6A86).Persistent());
  uint32_t size = 7;
  CardURLPropertyOutputs out;
  out.keySize = &size;
  EXPECT_EQ(GetProperties(&rig.ctx, UrlOf(0x0100), out), STATUSGetReturnCode(0x6A86));
  // The starting value of 7 shows that a failed read does not write the output.
  EXPECT_EQ(size, 7u);
}

TEST(GetProperties, EveryOutputOfTheCardURLsObject) {
  Rig rig(0);
  // Another object first (a PKI object of 01 01), then a data and an SKI item
  // of 01 00 (one answer describes every object of the applet).
  rig.Container().SetProperties(sim::ContainerProperties(
      {sim::PkiObjectItem(0x0101, 256, true, 0x1111, 0x2222), FromHex("39 02 AA BB"),
       FromHex("50 0B 41 02 01 00 42 05 07 34 12 78 56"), FromHex("52 0D 41 02 01 00 44 07 05 02 01 0A 0B 0C 0D")}));
  // The flags start at 9, which is neither 0 nor 1, so reading 0 in the second one proves that it
  // was written.
  uint32_t version = 0, size = 0, present = 0, tagSize = 0, valueSize = 0, first = 0, f0 = 9, type = 0, f1 = 9,
           f2 = 9;
  CardURLPropertyOutputs out;
  out.appletVersion = &version;
  out.keySize = &size;
  out.keyPresent = &present;
  out.tagBufferSize = &tagSize;
  out.valueBufferSize = &valueSize;
  out.firstBufferProperty = &first;
  out.skiFlag0 = &f0;
  out.skiKeyType = &type;
  out.skiFlag1 = &f1;
  out.skiFlag2 = &f2;
  ASSERT_EQ(GetProperties(&rig.ctx, UrlOf(0x0100), out), 0);
  EXPECT_EQ(version, 1u);
  // The 256 bytes stated for object 01 01 must not appear here. The 16 belongs to the key item of
  // 01 00, whose type is 2.
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(present, 1u);
  // The two sizes are stored low byte first: 34 12 reads as 0x1234 and 78 56 as 0x5678. The 07 in
  // front of them is the first buffer's property.
  EXPECT_EQ(tagSize, 0x1234u);
  EXPECT_EQ(valueSize, 0x5678u);
  EXPECT_EQ(first, 7u);
  // The three flags come from the byte 05, binary 101, which gives 1, 0 and 1.
  EXPECT_EQ(f0, 1u);
  EXPECT_EQ(f1, 0u);
  EXPECT_EQ(f2, 1u);
  EXPECT_EQ(type, 2u);
}

// Key type 3 still has a size, 24 bytes, so a caller who asks only for the size succeeds. The type
// is checked only when its output pointer is set.
TEST(GetProperties, SkiKeyTypeOtherThanDesOrTripleDesIsRefusedWhenAsked) {
  Rig rig(0);
  rig.Container().SetProperties(sim::ContainerProperties({sim::SkiObjectItem(0x0100, 0, 3, false)}));
  uint32_t size = 0;
  CardURLPropertyOutputs sizeOnly;
  sizeOnly.keySize = &size;
  EXPECT_EQ(GetProperties(&rig.ctx, UrlOf(0x0100), sizeOnly), 0);
  EXPECT_EQ(size, 24u);
  uint32_t type = 0;
  CardURLPropertyOutputs withType;
  withType.skiKeyType = &type;
  EXPECT_EQ(GetProperties(&rig.ctx, UrlOf(0x0100), withType), DRXCARD_BADPARAM);
}

TEST(GetProperties, ContainerIdentifierNeedsRoomInTheCallersBuffer) {
  Rig rig(0);
  const Bytes id(20, 0xC1);
  Bytes items = sim::PkiObjectProperties(0x0100, 128, true);
  // Appends an item by hand: tag 3A, one length byte, then the 20 bytes of the identifier.
  items.push_back(0x3A);
  items.push_back(static_cast<uint8_t>(id.size()));
  items.insert(items.end(), id.begin(), id.end());
  rig.Container().SetProperties(items);
  // With 19 bytes of room the call fails but reports the 20 it needs; exactly 20 is enough, and a
  // larger room still returns 20.
  const struct {
    uint32_t room;
    int32_t rc;
    uint32_t length;
  } cases[] = {{19, DRXCARD_BUFFERTOOSMALL, 20}, {20, 0, 20}, {255, 0, 20}};
  for (const auto& c : cases) {
    // Four extra bytes of EE lie behind the stated room, so a write past it is seen without
    // leaving the vector.
    std::vector<uint8_t> buffer(c.room + 4, 0xEE);
    uint32_t length = c.room;
    CardURLPropertyOutputs out;
    out.containerId = buffer.data();
    out.containerIdLength = &length;
    EXPECT_EQ(GetProperties(&rig.ctx, UrlOf(0x0100), out), c.rc) << c.room;
    EXPECT_EQ(length, c.length) << c.room;
    EXPECT_EQ(buffer[c.room], 0xEE) << c.room;  // nothing past the room
    if (c.rc == 0) {
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 20), id);
    }
  }
  // Without item 3A the output holds the access-control applet's AID.
  Rig plain(1024);
  uint8_t buffer[255];
  uint32_t length = sizeof buffer;
  CardURLPropertyOutputs out;
  out.containerId = buffer;
  out.containerIdLength = &length;
  ASSERT_EQ(GetProperties(&plain.ctx, UrlOf(0x0100), out), 0);
  EXPECT_EQ(Bytes(buffer, buffer + length), sim::kGscAcaAid);
}

TEST(SetCardURLKeyUsed, LaterOperationsSeeTheSlotWithoutAskingTheCard) {
  Rig rig(1024);
  const Bytes data(20, 0x01);
  uint8_t out[128];
  uint32_t length = sizeof out;
  ASSERT_EQ(DRXCARDRSAPrivateSign(&rig.ctx, kPkiCredential, data.data(), 20, out, &length), 0);
  // This changes only what the layer remembers; the card still holds its key. Signing is refused
  // while the slot counts as empty and works again once the mark is back to 1.
  EXPECT_EQ(SetCardURLKeyUsed(&rig.ctx, UrlOf(0x0100), 0), 0);
  EXPECT_EQ(DRXCARDRSAPrivateSign(&rig.ctx, kPkiCredential, data.data(), 20, out, &length), DRXCARD_KEYNOTINITIALIZED);
  EXPECT_EQ(SetCardURLKeyUsed(&rig.ctx, UrlOf(0x0100), 1), 0);
  EXPECT_EQ(DRXCARDRSAPrivateSign(&rig.ctx, kPkiCredential, data.data(), 20, out, &length), 0);
  // One read for the whole test: neither setting the mark nor the later signatures ask the card
  // again.
  EXPECT_EQ(rig.Sent(kInsGetProperties).size(), 1u);
}

// ---- certificates ------------------------------------------------------------

Bytes MakeCertificate(EVP_PKEY* key, bool withAltName) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The encoded version counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x7FFFFFFF);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const uint8_t*>("Ann Tester"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const uint8_t*>("Tolvane Test"), -1, -1, 0);
  // Issuer and subject are the same and the certificate's own key signs it, so no authority is
  // needed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  if (withAltName) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "email:ann@example.org");
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores a copy, so the original has to be freed here.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(cert.get(), key, EVP_sha256());
  const int n = i2d_X509(cert.get(), nullptr);
  Bytes der(static_cast<size_t>(n));
  // i2d_X509 moves the pointer past what it wrote, so it gets a copy and not the start of the
  // buffer.
  uint8_t* p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

TEST(DRXCARDGetContainerCertificate, CardFormatsAndMissingEntry) {
  const Bytes der = MakeCertificate(Key(2048), true);
  const struct {
    const char* name;
    int form;  // 0 none, 1 DER, 2 zlib
    int32_t rc;
  } cases[] = {{"00 || DER", 1, 0}, {"01 || zlib", 2, 0}, {"no certificate entry", 0, DRXCARD_NOCERTIFICATE}};
  for (const auto& c : cases) {
    Rig rig(2048);
    sim::BufferPair* pair = rig.Container().Object(0x0100);
    // An entry that is no certificate, so the row without one still reads a buffer with content.
    pair->Add(0x72, {0x00});
    if (c.form != 0) sim::AddCertificate(*pair, der, c.form == 2);
    rig.SetCurrentContainer(FromHex("A0000000790100"));
    std::vector<uint8_t> out(kMaxCertificate);
    uint32_t length = static_cast<uint32_t>(out.size());
    EXPECT_EQ(DRXCARDGetContainerCertificate(&rig.ctx, out.data(), &length), c.rc) << c.name;
    if (c.rc != 0) {
      // Unlike the RSA calls, this one sets the length to 0 when there is no certificate.
      EXPECT_EQ(length, 0u) << c.name;
      continue;
    }
    // Both stored forms must give the same DER, so the compressed one has to come back inflated.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), der) << c.name;
  }
  Rig rig(2048);
  uint32_t length = 10;
  // No container is current yet, and this call has no credential to go by, so it ends with BADAID.
  EXPECT_EQ(DRXCARDGetContainerCertificate(&rig.ctx, nullptr, &length), DRXCARD_BADAID);
  rig.SetCurrentContainer(FromHex("A0000000790100"));
  EXPECT_EQ(DRXCARDGetContainerCertificate(&rig.ctx, nullptr, nullptr), DRXCARD_BADPARAM);
  EXPECT_EQ(DRXCARDGetContainerCertificate(nullptr, nullptr, &length), DRXCARD_BADPARAM);
}

// libtlcsp in the install root's lib folder (the test does not link it).
struct CspRig {
  tl::testing::TempRoot root;
  explicit CspRig(bool installed) {
#ifdef TL_CSP_LIBRARY
    if (installed) {
      // copy_file does not create missing folders, so lib has to exist first.
      std::filesystem::create_directories(root.Path("lib"));
      std::filesystem::copy_file(tl::testing::BuiltFile(TL_CSP_LIBRARY), root.Path("lib/libtlcsp.so"));
    }
#else
    (void)installed;
#endif
  }
};

Bytes PublicKeyDer(EVP_PKEY* key) {
  const int n = i2d_PublicKey(key, nullptr);  // RSAPublicKey
  Bytes der(static_cast<size_t>(n));
  uint8_t* p = der.data();
  i2d_PublicKey(key, &p);
  return der;
}

TEST(ParseASN1PublicKey, ModulusMostSignificantByteFirst) {
#ifndef TL_CSP_LIBRARY
  // GTEST_SKIP returns from the test, so the rest is compiled but not run.
  GTEST_SKIP() << "libtlcsp is not built";
#endif
  CspRig rig(true);
  const Bytes der = PublicKeyDer(Key(2048));
  BIGNUM* n = nullptr;
  // With a null BIGNUM pointer OpenSSL allocates the number, and the caller has to free it.
  ASSERT_EQ(EVP_PKEY_get_bn_param(Key(2048), "n", &n), 1);
  Bytes modulus(256);
  // Writes the most significant byte first and pads to 256 bytes, the order expected from the
  // parser.
  BN_bn2binpad(n, modulus.data(), 256);
  BN_free(n);

  uint32_t exponent = 0;
  EXPECT_EQ(ParseASN1PublicKey(der.data(), static_cast<uint32_t>(der.size()), nullptr, nullptr, &exponent), 0);
  EXPECT_EQ(exponent, 65537u);
  uint8_t out[256];
  // One byte too few: the call reports 256 in length, and the next call relies on that value.
  uint32_t length = 255;
  EXPECT_EQ(ParseASN1PublicKey(der.data(), static_cast<uint32_t>(der.size()), out, &length, nullptr),
            DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 256u);
  ASSERT_EQ(ParseASN1PublicKey(der.data(), static_cast<uint32_t>(der.size()), out, &length, nullptr), 0);
  EXPECT_EQ(Bytes(out, out + 256), modulus);
  // 30 30 opens a sequence of 0x30 = 48 bytes, but only 38 follow, so decoding fails.
  const Bytes junk(40, 0x30);
  EXPECT_EQ(ParseASN1PublicKey(junk.data(), 40, out, &length, nullptr), DRXCARD_UNKNOWN_ERROR);
}

TEST(IsThatCertificateAlternateSubject, SubjectAlternativeNameExtension) {
#ifndef TL_CSP_LIBRARY
  GTEST_SKIP() << "libtlcsp is not built";
#endif
  CspRig rig(true);
  const struct {
    const char* name;
    Bytes der;
    uint32_t flag;
  } cases[] = {
      {"with the extension", MakeCertificate(Key(1024), true), 1},
      {"without it", MakeCertificate(Key(1024), false), 0},
      {"no certificate: flag untouched", Bytes(30, 0x30), 7},
  };
  for (const auto& c : cases) {
    // 7 is neither answer, so a flag still at 7 means that nothing was written. Data that is no
    // certificate returns 0 all the same, so callers must set the flag beforehand.
    uint32_t flag = 7;
    EXPECT_EQ(IsThatCertificateAlternateSubject(c.der.data(), static_cast<uint32_t>(c.der.size()), &flag), 0)
        << c.name;
    EXPECT_EQ(flag, c.flag) << c.name;
  }
  EXPECT_EQ(IsThatCertificateAlternateSubject(cases[0].der.data(), 10, nullptr), DRXCARD_BADPARAM);
}

TEST(CertificateHelpers, LibraryAbsentLeavesOutputsUntouched) {
  CspRig rig(false);
  const Bytes der = PublicKeyDer(Key(1024));
  // Recognisable starting values let the checks below show that no output is written when the
  // library cannot be opened.
  uint8_t out[4] = {1, 2, 3, 4};
  uint32_t length = 4;
  uint32_t exponent = 9;
  EXPECT_EQ(ParseASN1PublicKey(der.data(), static_cast<uint32_t>(der.size()), out, &length, &exponent),
            DRXCARD_UNKNOWN_ERROR);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(exponent, 9u);
  EXPECT_EQ(out[0], 1);
  uint32_t flag = 5;
  const Bytes cert = MakeCertificate(Key(1024), true);
  EXPECT_EQ(IsThatCertificateAlternateSubject(cert.data(), static_cast<uint32_t>(cert.size()), &flag),
            DRXCARD_UNKNOWN_ERROR);
  EXPECT_EQ(flag, 5u);
}

}  // namespace
}  // namespace tl::gsc
