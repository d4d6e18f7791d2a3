/*
 * Checks the byte array through its public calls, comparing contents as plain vectors made by Of.
 * Two parameterized suites feed tables of hex texts and numbers, and the single tests cover
 * equality, appending, sharing and reversal. Several cases pass an array's own bytes back to it,
 * or let a source die before its copy is read, so they depend on when the old block is freed and
 * who owns the new one.
 */
#include "byte_array.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// An empty array may hold a null pointer, so that case is answered without forming a range from
// it.
Bytes Of(const TLByteArray& a) {
  return a.GetValue() == nullptr ? Bytes{} : Bytes(a.GetValue(), a.GetValue() + a.GetLen());
}

struct HexCase {
  const char* text;
  Bytes bytes;
};

class HexText : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexText, TLByteArray_FromHexText) {
  const TLByteArray a(GetParam().text);
  EXPECT_EQ(Of(a), GetParam().bytes);
  // Checked separately because Of gives an empty vector for null data, whatever length the array
  // reports.
  EXPECT_EQ(a.GetLen(), GetParam().bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Texts, HexText,
                         ::testing::Values(HexCase{"NULL", {}}, HexCase{"null", {}}, HexCase{"nUlL", {}},
                                           HexCase{nullptr, {}}, HexCase{"", {}}, HexCase{"0A1b", {0x0A, 0x1B}},
                                           HexCase{"0A1", {}},
                                           // A bad pair: the pairs before it, zeros from it on.
                                           HexCase{"0AZZ1B", {0x0A, 0x00, 0x00}}));

TEST(TLByteArray, TLByteArray_EqualityByLengthAndBytes) {
  const uint8_t ab[] = {1, 2}, abc[] = {1, 2, 3};
  EXPECT_TRUE(TLByteArray().isEqual(TLByteArray()));
  EXPECT_TRUE(TLByteArray().isEqual(nullptr, 0));
  // The two arrays agree in their first two bytes, so only the length can tell them apart.
  EXPECT_FALSE(TLByteArray(ab, 2).isEqual(TLByteArray(abc, 3)));
  EXPECT_FALSE(TLByteArray(abc, 3).isEqual(abc, 2));
  EXPECT_TRUE(TLByteArray(abc, 3).isEqual(TLByteArray(abc, 3)));
  const TLByteArray a(ab, 2);
  // The cast picks the pointer overload, for which null equals nothing, not even an empty array.
  EXPECT_FALSE(a.isEqual(static_cast<const TLByteArray*>(nullptr)));
}

TEST(TLByteArray, AddValue_AppendsOrKeeps) {
  const uint8_t more[] = {7, 8};
  TLByteArray a("0102");
  a.AddValue(more, 0);
  EXPECT_EQ(Of(a), (Bytes{1, 2}));
  a.AddValue(more, 2);
  EXPECT_EQ(Of(a), (Bytes{1, 2, 7, 8}));
  TLByteArray empty;
  empty.AddValue(more, 2);
  EXPECT_EQ(Of(empty), (Bytes{7, 8}));
  // Its own bytes appended.
  a.AddValue(a.GetValue(), a.GetLen());
  EXPECT_EQ(Of(a), (Bytes{1, 2, 7, 8, 1, 2, 7, 8}));
  EXPECT_EQ(Of(TLByteArray("01") + TLByteArray("0203")), (Bytes{1, 2, 3}));
}

TEST(TLByteArray, SetValue_OwnBytes) {
  TLByteArray a("010203");
  // The source lies inside the block being replaced: bytes 2 and 3 must be copied out before that
  // block is freed.
  a.SetValue(a.GetValue() + 1, 2);
  EXPECT_EQ(Of(a), (Bytes{2, 3}));
  a.SetValue(static_cast<const uint8_t*>(nullptr), 5);
  EXPECT_TRUE(a.isEmpty());
}

TEST(TLByteArray, Sharing_CopiesSeeChangesIndependentCopyDoesNot) {
  TLByteArray a("0102");
  TLByteArray b;
  b = a;
  EXPECT_EQ(a.ShareCount(), 2);
  const uint8_t nine[] = {9};
  // Assignment joined b to a's payload, so this write through b must show in a.
  b.SetValue(nine, 1);
  EXPECT_EQ(Of(a), (Bytes{9}));

  TLByteArray c(&a, false);
  EXPECT_EQ(c.ShareCount(), 1);
  c.AddValue(nine, 1);
  EXPECT_EQ(Of(a), (Bytes{9}));
  EXPECT_EQ(Of(c), (Bytes{9, 9}));

  EXPECT_EQ(Of(TLByteArray(&c, true)), (Bytes{9, 9}));
  EXPECT_TRUE(TLByteArray(static_cast<const TLByteArray*>(nullptr), true).isEmpty());
  // The source is destroyed at the end of this statement, so the check below passes only if the
  // copy owns its bytes.
  const TLByteArray reversed(std::make_unique<TLByteArray>("010203").get(), true);
  EXPECT_EQ(Of(reversed), (Bytes{3, 2, 1}));

  const TLByteArray& same = a;
  a = same;  // itself: nothing
  EXPECT_EQ(a.ShareCount(), 2);
  {
    TLByteArray d(a);
    EXPECT_EQ(a.ShareCount(), 3);
  }
  EXPECT_EQ(a.ShareCount(), 2);
  a.Empty();
  EXPECT_TRUE(b.isEmpty());
}

TEST(TLByteArray, Reverse_InPlaceAndEmpty) {
  TLByteArray a("010203");
  TLByteArray shared(a);
  EXPECT_EQ(a.Reverse(), 0);
  EXPECT_EQ(Of(shared), (Bytes{3, 2, 1}));
  TLByteArray empty;
  EXPECT_NE(empty.Reverse(), 0);
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_TRUE(TLByteArray::IsIntelByteOrder());
}

struct BignumCase {
  const char* hex;  // the number, big-endian hex
  unsigned width;
  Bytes bytes;
};

class Bignum : public ::testing::TestWithParam<BignumCase> {};

TEST_P(Bignum, SetValue_MagnitudeLeastSignificantFirst) {
  // Starting from null makes BN_hex2bn allocate the number, which the test then frees.
  BIGNUM* n = nullptr;
  ASSERT_GT(BN_hex2bn(&n, GetParam().hex), 0);
  TLByteArray a;
  a.SetValue(n, GetParam().width);
  EXPECT_EQ(Of(a), GetParam().bytes);
  if (GetParam().width == 0) {
    EXPECT_EQ(Of(TLByteArray(n)), GetParam().bytes);
  }
  BN_free(n);
}

// Width 2 drops the most significant byte of 010203 and keeps {3, 2}; width 7 adds no padding. The
// sign of -80FF is ignored.
INSTANTIATE_TEST_SUITE_P(Numbers, Bignum,
                         ::testing::Values(BignumCase{"010203", 0, {3, 2, 1}}, BignumCase{"010203", 3, {3, 2, 1}},
                                           BignumCase{"010203", 7, {3, 2, 1}}, BignumCase{"010203", 2, {3, 2}},
                                           BignumCase{"0", 0, {}}, BignumCase{"0", 4, {}},
                                           BignumCase{"-80FF", 0, {0xFF, 0x80}}));

TEST(TLByteArray, SetValue_NullNumberEmpties) {
  TLByteArray a("01");
  a.SetValue(static_cast<const BIGNUM*>(nullptr), 0);
  EXPECT_TRUE(a.isEmpty());
  EXPECT_EQ(a.GetValue(), nullptr);
}

}  // namespace
