// The string, pointer-array and AID buffer classes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edgeid.h"

namespace tl::edge {
namespace {

// Checks the three classes at their limits: ids and lengths that do not fit, positions outside an
// array, and copies whose source lies in the object itself. Every test builds its own objects, so
// none depends on another or on an order. Within a test the steps build on each other, so a new
// step can shift the sizes and indexes expected after it.
TEST(CString, LoadStringKnowsOnlyTheTable) {
  CString s("kept");
  s.LoadString(8999);
  EXPECT_STREQ(s.Text(), "kept");
  s.LoadString(9014);
  EXPECT_STREQ(s.Text(), "kept");
  s.LoadString(kIdDefaultCardEdge);
  EXPECT_STREQ(s.Text(), "DefaultCardEdge");
}

TEST(CString, FormatsTheValueNameAndTheCardKey) {
  CString name;
  name.Format(kIdValueName, 3ul);
  EXPECT_STREQ(name.Text(), "Value 3");
  CString key;
  key.Format(kIdCardKey, CString("0AFF01"));
  EXPECT_STREQ(key.Text(), "Software\\Marrowby\\Tolvane\\Cards\\0AFF01");
  // A table text is never used as a printf format: a conversion the id's
  // text lacks leaves the text as it is.
  CString other;
  other.Format(kIdCm, CString("%n%n"));
  EXPECT_STREQ(other.Text(), "CM");
}

TEST(CString, KeepsAtMost260Characters) {
  const std::string longest(260, 'a');
  EXPECT_EQ(CString(longest.c_str()).GetLength(), 260);
  // The constructor and SetString differ on long text: 261 characters give an empty string here,
  // while SetString below cuts 300 down to 260.
  EXPECT_EQ(CString(std::string(261, 'a').c_str()).GetLength(), 0);
  CString s;
  s.SetString(std::string(300, 'b').c_str());
  EXPECT_EQ(s.GetLength(), 260);
  s.Format("%s%s", longest.c_str(), "tail");
  EXPECT_EQ(std::string(s.Text()), longest);
  CString copy;
  copy = s;
  EXPECT_EQ(copy.GetLength(), 260);
  s.SetString(nullptr);
  EXPECT_EQ(s.GetLength(), 0);
}

TEST(CPtrArray, AutomaticGrowthSteps) {
  CPtrArray a;
  std::vector<int> capacities;
  int slot = 0;
  for (int i = 0; i < 102; ++i) {
    EXPECT_EQ(a.Add(&slot), i);
    if (capacities.empty() || capacities.back() != a.GetCapacity()) capacities.push_back(a.GetCapacity());
  }
  // The first Add allocates one slot; after that a full array grows by an eighth of its capacity,
  // but by at least 4: 37 + 4 = 41, 41 + 5 = 46, 91 + 11 = 102.
  EXPECT_EQ(capacities, (std::vector<int>{1, 5, 9, 13, 17, 21, 25, 29, 33, 37, 41, 46, 51, 57, 64, 72, 81, 91, 102}));
  a.RemoveAt(0, 2);
  EXPECT_EQ(a.GetSize(), 100);
  a.FreeExtra();
  EXPECT_EQ(a.GetCapacity(), 100);
  a.RemoveAll();
  EXPECT_EQ(a.GetSize(), 0);
  EXPECT_EQ(a.GetData(), nullptr);
}

TEST(CPtrArray, IndexesOutsideGiveNull) {
  CPtrArray a;
  int x = 0;
  a.Add(&x);
  EXPECT_EQ(a.GetAt(-1), nullptr);
  EXPECT_EQ(a.GetAt(1), nullptr);
  EXPECT_EQ(a[0], &x);
  EXPECT_EQ(a.GetIndex(&x), 0);
  EXPECT_EQ(a.GetIndex(nullptr), -1);
}

TEST(CPtrArray, InsertMoveAndRemove) {
  int v[4] = {};
  CPtrArray a;
  for (int i = 0; i < 3; ++i) a.Add(&v[i]);
  // Inserting past the end first fills the gap with nulls: size 3 becomes 7, with nulls at 3 and 4
  // and the two copies at 5 and 6.
  a.InsertAt(5, &v[3], 2);
  ASSERT_EQ(a.GetSize(), 7);
  EXPECT_EQ(a[3], nullptr);
  EXPECT_EQ(a[4], nullptr);
  EXPECT_EQ(a[5], &v[3]);
  EXPECT_EQ(a[6], &v[3]);
  a.InsertAt(1, &v[3], 1);
  EXPECT_EQ(a[0], &v[0]);
  EXPECT_EQ(a[1], &v[3]);
  EXPECT_EQ(a[2], &v[1]);
  a.RemoveAt(1);
  EXPECT_EQ(a[1], &v[1]);

  CPtrArray b;
  b.Add(&v[2]);
  b.Add(&v[3]);
  CPtrArray c;
  c.Add(&v[0]);
  c.Add(&v[1]);
  c.InsertAt(1, b);
  EXPECT_EQ(c.GetSize(), 4);
  EXPECT_EQ(c[1], &v[2]);
  EXPECT_EQ(c[2], &v[3]);
  EXPECT_EQ(c[3], &v[1]);
  // Append returns the old size, the index of the first new element, and must cope with the array
  // being its own source.
  EXPECT_EQ(c.Append(c), 4);
  EXPECT_EQ(c.GetSize(), 8);
  EXPECT_EQ(c[7], &v[1]);
  CPtrArray d;
  d.Copy(b);
  EXPECT_EQ(d.GetSize(), 2);
  d.SetAtGrow(4, &v[0]);
  EXPECT_EQ(d.GetSize(), 5);
  EXPECT_EQ(d[3], nullptr);
  // Slot 1 held a pointer before the shrink; growing again must give null there, not the old
  // pointer.
  d.SetSize(1);
  d.SetSize(3);
  EXPECT_EQ(d[1], nullptr);
}

TEST(CAid, CopyOwnsTheBytes) {
  CAid a;
  const uint8_t bytes[] = {0xA0, 0x00, 0x01};
  a.Copy(bytes, 3);
  EXPECT_EQ(a.Length(), 3u);
  EXPECT_NE(a.Bytes(), bytes);
  // The source lies inside the object's own buffer, so the bytes must be read before that buffer
  // is released or overwritten.
  a.Copy(a.Bytes() + 1, 2);
  EXPECT_EQ(a.Length(), 2u);
  EXPECT_EQ(a.Bytes()[1], 0x01);
  a.Copy(bytes, 0);
  EXPECT_TRUE(a.Empty());
  EXPECT_EQ(a.Bytes(), nullptr);
}

}  // namespace
}  // namespace tl::edge
