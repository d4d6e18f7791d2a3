/*
 * Splits and joins a real 1024-bit RSA key, generated once with OpenSSL and shared by the suite.
 * RsaKey exports the key's numbers as little-endian byte strings of fixed width, and its
 * Material() strings them together into the blob that the split must take apart and the join must
 * produce. Outputs supplies prefilled buffers for the split, so a test can tell written bytes from
 * untouched ones. The join tests work on their own copy of the key, and the last test feeds the
 * joined blob back into the split.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

#include "tlkeyblob.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Nonzero, so that bytes left alone also differ from the zeros the join writes behind the parts.
constexpr uint8_t kFill = 0xEE;

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

// With a null third argument BN_lebin2bn allocates the number, and the returned pointer owns it
// and clears it on release.
BnPtr FromLe(const Bytes& b) { return BnPtr(BN_lebin2bn(b.data(), static_cast<int>(b.size()), nullptr), BN_clear_free); }

// A freshly generated RSA key as key-blob components, least significant
// byte first, each padded to its width.
struct RsaKey {
  explicit RsaKey(int bits) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(bits), EVP_PKEY_free);
    // A failed generation leaves every component empty, which the 128-byte assertion in the first
    // split test reports.
    if (!key) return;
    const size_t whole = bits / 8;
    const size_t half = bits / 16;
    modulus = Param(key.get(), OSSL_PKEY_PARAM_RSA_N, whole);
    prime1 = Param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, half);
    prime2 = Param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, half);
    exponent1 = Param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, half);
    exponent2 = Param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, half);
    coefficient = Param(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half);
    privateExponent = Param(key.get(), OSSL_PKEY_PARAM_RSA_D, whole);
  }

  static Bytes Param(EVP_PKEY* key, const char* name, size_t width) {
    // Starting from null makes EVP_PKEY_get_bn_param allocate the number, so it has to be freed
    // here.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
    BnPtr bn(raw, BN_clear_free);
    Bytes out(width);
    // The padding matters when a number has leading zero bytes: a private exponent of 127
    // significant bytes still fills 128, with the zero at the end. A number wider than the width
    // gives a negative result and so an empty component.
    if (BN_bn2lebinpad(bn.get(), out.data(), static_cast<int>(width)) < 0) return {};
    return out;
  }

  // Material order: modulus, prime 1, prime 2, exponent 1, exponent 2,
  // coefficient, private exponent.
  Bytes Material() const {
    // For a 1024-bit key this adds up to 128 + 5 * 64 + 128 = 576 bytes.
    Bytes out;
    for (const Bytes* part : {&modulus, &prime1, &prime2, &exponent1, &exponent2, &coefficient, &privateExponent}) {
      out.insert(out.end(), part->begin(), part->end());
    }
    return out;
  }

  Bytes modulus, prime1, prime2, exponent1, exponent2, coefficient, privateExponent;
};

// Output buffers for the seven components, each with the given room.
struct Outputs {
  explicit Outputs(uint32_t room) {
    // The buffers must have their final size before parts is set, because parts keeps raw pointers
    // into them. Resizing a buffer later could leave its pointer dangling, and a copy of Outputs
    // would still point into the original.
    for (size_t i = 0; i < 7; ++i) buffers[i].assign(room, kFill);
    parts = {{buffers[0].data(), room}, {buffers[1].data(), room}, {buffers[2].data(), room},
             {buffers[3].data(), room}, {buffers[4].data(), room}, {buffers[5].data(), room},
             {buffers[6].data(), room}};
  }
  // The component as returned (record order: p, q, coefficient, dP, dQ, n, d).
  Bytes Get(const TLKEYBLOB_PART& part) const { return Bytes(part.data, part.data + part.length); }

  // Indexed in record order, not material order: 0 is prime 1, 1 is prime 2, 3 is exponent 1 and 5
  // is the modulus.
  Bytes buffers[7];
  TLKEYBLOB_PARTS parts;
};

class KeyBlob : public ::testing::Test {
 protected:
  // Generating an RSA key is slow, so the tests share one and reach it through a const reference.
  static void SetUpTestSuite() { key_ = new RsaKey(1024); }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }
  static const RsaKey& Key() { return *key_; }

 private:
  static RsaKey* key_;
};

RsaKey* KeyBlob::key_ = nullptr;

TEST_F(KeyBlob, BlobToPrivateKey_SplitsRealKeyIntoItsComponents) {
  ASSERT_EQ(128u, Key().modulus.size());
  const Bytes material = Key().Material();
  ASSERT_EQ(576u, material.size());
  // More room than any component needs, so the comparisons below hold only if the split also
  // lowers each length to the real 128 or 64.
  Outputs out(256);
  ASSERT_EQ(TLKEYBLOB_OK, BlobToPrivateKey(1024, material.data(), 576, &out.parts));
  EXPECT_EQ(Key().prime1, out.Get(out.parts.prime1));
  EXPECT_EQ(Key().prime2, out.Get(out.parts.prime2));
  EXPECT_EQ(Key().coefficient, out.Get(out.parts.coefficient));
  EXPECT_EQ(Key().exponent1, out.Get(out.parts.exponent1));
  EXPECT_EQ(Key().exponent2, out.Get(out.parts.exponent2));
  EXPECT_EQ(Key().modulus, out.Get(out.parts.modulus));
  EXPECT_EQ(Key().privateExponent, out.Get(out.parts.privateExponent));

  // The split parts are a working key: p * q = n, d mod (p - 1) = dP,
  // d mod (q - 1) = dQ, q * qInv = 1 mod p.
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  BnPtr p = FromLe(out.Get(out.parts.prime1));
  BnPtr q = FromLe(out.Get(out.parts.prime2));
  BnPtr n = FromLe(out.Get(out.parts.modulus));
  BnPtr d = FromLe(out.Get(out.parts.privateExponent));
  // Holds the result of each check in turn; minus1 is p - 1 first and q - 1 later.
  BnPtr work(BN_new(), BN_clear_free);
  BnPtr minus1(BN_new(), BN_clear_free);
  ASSERT_EQ(1, BN_mul(work.get(), p.get(), q.get(), ctx.get()));
  EXPECT_EQ(0, BN_cmp(work.get(), n.get()));
  ASSERT_EQ(1, BN_sub(minus1.get(), p.get(), BN_value_one()));
  ASSERT_EQ(1, BN_mod(work.get(), d.get(), minus1.get(), ctx.get()));
  EXPECT_EQ(0, BN_cmp(work.get(), FromLe(out.Get(out.parts.exponent1)).get()));
  ASSERT_EQ(1, BN_sub(minus1.get(), q.get(), BN_value_one()));
  ASSERT_EQ(1, BN_mod(work.get(), d.get(), minus1.get(), ctx.get()));
  EXPECT_EQ(0, BN_cmp(work.get(), FromLe(out.Get(out.parts.exponent2)).get()));
  // The coefficient is the inverse of q modulo p, so this check depends on which prime is which,
  // unlike the product above.
  ASSERT_EQ(1, BN_mod_mul(work.get(), q.get(), FromLe(out.Get(out.parts.coefficient)).get(), p.get(), ctx.get()));
  EXPECT_TRUE(BN_is_one(work.get()));
}

// At 1024 bits the fixed parts take 448 bytes, so 448 is the smallest size accepted and 447 is
// refused. At 2048 bits they take 256 + 5 * 128 = 896, more than the 576 given. At 8 bits the
// modulus is 1 byte and a half is 8 / 16 = 0, which leaves 6 - 1 = 5 bytes for the private
// exponent.
TEST_F(KeyBlob, BlobToPrivateKey_MaterialSizes) {
  struct Case {
    uint32_t bits;
    uint32_t size;
    int expected;
    uint32_t modulus;  // lengths on return (record untouched on 1001: the room)
    uint32_t half;
    uint32_t privateExponent;
  } cases[] = {
      {1024, 576, TLKEYBLOB_OK, 128, 64, 128},
      {1024, 448, TLKEYBLOB_OK, 128, 64, 0},               // no private exponent
      {1024, 447, TLKEYBLOB_BAD_ARGUMENT, 300, 300, 300},  // short: refused, not over-read
      {2048, 576, TLKEYBLOB_BAD_ARGUMENT, 300, 300, 300},
      {1024, 0, TLKEYBLOB_BAD_ARGUMENT, 300, 300, 300},
      {8, 6, TLKEYBLOB_OK, 1, 0, 5},  // the private exponent takes what follows the fixed parts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bits << " bits, " << c.size << " bytes");
    // Exactly sized, so that a read past it shows under the sanitizers.
    const Bytes all = Key().Material();
    Bytes material(all.begin(), all.begin() + c.size);
    Outputs out(300);
    // An empty vector may return a null data pointer, so the zero-size case passes another valid
    // pointer. The refusal then comes from the size and not from a null argument.
    EXPECT_EQ(c.expected, BlobToPrivateKey(c.bits, c.size == 0 ? Key().modulus.data() : material.data(), c.size,
                                           &out.parts));
    EXPECT_EQ(c.modulus, out.parts.modulus.length);
    for (const TLKEYBLOB_PART* half : {&out.parts.prime1, &out.parts.prime2, &out.parts.exponent1,
                                       &out.parts.exponent2, &out.parts.coefficient}) {
      EXPECT_EQ(c.half, half->length);
    }
    EXPECT_EQ(c.privateExponent, out.parts.privateExponent.length);
    if (c.expected != TLKEYBLOB_OK) {
      // Buffer 0 belongs to prime 1; these refusals happen before anything is copied out.
      EXPECT_EQ(Bytes(300, kFill), out.buffers[0]);
    }
  }
}

// A part with null data is measured but not copied, so its room of 0 is no error. The other parts
// have exactly the 64 bytes they need, which shows that an exact fit is accepted.
TEST_F(KeyBlob, BlobToPrivateKey_CrtPartsOnlyStillReportsAllSizes) {
  const Bytes material = Key().Material();
  Outputs out(64);
  out.parts.modulus = {nullptr, 0};
  out.parts.privateExponent = {nullptr, 0};
  ASSERT_EQ(TLKEYBLOB_OK, BlobToPrivateKey(1024, material.data(), 576, &out.parts));
  EXPECT_EQ(Key().prime1, out.Get(out.parts.prime1));
  EXPECT_EQ(Key().prime2, out.Get(out.parts.prime2));
  EXPECT_EQ(Key().exponent1, out.Get(out.parts.exponent1));
  EXPECT_EQ(Key().exponent2, out.Get(out.parts.exponent2));
  EXPECT_EQ(Key().coefficient, out.Get(out.parts.coefficient));
  EXPECT_EQ(128u, out.parts.modulus.length);
  EXPECT_EQ(128u, out.parts.privateExponent.length);
}

TEST_F(KeyBlob, BlobToPrivateKey_BufferTooSmallKeepsEarlierComponents) {
  const Bytes material = Key().Material();
  Outputs out(128);
  // One byte less than the 64 that prime 2 needs.
  out.parts.prime2.length = 63;
  EXPECT_EQ(TLKEYBLOB_TOO_SMALL, BlobToPrivateKey(1024, material.data(), 576, &out.parts));
  EXPECT_EQ(Key().modulus, out.Get(out.parts.modulus));
  EXPECT_EQ(Key().prime1, out.Get(out.parts.prime1));
  // The split runs in material order and stops at the third part. The modulus and prime 1 are
  // done, prime 2 keeps the room it was given, and exponent 1 is never reached, so its length is
  // still 128.
  EXPECT_EQ(63u, out.parts.prime2.length);
  EXPECT_EQ(Bytes(128, kFill), out.buffers[1]);  // prime 2
  EXPECT_EQ(128u, out.parts.exponent1.length);
  EXPECT_EQ(Bytes(128, kFill), out.buffers[3]);  // exponent 1
}

TEST_F(KeyBlob, BlobToPrivateKey_NullArguments) {
  const Bytes material = Key().Material();
  Outputs out(128);
  EXPECT_EQ(TLKEYBLOB_BAD_ARGUMENT, BlobToPrivateKey(1024, nullptr, 576, &out.parts));
  EXPECT_EQ(TLKEYBLOB_BAD_ARGUMENT, BlobToPrivateKey(1024, material.data(), 576, nullptr));
}

TEST_F(KeyBlob, PrivateKeyToBlob_SizeQueryAndRefusals) {
  // A copy, because the record holds writable pointers and the shared key is const.
  RsaKey key = Key();
  TLKEYBLOB_PARTS parts = {{key.prime1.data(), 64},    {key.prime2.data(), 64},    {key.coefficient.data(), 64},
                           {key.exponent1.data(), 64}, {key.exponent2.data(), 64}, {key.modulus.data(), 128},
                           {key.privateExponent.data(), 128}};
  uint32_t size = 0;
  // The query ignores the incoming size of 0 and reports 5 * 64 + 2 * 128 = 576.
  EXPECT_EQ(TLKEYBLOB_OK, PrivateKeyToBlob(1024, &parts, nullptr, &size));
  EXPECT_EQ(576u, size);

  Bytes out(600, kFill);
  // Below the 576 needed; the refusal must leave the output untouched.
  size = 500;
  EXPECT_EQ(TLKEYBLOB_TOO_SMALL, PrivateKeyToBlob(1024, &parts, out.data(), &size));
  EXPECT_EQ(Bytes(600, kFill), out);

  // Copies the pointers, not the bytes, so clearing one here leaves parts complete for the later
  // calls.
  TLKEYBLOB_PARTS missing = parts;
  missing.exponent2.data = nullptr;
  // Large enough that the missing exponent is the sole reason for the refusal.
  size = 600;
  EXPECT_EQ(TLKEYBLOB_BAD_ARGUMENT, PrivateKeyToBlob(1024, &missing, out.data(), &size));
  EXPECT_EQ(TLKEYBLOB_OK, PrivateKeyToBlob(1024, &missing, nullptr, &size));  // a size query needs no data
  EXPECT_EQ(TLKEYBLOB_BAD_ARGUMENT, PrivateKeyToBlob(1024, nullptr, out.data(), &size));
  EXPECT_EQ(TLKEYBLOB_BAD_ARGUMENT, PrivateKeyToBlob(1024, &parts, out.data(), nullptr));
  EXPECT_EQ(Bytes(600, kFill), out);
}

TEST_F(KeyBlob, PrivateKeyToBlob_JoinThenSplitReproducesComponents) {
  RsaKey key = Key();
  TLKEYBLOB_PARTS parts = {{key.prime1.data(), 64},    {key.prime2.data(), 64},    {key.coefficient.data(), 64},
                           {key.exponent1.data(), 64}, {key.exponent2.data(), 64}, {key.modulus.data(), 128},
                           {key.privateExponent.data(), 128}};
  Bytes material(600, kFill);
  // 24 bytes more than the parts fill, to show what the join does with spare room.
  uint32_t size = 600;
  ASSERT_EQ(TLKEYBLOB_OK, PrivateKeyToBlob(1024, &parts, material.data(), &size));
  EXPECT_EQ(key.Material(), Bytes(material.begin(), material.begin() + 576));
  EXPECT_EQ(Bytes(24, 0), Bytes(material.begin() + 576, material.end()));  // zeros behind the parts

  Outputs out(128);
  // The split has to be given 576 and not 600: the private exponent takes everything behind the
  // fixed parts, so the padding would make it 600 - 448 = 152 bytes, too long for its room of 128.
  ASSERT_EQ(TLKEYBLOB_OK, BlobToPrivateKey(1024, material.data(), 576, &out.parts));
  EXPECT_EQ(key.prime1, out.Get(out.parts.prime1));
  EXPECT_EQ(key.prime2, out.Get(out.parts.prime2));
  EXPECT_EQ(key.coefficient, out.Get(out.parts.coefficient));
  EXPECT_EQ(key.exponent1, out.Get(out.parts.exponent1));
  EXPECT_EQ(key.exponent2, out.Get(out.parts.exponent2));
  EXPECT_EQ(key.modulus, out.Get(out.parts.modulus));
  EXPECT_EQ(key.privateExponent, out.Get(out.parts.privateExponent));
}

}  // namespace
