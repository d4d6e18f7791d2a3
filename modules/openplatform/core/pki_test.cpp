/*
 * Runs the module's PKI operations against a simulated card: signing, decryption, key import and
 * generation, certificates, attributes and the default-certificate lookup. A test usually builds a
 * rig, changes the simulated applet or its stored values, calls the module and then checks both
 * the result and the logged commands. OpenSSL keys held outside the card verify signatures and
 * prepare ciphertexts, so the module is not checked against itself alone. The rig's context keeps
 * cached card data between calls, so the order matters: the log is cleared just before the
 * commands under test, and cached data is dropped when stored records change behind the module.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "gscv2props.h"
#include "op_data.h"
#include "op_pki.h"
#include "op_rig.h"
#include "tl/test_support.h"

namespace tl::op {
namespace {

using sim::Bytes;
using testing::OpRig;
using testing::Pkey;
using testing::PutKeyRecord;
using testing::Stored;
using testing::Tag;
using testing::Text;

constexpr uint32_t kPki20 = 0x01140000;  // PKI, type 20 (1024 bits), counter 0
const uint8_t* Pki() { return sim::kOpPkiAid.data(); }

// A rig whose PKI applet holds a key of the given size, the PIN verified and
// libtlcsp reachable under the test root.
struct PkiRig : OpRig {
  // With withKey false the applet starts empty, which the import and generation tests need.
  explicit PkiRig(int bits = 1024, bool withKey = true) {
    (void)::mkdir(root.Path("lib").c_str(), 0755);
    (void)::symlink(tl::testing::BuiltFile(TL_CSP_LIBRARY_PATH), root.Path("lib/libtlcsp.so").c_str());
    card.security->pinVerified = true;
    if (withKey) {
      key = testing::NewRsaKey(bits);
      card.pki->SetKey(key.get());
    }
    // Gives the credential id a record naming the PKI applet, so entry points that take an id
    // rather than an AID can find it.
    PutKeyRecord(*card.cert, kPki20, sim::kOpPkiAid);
  }
  // The private-key commands sent, as hex.
  std::vector<std::string> KeyCommands() const {
    // Keeps only CLA 80, INS 42, so selections and property reads do not disturb the counts.
    std::vector<std::string> out;
    for (const auto& c : Sent()) {
      if (c.rfind("8042", 0) == 0) out.push_back(c);
    }
    return out;
  }
  // Stays empty when the rig is built without a key; tests then use the imported or generated one.
  Pkey key;
};

// Signs the DigestInfo of the SHA-256 hash, the form a PKCS #1 verifier expects inside the
// padding.
Bytes SignThroughTheModule(PkiRig& rig, const Bytes& message) {
  const Bytes info = testing::Sha256DigestInfo(message);
  // 256 bytes hold the signature of the largest key used here; the result is then cut to the
  // returned length.
  Bytes signature(256);
  uint32_t length = static_cast<uint32_t>(signature.size());
  EXPECT_EQ(op::DRXCARDRSAPrivateSign(&rig.ctx, kPki20, info.data(), static_cast<uint32_t>(info.size()),
                                      signature.data(), &length),
            0);
  signature.resize(length);
  return signature;
}

TEST(RSAPrivateSign, A1024BitKeySignsInOneCommandThatOpenSSLVerifies) {
  PkiRig rig;
  const Bytes data(35, 0x3C);
  uint8_t out[128];
  uint32_t length = 0;
  rig.ClearLog();
  // A null output asks for the size alone.
  ASSERT_EQ(RSAPrivateSign(&rig.ctx, Pki(), 7, data.data(), 35, nullptr, &length, false), 0);
  EXPECT_EQ(length, 128u);  // the modulus length, no command
  EXPECT_TRUE(rig.KeyCommands().empty());
  length = sizeof out;
  ASSERT_EQ(RSAPrivateSign(&rig.ctx, Pki(), 7, data.data(), 35, out, &length, false), 0);
  // The block is 2 + 90 + 1 + 35 = 128 bytes; the 90 padding bytes FF are 180 hex digits.
  const std::string block = "0001" + std::string(180, 'F') + "00" + sim::Hex(data);
  EXPECT_EQ(rig.KeyCommands(), (std::vector<std::string>{"8042000080" + block}));
  // Applying the public key to the signature must give back the very block that was sent.
  EXPECT_EQ(testing::RawPublic(rig.key.get(), Bytes(out, out + 128)), sim::FromHex(block));
  // One byte over the limit: 128 - 11 = 117.
  const Bytes tooLong(118, 1);
  length = sizeof out;
  EXPECT_EQ(RSAPrivateSign(&rig.ctx, Pki(), 7, tooLong.data(), 118, out, &length, false), DRXCARD_BADPARAM);

  const Bytes message = Text("message to sign");
  EXPECT_TRUE(testing::VerifySha256(rig.key.get(), message, SignThroughTheModule(rig, message)));
}

// The 256-byte block splits into 255 + 1, and the signature must come from the second answer
// alone.
TEST(RSAPrivateSign, A2048BitKeyTakesTwoCommandsAndOnlyTheLastAnswerCounts) {
  PkiRig rig(2048);
  rig.ClearLog();
  const Bytes message = Text("two blocks");
  const Bytes signature = SignThroughTheModule(rig, message);
  const auto commands = rig.KeyCommands();
  ASSERT_EQ(commands.size(), 2u);
  // P1 80 announces another block and FF is the 255-byte length.
  EXPECT_EQ(commands[0].substr(0, 10), "80428000FF");
  // Five header bytes and 255 data bytes, two hex digits each, with no expected-length byte at the
  // end.
  EXPECT_EQ(commands[0].size(), 2u * (5 + 255));
  // P1 00 marks the last block, which holds the single remaining byte.
  EXPECT_EQ(commands[1].substr(0, 10), "8042000001");
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_TRUE(testing::VerifySha256(rig.key.get(), message, signature));
}

TEST(RSAPrivateSign, StatusWordsOfThePrivateKeyCommand) {
  PkiRig rig;
  const Bytes data(20, 1);
  uint8_t out[128];
  uint32_t length = sizeof out;
  // 6983 reports a blocked authentication method, which the signing path turns into a key that is
  // not initialised.
  rig.card.sim->AddSwitch(sim::Switch::Of(sim::SwitchKind::kSw).OnIns(0x42).WithSw(0x6983));
  EXPECT_EQ(RSAPrivateSign(&rig.ctx, Pki(), 7, data.data(), 20, out, &length, false), DRXCARD_KEYNOTINITIALIZED);
  // Makes the card answer 61xx, so the signature has to be fetched with GET RESPONSE. Success here
  // also requires that the 6983 answer no longer applies.
  rig.card.sim->AddSwitch(sim::Switch::Of(sim::SwitchKind::kForce61).OnIns(0x42));
  length = sizeof out;
  ASSERT_EQ(RSAPrivateSign(&rig.ctx, Pki(), 7, data.data(), 20, out, &length, false), 0);
  EXPECT_EQ(length, 128u);
  // The applet's private-key rule 4: never.
  PkiRig never;
  // Changed before this rig's first call, so the properties the module reads already contain the
  // rule.
  never.card.pki->Properties()[5] = 0x64;
  length = sizeof out;
  EXPECT_EQ(RSAPrivateSign(&never.ctx, Pki(), 7, data.data(), 20, out, &length, false), DRXCARD_ACCESSDENIED);
  // An applet without a key is refused while its properties are checked, before any private-key
  // command.
  PkiRig keyless(1024, false);
  EXPECT_EQ(RSAPrivateSign(&keyless.ctx, Pki(), 7, data.data(), 20, out, &length, false), DRXCARD_KEYNOTINITIALIZED);
}

// A decrypted block: 00 02, `pad` nonzero bytes, 00, message.
struct PaddingCase {
  const char* name;
  // The block type byte; only 02 is valid for decryption.
  uint8_t second;
  // Number of nonzero bytes before the 00 separator.
  uint32_t pad;
  // The result expected from the decryption call.
  int32_t code;
};

class DecryptPaddingTest : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(DecryptPaddingTest, TypeTwoBlocksOnly) {
  PkiRig rig;
  const PaddingCase& c = GetParam();
  // The leading 00 keeps the block's value below the modulus, as the raw public operation
  // requires.
  Bytes block = {0x00, c.second};
  block.insert(block.end(), c.pad, 0x5A);
  block.push_back(0x00);
  // The message fills the rest of the 128 bytes: 117 bytes after 8 padding bytes, 118 after 7, 105
  // after 20.
  const Bytes message(128 - block.size(), 0x4D);
  block.insert(block.end(), message.begin(), message.end());
  // Encrypting the hand-made block without further padding makes the card's private operation
  // return exactly this block, malformed or not.
  const Bytes cipher = testing::RawPublic(rig.key.get(), block);
  uint8_t out[128];
  uint32_t length = sizeof out;
  ASSERT_EQ(RSAPrivateDecrypt(&rig.ctx, Pki(), 7, cipher.data(), 128, out, &length, false), c.code);
  if (c.code == 0) {
    EXPECT_EQ(Bytes(out, out + length), message);
  }
}

// PKCS #1 demands at least eight padding bytes, so the cases sit on both sides of that limit. The
// third has ample padding and fails only by its type.
INSTANTIATE_TEST_SUITE_P(Blocks, DecryptPaddingTest,
                         ::testing::Values(PaddingCase{"EightPaddingBytes", 0x02, 8, 0},
                                           PaddingCase{"SevenPaddingBytes", 0x02, 7, DRXCARD_INVALIDDECRYPTION},
                                           PaddingCase{"BlockTypeOne", 0x01, 20, DRXCARD_INVALIDDECRYPTION}),
                         [](const ::testing::TestParamInfo<PaddingCase>& info) { return std::string(info.param.name); });

TEST(RSAPrivateDecrypt, WithoutOutputTheCardStillDecryptsAndTheLengthComesBack) {
  PkiRig rig;
  // The parts add up to the modulus length: 2 + 100 + 1 + 25 = 128.
  Bytes block = {0x00, 0x02};
  block.insert(block.end(), 100, 0x11);
  block.push_back(0x00);
  block.insert(block.end(), 25, 0x22);
  const Bytes cipher = testing::RawPublic(rig.key.get(), block);
  uint32_t length = 0;
  rig.ClearLog();
  ASSERT_EQ(RSAPrivateDecrypt(&rig.ctx, Pki(), 7, cipher.data(), 128, nullptr, &length, false), 0);
  EXPECT_EQ(length, 25u);
  // One command proves that the length came from a real decryption and not from the key size.
  EXPECT_EQ(rig.KeyCommands().size(), 1u);
  uint8_t small[10];
  length = sizeof small;
  // The 10-byte buffer is refused, yet length comes back as the 25 bytes needed, so the caller can
  // retry.
  EXPECT_EQ(RSAPrivateDecrypt(&rig.ctx, Pki(), 7, cipher.data(), 128, small, &length, false), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 25u);
  // The ciphertext must be exactly 128 bytes; 127 is rejected before the output size matters.
  EXPECT_EQ(RSAPrivateDecrypt(&rig.ctx, Pki(), 7, cipher.data(), 127, small, &length, false), DRXCARD_BADPARAM);
}

TEST(DRXCARDRSARawPrivateSign, TheCurrentContainerSignsWhateverCredentialIsNamed) {
  PkiRig rig;
  // Makes the PKI applet the current container, which takes precedence over the credential
  // argument below.
  std::memcpy(rig.ctx.currentContainer, Pki(), 7);
  rig.ctx.currentContainerLength = 7;
  Bytes input(128, 0x33);
  // Keeps the number below the modulus; otherwise the public operation could not return the same
  // bytes.
  input[0] = 0x00;
  uint8_t out[128];
  uint32_t length = sizeof out;
  // The rig has no record for this credential id, so success shows that the id was not used to
  // find the key.
  ASSERT_EQ(op::DRXCARDRSARawPrivateSign(&rig.ctx, 0x01150007, input.data(), 128, out, &length), 0);
  EXPECT_EQ(testing::RawPublic(rig.key.get(), Bytes(out, out + length)), input);
}

// Covers the whole life of an imported key: written, used, refused when malformed and finally
// emptied.
TEST(UpdateRSABlob, A1024BitKeyGoesInFiveComponentsAndThenSigns) {
  PkiRig rig(1024, false);
  Pkey key = testing::NewRsaKey(1024);
  const Bytes body = testing::KeyBlobBody(key.get(), 1024);
  // This value comes back as the first data byte of each 80D8 command checked below.
  rig.card.pki->Properties()[26] = 0x07;  // key byte
  rig.ClearLog();
  ASSERT_EQ(UpdateRSABlob(&rig.ctx, Pki(), 7, 20, body.data(), static_cast<uint32_t>(body.size()), false), 0);
  std::vector<std::string> puts;
  for (const auto& c : rig.Sent()) {
    if (c.rfind("80D8", 0) == 0) puts.push_back(c);
  }
  // The order is part of the expectation: both primes, both exponents, then the coefficient.
  const char* names[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  ASSERT_EQ(puts.size(), 5u);
  // The data length 44 is 68 bytes: 07, A3, the length 40, 64 component bytes and a closing 00.
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(puts[i], "80D800004407A340" + sim::Hex(testing::BnParam(key.get(), names[i], 64, false)) + "00") << i;

  // The cached properties now say the applet holds a key: it signs.
  const Bytes message = Text("after import");
  // No cached data is dropped in between, so the import itself must have updated the cached key
  // state.
  const Bytes signature = SignThroughTheModule(rig, message);
  EXPECT_TRUE(testing::VerifySha256(key.get(), message, signature));

  // The same body is refused under key type 17, which does not match this 1024-bit key.
  EXPECT_EQ(UpdateRSABlob(&rig.ctx, Pki(), 7, 17, body.data(), static_cast<uint32_t>(body.size()), false),
            DRXCARD_INVALIDKEY);
  // A truncated body is refused as an invalid key too.
  EXPECT_EQ(UpdateRSABlob(&rig.ctx, Pki(), 7, 20, body.data(), 100, false), DRXCARD_INVALIDKEY);
  // No blob empties the key.
  ASSERT_EQ(UpdateRSABlob(&rig.ctx, Pki(), 7, 20, nullptr, 0, false), 0);
  // Signing now fails in the cached-property check, as it does for an applet that never held a
  // key.
  uint32_t length = 128;
  uint8_t out[128];
  EXPECT_EQ(RSAPrivateSign(&rig.ctx, Pki(), 7, message.data(), 5, out, &length, false), DRXCARD_KEYNOTINITIALIZED);
}

TEST(UpdateRsaComponent, AComponentTooLongForOneCommandIsRefusedBeforeAnyCommand) {
  PkiRig rig;
  // An import command adds four bytes around a 64-byte component; even with only four, 252 would
  // make 256, one more than a short command can carry.
  const Bytes component(252, 1);
  rig.ClearLog();
  EXPECT_EQ(UpdateRsaComponent(&rig.ctx, Pki(), 7, component.data(), 252, false), DRXCARD_BADPARAM);
  EXPECT_TRUE(rig.Sent().empty());
}

TEST(DRXCARDSmartCardGenerateKey, ThePublicKeyVerifiesTheModulesSignatures) {
  PkiRig rig(1024, false);
  // 65537 as three bytes; it reads the same in either byte order, so the comparison below does not
  // depend on the order.
  const Bytes exponent = {0x01, 0x00, 0x01};
  uint8_t copy[8];
  uint32_t copyLength = sizeof copy;
  uint8_t publicKey[128];
  uint32_t publicLength = 0;
  ASSERT_EQ(op::DRXCARDSmartCardGenerateKey(&rig.ctx, kPki20, 1024, exponent.data(), 3, copy, &copyLength, publicKey,
                                            &publicLength),
            0);
  EXPECT_EQ(Bytes(copy, copy + copyLength), exponent);
  ASSERT_EQ(publicLength, 128u);
  // Generation must leave the card manager selected, not the PKI applet.
  EXPECT_EQ(rig.Sent().back(), testing::SelectHex(sim::kCardManagerAid));
  // The module returns the modulus least significant byte first, while the OpenSSL helper is given
  // it most significant first, hence the reversed copy.
  const Bytes modulus(std::make_reverse_iterator(publicKey + 128), std::make_reverse_iterator(publicKey));
  Pkey cardKey = testing::PublicKey(modulus);
  const Bytes message = Text("generated on the card");
  EXPECT_TRUE(testing::VerifySha256(cardKey.get(), message, SignThroughTheModule(rig, message)));

  // A key present: refused, and the card manager is selected again.
  rig.ClearLog();
  EXPECT_EQ(op::DRXCARDSmartCardGenerateKey(&rig.ctx, kPki20, 1024, exponent.data(), 3, nullptr, nullptr, publicKey,
                                            &publicLength),
            DRXCARD_KEYALEADYUSED);
  // No generation command may reach the card, since it could replace the existing key.
  EXPECT_EQ(rig.CountSent("8046"), 0u);
  EXPECT_EQ(rig.CountSent(testing::SelectHex(sim::kCardManagerAid)), 1u);
}

TEST(GenerateKey, AnAnswerLongerThanTheKeyIsRefused) {
  PkiRig rig(1024, false);
  // The simulated card lengthens its answer to the generation command, and the module must reject
  // it rather than write past the 128-byte buffer.
  rig.card.sim->AddSwitch(sim::Switch::Of(sim::SwitchKind::kLong).OnIns(0x46).WithN(4));
  uint8_t publicKey[128];
  uint32_t publicLength = sizeof publicKey;
  EXPECT_EQ(GenerateKey(&rig.ctx, Pki(), 7, 1024, nullptr, 0, nullptr, nullptr, publicKey, &publicLength, false),
            DRXCARD_CORRUPTEDCARD);
  PkiRig other(1024, false);
  // The request for 2048 bits does not fit this 1024-bit applet, so it is refused as a bad
  // parameter.
  EXPECT_EQ(GenerateKey(&other.ctx, Pki(), 7, 2048, nullptr, 0, nullptr, nullptr, publicKey, &publicLength, false),
            DRXCARD_BADPARAM);
}

// ---- certificates -------------------------------------------------------------------

Bytes Zlib(const Bytes& in) {
  // compressBound gives the worst-case size for the buffer; compress then sets n to the size
  // really used.
  uLongf n = compressBound(in.size());
  Bytes out(n);
  compress(out.data(), &n, in.data(), in.size());
  out.resize(n);
  return out;
}

TEST(DRXCARDGetContainerCertificate, ACompressedCertificateInBlocks) {
  PkiRig rig;
  const testing::TestCert cert = testing::MakeCert(false, false, true);
  // The first stored byte is a flag: 01 means that the rest is zlib data.
  Bytes stored{0x01};
  const Bytes z = Zlib(cert.der);
  stored.insert(stored.end(), z.begin(), z.end());
  // The first read asks for 100 bytes, so a shorter value would never reach the second block.
  ASSERT_GT(stored.size(), 100u);
  rig.card.pki->certificate = stored;
  std::memcpy(rig.ctx.currentContainer, Pki(), 7);
  rig.ctx.currentContainerLength = 7;
  rig.ClearLog();
  std::vector<uint8_t> out(4096);
  uint32_t length = static_cast<uint32_t>(out.size());
  ASSERT_EQ(op::DRXCARDGetContainerCertificate(&rig.ctx, out.data(), &length), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), cert.der);
  std::vector<std::string> reads;
  for (const auto& c : rig.Sent()) {
    if (c.rfind("8036", 0) == 0) reads.push_back(c);
  }
  ASSERT_GE(reads.size(), 2u);
  // Hex 64 is the fixed first request of 100 bytes.
  EXPECT_EQ(reads[0], "8036000064");
  const size_t left = stored.size() - 100;
  // The next read asks for what is left, capped at 255 because the length is one byte.
  EXPECT_EQ(reads[1], "80360000" + sim::Hex(Bytes{static_cast<uint8_t>(std::min<size_t>(left, 0xFF))}));

  // Stored plain: returned without its flag byte.
  rig.card.pki->certificate = Stored(cert.der);
  length = static_cast<uint32_t>(out.size());
  ASSERT_EQ(op::DRXCARDGetContainerCertificate(&rig.ctx, out.data(), &length), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), cert.der);
  // None: no certificate, length 0.
  rig.card.pki->certificate.clear();
  length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(op::DRXCARDGetContainerCertificate(&rig.ctx, out.data(), &length), DRXCARD_NOCERTIFICATE);
  EXPECT_EQ(length, 0u);
  // A card that keeps announcing blocks stops at 32,768 bytes.
  rig.card.pki->certificate = Bytes(40000, 0x00);
  length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(op::DRXCARDGetContainerCertificate(&rig.ctx, out.data(), &length), DRXCARD_CORRUPTEDCARD);
  // Without a current container there is no applet to read from, which gives a bad AID, not a
  // missing certificate.
  rig.ctx.currentContainerLength = 0;
  EXPECT_EQ(op::DRXCARDGetContainerCertificate(&rig.ctx, out.data(), &length), DRXCARD_BADAID);
}

// The records of an attribute value.
std::vector<gsc::PkiRecord> Records(const Bytes& value) {
  std::vector<gsc::PkiRecord> out;
  EXPECT_EQ(gsc::ParsePkiRecords(value.data(), static_cast<uint32_t>(value.size()), &out), 0);
  return out;
}

// The result code is checked here, and the output is cut to the returned length even on failure,
// so tests can also inspect what a refused call wrote.
Bytes Attribute(PkiRig& rig, int32_t attribute, int32_t expected = 0) {
  std::vector<uint8_t> out(4096);
  uint32_t length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(ReadPKIAttribute(&rig.ctx, kPki20, attribute, sim::kOpCertAid.data(), 7, out.data(), &length), expected);
  out.resize(length);
  return out;
}

struct LabelCase {
  const char* name;
  bool keyUsage, keyEncipherment, san;
  const char* label;
};

class PkiLabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(PkiLabelTest, LabelFromTheKeyUsageByteThenTheAlternativeName) {
  PkiRig rig;
  const LabelCase& c = GetParam();
  // MakeCert takes key encipherment before key usage, the reverse of the order in LabelCase;
  // swapping these arguments would mix up the cases.
  const testing::TestCert cert = testing::MakeCert(c.keyEncipherment, c.keyUsage, c.san);
  // The certificate is stored as value 102, and the label is derived from it through attribute
  // 105.
  testing::PutValue(*rig.card.cert, kPki20, 102, cert.der);
  const auto records = Records(Attribute(rig, 105));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].type, gsc::kRecLabel);
  EXPECT_EQ(std::string(records[2].value.begin(), records[2].value.end()), c.label);
}

// Encipherment decides first and wins over the alternative name. Without it, an alternative name
// gives the signature label and its absence the ID label, whether or not key usage is present.
INSTANTIATE_TEST_SUITE_P(
    Certificates, PkiLabelTest,
    ::testing::Values(LabelCase{"EnciphermentWithAltName", true, true, true, "Encryption Certificate"},
                      LabelCase{"NoKeyUsageWithAltName", false, false, true, "Signature Certificate"},
                      LabelCase{"NoKeyUsageNoAltName", false, false, false, "ID Certificate"},
                      LabelCase{"SignatureUsageNoAltName", true, false, false, "ID Certificate"}),
    [](const ::testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.name); });

TEST(ReadPKIAttribute, ValuesFromTheCertificateWithTheSerialInDerOrder) {
  PkiRig rig;
  const testing::TestCert cert = testing::MakeCert(false, false, false);
  testing::PutValue(*rig.card.cert, kPki20, 102, cert.der);
  const auto records = Records(Attribute(rig, 103));
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].type, gsc::kRecSerial);
  EXPECT_EQ(records[0].value, cert.serial);
  EXPECT_EQ(cert.serial, (Bytes{0x01, 0x23, 0x45}));
  const Bytes modulus = Attribute(rig, 104);
  // The modulus comes back with its bytes reversed, unlike the serial number, which keeps its DER
  // order.
  EXPECT_EQ(modulus, Bytes(cert.modulus.rbegin(), cert.modulus.rend()));
  const Bytes name = Attribute(rig, 114);
  ASSERT_EQ(name.size(), 42u);
  EXPECT_EQ(Bytes(name.begin(), name.begin() + 2), (Bytes{0x01, 0x01}));
  // A repeated read parses nothing: the card is not asked.
  rig.ClearLog();
  EXPECT_EQ(Attribute(rig, 103).size() > 0, true);
  EXPECT_TRUE(rig.Sent().empty());
  // An attribute the function does not provide gives an error; the helper does the checking.
  Attribute(rig, 107, DRXCARD_UNKNOWN_ERROR);
}

TEST(ReadPKIAttribute, ContainerNameWithoutCertificateFirstRefusedThenFromTheCache) {
  PkiRig rig;
  // No certificate is stored, so the first call fails but still writes two bytes. The second call
  // returns the same two bytes with success.
  EXPECT_EQ(Attribute(rig, 114, DRXCARD_UNKNOWNCREDID), (Bytes{0x01, 0x01}));
  EXPECT_EQ(Attribute(rig, 114, 0), (Bytes{0x01, 0x01}));
}

TEST(DRXCARDGetTagFromAID, TagOfTheAppletsCredentialAndTheContainerSelectedAgain) {
  PkiRig rig;
  // Becomes the low byte of the credential id, seen as the leading 03 of the expected tag.
  rig.card.pki->Properties()[47] = 3;
  // Another applet is made current, so the test can tell whether the call restores it after
  // looking at the PKI applet.
  std::memcpy(rig.ctx.currentContainer, sim::kOpDataAid.data(), 7);
  rig.ctx.currentContainerLength = 7;
  uint8_t tag[5];
  uint32_t length = 0;
  ASSERT_EQ(op::DRXCARDGetTagFromAID(&rig.ctx, Pki(), 7, 102, nullptr, &length), 0);
  EXPECT_EQ(length, 5u);
  length = 4;
  EXPECT_EQ(op::DRXCARDGetTagFromAID(&rig.ctx, Pki(), 7, 102, tag, &length), DRXCARD_BUFFERTOOSMALL);
  length = sizeof tag;
  ASSERT_EQ(op::DRXCARDGetTagFromAID(&rig.ctx, Pki(), 7, 102, tag, &length), 0);
  // Four id bytes, least significant first, so 0x01140003 gives 03 00 14 01, then the attribute
  // number 102 as 66.
  EXPECT_EQ(Bytes(tag, tag + 5), (Bytes{0x03, 0x00, 0x14, 0x01, 0x66}));
  EXPECT_EQ(rig.Sent().back(), testing::SelectHex(sim::kOpDataAid));
}

TEST(DRXCARDGetDefaultCertCredential, FoundByContainerNameAndWrittenBack) {
  PkiRig rig;
  const testing::TestCert cert = testing::MakeCert(false, false, true);
  testing::PutValue(*rig.card.cert, kPki20, 102, cert.der);
  uint32_t id = 0;
  // Without a default-container record the lookup has nothing to compare with.
  EXPECT_EQ(op::DRXCARDGetDefaultCertCredential(&rig.ctx, &id), DRXCARD_WRONGCARDEDGE);

  // The default-container credential names the container of attribute 114.
  const Bytes name = Attribute(rig, 114);
  testing::PutValue(*rig.card.cert, kPki20, 114, name);
  testing::PutStaticRecord(*rig.card.cert, kDefaultContainerCredentialId);
  // The stored default name leaves out the two leading bytes of attribute 114, so only the name
  // itself is compared.
  testing::PutValue(*rig.card.cert, kDefaultContainerCredentialId, 200, Bytes(name.begin() + 2, name.end()));
  // The records were added directly to the simulated card, so cached data has to go before the
  // module can see them.
  rig.DropCardData();
  ASSERT_EQ(op::DRXCARDGetDefaultCertCredential(&rig.ctx, &id), 0);
  EXPECT_EQ(id, kPki20);
  // The answer is written beside the default container name.
  uint8_t stored[4];
  uint32_t length = sizeof stored;
  // Built like the tag above: four id bytes, least significant first, then the value number, FE
  // for 254.
  const Bytes defaultTag = {0x00, 0x00, 0x90, 0x00, 0xFE};
  ASSERT_EQ(ReadStaticValue(&rig.ctx, sim::kOpCertAid.data(), 7, defaultTag.data(), 5, stored, &length, false), 0);
  // The id kPki20, 0x01140000, stored least significant byte first.
  EXPECT_EQ(Bytes(stored, stored + length), (Bytes{0x00, 0x00, 0x14, 0x01}));
  // With the answer now stored on the card, a second lookup must still give the same credential.
  ASSERT_EQ(op::DRXCARDGetDefaultCertCredential(&rig.ctx, &id), 0);
  EXPECT_EQ(id, kPki20);
}

}  // namespace
}  // namespace tl::op
