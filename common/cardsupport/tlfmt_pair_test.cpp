/*
 * Exercises the TLFMT calls on a pair of buffers: a T-buffer of tags and length fields, and a
 * V-buffer with the values in the same order. Each buffer opens with a two-byte little-endian
 * count of the bytes behind it, while the lengths and offsets passed to the calls include that
 * header, so a first entry sits at offset 2. The table-driven tests run every case on fresh
 * buffers and compare return codes, lengths and bytes. Bytes preset to kFill show whether a call
 * wrote beyond its result.
 */
#include <gtest/gtest.h>

#include "tlfmt.h"
#include "tlfmt_test_bytes.h"

namespace {

using tl::fmt::testing::Bytes;
using tl::fmt::testing::Filled;
using tl::fmt::testing::Hex;
using tl::fmt::testing::Join;
using tl::fmt::testing::Len;

constexpr uint8_t kFill = 0xEE;  // marks bytes no call may touch

// A T-buffer and V-buffer with room behind them, built through the API.
struct Pair {
  // Both lengths start at 0, which marks the buffers as new: the first append writes their
  // headers.
  explicit Pair(size_t room = 4096) : t(room, kFill), v(room, kFill) {}
  // Copies the given bytes to the front and leaves kFill behind them, so room must be at least as
  // long as either input. An empty input leaves its length at 0, the state of a new buffer.
  Pair(const Bytes& tBytes, const Bytes& vBytes, size_t room = 4096) : Pair(room) {
    std::copy(tBytes.begin(), tBytes.end(), t.begin());
    std::copy(vBytes.begin(), vBytes.end(), v.begin());
    tLen = Len(tBytes);
    vLen = Len(vBytes);
  }
  // Passes tLen and vLen by address, so a successful append updates both and the next call
  // continues from there. The room is not passed on; a test has to make it large enough itself.
  int Append(const Bytes& tag, const Bytes& value, int mode = TLFMT_MODE_WRITE) {
    return TLFMTAppendBuffer(tag.data(), Len(tag), value.data(), Len(value), t.data(), &tLen, v.data(), &vLen,
                             nullptr, nullptr, mode);
  }
  int Get(const Bytes& tag, Bytes* value) const {
    // On input this is the capacity of the output. 0xFFFF is the largest length the type can state
    // and stays within the 0x10000 bytes of out.
    uint16_t length = 0xFFFF;
    Bytes out(0x10000, kFill);
    const int rc = TLFMTGetBufferEx(tag.data(), Len(tag), out.data(), &length, t.data(), tLen, v.data(), vLen);
    // On failure value keeps its former content, so callers check the return code first.
    if (rc == TLFMT_OK) value->assign(out.begin(), out.begin() + length);
    return rc;
  }
  Bytes T() const { return Bytes(t.begin(), t.begin() + tLen); }
  Bytes V() const { return Bytes(v.begin(), v.begin() + vLen); }

  Bytes t;
  Bytes v;
  uint16_t tLen = 0;
  uint16_t vLen = 0;
};

// Tag 0x0A0B -> 11 22 33, 0x0C0D -> (empty), 0x0E0F -> 44 55 (two-byte tags).
const Bytes kT3 = Hex("09 00  0A 0B 03  0C 0D 00  0E 0F 02");
// The empty value takes no bytes, so 0C 0D and 0E 0F share value offset 5: 2 for the header plus 3
// for 11 22 33.
const Bytes kV3 = Hex("05 00  11 22 33 44 55");

TEST(TLFMTAppendBuffer, BuildsPairFromEmptyBuffers) {
  Pair pair;
  const Bytes tag = Hex("01");
  const Bytes value = Hex("AA BB");
  uint16_t entryOffset = 0;
  uint16_t valueOffset = 0;
  EXPECT_EQ(TLFMT_OK, TLFMTAppendBuffer(tag.data(), 1, value.data(), 2, pair.t.data(), &pair.tLen, pair.v.data(),
                                        &pair.vLen, &entryOffset, &valueOffset, TLFMT_MODE_WRITE));
  EXPECT_EQ(Hex("02 00 01 02"), pair.T());
  EXPECT_EQ(Hex("02 00 AA BB"), pair.V());
  // Both offsets point just behind the two-byte headers, where the first entry and its value went.
  EXPECT_EQ(2, entryOffset);
  EXPECT_EQ(2, valueOffset);
}

// Every length form of the T-buffer's length field, written and read back.
TEST(TLFMTAppendBuffer, WritesEachLengthForm) {
  // Lengths up to 254 take one byte. FF announces a 16-bit little-endian length, so 255 itself
  // already needs the wide form; 300 is 0x012C and becomes FF 2C 01.
  struct Case {
    size_t valueLength;
    Bytes field;
  } cases[] = {
      {0, Hex("00")},       {1, Hex("01")},       {254, Hex("FE")},
      {255, Hex("FF FF 00")}, {300, Hex("FF 2C 01")}, {4000, Hex("FF A0 0F")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.valueLength);
    Pair pair(8192);
    // This entry puts the second one at a known place: header and 01 01 fill offsets 0 to 3, tag
    // 42 sits at 4 and its length field starts at 5.
    ASSERT_EQ(TLFMT_OK, pair.Append(Hex("01"), Hex("99")));
    const Bytes value = Filled(c.valueLength, 7);
    ASSERT_EQ(TLFMT_OK, pair.Append(Hex("42"), value));
    EXPECT_EQ(5 + c.field.size(), pair.tLen);
    // Computing only the low header byte is enough, because tLen is at most 8 here and the count
    // at most 6.
    EXPECT_EQ(Join({Bytes{static_cast<uint8_t>(pair.tLen - 2), 0x00}, Hex("01 01 42"), c.field}), pair.T());
    EXPECT_EQ(c.valueLength + 3, pair.vLen);
    uint16_t fieldSize = 0;
    uint16_t valueLength = 0;
    ASSERT_EQ(TLFMT_OK, TLFMTGetValueLengthEx(pair.t.data(), pair.tLen, 5, &valueLength, &fieldSize));
    EXPECT_EQ(c.valueLength, valueLength);
    EXPECT_EQ(c.field.size(), fieldSize);
    Bytes back;
    ASSERT_EQ(TLFMT_OK, pair.Get(Hex("42"), &back));
    EXPECT_EQ(value, back);
    // Reading the first entry again shows that the second append left it findable and its value
    // intact.
    ASSERT_EQ(TLFMT_OK, pair.Get(Hex("01"), &back));
    EXPECT_EQ(Hex("99"), back);
  }
}

// The old entry and value are cut out and the new ones go to the end. T stays at 11 bytes because
// the entry has the same size as before, while V shrinks from 7 to 7 - 3 + 1 = 5.
TEST(TLFMTAppendBuffer, ReplaceMovesItemBehindTheOthers) {
  Pair pair(kT3, kV3);
  const Bytes tag = Hex("0A 0B");
  const Bytes value = Hex("77");
  uint16_t entryOffset = 0;
  uint16_t valueOffset = 0;
  ASSERT_EQ(TLFMT_OK, TLFMTAppendBuffer(tag.data(), 2, value.data(), 1, pair.t.data(), &pair.tLen, pair.v.data(),
                                        &pair.vLen, &entryOffset, &valueOffset, TLFMT_MODE_WRITE));
  EXPECT_EQ(Hex("09 00  0C 0D 00  0E 0F 02  0A 0B 01"), pair.T());
  EXPECT_EQ(Hex("03 00  44 55 77"), pair.V());
  EXPECT_EQ(2, entryOffset);  // where the old entry was
  // This too is the old place; the new value 77 lies at offset 4.
  EXPECT_EQ(2, valueOffset);
}

// A tag that is present is cut out under mode 1 and mode 2 alike. For an absent tag, mode 1
// answers TLFMT_TAG_ABSENT but mode 7 answers TLFMT_OK. The offsets tell where the removed entry
// was: 0E 0F at 2 + 3 + 3 = 8, its value at 2 + 3 = 5.
TEST(TLFMTAppendBuffer, RemoveModes) {
  struct Case {
    const char* name;
    Bytes tag;
    int mode;
    int expected;
    Bytes t;
    Bytes v;
    uint16_t entryOffset;
    uint16_t valueOffset;
  } cases[] = {
      {"present, mode 1", Hex("0E 0F"), TLFMT_MODE_REMOVE, TLFMT_OK, Hex("06 00 0A 0B 03 0C 0D 00"),
       Hex("03 00 11 22 33"), 8, 5},
      {"empty value, mode 2", Hex("0C 0D"), 2, TLFMT_OK, Hex("06 00 0A 0B 03 0E 0F 02"), kV3, 5, 5},
      {"absent, mode 1", Hex("01 02"), TLFMT_MODE_REMOVE, TLFMT_TAG_ABSENT, kT3, kV3, 0xAAAA, 0xAAAA},
      {"absent, mode 7", Hex("01 02"), 7, TLFMT_OK, kT3, kV3, 0xAAAA, 0xAAAA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(kT3, kV3);
    // No case yields 0xAAAA as a real offset, so finding it afterwards proves that an absent tag
    // leaves the outputs unwritten.
    uint16_t entryOffset = 0xAAAA;
    uint16_t valueOffset = 0xAAAA;
    EXPECT_EQ(c.expected, TLFMTAppendBuffer(c.tag.data(), 2, nullptr, 0, pair.t.data(), &pair.tLen, pair.v.data(),
                                            &pair.vLen, &entryOffset, &valueOffset, c.mode));
    EXPECT_EQ(c.t, pair.T());
    EXPECT_EQ(c.v, pair.V());
    EXPECT_EQ(c.entryOffset, entryOffset);
    EXPECT_EQ(c.valueOffset, valueOffset);
  }
}

// Wrong header counts, lengths too short for a header and values that do not add up give
// TLFMT_BAD_ARGUMENT. An entry that breaks off gives TLFMT_INCONSISTENT although its header is
// right: 07 matches the 7 bytes behind it, but the last tag has only 0E.
TEST(TLFMTAppendBuffer, RefusesPairsThatDoNotAgree) {
  struct Case {
    const char* name;
    Bytes t;
    Bytes v;
    int expected;
  } cases[] = {
      {"T header says 10", Hex("0A 00 0A 0B 03 0C 0D 00 0E 0F 02"), kV3, TLFMT_BAD_ARGUMENT},
      {"V header says 5, values listed add up to 4", Hex("06 00 0A 0B 03 0C 0D 01"), Hex("05 00 11 22 33 44 55"),
       TLFMT_BAD_ARGUMENT},
      {"T length 1", Hex("00"), kV3, TLFMT_BAD_ARGUMENT},
      {"V length 1", kT3, Hex("00"), TLFMT_BAD_ARGUMENT},
      {"new V-buffer, T lists values", kT3, Bytes{}, TLFMT_BAD_ARGUMENT},
      {"last entry cut inside its tag", Hex("07 00 0A 0B 03 0C 0D 00 0E"), kV3, TLFMT_INCONSISTENT},
      {"wide length field cut short", Hex("04 00 0A 0B FF 2C"), Hex("00 00"), TLFMT_INCONSISTENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(c.t, c.v);
    EXPECT_EQ(c.expected, pair.Append(Hex("0A 0B"), Hex("01")));
    // T() and V() cover lengths as well as bytes, so a refusal has to leave both buffers as they
    // came.
    EXPECT_EQ(c.t, pair.T());
    EXPECT_EQ(c.v, pair.V());
  }
}

// Without a T-buffer the call still answers TLFMT_OK, and both lengths stay 0 because no entry was
// added.
TEST(TLFMTAppendBuffer, NullBufferDoesNothing) {
  const Bytes tag = Hex("01");
  uint16_t tLen = 0;
  uint16_t vLen = 0;
  uint8_t v[8];
  EXPECT_EQ(TLFMT_OK, TLFMTAppendBuffer(tag.data(), 1, tag.data(), 1, nullptr, &tLen, v, &vLen, nullptr, nullptr, 0));
  EXPECT_EQ(0, tLen);
  EXPECT_EQ(0, vLen);
}

// Without capacities the call writes only into the room its callers leave:
// tag length + 3 bytes behind the T length, the value behind the V length.
TEST(TLFMTAppendBuffer, WritesOnlyIntoTheRoomCallersLeave) {
  struct Case {
    const char* name;
    Bytes tag;
    size_t valueLength;
  } cases[] = {
      {"short value, new tag", Hex("01 02"), 3},
      {"wide value, new tag", Hex("01 02"), 300},
      {"replacing with a wider value", Hex("0A 0B"), 260},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(kT3, kV3, 1024);
    // The 3 is the size of the widest length field. The 300-byte value uses this bound in full, 11
    // + 2 + 3 = 16, while the 3-byte value ends at 14.
    const size_t tRoom = kT3.size() + c.tag.size() + 3;
    const size_t vRoom = kV3.size() + c.valueLength;
    ASSERT_EQ(TLFMT_OK, pair.Append(c.tag, Filled(c.valueLength)));
    EXPECT_LE(pair.tLen, tRoom);
    EXPECT_LE(pair.vLen, vRoom);
    // The scan starts at the promised limit and not at tLen, so bytes written inside the room are
    // accepted and those beyond it are not.
    for (size_t i = tRoom; i < pair.t.size(); ++i) ASSERT_EQ(kFill, pair.t[i]) << i;
    for (size_t i = vRoom; i < pair.v.size(); ++i) ASSERT_EQ(kFill, pair.v[i]) << i;
  }
}

// The lengths are 16-bit and include the header. The first append gives 2 + 0xFFF0 = 0xFFF2; 0x20
// more would be 0x10012, which wraps to 0x12 in a uint16_t. The second append must therefore be
// refused with both lengths unchanged.
TEST(TLFMTAppendBuffer, RefusesBufferGrowingPast65535) {
  Pair pair(0x10000 + 16);
  const Bytes big = Filled(0xFFF0);
  ASSERT_EQ(TLFMT_OK, pair.Append(Hex("01"), big));
  ASSERT_EQ(0xFFF2, pair.vLen);
  const Bytes tail = Filled(0x20);
  EXPECT_EQ(TLFMT_BAD_ARGUMENT, pair.Append(Hex("02"), tail));
  EXPECT_EQ(0xFFF2, pair.vLen);
  // Header 2, tag 1 and a wide length field of 3.
  EXPECT_EQ(6, pair.tLen);
}

// When room is lacking, the length of the short buffer returns the need and the other length
// stays. A new tag with a short value needs 11 + 2 + 1 = 14 bytes of T, with a 255-byte value 11 +
// 2 + 3 = 16. A replacement is measured without the old value: 7 - 3 + 8 = 12 bytes of V.
TEST(TLFMTAppendBufferEx, CapacityTooSmallAnswersNeededLength) {
  struct Case {
    const char* name;
    Bytes tag;
    size_t valueLength;
    uint16_t tCapacity;
    uint16_t vCapacity;
    int expected;
    uint16_t tLength;  // on return
    uint16_t vLength;
  } cases[] = {
      // kT3 is 11 bytes, kV3 7.
      {"new tag, T full", Hex("01 02"), 2, 13, 100, TLFMT_TOO_SMALL, 14, 7},
      {"new tag, exact fit", Hex("01 02"), 2, 14, 9, TLFMT_OK, 14, 9},
      {"new wide value, T needs 3-byte field", Hex("01 02"), 255, 15, 1000, TLFMT_TOO_SMALL, 16, 7},
      {"new tag, V full", Hex("01 02"), 4, 100, 10, TLFMT_TOO_SMALL, 11, 11},
      {"replace, value does not fit V", Hex("0A 0B"), 8, 100, 11, TLFMT_TOO_SMALL, 11, 12},
      {"replace, shorter value fits a full V", Hex("0A 0B"), 1, 11, 7, TLFMT_OK, 11, 5},
      {"remove present, room for nothing more", Hex("0A 0B"), 0, 11, 7, TLFMT_OK, 8, 4},
      {"remove absent in mode 1, room for nothing more", Hex("01 02"), 0, 11, 7, TLFMT_TAG_ABSENT, 11, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(kT3, kV3);
    const Bytes value = Filled(c.valueLength, 0x60);
    // Length 0 selects removal, so this table has no case that writes an empty value.
    const int mode = c.valueLength == 0 ? TLFMT_MODE_REMOVE : TLFMT_MODE_WRITE;
    EXPECT_EQ(c.expected, TLFMTAppendBufferEx(c.tag.data(), Len(c.tag), value.data(), Len(value), pair.t.data(),
                                              &pair.tLen, c.tCapacity, pair.v.data(), &pair.vLen, c.vCapacity,
                                              nullptr, nullptr, mode));
    EXPECT_EQ(c.tLength, pair.tLen);
    EXPECT_EQ(c.vLength, pair.vLen);
    // The length now states a need and not the content, so T() or V() would take in fill bytes;
    // the comparison goes by the sizes of kT3 and kV3.
    if (c.expected == TLFMT_TOO_SMALL) {
      // Nothing changed but the length that reports the need.
      EXPECT_TRUE(std::equal(kT3.begin(), kT3.end(), pair.t.begin()));
      EXPECT_TRUE(std::equal(kV3.begin(), kV3.end(), pair.v.begin()));
      EXPECT_EQ(kFill, pair.t[kT3.size()]);
      EXPECT_EQ(kFill, pair.v[kV3.size()]);
    }
  }
}

// Absent means that the walk reached the end of T cleanly. In the cut-entry case the wanted tag
// bytes are there but their length field is not, which is inconsistent, not absent. In the short
// V-buffer the value starts at 5 and needs 2 bytes, but V ends at 6.
TEST(TLFMTGetBuffer, Lookups) {
  struct Case {
    const char* name;
    Bytes t;
    Bytes v;
    Bytes tag;
    int expected;
    Bytes value;
  } cases[] = {
      {"first", kT3, kV3, Hex("0A 0B"), TLFMT_OK, Hex("11 22 33")},
      {"empty value", kT3, kV3, Hex("0C 0D"), TLFMT_OK, Bytes{}},
      {"last", kT3, kV3, Hex("0E 0F"), TLFMT_OK, Hex("44 55")},
      {"absent", kT3, kV3, Hex("0A 0C"), TLFMT_TAG_ABSENT, Bytes{}},
      {"no entries", Hex("00 00"), Hex("00 00"), Hex("0A 0B"), TLFMT_TAG_ABSENT, Bytes{}},
      {"value past V length", kT3, Hex("05 00 11 22 33 44"), Hex("0E 0F"), TLFMT_INCONSISTENT, Bytes{}},
      {"search runs into a cut entry", Hex("08 00 0A 0B 03 0C 0D 00 0E 0F"), kV3, Hex("0E 0F"), TLFMT_INCONSISTENT,
       Bytes{}},
      {"cut wide length field", Hex("04 00 0A 0B FF 03"), kV3, Hex("0A 0B"), TLFMT_INCONSISTENT, Bytes{}},
      {"wide length past V", Hex("05 00 0A 0B FF 00 01"), kV3, Hex("0A 0B"), TLFMT_INCONSISTENT, Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Inputs sit in exactly-sized heap buffers so a read past them is caught
    // by the sanitizers.
    Bytes t = c.t;
    Bytes v = c.v;
    Bytes out(300, kFill);
    uint16_t length = 0xAAAA;
    EXPECT_EQ(c.expected, TLFMTGetBuffer(c.tag.data(), Len(c.tag), out.data(), &length, t.data(), Len(t), v.data(),
                                         Len(v)));
    // The Ex call reads the room of exOut from this variable and returns the value length in it,
    // so it is set afresh for each case.
    uint16_t exLength = 300;
    Bytes exOut(300, kFill);
    EXPECT_EQ(c.expected, TLFMTGetBufferEx(c.tag.data(), Len(c.tag), exOut.data(), &exLength, t.data(), Len(t),
                                           v.data(), Len(v)));
    if (c.expected == TLFMT_OK) {
      EXPECT_EQ(c.value, Bytes(out.begin(), out.begin() + length));
      EXPECT_EQ(c.value, Bytes(exOut.begin(), exOut.begin() + exLength));
      EXPECT_EQ(kFill, out[length]);
    }
  }
}

TEST(TLFMTGetBufferEx, OutputTooSmallAnswersNeededLength) {
  Bytes t = kT3;
  Bytes v = kV3;
  const Bytes tag = Hex("0A 0B");
  Bytes out(4, kFill);
  // Room for 2 of the 3 value bytes: the call reports 3 and copies nothing, not even the part that
  // would fit.
  uint16_t length = 2;
  EXPECT_EQ(TLFMT_TOO_SMALL, TLFMTGetBufferEx(tag.data(), 2, out.data(), &length, t.data(), Len(t), v.data(), Len(v)));
  EXPECT_EQ(3, length);
  EXPECT_EQ(Bytes(4, kFill), out);

  // A null output asks for the length alone and succeeds even with capacity 0. The 3 it leaves
  // behind is the exact capacity for the next call, so length is not set again.
  length = 0;
  EXPECT_EQ(TLFMT_OK, TLFMTGetBufferEx(tag.data(), 2, nullptr, &length, t.data(), Len(t), v.data(), Len(v)));
  EXPECT_EQ(3, length);
  EXPECT_EQ(TLFMT_OK, TLFMTGetBufferEx(tag.data(), 2, out.data(), &length, t.data(), Len(t), v.data(), Len(v)));
  EXPECT_EQ(Hex("11 22 33 EE"), out);
}

// An offset at the end of the buffer, or FF with fewer than two bytes behind it, is inconsistent.
// FF FF FF is the largest length, 65535.
TEST(TLFMTGetValueLengthEx, ReadsOnlyInsideTheBuffer) {
  struct Case {
    Bytes buffer;
    uint16_t offset;
    int expected;
    uint16_t valueLength;
    uint16_t fieldSize;
  } cases[] = {
      {Hex("05"), 0, TLFMT_OK, 5, 1},
      {Hex("00 FE"), 1, TLFMT_OK, 254, 1},
      {Hex("FF 2C 01"), 0, TLFMT_OK, 300, 3},
      {Hex("FF FF FF"), 0, TLFMT_OK, 65535, 3},
      {Hex("FF 2C"), 0, TLFMT_INCONSISTENT, 0, 0},
      {Hex("05"), 1, TLFMT_INCONSISTENT, 0, 0},
      {Bytes{}, 0, TLFMT_INCONSISTENT, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.buffer));
    Bytes buffer = c.buffer;
    uint16_t valueLength = 0;
    uint16_t fieldSize = 0;
    // data() of an empty vector may be null. The literal supplies a valid pointer, so the case
    // tests length 0 and not a null argument.
    EXPECT_EQ(c.expected, TLFMTGetValueLengthEx(buffer.empty() ? reinterpret_cast<const uint8_t*>("") : buffer.data(),
                                                Len(buffer), c.offset, &valueLength, &fieldSize));
    EXPECT_EQ(c.valueLength, valueLength);
    EXPECT_EQ(c.fieldSize, fieldSize);
    // The older call gets no buffer length and cannot notice a cut field, so it runs only where
    // the field is known to be complete.
    if (c.expected == TLFMT_OK) {
      uint16_t legacyField = 0;
      EXPECT_EQ(c.valueLength, TLFMTGetValueLength(buffer.data(), c.offset, &legacyField));
      EXPECT_EQ(c.fieldSize, legacyField);
    }
  }
}

// The result is only 1 or 0, so the entry offset must tell an absent tag from a cut buffer: the T
// length itself, 11, against the T length plus one, 8 + 1 = 9. Behind the wide entry the offsets
// are 2 + 2 + 3 = 7 in T and 2 + 300 = 302 in V.
TEST(TLFMTDoesTagAlreadyExist, ReportsEntryOrEnds) {
  struct Case {
    const char* name;
    Bytes t;
    Bytes tag;
    int expected;
    uint16_t entryOffset;
    uint16_t valueOffset;
    uint16_t valueLength;
    uint16_t fieldSize;
  } cases[] = {
      {"middle", kT3, Hex("0C 0D"), 1, 5, 5, 0, 1},
      {"after a wide entry", Hex("08 00 01 02 FF 2C 01 03 04 07"), Hex("03 04"), 1, 7, 302, 7, 1},
      {"absent: ends of the entries and values", kT3, Hex("99 99"), 0, 11, 7, 0, 0},
      {"cut entry: offset past the T length", Hex("06 00 0A 0B 03 0C 0D FF"), Hex("99 99"), 0, 9, 5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes t = c.t;
    uint16_t entryOffset = 0;
    uint16_t valueOffset = 0;
    uint16_t valueLength = 0;
    uint16_t fieldSize = 0;
    EXPECT_EQ(c.expected, TLFMTDoesTagAlreadyExist(c.tag.data(), 2, t.data(), Len(t), &entryOffset, &valueOffset,
                                                   &valueLength, &fieldSize));
    EXPECT_EQ(c.entryOffset, entryOffset);
    EXPECT_EQ(c.valueOffset, valueOffset);
    EXPECT_EQ(c.valueLength, valueLength);
    EXPECT_EQ(c.fieldSize, fieldSize);
  }
}

// In the last case FF 00 lacks the second length byte, so the search cannot step over that entry
// and does not claim that 0E 0F is absent.
TEST(TLFMTGetValueInfo, FindsValueOrReportsWhyNot) {
  struct Case {
    Bytes t;
    Bytes tag;
    int expected;
    uint16_t valueOffset;
    uint16_t valueLength;
  } cases[] = {
      {kT3, Hex("0E 0F"), TLFMT_OK, 5, 2},
      {kT3, Hex("0E 0E"), TLFMT_TAG_ABSENT, 0, 0},
      {Hex("04 00 0A 0B FF 00"), Hex("0E 0F"), TLFMT_INCONSISTENT, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.t));
    Bytes t = c.t;
    uint16_t valueOffset = 0;
    uint16_t valueLength = 0;
    EXPECT_EQ(c.expected, TLFMTGetValueInfo(c.tag.data(), 2, t.data(), Len(t), &valueOffset, &valueLength));
    EXPECT_EQ(c.valueOffset, valueOffset);
    EXPECT_EQ(c.valueLength, valueLength);
    // Starting at -1 shows that the call writes its answer. A cut buffer gives 0 with TLFMT_OK
    // here, the same as an absent tag.
    int present = -1;
    EXPECT_EQ(TLFMT_OK, TLFMTIsTagPresent(c.tag.data(), 2, t.data(), Len(t), &present));
    EXPECT_EQ(c.expected == TLFMT_OK ? 1 : 0, present);
  }
}

// The tag is overwritten in place, so lengths and header stay valid only if the new tag is as long
// as the old one; 2 bytes against 1 is refused. The second call finds the old tag gone.
TEST(TLFMTChangeTag, RewritesFirstMatchingTag) {
  Bytes t = kT3;
  const Bytes tag = Hex("0C 0D");
  const Bytes newTag = Hex("C0 D0");
  EXPECT_EQ(TLFMT_OK, TLFMTChangeTag(tag.data(), 2, newTag.data(), 2, t.data(), Len(t)));
  EXPECT_EQ(Hex("09 00  0A 0B 03  C0 D0 00  0E 0F 02"), t);
  EXPECT_EQ(TLFMT_TAG_ABSENT, TLFMTChangeTag(tag.data(), 2, newTag.data(), 2, t.data(), Len(t)));
  EXPECT_EQ(TLFMT_BAD_ARGUMENT, TLFMTChangeTag(newTag.data(), 2, tag.data(), 1, t.data(), Len(t)));
  EXPECT_EQ(Hex("09 00  0A 0B 03  C0 D0 00  0E 0F 02"), t);
}

// The caller supplies the offsets, and the call checks them against both buffers before it cuts.
// An entry at 9 would end at 12, past the 11 bytes of T; a value of 3 bytes at 5 would end at 8,
// past the 7 of V.
TEST(TLFMTDeleteBuffer, CutsEntryAndValue) {
  struct Case {
    const char* name;
    uint16_t entryOffset;
    uint16_t entrySize;
    uint16_t valueLength;
    uint16_t valueOffset;
    int expected;
    Bytes t;
    Bytes v;
  } cases[] = {
      {"first", 2, 3, 3, 2, TLFMT_OK, Hex("06 00 0C 0D 00 0E 0F 02"), Hex("02 00 44 55")},
      {"empty value keeps V", 5, 3, 0, 5, TLFMT_OK, Hex("06 00 0A 0B 03 0E 0F 02"), kV3},
      {"entry past T", 9, 3, 2, 5, TLFMT_INCONSISTENT, kT3, kV3},
      {"entry over the header", 0, 3, 2, 5, TLFMT_INCONSISTENT, kT3, kV3},
      {"value past V", 8, 3, 3, 5, TLFMT_INCONSISTENT, kT3, kV3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(kT3, kV3);
    EXPECT_EQ(c.expected, TLFMTDeleteBuffer(nullptr, c.entryOffset, c.entrySize, c.valueLength, c.valueOffset,
                                            pair.t.data(), &pair.tLen, pair.v.data(), &pair.vLen));
    EXPECT_EQ(c.t, pair.T());
    EXPECT_EQ(c.v, pair.V());
  }
}

// T does not record how long its tags are, so the caller must state it. With one-byte tags, 01 FF
// 2C 01 and 02 05 add up to 300 + 5 = 305.
TEST(TLFMTComputeValueBufferLength, SumsListedLengths) {
  struct Case {
    Bytes t;
    uint16_t tagLength;
    uint16_t expected;
  } cases[] = {
      {kT3, 2, 5},
      {Hex("07 00 01 FF 2C 01 02 05"), 1, 305},
      {Hex("06 00 01 05 02 FF 2C"), 1, 5},  // the cut wide field is not counted
      {Hex("00 00"), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.t));
    Bytes t = c.t;
    EXPECT_EQ(c.expected, TLFMTComputeValueBufferLength(t.data(), Len(t), c.tagLength));
  }
}

// A code without a name, such as 99, still yields a string.
TEST(TLFMTResultName, NamesEveryResult) {
  EXPECT_STREQ("TLFMT_OK", TLFMTResultName(TLFMT_OK));
  EXPECT_STREQ("TLFMT_TOO_SMALL", TLFMTResultName(TLFMT_TOO_SMALL));
  EXPECT_STREQ("TLFMT_INCONSISTENT", TLFMTResultName(TLFMT_INCONSISTENT));
  EXPECT_STREQ("TLFMT_UNKNOWN", TLFMTResultName(99));
}

}  // namespace
