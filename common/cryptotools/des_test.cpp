/*
 * Tests the DES and TDEA calls in ECB and CBC mode, the CBC-MAC, the weak-key check and the
 * version call. Correctness rests on two independent sources: published known answers, and
 * OpenSSL's EVP ciphers run on the same random keys and data. The Ecb3 and Cbc3 helpers hide the
 * buffer and size handling, while the tests on sizes and errors call the C functions directly. The
 * weak-key tests also reach below that interface, using the PC-1 table and the key schedule to
 * build their own keys.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "des_core.h"
#include "des_tables.h"
#include "test_bytes.h"
#include "tlcryptotools.h"

namespace {

using tl::crypto::test::Bytes;
using tl::crypto::test::FromHex;
using tl::crypto::test::ToHex;

// ---- helpers -----------------------------------------------------------------

Bytes Ecb3(const Bytes& in, const Bytes& key, int keyType, int mode, unsigned char fill = 0) {
  // Eight spare bytes are enough, as padding adds at most seven; the vector is then cut to the
  // size the call reports.
  Bytes out(in.size() + 8);
  int size = static_cast<int>(out.size());
  // EXPECT rather than ASSERT, because a fatal googletest assertion needs a function that returns
  // void.
  EXPECT_EQ(tliDES3Ecb(in.data(), static_cast<int>(in.size()), key.data(), keyType, mode,
                       fill, out.data(), &size),
            TLI_OK);
  out.resize(size);
  return out;
}

Bytes Cbc3(const Bytes& in, const Bytes& key, int keyType, int mode, const Bytes& iv) {
  Bytes out(in.size() + 8);
  int size = static_cast<int>(out.size());
  // The fill is fixed at 0, which has no effect as long as callers pass whole blocks.
  EXPECT_EQ(tliDES3Cbc(in.data(), static_cast<int>(in.size()), key.data(), keyType, mode,
                       iv.data(), 0, out.data(), &size),
            TLI_OK);
  out.resize(size);
  return out;
}

// The generator is taken by reference, so successive calls continue one sequence and the order of
// calls decides which bytes each value gets.
Bytes Random(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<unsigned char>(rng());
  return b;
}

// OpenSSL's TDEA on block-aligned data, no padding.
Bytes Evp(const EVP_CIPHER* cipher, const Bytes& key, const Bytes* iv, const Bytes& in,
          bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
  // EVP_CipherUpdate may need room for one block more than its input.
  Bytes out(in.size() + 8);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(),
                              iv ? iv->data() : nullptr, encrypt ? 1 : 0),
            1);
  // Without this, encryption would append a padding block and decryption would try to strip one,
  // so the result could not be compared with the tliDES* output.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())),
            1);
  // With padding off nothing is left to write for aligned data, and the call fails if a partial
  // block remains. That makes it a check on the input length as well.
  EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail), 1);
  out.resize(n + tail);
  return out;
}

// ---- known answers -------------------------------------------------------------

struct DesKat {
  // One known answer as hex text, with spaces between blocks allowed. plain and cipher have equal
  // length and are whole blocks, so no padding takes part.
  const char* name;
  const char* key;
  const char* plain;
  const char* cipher;
};

class DesKnownAnswers : public testing::TestWithParam<DesKat> {};

TEST_P(DesKnownAnswers, tliDESEcb_EncryptsAndDecrypts) {
  const DesKat& c = GetParam();
  const Bytes key = FromHex(c.key);
  const Bytes plain = FromHex(c.plain);
  Bytes out(plain.size());
  int size = static_cast<int>(out.size());
  // size serves as the input length, passed by value, and as the capacity, passed by address. The
  // two are equal because the data is aligned.
  ASSERT_EQ(tliDESEcb(plain.data(), size, key.data(), TLI_DES_ENCRYPT, 0, out.data(), &size),
            TLI_OK);
  EXPECT_EQ(ToHex(out), ToHex(FromHex(c.cipher)));
  // Decrypts in place: out is both input and output, which Cipher permits because it works from
  // its own copy.
  ASSERT_EQ(tliDESEcb(out.data(), size, key.data(), TLI_DES_DECRYPT, 0, out.data(), &size),
            TLI_OK);
  EXPECT_EQ(ToHex(out), ToHex(plain));
}

// SP 800-17 / SP 800-20 variable-plaintext and variable-key tables (first
// entries), the FIPS 81 ECB example, and the worked example often printed with
// FIPS 46.
INSTANTIATE_TEST_SUITE_P(
    Vectors, DesKnownAnswers,
    testing::Values(
        DesKat{"VarPlain1", "0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
        DesKat{"VarPlain2", "0101010101010101", "4000000000000000", "DD7F121CA5015619"},
        DesKat{"VarPlain3", "0101010101010101", "2000000000000000", "2E8653104F3834EA"},
        DesKat{"VarKey1", "8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
        DesKat{"VarKey2", "4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
        DesKat{"Fips81Ecb", "0123456789ABCDEF",
               "4E6F772069732074 68652074696D6520 666F7220616C6C20",
               "3FA40E8A984D4815 6A271787AB8883F9 893D51EC4B563B53"},
        DesKat{"WorkedExample", "133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DesCbc, tliDESCbc_Fips81Example) {
  const Bytes key = FromHex("0123456789ABCDEF");
  const Bytes iv = FromHex("1234567890ABCDEF");
  const Bytes plain = FromHex("4E6F772069732074 68652074696D6520 666F7220616C6C20");
  const Bytes cipher = FromHex("E5C7CDDE872BF27C 43E934008C389C0F 683788499A7C05F6");
  Bytes out(24);
  int size = 24;
  // Three blocks exercise both sources of the chain value: the IV for the first block and the
  // preceding cipher block for the other two.
  ASSERT_EQ(tliDESCbc(plain.data(), 24, key.data(), TLI_DES_ENCRYPT, iv.data(), 0, out.data(),
                      &size),
            TLI_OK);
  EXPECT_EQ(ToHex(out), ToHex(cipher));
  // Starts from the published cipher text instead of the result above, so decryption is checked
  // independently of encryption.
  ASSERT_EQ(tliDESCbc(cipher.data(), 24, key.data(), TLI_DES_DECRYPT, iv.data(), 0, out.data(),
                      &size),
            TLI_OK);
  EXPECT_EQ(ToHex(out), ToHex(plain));
  EXPECT_EQ(ToHex(iv), "1234567890abcdef");  // the IV is not updated
}

// SP 800-67 example: three-key TDEA in ECB mode.
TEST(Tdea, tliDES3Ecb_ThreeKeyKnownAnswer) {
  const Bytes key = FromHex("0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123");
  const Bytes plain = FromHex("5468652071756663 6B2062726F776E20 666F78206A756D70");
  const Bytes cipher = FromHex("A826FD8CE53B855F CCE21C8112256FE6 68D5C05DD9B6B900");
  // Each direction is compared with the published text rather than with the other direction, so an
  // error that cancels out in a round trip would still be seen.
  EXPECT_EQ(ToHex(Ecb3(plain, key, TLI_DES_KEY_TDEA3, TLI_DES_ENCRYPT)), ToHex(cipher));
  EXPECT_EQ(ToHex(Ecb3(cipher, key, TLI_DES_KEY_TDEA3, TLI_DES_DECRYPT)), ToHex(plain));
}

// K1 = K2 = K3 reduces TDEA to DES, so OpenSSL's default-provider
// DES-EDE3 checks single DES on random keys and data as well.
TEST(Tdea, tliDES3_MatchesEvpOnRandomKeysAndData) {
  // A fixed seed gives the same keys and data on each run, so a failure can be reproduced.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 20; ++round) {
    const Bytes k1 = Random(rng, 8);
    const Bytes key3 = Random(rng, 24);
    const Bytes iv = Random(rng, 8);
    // Lengths run from 8 to 160 bytes in whole blocks, as Evp works without padding.
    const Bytes data = Random(rng, 8 * (1 + round));
    // K1 is repeated three times, so the inner encrypt and decrypt steps cancel and the EDE3
    // cipher yields single DES under k1.
    Bytes tripled = k1;
    tripled.insert(tripled.end(), k1.begin(), k1.end());
    tripled.insert(tripled.end(), k1.begin(), k1.end());
    // The first 16 bytes are K1 and K2; with this key type K3 is taken from K1 again.
    const Bytes key2(key3.begin(), key3.begin() + 16);

    // The five comparisons together cover the three key types, both directions and both chaining
    // modes, though not each combination of them.
    EXPECT_EQ(ToHex(Ecb3(data, k1, TLI_DES_KEY_SINGLE, TLI_DES_ENCRYPT)),
              ToHex(Evp(EVP_des_ede3_ecb(), tripled, nullptr, data, true)));
    EXPECT_EQ(ToHex(Ecb3(data, key2, TLI_DES_KEY_TDEA2, TLI_DES_ENCRYPT)),
              ToHex(Evp(EVP_des_ede_ecb(), key2, nullptr, data, true)));
    EXPECT_EQ(ToHex(Ecb3(data, key3, TLI_DES_KEY_TDEA3, TLI_DES_DECRYPT)),
              ToHex(Evp(EVP_des_ede3_ecb(), key3, nullptr, data, false)));
    EXPECT_EQ(ToHex(Cbc3(data, key3, TLI_DES_KEY_TDEA3, TLI_DES_ENCRYPT, iv)),
              ToHex(Evp(EVP_des_ede3_cbc(), key3, &iv, data, true)));
    EXPECT_EQ(ToHex(Cbc3(data, key2, TLI_DES_KEY_TDEA2, TLI_DES_DECRYPT, iv)),
              ToHex(Evp(EVP_des_ede_cbc(), key2, &iv, data, false)));
  }
}

// With K1 = K2, and K3 = K1 by the key type, E(K1, D(K1, E(K1, x))) reduces to E(K1, x). The same
// holds for decryption, so both modes are compared with tliDESEcb.
TEST(Tdea, tliDES3_TwoKeyWithEqualHalvesIsSingleDes) {
  const Bytes k1 = FromHex("0123456789ABCDEF");
  const Bytes key2 = FromHex("0123456789ABCDEF 0123456789ABCDEF");
  const Bytes data = FromHex("4E6F772069732074 68652074696D6520");
  for (int mode : {TLI_DES_DECRYPT, TLI_DES_ENCRYPT}) {
    Bytes single(16);
    int size = 16;
    ASSERT_EQ(tliDESEcb(data.data(), 16, k1.data(), mode, 0, single.data(), &size), TLI_OK);
    EXPECT_EQ(ToHex(Ecb3(data, key2, TLI_DES_KEY_TDEA2, mode)), ToHex(single)) << mode;
  }
}

TEST(Tdea, tliDES3Cbc_RoundTripInPlace) {
  std::mt19937 rng(7);
  const Bytes key = Random(rng, 24);
  const Bytes iv = Random(rng, 8);
  const Bytes plain = Random(rng, 64);
  // The 24-byte key serves all three types, since the shorter ones read just its first 8 or 16
  // bytes.
  for (int keyType : {TLI_DES_KEY_SINGLE, TLI_DES_KEY_TDEA2, TLI_DES_KEY_TDEA3}) {
    Bytes buf = plain;
    int size = 64;
    ASSERT_EQ(tliDES3Cbc(buf.data(), 64, key.data(), keyType, TLI_DES_ENCRYPT, iv.data(), 0,
                         buf.data(), &size),
              TLI_OK);
    // Makes sure the buffer did change; otherwise two calls that did nothing would pass the round
    // trip.
    EXPECT_NE(buf, plain);
    // size still holds 64, as aligned data keeps its length and so the decrypting call has enough
    // capacity.
    ASSERT_EQ(tliDES3Cbc(buf.data(), 64, key.data(), keyType, TLI_DES_DECRYPT, iv.data(), 0,
                         buf.data(), &size),
              TLI_OK);
    EXPECT_EQ(buf, plain) << keyType;
  }
}

// ---- padding and sizes -------------------------------------------------------

TEST(DesSize, tliDESEcb_SizeQueries) {
  const Bytes key = FromHex("0123456789ABCDEF");
  const Bytes nine = FromHex("0102030405060708 09");
  int size = 0;
  // Eight of the nine bytes are passed, so the length is already aligned and the answer is 8, not
  // 16.
  EXPECT_EQ(tliDESEcb(nine.data(), 8, key.data(), TLI_DES_ENCRYPT, 0, nullptr, &size),
            TLI_DES_ERR_BUFFER);
  EXPECT_EQ(size, 8);
  // A generous starting size shows that a null output is still answered as a query and that the
  // value is replaced, here by 16.
  size = 100;
  EXPECT_EQ(tliDESEcb(nine.data(), 9, key.data(), TLI_DES_ENCRYPT, 0xFF, nullptr, &size),
            TLI_DES_ERR_BUFFER);
  EXPECT_EQ(size, 16);
  Bytes out(16, 0xEE);
  // One byte less than the padded length is refused as a whole. The marker bytes checked below
  // show that no partial result was written.
  size = 15;
  EXPECT_EQ(tliDESEcb(nine.data(), 9, key.data(), TLI_DES_ENCRYPT, 0xFF, out.data(), &size),
            TLI_DES_ERR_BUFFER);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(out, Bytes(16, 0xEE));
}

TEST(DesSize, tliDESEcb_LastBlockPaddedWithFill) {
  const Bytes key = FromHex("0123456789ABCDEF");
  const Bytes nine = FromHex("0102030405060708 09");
  Bytes out(16);
  int size = 16;
  ASSERT_EQ(tliDESEcb(nine.data(), 9, key.data(), TLI_DES_ENCRYPT, 0xFF, out.data(), &size),
            TLI_OK);
  EXPECT_EQ(size, 16);
  // The second block as it should look after padding: the ninth input byte followed by seven fill
  // bytes. ECB encrypts blocks independently, so encrypting this one alone must give the second
  // half of out.
  const Bytes last = FromHex("09FFFFFFFFFFFFFF");
  Bytes expected(8);
  int expectedSize = 8;
  // A different fill value is harmless here, because a full block receives no padding.
  ASSERT_EQ(tliDESEcb(last.data(), 8, key.data(), TLI_DES_ENCRYPT, 0, expected.data(),
                      &expectedSize),
            TLI_OK);
  EXPECT_EQ(ToHex(out.data() + 8, 8), ToHex(expected));
}

// One row of the argument checks for tliDES3Cbc. The four flags say whether that pointer is given
// (true) or null (false).
struct CipherErrorCase {
  const char* name;
  bool input, key, iv, size;
  int length, keyType, mode;
  int rc;
  int sizeAfter;  // 5 = untouched
};

class DesCipherErrors : public testing::TestWithParam<CipherErrorCase> {};

TEST_P(DesCipherErrors, tliDES3Cbc_ArgumentChecksInOrder) {
  const CipherErrorCase& c = GetParam();
  // Nine bytes, so that a call that passes the checks asks for 16, which differs from both the
  // input length and the starting size of 5.
  const Bytes data(9, 1);
  const Bytes key(24, 2);
  const Bytes iv(8, 3);
  int size = 5;
  // The output is null in each row, so valid arguments end in a size query and no row gets as far
  // as encrypting.
  EXPECT_EQ(tliDES3Cbc(c.input ? data.data() : nullptr, c.length, c.key ? key.data() : nullptr,
                       c.keyType, c.mode, c.iv ? iv.data() : nullptr, 0, nullptr,
                       c.size ? &size : nullptr),
            c.rc);
  // Also holds for the row with a null size pointer, where the local variable is not passed at
  // all.
  EXPECT_EQ(size, c.sizeAfter);
}

// The three numbers after the flags are length, keyType and mode. Each row has one fault, apart
// from NullBeforeBadLength, whose two faults fix the order of the checks, and SizeQuery, which has
// none.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesCipherErrors,
    testing::Values(
        CipherErrorCase{"NullInput", false, true, true, true, 9, 2, 1, TLI_ERR_NULL, 5},
        CipherErrorCase{"NullKey", true, false, true, true, 9, 2, 1, TLI_ERR_NULL, 5},
        CipherErrorCase{"NullIv", true, true, false, true, 9, 2, 1, TLI_ERR_NULL, 5},
        CipherErrorCase{"NullSize", true, true, true, false, 9, 2, 1, TLI_ERR_NULL, 5},
        CipherErrorCase{"NullBeforeBadLength", false, true, true, true, 0, 2, 1, TLI_ERR_NULL,
                        5},
        CipherErrorCase{"ZeroLength", true, true, true, true, 0, 2, 1, TLI_ERR_PARAM, 5},
        CipherErrorCase{"NegativeLength", true, true, true, true, -8, 2, 1, TLI_ERR_PARAM, 5},
        CipherErrorCase{"ModeTwo", true, true, true, true, 9, 2, 2, TLI_ERR_PARAM, 5},
        CipherErrorCase{"KeyTypeThree", true, true, true, true, 9, 3, 1, TLI_ERR_PARAM, 5},
        CipherErrorCase{"NegativeKeyType", true, true, true, true, 9, -1, 1, TLI_ERR_PARAM, 5},
        CipherErrorCase{"SizeQuery", true, true, true, true, 9, 2, 1, TLI_DES_ERR_BUFFER,
                        16}),
    [](const auto& info) { return std::string(info.param.name); });

// These calls also have a null output, so a size query answered too early would return
// TLI_DES_ERR_BUFFER and change size from 3 to 8. In turn they use a bad mode, a bad key type and
// a missing IV.
TEST(DesSize, tliDESEcb_ModeChecksComeBeforeSizeQuery) {
  const Bytes data(8, 1);
  const Bytes key(8, 2);
  int size = 3;
  EXPECT_EQ(tliDESEcb(data.data(), 8, key.data(), 2, 0, nullptr, &size), TLI_ERR_PARAM);
  EXPECT_EQ(tliDES3Ecb(data.data(), 8, key.data(), 3, 1, 0, nullptr, &size), TLI_ERR_PARAM);
  EXPECT_EQ(tliDESCbc(data.data(), 8, key.data(), 1, nullptr, 0, nullptr, &size),
            TLI_ERR_NULL);
  EXPECT_EQ(size, 3);
}

// ---- MAC -------------------------------------------------------------------

TEST(DesMac, tliDESMac_IsHeadOfLastCbcBlock) {
  const Bytes key = FromHex("0123456789ABCDEF");
  const Bytes iv = FromHex("1234567890ABCDEF");
  const Bytes data = FromHex("4E6F772069732074 68652074696D6520");
  const Bytes cipher = FromHex("E5C7CDDE872BF27C 43E934008C389C0F");
  unsigned char mac[16];
  // Four bytes need one block, so the copy starts at 16 - 8 = 8 and takes the first half of the
  // last cipher block.
  ASSERT_EQ(tliDESMac(data.data(), 16, key.data(), iv.data(), mac, 4), TLI_OK);
  EXPECT_EQ(ToHex(mac, 4), "43e93400");
  ASSERT_EQ(tliDESMac(data.data(), 16, key.data(), iv.data(), mac, 8), TLI_OK);
  EXPECT_EQ(ToHex(mac, 8), ToHex(cipher.data() + 8, 8));
  // 12 bytes span the last two blocks, starting at the first of them.
  ASSERT_EQ(tliDESMac(data.data(), 16, key.data(), iv.data(), mac, 12), TLI_OK);
  // Two blocks are needed for 12 bytes, so the start is 16 - 16 = 0 and the result ends in the
  // middle of the last block.
  EXPECT_EQ(ToHex(mac, 12), ToHex(cipher.data(), 12));
  // One more than the data length is refused, as macLength may not exceed dataLength.
  EXPECT_EQ(tliDESMac(data.data(), 16, key.data(), iv.data(), mac, 17), TLI_ERR_PARAM);
}

// Eleven bytes are padded to 16 with five zeros. The expected value comes from encrypting data
// padded by hand, so it does not depend on the padding done inside the MAC call.
TEST(DesMac, tliDES3Mac_PadsWithZeros) {
  const Bytes key = FromHex("0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123");
  const Bytes iv(8, 0);
  const Bytes data = FromHex("0102030405060708 090A0B");
  const Bytes padded = FromHex("0102030405060708 090A0B0000000000");
  unsigned char mac[8];
  ASSERT_EQ(tliDES3Mac(data.data(), 11, key.data(), TLI_DES_KEY_TDEA3, iv.data(), mac, 8),
            TLI_OK);
  const Bytes cipher = Cbc3(padded, key, TLI_DES_KEY_TDEA3, TLI_DES_ENCRYPT, iv);
  // A full 8-byte MAC is the whole last cipher block, at offset 8 of 16.
  EXPECT_EQ(ToHex(mac, 8), ToHex(cipher.data() + 8, 8));
}

TEST(DesMac, tliDES3Mac_ArgumentChecks) {
  const Bytes data(16, 1);
  const Bytes key(24, 2);
  const Bytes iv(8, 3);
  unsigned char mac[8];
  // The first four calls each drop one pointer and the rest each break one range rule, with the
  // other arguments kept valid so that just the intended check can fire.
  EXPECT_EQ(tliDES3Mac(nullptr, 16, key.data(), 2, iv.data(), mac, 8), TLI_ERR_NULL);
  EXPECT_EQ(tliDES3Mac(data.data(), 16, nullptr, 2, iv.data(), mac, 8), TLI_ERR_NULL);
  EXPECT_EQ(tliDES3Mac(data.data(), 16, key.data(), 2, nullptr, mac, 8), TLI_ERR_NULL);
  EXPECT_EQ(tliDES3Mac(data.data(), 16, key.data(), 2, iv.data(), nullptr, 8), TLI_ERR_NULL);
  EXPECT_EQ(tliDES3Mac(data.data(), 16, key.data(), 2, iv.data(), mac, 0), TLI_ERR_PARAM);
  EXPECT_EQ(tliDES3Mac(data.data(), 0, key.data(), 2, iv.data(), mac, 8), TLI_ERR_PARAM);
  // Both lengths are valid alone; the call fails because an 8-byte MAC is longer than the 4 bytes
  // of data.
  EXPECT_EQ(tliDES3Mac(data.data(), 4, key.data(), 2, iv.data(), mac, 8), TLI_ERR_PARAM);
  EXPECT_EQ(tliDES3Mac(data.data(), 16, key.data(), 3, iv.data(), mac, 8), TLI_ERR_PARAM);
}

// ---- weak keys ----------------------------------------------------------------

struct WeakKeyCase {
  const char* name;
  const char* key;
  int rc;
};

class WeakKeyTable : public testing::TestWithParam<WeakKeyCase> {};

TEST_P(WeakKeyTable, tliDESCheckWeakKey_Cases) {
  const WeakKeyCase& c = GetParam();
  // The temporary returned by FromHex lives until the end of the full expression, so its pointer
  // stays valid during the call.
  EXPECT_EQ(tliDESCheckWeakKey(FromHex(c.key).data()), c.rc);
}

// The check compares parity bits too: a key ending in FF is not reported, although it differs from
// the weak key of eight FE bytes in the last parity bit alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, WeakKeyTable,
    testing::Values(WeakKeyCase{"Weak", "0101010101010101", TLI_DES_WEAK_KEY},
                    WeakKeyCase{"SemiWeak", "01FE01FE01FE01FE", TLI_DES_WEAK_KEY},
                    WeakKeyCase{"PossiblyWeak", "E0FEFEE0F1FEFEF1", TLI_DES_WEAK_KEY},
                    WeakKeyCase{"OtherParityBit", "FEFEFEFEFEFEFEFF", TLI_DES_NOT_WEAK_KEY},
                    WeakKeyCase{"ParityStripped", "0000000000000000", TLI_DES_NOT_WEAK_KEY},
                    WeakKeyCase{"Ordinary", "0123456789ABCDEF", TLI_DES_NOT_WEAK_KEY}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WeakKeys, tliDESCheckWeakKey_NullKey) {
  EXPECT_EQ(tliDESCheckWeakKey(nullptr), TLI_ERR_NULL);
}

// The 64 listed keys are those whose PC-1 halves C and D each repeat with a
// period dividing 4; built here from PC-1 with odd parity, every one of them
// must be caught, and each must give at most four distinct subkeys.
TEST(WeakKeys, tliDESCheckWeakKey_CatchesAllSixtyFourListedKeys) {
  using tl::crypto::des::kPC1;
  // The patterns of period 1, 2 and 4 number 2 + 2 + 4 = 8, so pairing one for C with one for D
  // gives 8 x 8 = 64 keys.
  const char* patterns[] = {"0", "1", "01", "10", "0011", "0110", "1100", "1001"};
  std::set<std::string> seen;
  for (const char* c : patterns) {
    for (const char* d : patterns) {
      // Key bits in order, first bit at index 0. PC-1 counts from 1 and skips the parity
      // positions, so every eighth entry stays 0 and is replaced below.
      int bits[64] = {};
      for (int i = 0; i < 28; ++i) {
        // Places pattern bits where PC-1 will pick them up, so that C and D come out as the
        // repeated patterns. As 28 is a multiple of 4, a pattern also continues unbroken when a
        // half is rotated.
        bits[kPC1[i] - 1] = c[i % std::strlen(c)] - '0';
        bits[kPC1[28 + i] - 1] = d[i % std::strlen(d)] - '0';
      }
      unsigned char key[8];
      for (int b = 0; b < 8; ++b) {
        int v = 0;
        for (int j = 0; j < 7; ++j) v = v << 1 | bits[8 * b + j];
        // Makes room for the parity bit in the lowest position, still 0 when the ones are counted.
        v <<= 1;
        // For example, seven zero bits give 00 with an even count and become 01, while seven one
        // bits give FE with an odd count and stay FE.
        if (__builtin_popcount(v) % 2 == 0) v |= 1;  // odd parity
        key[b] = static_cast<unsigned char>(v);
      }
      seen.insert(ToHex(key, 8));
      EXPECT_EQ(tliDESCheckWeakKey(key), TLI_DES_WEAK_KEY) << ToHex(key, 8);

      tl::crypto::des::KeySchedule schedule;
      tl::crypto::des::ExpandKey(key, &schedule);
      std::set<std::string> subkeys;
      for (const auto& k : schedule.k) subkeys.insert(ToHex(k, 8));
      // Both halves rotate by the same amounts and repeat after four steps, so at most four
      // different C and D pairs can occur, and with them at most four subkeys.
      EXPECT_LE(subkeys.size(), 4u) << ToHex(key, 8);

      // Changes the key itself, so it has to follow the checks that use the listed form.
      key[7] ^= 1;  // the same DES key with a wrong parity bit is not listed
      EXPECT_EQ(tliDESCheckWeakKey(key), TLI_DES_NOT_WEAK_KEY) << ToHex(key, 8);
    }
  }
  // Shows that the 64 pattern pairs gave distinct keys, so the loop did not test some of them
  // twice in place of others.
  EXPECT_EQ(seen.size(), 64u);
}

// All sixteen subkeys of these keys are equal, so using them in reverse order changes nothing and
// encryption is the same operation as decryption. Encrypting twice must therefore return the data.
TEST(WeakKeys, tliDESEcb_WeakKeyEncryptionIsAnInvolution) {
  const Bytes data = FromHex("0123456789ABCDEF");
  for (const char* hex : {"0101010101010101", "FEFEFEFEFEFEFEFE", "E0E0E0E0F1F1F1F1",
                          "1F1F1F1F0E0E0E0E"}) {
    const Bytes key = FromHex(hex);
    // Key type 0 is single DES, and the single aligned block keeps its length through both calls,
    // so the vectors can be compared directly.
    EXPECT_EQ(Ecb3(Ecb3(data, key, 0, TLI_DES_ENCRYPT), key, 0, TLI_DES_ENCRYPT), data) << hex;
  }
}

TEST(Version, tliDESGetVersion_FillsEveryGivenOutput) {
  char text[28];
  // Non-zero filler, so the loop below proves that the rest of the buffer after the text was
  // cleared.
  std::memset(text, 'x', sizeof(text));
  uint32_t number = 0;
  char notice[40];
  char module[35];
  ASSERT_EQ(tliDESGetVersion(text, &number, notice, module), TLI_OK);
  EXPECT_STREQ(text, "tliDES API Version 1.3.7");
  for (size_t i = std::strlen(text); i < sizeof(text); ++i) EXPECT_EQ(text[i], '\0');
  // The bytes from the top are 1, 3 and 7, matching the text, with a zero byte last.
  EXPECT_EQ(number, 0x01030700u);
  // At most 39 characters leave room for the terminator in the 40-byte buffer.
  EXPECT_LE(std::strlen(notice), 39u);
  EXPECT_STREQ(module, "Quenhold DES Cryptographic module");
  // Each output is optional, so a call that asks for nothing still succeeds.
  EXPECT_EQ(tliDESGetVersion(nullptr, nullptr, nullptr, nullptr), TLI_OK);
}

}  // namespace
