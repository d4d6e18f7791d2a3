/*
 * Checks secure messaging with a simulated GSC v2 card: opening a session by key exchange, caching
 * it, protecting PIN commands with it, renewing it after a refusal and closing it. Each test
 * builds an SmRig, calls the module through a card context, then compares three views of the same
 * session: the keys handed to the caller, the record in the applet cache, and the simulated card's
 * own state and command log. The log keeps growing until ClearLog, so tests clear it just before
 * the step whose traffic they count. Other tests cover where the card's RSA key comes from: a
 * public-key item or a certificate, on the card or in the cache.
 */
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ports.h"
#include "gscv2pin.h"
#include "registry_fixture.h"
#include "tl/sim/gscv2_aca.h"
#include "tl/sim/gscv2_card.h"
#include "tl/sim/gscv2_pin.h"
#include "tl/test_support.h"

namespace tl::gsc {
namespace {

using sim::Bytes;
using sim::FromHex;
using sim::Hex;
using testing::FakePorts;
using testing::MakeContext;
using testing::SwitchOn;

// Every context here is made from this one identifier, which is why a second context finds the
// session that the first one cached.
const Bytes kCuid = FromHex("40907861012311223344");
const Bytes& kSm = sim::kGscSmAid;

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One simulated card with secure messaging, the fake port that reaches it, and a registry under a
// temporary root. The sm pointer is borrowed from AddGscSecureMessaging and is not freed here. A
// test can read or alter the card's side through it.
struct SmRig {
  tl::testing::TempRoot root;
  FakePorts fake;
  sim::GscV2Card card = sim::MakeGscV2Card();
  sim::GscSecureMessaging* sm = nullptr;
  DRXCARDContext ctx;

  // keyReference: the rule's parameter (bit 0 MAC, bit 1 encryption).
  explicit SmRig(uint8_t keyReference = 3, bool compressedKey = false) {
    // The registry has to be written before LoadRegistryInfo reads it.
    testing::RegistryFixture{}.Write(root);
    LoadRegistryInfo();
    sm = &sim::AddGscSecureMessaging(card, compressedKey);
    Bytes rules = sim::MinimalAcrTable(sim::kAcrPrivateRules);
    Bytes smRule = FromHex("09 04 00 9E 25 03 9E 00 05 00");
    // Byte 5 of the rule is the 03 in the template. Overwriting it selects the protection for PIN
    // commands, so SmRig(1) gives MAC only, SmRig(2) encryption only and SmRig(3) both.
    smRule[5] = keyReference;
    sim::AcaOf(card).SetTable(sim::kAcrPrivateRules, Cat(rules, smRule));
    fake.SetCard(card.sim);
    ctx = MakeContext(kCuid);
    InitializeProfileCommon(&ctx, 0, 0, nullptr, 0, nullptr, 0);
  }
  // The destructor body runs before the members are destroyed, so the registry data is released
  // while the temporary root still exists.
  ~SmRig() { FreeRegistryInfo(); }

  // Makes libtlcsp available under the install root.
  void LinkCertificateShim() {
    (void)::mkdir(root.Path("lib").c_str(), 0755);
    // The mkdir result is dropped because a directory that could not be made shows up here as a
    // failed symlink. A fatal assertion in a helper leaves just the helper, so the calling test
    // would still run on.
    ASSERT_EQ(::symlink(tl::testing::BuiltFile(TL_CSP_LIBRARY_PATH), root.Path("lib/libtlcsp.so").c_str()),
              0);
  }
  // Replaces the key container's items (no public-key item from then on).
  void SetKeyContainerItems(const sim::BufferPair& items) { *sm->keyContainer->Object(0x0301) = items; }

  // Goes through the module's normal opening, so it may be answered from the cache without card
  // traffic. Use DropRecord first when a real key exchange is wanted.
  int32_t Open(uint8_t keyReference, SmSession* keys) {
    return OpenSMA(&ctx, kSm.data(), 7, keyReference, keys->encKey, keys->macKey, keys->chain, &keys->level);
  }
  // The cached session record (empty when none).
  Bytes Record() {
    uint8_t record[64];
    // Carries the buffer's room in and the record's length out. 64 bytes leave space to spare over
    // the 42 that a full record takes.
    uint32_t n = sizeof record;
    if (GetCacheAppletData(&ctx, kSm.data(), 7, CACHE_ID_APPLET_DATA, kSubSmSession, kSmSessionKind, record, &n) != 0)
      return {};
    return Bytes(record, record + n);
  }
  // Empties the cached session record but tells the card nothing, so the card still holds its
  // session open. The next Open must then do a new key exchange. Cached keys and certificates
  // stay, as they are filed under other identifiers.
  void DropRecord() {
    ASSERT_EQ(SetCacheAppletData(&ctx, kSm.data(), 7, CACHE_ID_APPLET_DATA, kSubSmSession, kSmSessionKind, nullptr, 0), 0);
  }
  int32_t Login() { return PinLogin(&ctx, 1, sim::kGscTestPin.data(), 6); }
  std::vector<Bytes> Sent(uint8_t ins) const {
    std::vector<Bytes> out;
    for (const auto& e : card.sim->Log()) {
      // Byte 1 of a command is its instruction code; the size test keeps shorter log entries from
      // being read past their end.
      if (e.command.size() >= 2 && e.command[1] == ins) out.push_back(e.command);
    }
    return out;
  }
  // Returns copies, so a list taken earlier stays valid after ClearLog.
  std::vector<Bytes> Commands() const {
    std::vector<Bytes> out;
    for (const auto& e : card.sim->Log()) out.push_back(e.command);
    return out;
  }
};

Bytes KeyBytes(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

// Follows one card through three openings: a fresh one, one served from the cache, and one for a
// different key reference that must replace the first session.
TEST(OpenSMA, OpensReusesAndReopensForAnotherKeyReference) {
  SmRig rig;
  SmSession first;
  ASSERT_EQ(rig.Open(3, &first), 0);
  // This handle follows the card's live state: the counters read through it further down show the
  // later close and second opening. The caller's own copies in first keep the old keys for
  // comparison.
  auto state = rig.sm->State();
  EXPECT_EQ(state->opened, 1);
  EXPECT_EQ(KeyBytes(first.encKey, 16), state->encKey);
  EXPECT_EQ(KeyBytes(first.macKey, 16), state->macKey);
  EXPECT_EQ(KeyBytes(first.chain, 8), Bytes(8, 0));
  EXPECT_EQ(first.level, 3);
  const Bytes record = rig.Record();
  // Record layout as the checks here rely on it: byte 0 the key reference, 1 to 16 the encryption
  // key, 17 to 32 the MAC key, 33 to 40 the chaining value, 41 the level. That makes 42 bytes.
  ASSERT_EQ(record.size(), kSmRecordSize);
  EXPECT_EQ(record[0], 3);
  EXPECT_EQ(Bytes(record.begin() + 1, record.begin() + 17), state->encKey);
  EXPECT_EQ(Bytes(record.begin() + 17, record.begin() + 33), state->macKey);
  EXPECT_EQ(record[41], 3);
  const auto exchange = rig.Sent(0x86);
  ASSERT_EQ(exchange.size(), 1u);
  // Instruction 86 carries the key exchange; the last header byte, 80, announces 128 bytes of
  // data.
  EXPECT_EQ(Hex(Bytes(exchange[0].begin(), exchange[0].begin() + 5)), "0086000080");

  // The same key reference again, from another context of the same card:
  // the cache answers, the card hears nothing.
  rig.card.sim->ClearLog();
  DRXCARDContext other = MakeContext(kCuid);
  SmSession again;
  ASSERT_EQ(OpenSMA(&other, kSm.data(), 7, 3, again.encKey, again.macKey, again.chain, &again.level), 0);
  EXPECT_TRUE(rig.card.sim->Log().empty());
  EXPECT_EQ(KeyBytes(again.encKey, 16), state->encKey);

  // Another key reference: the old session is closed on the card first.
  SmSession third;
  ASSERT_EQ(rig.Open(1, &third), 0);
  const auto commands = rig.Commands();
  // Both positions start at the list's size, meaning not found, and std::min keeps the earliest
  // match. Since the log was cleared after the first opening, any challenge found belongs to the
  // new session.
  size_t close = commands.size(), challenge = commands.size();
  for (size_t i = 0; i < commands.size(); ++i) {
    // A close command is 14 bytes long: 5 of header and the 9 of data that its last header byte
    // announces.
    if (commands[i].size() == 14 && Hex(Bytes(commands[i].begin(), commands[i].begin() + 5)) == "842A000009")
      close = std::min(close, i);
    if (Hex(commands[i]).rfind("80840100", 0) == 0) challenge = std::min(challenge, i);
  }
  ASSERT_LT(close, commands.size());
  EXPECT_LT(close, challenge);
  EXPECT_EQ(state->closed, 1);
  EXPECT_EQ(state->opened, 2);
  EXPECT_EQ(rig.Record()[0], 1);
  EXPECT_NE(KeyBytes(third.macKey, 16), KeyBytes(first.macKey, 16));
}

// A key exchange answer that is altered or cut must leave no trace: the caller gets an
// authentication error and the cache holds no session. With shortBy at 8 the whole MAC is missing.
TEST(OpenSMA, BadAnswerToTheKeyExchangeStoresNoSession) {
  const struct {
    const char* name;
    bool badMac;
    size_t shortBy;
  } cases[] = {{"wrong MAC", true, 0}, {"answer one byte short", false, 1}, {"no MAC", false, 8}};
  for (const auto& c : cases) {
    SmRig rig;
    rig.sm->badMacOnce = c.badMac;
    if (c.shortBy > 0) rig.card.sim->AddSwitch(SwitchOn(sim::SwitchKind::kShort, 0x86, false, 0, c.shortBy));
    SmSession keys;
    EXPECT_EQ(rig.Open(3, &keys), DRXCARD_BADAUTHENTICATION) << c.name;
    EXPECT_TRUE(rig.Record().empty()) << c.name;
    // The login that needs the session fails the same way and sends no VERIFY.
    rig.sm->badMacOnce = c.badMac;
    if (c.shortBy > 0) rig.card.sim->AddSwitch(SwitchOn(sim::SwitchKind::kShort, 0x86, false, 0, c.shortBy));
    rig.card.sim->ClearLog();
    EXPECT_EQ(rig.Login(), DRXCARD_BADAUTHENTICATION) << c.name;
    // No VERIFY in the log means the PIN did not leave the host without a session to protect it.
    EXPECT_TRUE(rig.Sent(0x20).empty()) << c.name;
    EXPECT_TRUE(rig.Record().empty()) << c.name;
  }
}

TEST(OpenSMA, SessionsOpenedInOneSecondHaveTheirOwnKeys) {
  SmRig rig;
  SmSession a, b;
  ASSERT_EQ(rig.Open(3, &a), 0);
  // Without this the second opening would be answered from the cache and return the same keys.
  rig.DropRecord();
  ASSERT_EQ(rig.Open(3, &b), 0);
  EXPECT_NE(KeyBytes(a.encKey, 16), KeyBytes(b.encKey, 16));
  EXPECT_NE(KeyBytes(a.macKey, 16), KeyBytes(b.macKey, 16));
  // The key material itself, with the clock held still.
  uint8_t k1[32], k2[32];
  // Both calls get the same string and the same time, so the two results can differ only through
  // something beyond these inputs. This catches key material that depends on the clock alone.
  auto frozen = []() -> uint32_t { return 1700000000u; };
  ASSERT_EQ(GenerateX917SessionKeyMaterial("4A7C1F3B9E6D2085", k1, frozen), 0);
  ASSERT_EQ(GenerateX917SessionKeyMaterial("4A7C1F3B9E6D2085", k2, frozen), 0);
  EXPECT_NE(KeyBytes(k1, 32), KeyBytes(k2, 32));
}

// The card may store its key item plain or compressed, and either form must lead to a session and
// to the same cached bytes.
TEST(OpenSMA, PlainAndCompressedKeyItemsOpenTheSameWay) {
  for (bool compressed : {false, true}) {
    SmRig rig(3, compressed);
    SmSession keys;
    EXPECT_EQ(rig.Open(3, &keys), 0) << compressed;
    // The item is kept, inflated, for the next opening.
    uint8_t item[512];
    uint32_t n = sizeof item;
    ASSERT_EQ(GetCacheAppletData(&rig.ctx, sim::kGscSmContainerAid.data(), 7, CACHE_ID_CARDURL_DATA, kSubPublicKeyItem,
                                 kCardData, item, &n),
              0);
    const Bytes stored = rig.sm->PublicKeyItem(false);
    // The first stored byte is skipped because the cache holds just the records that follow it.
    EXPECT_EQ(KeyBytes(item, n), Bytes(stored.begin() + 1, stored.end()));
  }
}

// A key item: records in the given order.
Bytes Record(uint32_t type, const Bytes& lsbFirst) {
  Bytes r;
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(type >> (8 * i)));
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(lsbFirst.size() >> (8 * i)));
  return Cat(r, lsbFirst);
}

// The parser takes records in either order and skips types it does not know, such as 0x777. A
// record that does not fit the item makes the whole item corrupt, even when both needed values
// were already read.
TEST(ParsePublicKeyItem, RecordsInEitherOrderAndBounds) {
  const Bytes modulus = Record(0x120, FromHex("0102030405"));
  const Bytes exponent = Record(0x122, FromHex("010001"));
  const Bytes other = Record(0x777, FromHex("AABB"));
  // In the case with length FFFFFFFF, the value starts at offset 19 of a 20-byte item. A 32-bit
  // sum of the two would wrap to 18 and look valid, so the length has to be checked against the
  // bytes that remain.
  const struct {
    const char* name;
    Bytes item;
    uint32_t modulusRoom;
    int32_t expected;
  } cases[] = {
      {"modulus first", Cat(Cat(modulus, other), exponent), 256, 0},
      {"exponent first", Cat(exponent, modulus), 256, 0},
      {"record past the end", Cat(exponent, Bytes(modulus.begin(), modulus.end() - 1)), 256, DRXCARD_CORRUPTEDCARD},
      {"header cut short", Cat(Cat(exponent, modulus), FromHex("20010000")), 256, DRXCARD_CORRUPTEDCARD},
      {"length beyond the item", Cat(exponent, FromHex("20010000FFFFFFFF01")), 256, DRXCARD_CORRUPTEDCARD},
      {"exponent of 5 bytes", Cat(modulus, Record(0x122, FromHex("0100010000"))), 256, DRXCARD_CORRUPTEDCARD},
      {"modulus room short", Cat(modulus, exponent), 4, DRXCARD_BUFFERTOOSMALL},
  };
  for (const auto& c : cases) {
    uint8_t mod[256] = {};
    uint32_t modLength = c.modulusRoom;
    uint8_t exp[4] = {};
    uint32_t expLength = 4;
    EXPECT_EQ(ParsePublicKeyItem(c.item.data(), static_cast<uint32_t>(c.item.size()), mod, &modLength, exp, &expLength),
              c.expected)
        << c.name;
    if (c.expected == 0) {
      // Values are stored least significant byte first and come out reversed: 0102030405 becomes
      // 0504030201. The exponent is also padded on the left to 4 bytes, so 010001 becomes
      // 00010001.
      EXPECT_EQ(KeyBytes(mod, modLength), FromHex("0504030201")) << c.name;
      EXPECT_EQ(KeyBytes(exp, expLength), FromHex("00010001")) << c.name;
    }
    if (c.expected == DRXCARD_BUFFERTOOSMALL) {
      // When the buffer is too small the length is set to the size needed, 5 here against the 4
      // offered, so the caller can try again.
      EXPECT_EQ(modLength, 5u) << c.name;
    }
  }
}

// A certificate (DER) over the card's secure-messaging key, signed by a
// throwaway key: only its subject public key matters.
Bytes SmKeyCertificate(const sim::GscSecureMessaging& sm) {
  const Bytes item = sm.PublicKeyItem(false);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // Starts at 1 to pass the leading byte, then steps over 8 header bytes plus the value each time.
  // Only the low two bytes of type and length are read, which is enough for a key of this size.
  // Any type but 0x120 is taken as the exponent, so the item must hold just these two records.
  for (size_t pos = 1; pos + 8 <= item.size();) {
    const uint32_t type = item[pos] | item[pos + 1] << 8;
    const uint32_t length = item[pos + 4] | item[pos + 5] << 8;
    BIGNUM* value = BN_lebin2bn(item.data() + pos + 8, static_cast<int>(length), nullptr);
    (type == 0x120 ? n : e) = value;
    pos += 8 + length;
  }
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder keeps a pointer to each number rather than a copy, so n and e must stay alive
  // until the parameters are made from it.
  OSSL_PARAM_BLD_push_BN(bld, "n", n);
  OSSL_PARAM_BLD_push_BN(bld, "e", e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pub = nullptr;
  EVP_PKEY_fromdata_init(pctx);
  EVP_PKEY_fromdata(pctx, &pub, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY* signer = EVP_RSA_gen(1024);
  X509* x = X509_new();
  // X.509 version numbers count from zero, so 2 stands for version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("sm key"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, pub);
  // Signing comes after all fields are set because the signature covers them.
  X509_sign(x, signer, EVP_sha256());
  unsigned char* p = nullptr;
  // With a null pointer passed in, i2d_X509 allocates the output itself, and the caller must
  // release it with OPENSSL_free.
  const int size = i2d_X509(x, &p);
  Bytes der(p, p + (size > 0 ? size : 0));
  OPENSSL_free(p);
  X509_free(x);
  EVP_PKEY_free(signer);
  EVP_PKEY_free(pub);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return der;
}

Bytes Deflated(const Bytes& data) {
  // The bound is the worst case; compress then lowers size to the bytes really written, and the
  // buffer is cut to that.
  uLongf size = compressBound(data.size());
  Bytes out(size);
  EXPECT_EQ(compress(out.data(), &size, data.data(), data.size()), Z_OK);
  out.resize(size);
  return out;
}

// Certificate items as the module writes them: 0x71 the stored form's flag
// byte, 0x70 the rest.
sim::BufferPair CertificateItems(const Bytes& flag, const Bytes& rest) {
  sim::BufferPair pair;
  pair.Add(0x71, flag);
  pair.Add(0x70, rest);
  return pair;
}

// Reads the certificate that the module cached for the key container; an empty result means there
// is none or it could not be read.
Bytes CachedCertificate(SmRig& rig) {
  Bytes der(8192);
  uint32_t n = static_cast<uint32_t>(der.size());
  if (GetCacheAppletData(&rig.ctx, sim::kGscSmContainerAid.data(), 7, CACHE_ID_CARDURL_DATA, kSubCertificate, kCardData,
                         der.data(), &n) != 0)
    return {};
  der.resize(n);
  return der;
}

// READ BUFFER commands on the value buffer (data 02).
size_t ValueBufferReads(const SmRig& rig) {
  size_t count = 0;
  // The first data byte follows the 5 header bytes, so a command needs at least 6 bytes before
  // c[5] may be read.
  for (const auto& c : rig.Sent(0x52)) count += c.size() >= 6 && c[5] == 0x02 ? 1 : 0;
  return count;
}

// With no public-key item in the container, the key must come from a certificate. The three cases
// differ in where it lies and in what form, and all must end in a session whose keys match the
// card's.
TEST(OpenSMA, KeyFromTheContainerCertificate) {
  const struct {
    const char* name;
    bool cached;     // the certificate is in the cache, not on the card
    bool compressed; // stored form on the card
  } cases[] = {{"cached certificate", true, false},
               {"certificate on the card", false, false},
               {"compressed certificate on the card", false, true}};
  for (const auto& c : cases) {
    SmRig rig;
    rig.LinkCertificateShim();
    const Bytes der = SmKeyCertificate(*rig.sm);
    ASSERT_FALSE(der.empty());
    if (c.cached) {
      // Emptying the container leaves the cache as the one place where the key can be found.
      rig.SetKeyContainerItems({});
      ASSERT_EQ(SetCacheAppletData(&rig.ctx, sim::kGscSmContainerAid.data(), 7, CACHE_ID_CARDURL_DATA, kSubCertificate,
                                   kCardData, der.data(), static_cast<uint32_t>(der.size())),
                0);
    } else {
      rig.SetKeyContainerItems(c.compressed ? CertificateItems({0x01}, Deflated(der)) : CertificateItems({0x00}, der));
    }
    SmSession keys;
    ASSERT_EQ(rig.Open(3, &keys), 0) << c.name;
    EXPECT_EQ(rig.sm->State()->opened, 1) << c.name;
    EXPECT_EQ(KeyBytes(keys.macKey, 16), rig.sm->State()->macKey) << c.name;
    // The cache holds the plain DER form even when the card's copy was compressed.
    EXPECT_EQ(CachedCertificate(rig), der) << c.name;
    if (c.cached) {
      EXPECT_EQ(ValueBufferReads(rig), 0u) << c.name;
    }

    // The next opening takes the certificate from the cache.
    rig.DropRecord();
    rig.card.sim->ClearLog();
    SmSession again;
    ASSERT_EQ(rig.Open(3, &again), 0) << c.name;
    EXPECT_EQ(rig.sm->State()->opened, 2) << c.name;
    EXPECT_EQ(ValueBufferReads(rig), 0u) << c.name;
  }
}

// Each case stops before a session exists. The flag item must be exactly one byte, so both an
// empty one and one of two bytes are refused as an unknown attribute.
TEST(OpenSMA, CertificateKeyFailures) {
  const struct {
    const char* name;
    bool shim;
    bool cached;
    Bytes flag;
    bool garbage;  // 0x70 holds no certificate
    int32_t expected;
  } cases[] = {
      {"flag item of two bytes", true, false, {0x00, 0x00}, false, DRXCARD_UNKNOWNATT},
      {"flag item empty", true, false, {}, false, DRXCARD_UNKNOWNATT},
      {"certificate shim missing", false, true, {}, false, DRXCARD_UNKNOWN_ERROR},
      {"certificate the shim refuses", true, false, {0x00}, true, DRXCARD_UNKNOWN_ERROR},
  };
  for (const auto& c : cases) {
    SmRig rig;
    if (c.shim) rig.LinkCertificateShim();
    const Bytes der = SmKeyCertificate(*rig.sm);
    if (c.cached) {
      rig.SetKeyContainerItems({});
      ASSERT_EQ(SetCacheAppletData(&rig.ctx, sim::kGscSmContainerAid.data(), 7, CACHE_ID_CARDURL_DATA, kSubCertificate,
                                   kCardData, der.data(), static_cast<uint32_t>(der.size())),
                0);
    } else {
      // The garbage is well-formed DER, a sequence holding the integer 1, so it is refused for not
      // being a certificate rather than for broken encoding.
      rig.SetKeyContainerItems(CertificateItems(c.flag, c.garbage ? FromHex("3003020101") : der));
    }
    SmSession keys;
    EXPECT_EQ(rig.Open(3, &keys), c.expected) << c.name;
    EXPECT_EQ(rig.sm->State()->opened, 0) << c.name;
    EXPECT_TRUE(rig.Record().empty()) << c.name;
  }
}

// The key through GetPKIAttributesForSMA: the exponent goes out as 4 bytes,
// most significant first; a null modulus buffer gets only the length.
TEST(GetPKIAttributesForSMA, CertificateKeyAndSizeRule) {
  SmRig rig;
  rig.LinkCertificateShim();
  rig.SetKeyContainerItems(CertificateItems({0x00}, SmKeyCertificate(*rig.sm)));
  const Bytes item = rig.sm->PublicKeyItem(false);
  uint8_t plainModulus[256], plainExponent[4] = {};
  uint32_t plainModulusLength = sizeof plainModulus, plainExponentLength = 4;
  // The card's own key item, parsed directly, gives the expected values for the key read through
  // the certificate.
  ASSERT_EQ(ParsePublicKeyItem(item.data() + 1, static_cast<uint32_t>(item.size() - 1), plainModulus,
                               &plainModulusLength, plainExponent, &plainExponentLength),
            0);
  const uint8_t* aid = sim::kGscSmContainerAid.data();
  uint32_t modulusLength = 0, exponentLength = 0;
  EXPECT_EQ(GetPKIAttributesForSMA(&rig.ctx, aid, 7, nullptr, &modulusLength, nullptr, &exponentLength), 0);
  EXPECT_EQ(modulusLength, plainModulusLength);
  EXPECT_EQ(exponentLength, 4u);
  uint8_t modulus[256], exponent[4];
  // 16 bytes are too few for the modulus, so the call must fail and still report the full length
  // needed.
  modulusLength = 16;
  exponentLength = 4;
  EXPECT_EQ(GetPKIAttributesForSMA(&rig.ctx, aid, 7, modulus, &modulusLength, exponent, &exponentLength),
            DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(modulusLength, plainModulusLength);
  modulusLength = sizeof modulus;
  ASSERT_EQ(GetPKIAttributesForSMA(&rig.ctx, aid, 7, modulus, &modulusLength, exponent, &exponentLength), 0);
  EXPECT_EQ(KeyBytes(modulus, modulusLength), KeyBytes(plainModulus, plainModulusLength));
  EXPECT_EQ(KeyBytes(exponent, exponentLength), KeyBytes(plainExponent, 4));
}

// An RSA result is as long as its modulus, 256 bytes here, while a one-byte length field can
// announce at most 255. The refusal must come before the card sees a command.
TEST(GeneralAuthenticate, ModulusThatCannotFitIsRefusedUnsent) {
  SmRig rig;
  uint8_t k[16] = {}, enc[16], mac[16], chain[8] = {}, challenge[24] = {}, level = 0;
  Bytes modulus(256, 0xC3);
  const uint8_t exponent[4] = {0, 1, 0, 1};
  EXPECT_EQ(GeneralAuthenticate(&rig.ctx, 3, k, k, enc, mac, chain, challenge, 0, modulus.data(), 256, exponent, 4,
                                &level),
            DRXCARD_INVALIDKEY);
  EXPECT_TRUE(rig.card.sim->Log().empty());
}

// The lengths follow from the 8-byte PIN field. Key reference 1 sends 5 header bytes, the field
// and an 8-byte MAC, 21 in all. Reference 2 sends 5 and 16, since encryption pads the field to two
// blocks. Reference 3 adds the MAC to that and reaches 29.
TEST(PinLogin, VerifyUnderSecureMessaging) {
  const struct {
    uint8_t keyReference;
    const char* header;
    size_t length;
    bool filler;
  } cases[] = {
      {1, "8420000010", 21, true},   // MAC only: field, MAC
      {2, "8420000010", 21, false},  // encrypted field, no MAC
      {3, "8420000018", 29, false},  // encrypted field, MAC
  };
  for (const auto& c : cases) {
    SmRig rig(c.keyReference);
    ASSERT_EQ(rig.Login(), 0) << int(c.keyReference);
    EXPECT_TRUE(sim::GscPinOf(rig.card).Verified());
    const auto verify = rig.Sent(0x20);
    ASSERT_EQ(verify.size(), 1u);
    const Bytes& cmd = verify[0];
    EXPECT_EQ(Hex(Bytes(cmd.begin(), cmd.begin() + 5)), c.header) << int(c.keyReference);
    EXPECT_EQ(cmd.size(), c.length) << int(c.keyReference);
    const auto commands = rig.Commands();
    // A command of FF bytes, as long as the VERIFY itself, must come last when the field went out
    // unencrypted, and must be absent as the last command otherwise.
    const bool filler = commands.back() == Bytes(c.length, 0xFF);
    EXPECT_EQ(filler, c.filler) << int(c.keyReference);
    const Bytes record = rig.Record();
    ASSERT_EQ(record.size(), kSmRecordSize);
    const Bytes macKey(record.begin() + 17, record.begin() + 33);
    const Bytes field = sim::GscPinField(sim::kGscTestPin);
    if (c.keyReference == 1) {
      EXPECT_EQ(Bytes(cmd.begin() + 5, cmd.begin() + 13), field);
      // MAC over the 13 command bytes (P3 10) and 80 00 00, IV zero (new session).
      const Bytes input = Cat(Cat(FromHex("8420000010"), field), FromHex("800000"));
      // The header's length byte already counts the MAC. 5 header bytes, 8 of field and 3 of
      // padding make 16, two cipher blocks, and the MAC is the last block of the CBC result.
      const Bytes cbc = sim::GscTdesCbc(macKey, Bytes(8, 0), input);
      EXPECT_EQ(Bytes(cmd.end() - 8, cmd.end()), Bytes(cbc.end() - 8, cbc.end()));
    }
    if (c.keyReference & 1) {
      // The MAC is the session's chaining value now, in the cache too.
      EXPECT_EQ(Bytes(record.begin() + 33, record.end() - 1), Bytes(cmd.end() - 8, cmd.end()));
    } else {
      // Without a MAC nothing moves the chaining value, so it keeps its starting zeros.
      EXPECT_EQ(Bytes(record.begin() + 33, record.end() - 1), Bytes(8, 0));
    }
    // The plain PIN never travels encrypted commands.
    if (c.keyReference & 2) {
      EXPECT_EQ(Hex(cmd).find(Hex(field)), std::string::npos);
    }
  }
}

// Each MAC is the starting value for the next one, so the cached value must follow the card's
// after every command. A stale value would be refused and force a second session; one opening and
// exactly three VERIFY commands show that this did not happen.
TEST(PinLogin, ChainingValueCarriesOverToTheNextCommand) {
  SmRig rig(1);
  ASSERT_EQ(rig.Login(), 0);
  ASSERT_EQ(PinVerifiedCheck(&rig.ctx, 1, nullptr), 0);
  ASSERT_EQ(rig.Login(), 0);
  EXPECT_EQ(rig.sm->State()->opened, 1);
  const auto sent = rig.Sent(0x20);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Hex(sent[1]).substr(0, 10), "8420000008");  // the query: MAC only
  // The opening hands out the chaining value as the last command left it.
  SmSession keys;
  ASSERT_EQ(rig.Open(1, &keys), 0);
  EXPECT_EQ(KeyBytes(keys.chain, 8), Bytes(sent[2].end() - 8, sent[2].end()));
}

TEST(DRXCARDCardRemoval, EndsTheSessionTheCacheHolds) {
  // After a protected login the record's chaining value is the card's: the
  // close command's MAC must match it.
  SmRig rig(1);
  ASSERT_EQ(rig.Login(), 0);
  ASSERT_EQ(rig.sm->State()->opened, 1);
  // Cleared so that just the traffic of the card removal is examined.
  rig.card.sim->ClearLog();
  EXPECT_EQ(DRXCARDCardRemoval(&rig.ctx), 0);
  EXPECT_EQ(rig.sm->State()->closed, 1);
  EXPECT_FALSE(rig.sm->State()->open);
  const auto closes = rig.Sent(0x2A);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(Hex(closes[0]).substr(0, 10), "842A000009");
}

// Without a record there are no keys to build a close command with. CloseCachedSMA reports that as
// an error, but card removal still returns success. In the emptied case the card's session simply
// stays open.
TEST(DRXCARDCardRemoval, NoSessionRecordSendsNothing) {
  const struct {
    const char* name;
    bool emptied;  // a session was opened, then its record emptied
  } cases[] = {{"never opened", false}, {"record emptied", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmRig rig;
    if (c.emptied) {
      SmSession keys;
      ASSERT_EQ(rig.Open(3, &keys), 0);
      rig.DropRecord();
    }
    rig.card.sim->ClearLog();
    EXPECT_EQ(CloseCachedSMA(&rig.ctx), DRXCARD_BADAID);
    EXPECT_EQ(DRXCARDCardRemoval(&rig.ctx), 0);
    EXPECT_TRUE(rig.Sent(0x2A).empty());
    EXPECT_EQ(rig.sm->State()->closed, 0);
  }
}

// A record one byte short is present but unusable, so the error differs from that for a missing
// record, and nothing may be sent with keys taken from it.
TEST(CloseCachedSMA, RecordOfAnotherLengthIsNotUsed) {
  SmRig rig;
  const Bytes shortRecord(kSmRecordSize - 1, 0x03);
  ASSERT_EQ(SetCacheAppletData(&rig.ctx, kSm.data(), 7, CACHE_ID_APPLET_DATA, kSubSmSession, kSmSessionKind,
                               shortRecord.data(), static_cast<uint32_t>(shortRecord.size())),
            0);
  rig.card.sim->ClearLog();
  EXPECT_EQ(CloseCachedSMA(&rig.ctx), DRXCARD_UNKNOWNATT);
  EXPECT_TRUE(rig.card.sim->Log().empty());
}

TEST(ProtectedExchange, RefusalGetsOneNewSessionAndOneResend) {
  for (bool query : {false, true}) {
    SmRig rig;
    ASSERT_EQ(rig.Login(), 0);
    // Another process moved the card's chaining value on.
    rig.sm->State()->chain = Bytes(8, 0x55);
    rig.card.sim->ClearLog();
    const int32_t rc = query ? PinVerifiedCheck(&rig.ctx, 1, nullptr) : rig.Login();
    EXPECT_EQ(rc, 0) << query;
    EXPECT_EQ(rig.sm->State()->opened, 2) << query;
    EXPECT_EQ(rig.Sent(0x86).size(), 1u) << query;
    // One refused VERIFY and one resent under the new session.
    EXPECT_EQ(rig.Sent(0x20).size(), 2u) << query;
  }
}

TEST(ProtectedExchange, SecondRefusalIsTheResult) {
  const struct {
    bool query;
    int32_t expected;
  } cases[] = {{false, DRXCARD_ACCESSDENIED}, {true, DRXCARD_KEYNOTINITIALIZED}};
  for (const auto& c : cases) {
    SmRig rig;
    // This refusal, unlike a stale chaining value, is not cured by a new session: both VERIFY
    // commands get status 6982.
    rig.card.sim->AddSwitch(SwitchOn(sim::SwitchKind::kSw, 0x20, true, 0, 0, 0x6982));
    const int32_t rc = c.query ? PinVerifiedCheck(&rig.ctx, 1, nullptr) : rig.Login();
    EXPECT_EQ(rc, c.expected) << c.query;
    EXPECT_EQ(rig.Sent(0x20).size(), 2u) << c.query;
    // The first key exchange opens the session and the second renews it after the refusal. There
    // is no third, which shows that the retry is limited to one.
    EXPECT_EQ(rig.Sent(0x86).size(), 2u) << c.query;
  }
}

TEST(PinChange, UnderSecureMessagingThenVerifyInTheSameSession) {
  SmRig rig(1);
  ASSERT_EQ(PinChange(&rig.ctx, 1, sim::kGscTestPin.data(), 6, sim::kGscNewPin.data(), 6), 0);
  const auto change = rig.Sent(0x24);
  ASSERT_EQ(change.size(), 1u);
  // The length byte 18 is 24: two 8-byte PIN fields and an 8-byte MAC. With the 5 header bytes the
  // command is 29 long.
  EXPECT_EQ(Hex(Bytes(change[0].begin(), change[0].begin() + 5)), "8424010018");
  EXPECT_EQ(change[0].size(), 29u);
  EXPECT_EQ(rig.sm->State()->opened, 1);
  // The card already counts the PIN as verified, although the test itself has not called PinLogin
  // yet.
  EXPECT_TRUE(sim::GscPinOf(rig.card).Verified());
  EXPECT_EQ(PinLogin(&rig.ctx, 1, sim::kGscNewPin.data(), 6), 0);
}

}  // namespace
}  // namespace tl::gsc
