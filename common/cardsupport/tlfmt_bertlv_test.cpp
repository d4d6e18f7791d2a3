/*
 * Checks the BER-TLV calls and the conversions between BER-TLV and tag/value pairs, mostly with
 * tables of input bytes and expected results. Output buffers start filled with one marker byte and
 * output variables with recognisable start values, so a write past the answered length, or a write
 * on a refused call, shows up. Conversions run twice per row, first with null outputs to learn the
 * sizes and then for real. The last test chains split, lookup and merge so that the functions
 * check one another.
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

// Marks output bytes that a call has not written. Comparing the byte just behind a result with it
// catches a write that runs one too far.
constexpr uint8_t kFill = 0xEE;

// Tag 01 -> AA, tag 02 -> 0x81 form of BB CC, tag 03 -> empty.
const Bytes kBer3 = Hex("01 01 AA  02 81 02 BB CC  03 00");

// A non-null pointer for empty inputs.
const uint8_t* Data(const Bytes& b) {
  // data() of an empty vector may be null, and several calls refuse null before they look at the
  // length. Being static, the stand-by byte outlives this call.
  static const uint8_t kNone = 0;
  return b.empty() ? &kNone : b.data();
}

TEST(TLFMTBERTLVGetValueLengthEx, ReadsEachLengthFormInsideTheBuffer) {
  // Refused rows expect 0 in both lengths, the value the variables start with, which shows that a
  // refusal writes neither. 84 00 00 01 00 shows that leading zero bytes are accepted and counted
  // in the field size, 1 + 4 = 5.
  struct Case {
    Bytes buffer;
    int expected;
    uint16_t valueLength;
    uint16_t fieldSize;
  } cases[] = {
      {Hex("05"), TLFMT_OK, 5, 1},
      {Hex("7F"), TLFMT_OK, 127, 1},
      {Hex("80"), TLFMT_OK, 0, 1},
      {Hex("81 80"), TLFMT_OK, 128, 2},
      {Hex("82 01 2C"), TLFMT_OK, 300, 3},
      {Hex("84 00 00 01 00"), TLFMT_OK, 256, 5},
      {Hex("82 FF FF"), TLFMT_OK, 65535, 3},
      {Hex("83 01 00 05"), TLFMT_INCONSISTENT, 0, 0},  // 65541: longer than any buffer
      {Hex("81"), TLFMT_INCONSISTENT, 0, 0},
      {Hex("82 01"), TLFMT_INCONSISTENT, 0, 0},
      {Hex("FF 00 00"), TLFMT_INCONSISTENT, 0, 0},  // 127 length bytes announced
      {Bytes{}, TLFMT_INCONSISTENT, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.buffer));
    Bytes buffer = c.buffer;
    uint16_t valueLength = 0;
    uint16_t fieldSize = 0;
    EXPECT_EQ(c.expected, TLFMTBERTLVGetValueLengthEx(Data(buffer), Len(buffer), 0, &valueLength, &fieldSize));
    EXPECT_EQ(c.valueLength, valueLength);
    EXPECT_EQ(c.fieldSize, fieldSize);
    // The older reader has no buffer length to stop at, so it runs only on accepted rows; on the
    // row 81 it would read behind the buffer. Where both apply they must agree.
    if (c.expected == TLFMT_OK) {
      uint16_t legacyField = 0;
      EXPECT_EQ(c.valueLength, TLFMTBERTLVGetValueLength(buffer.data(), 0, &legacyField));
      EXPECT_EQ(c.fieldSize, legacyField);
    }
  }
}

TEST(TLFMTBERTLVCheckBufferLength, AcceptsOnlyEntriesFillingTheLength) {
  // The refused rows cut an entry at different points: after the tag, inside the length field and
  // inside the value. The last one announces 0x0100 = 256 bytes and supplies 255.
  struct Case {
    const char* name;
    Bytes buffer;
    int expected;
  } cases[] = {
      {"empty", Bytes{}, TLFMT_OK},
      {"three entries", kBer3, TLFMT_OK},
      {"0x82 form", Join({Hex("05 82 01 2C"), Filled(300)}), TLFMT_OK},
      {"value one byte short", Hex("01 02 AA"), TLFMT_INCONSISTENT},
      {"tag without length", Hex("01 01 AA 02"), TLFMT_INCONSISTENT},
      {"0x81 without its byte", Hex("01 81"), TLFMT_INCONSISTENT},
      {"0x82 with one byte", Hex("01 82 00"), TLFMT_INCONSISTENT},
      {"length beyond 16 bits", Join({Hex("01 83 01 00 01"), Filled(1)}), TLFMT_INCONSISTENT},
      {"0x82 value short", Join({Hex("01 82 01 00"), Filled(255)}), TLFMT_INCONSISTENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer = c.buffer;
    EXPECT_EQ(c.expected, TLFMTBERTLVCheckBufferLength(Data(buffer), Len(buffer)));
  }
  // Null is accepted only together with length 0, so a length of 3 has to be refused.
  EXPECT_EQ(TLFMT_BAD_ARGUMENT, TLFMTBERTLVCheckBufferLength(nullptr, 3));
}

TEST(TLFMTBERTLVGetBuffer, Lookups) {
  // Tag 0A starts at 3 + 4 + 300 = 307. Finding it requires the walk to step over a three-byte
  // length field and the whole 300-byte value.
  const Bytes wide = Join({Hex("01 01 AA  09 82 01 2C"), Filled(300, 3), Hex("0A 00")});
  // Both damaged rows ask for tag 01, which is complete and comes first. They are refused all the
  // same, because the whole buffer must parse before a value is handed out.
  struct Case {
    const char* name;
    Bytes buffer;
    uint8_t tag;
    int expected;
    Bytes value;
  } cases[] = {
      {"short form", kBer3, 0x01, TLFMT_OK, Hex("AA")},
      {"0x81 form", kBer3, 0x02, TLFMT_OK, Hex("BB CC")},
      {"empty value", kBer3, 0x03, TLFMT_OK, Bytes{}},
      {"0x82 form", wide, 0x09, TLFMT_OK, Filled(300, 3)},
      {"after a 0x82 entry", wide, 0x0A, TLFMT_OK, Bytes{}},
      {"absent", kBer3, 0x04, TLFMT_TAG_ABSENT, Bytes{}},
      {"empty buffer", Bytes{}, 0x01, TLFMT_TAG_ABSENT, Bytes{}},
      {"truncated value", Hex("01 01 AA 02 05 BB"), 0x01, TLFMT_BAD_ARGUMENT, Bytes{}},
      {"trailing byte", Hex("01 01 AA 02"), 0x01, TLFMT_BAD_ARGUMENT, Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer = c.buffer;
    // Larger than the longest value of 300 bytes, so marker bytes remain behind every result.
    Bytes out(400, kFill);
    // The unchecked call does not read this, so it needs no real capacity here.
    uint16_t length = 0xAAAA;
    EXPECT_EQ(c.expected, TLFMTBERTLVGetBuffer(c.tag, out.data(), &length, Data(buffer), Len(buffer)));
    Bytes exOut(400, kFill);
    // The checked call does read its length, so this must be the true size of exOut.
    uint16_t exLength = 400;
    EXPECT_EQ(c.expected, TLFMTBERTLVGetBufferEx(c.tag, exOut.data(), &exLength, Data(buffer), Len(buffer)));
    // Refused rows leave length at 0xAAAA, and a range of that size would run far past the 400
    // bytes of out.
    if (c.expected == TLFMT_OK) {
      EXPECT_EQ(c.value, Bytes(out.begin(), out.begin() + length));
      EXPECT_EQ(c.value, Bytes(exOut.begin(), exOut.begin() + exLength));
      EXPECT_EQ(kFill, exOut[exLength]);
    }
  }
}

TEST(TLFMTBERTLVGetBufferEx, OutputTooSmallAnswersNeededLength) {
  Bytes buffer = kBer3;
  // The two bytes of room would fit the value BB CC, but the call is told 1. It must go by the
  // stated length.
  Bytes out(2, kFill);
  uint16_t length = 1;
  EXPECT_EQ(TLFMT_TOO_SMALL, TLFMTBERTLVGetBufferEx(0x02, out.data(), &length, buffer.data(), Len(buffer)));
  EXPECT_EQ(2, length);
  // No partial copy: even the byte that would have fitted is left alone.
  EXPECT_EQ(Bytes(2, kFill), out);

  // A null output turns the call into a size query, so room 0 is no obstacle. The 2 it answers is
  // then passed on as an exact fit.
  length = 0;
  EXPECT_EQ(TLFMT_OK, TLFMTBERTLVGetBufferEx(0x02, nullptr, &length, buffer.data(), Len(buffer)));
  EXPECT_EQ(2, length);
  EXPECT_EQ(TLFMT_OK, TLFMTBERTLVGetBufferEx(0x02, out.data(), &length, buffer.data(), Len(buffer)));
  EXPECT_EQ(Hex("BB CC"), out);
  EXPECT_EQ(TLFMT_BAD_ARGUMENT, TLFMTBERTLVGetBufferEx(0x02, out.data(), nullptr, buffer.data(), Len(buffer)));
}

TEST(TLFMTBERTLVIsTagPresent, FlagsTagsAndRefusesUnparsedBuffers) {
  // The same rows drive two calls that report an absent tag differently: IsTagPresent succeeds
  // with 0, GetValueInfo answers TLFMT_TAG_ABSENT.
  struct Case {
    Bytes buffer;
    uint8_t tag;
    int expected;
    int present;
  } cases[] = {
      {kBer3, 0x02, TLFMT_OK, 1},
      {kBer3, 0x05, TLFMT_OK, 0},
      {Hex("01 01 AA 02 03 BB"), 0x01, TLFMT_BAD_ARGUMENT, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.buffer));
    Bytes buffer = c.buffer;
    // Neither of the two real answers, so the refused row can show that the flag was not written.
    int present = -1;
    EXPECT_EQ(c.expected, TLFMTBERTLVIsTagPresent(c.tag, buffer.data(), Len(buffer), &present));
    EXPECT_EQ(c.present, present);
    uint16_t valueOffset = 0;
    uint16_t valueLength = 0;
    const int info = TLFMTBERTLVGetValueInfo(c.tag, buffer.data(), Len(buffer), &valueOffset, &valueLength);
    // A refused buffer gives both calls the same code. Otherwise the expected result follows from
    // whether the tag is there.
    EXPECT_EQ(c.expected != TLFMT_OK ? c.expected : (c.present == 1 ? TLFMT_OK : TLFMT_TAG_ABSENT), info);
  }
}

TEST(TLFMTBERTLVDoesTagAlreadyExist, ReportsEntryAndStopsAtCutEntry) {
  Bytes buffer = kBer3;
  uint16_t entryOffset = 0;
  uint16_t valueOffset = 0;
  uint16_t valueLength = 0;
  uint16_t fieldSize = 0;
  EXPECT_EQ(1, TLFMTBERTLVDoesTagAlreadyExist(0x02, buffer.data(), Len(buffer), &entryOffset, &valueOffset,
                                              &valueLength, &fieldSize));
  // Tag 01 takes bytes 0 to 2, so tag 02 stands at 3, its length field 81 02 at 4 and 5, and its
  // value at 6.
  EXPECT_EQ(3, entryOffset);
  EXPECT_EQ(6, valueOffset);
  EXPECT_EQ(2, valueLength);
  EXPECT_EQ(2, fieldSize);

  // The entry for 0x02 runs one byte past the length: not found, outputs kept.
  Bytes cut = Hex("01 01 AA 02 02 BB");
  // A start value that is no offset in this six-byte buffer. The call below also passes null for
  // the other three outputs, which are optional.
  entryOffset = 0x5555;
  EXPECT_EQ(0, TLFMTBERTLVDoesTagAlreadyExist(0x02, cut.data(), Len(cut), &entryOffset, nullptr, nullptr, nullptr));
  EXPECT_EQ(0x5555, entryOffset);
}

TEST(TLFMTBERTLVGetTagList, ListsTagsInOrder) {
  Bytes buffer = kBer3;
  uint16_t count = 0;
  // Without a tag array the incoming count of 0 does not matter; the call only counts.
  EXPECT_EQ(TLFMT_OK, TLFMTBERTLVGetTagList(nullptr, &count, buffer.data(), Len(buffer)));
  EXPECT_EQ(3, count);

  Bytes tags(4, kFill);
  // Room for one tag against three entries: the call answers the needed 3 and lists none, not even
  // the first.
  count = 1;
  EXPECT_EQ(TLFMT_TOO_SMALL, TLFMTBERTLVGetTagList(tags.data(), &count, buffer.data(), Len(buffer)));
  EXPECT_EQ(3, count);
  EXPECT_EQ(Bytes(4, kFill), tags);

  // The count goes in as room and comes back as the number listed, so the fourth byte keeps its
  // marker.
  count = 4;
  EXPECT_EQ(TLFMT_OK, TLFMTBERTLVGetTagList(tags.data(), &count, buffer.data(), Len(buffer)));
  EXPECT_EQ(3, count);
  EXPECT_EQ(Hex("01 02 03 EE"), tags);

  // The second entry ends inside its length field. The list is refused as a whole, although tag 01
  // could be read.
  Bytes cut = Hex("01 01 AA 02 81");
  count = 4;
  EXPECT_EQ(TLFMT_BAD_ARGUMENT, TLFMTBERTLVGetTagList(tags.data(), &count, cut.data(), Len(cut)));
  EXPECT_EQ(TLFMT_BAD_ARGUMENT, TLFMTBERTLVGetTagList(tags.data(), nullptr, buffer.data(), Len(buffer)));
}

TEST(TLFMTBERTLVAppendBuffer, AddsReplacesAndRemoves) {
  // 200 does not fit the one-byte form, which ends at 127, so the new entry is 01 82 00 C8 plus
  // the value, 204 bytes in place of 3.
  const Bytes value200 = Filled(200, 1);
  // An entryOffset of 0xAAAA marks rows in which the call must leave that output alone: removals,
  // absent tags and the malformed buffer. Only an added or replaced entry reports its place.
  struct Case {
    const char* name;
    Bytes start;
    uint8_t tag;
    Bytes value;
    int mode;
    int expected;
    Bytes result;
    uint16_t entryOffset;
  } cases[] = {
      {"add to empty", Bytes{}, 0x05, Hex("11 22"), TLFMT_MODE_WRITE, TLFMT_OK, Hex("05 02 11 22"), 0},
      {"add at the end", kBer3, 0x05, Hex("11"), TLFMT_MODE_WRITE, TLFMT_OK,
       Join({kBer3, Hex("05 01 11")}), 10},
      {"replace keeps its place (0x81 becomes short)", kBer3, 0x02, Hex("77"), TLFMT_MODE_WRITE, TLFMT_OK,
       Hex("01 01 AA  02 01 77  03 00"), 3},
      {"replace with a long value writes 0x82", kBer3, 0x01, value200, TLFMT_MODE_WRITE, TLFMT_OK,
       Join({Hex("01 82 00 C8"), value200, Hex("02 81 02 BB CC  03 00")}), 0},
      {"remove present", kBer3, 0x02, Bytes{}, TLFMT_MODE_REMOVE, TLFMT_OK, Hex("01 01 AA  03 00"), 0xAAAA},
      {"remove absent, mode 1", kBer3, 0x07, Bytes{}, TLFMT_MODE_REMOVE, TLFMT_TAG_ABSENT, kBer3, 0xAAAA},
      {"remove absent, mode 2", kBer3, 0x07, Bytes{}, 2, TLFMT_OK, kBer3, 0xAAAA},
      {"malformed buffer", Hex("01 03 AA"), 0x05, Hex("11"), TLFMT_MODE_WRITE, TLFMT_BAD_ARGUMENT, Hex("01 03 AA"),
       0xAAAA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At 512 bytes the capacity never decides a row, as the largest result is 204 + 7 = 211 bytes.
    Bytes buffer(512, kFill);
    std::copy(c.start.begin(), c.start.end(), buffer.begin());
    uint16_t length = Len(c.start);
    uint16_t entryOffset = 0xAAAA;
    // For removals the value may be a null pointer, which is accepted because only write mode with
    // a nonzero length needs one.
    EXPECT_EQ(c.expected, TLFMTBERTLVAppendBuffer(c.tag, c.value.data(), Len(c.value), buffer.data(), &length, 512,
                                                  &entryOffset, c.mode));
    EXPECT_EQ(c.result, Bytes(buffer.begin(), buffer.begin() + length));
    EXPECT_EQ(c.entryOffset, entryOffset);
  }
}

TEST(TLFMTBERTLVAppendBuffer, CapacityTooSmallAnswersNeededLength) {
  // The needed lengths come out as 10 + 4 = 14 for two value bytes, 10 + 1 + 3 + 128 = 142 for
  // 128, 10 - 3 + 6 = 13 when tag 01 grows to four bytes, and 10 - 5 + 3 = 8 when tag 02 shrinks
  // to one.
  struct Case {
    const char* name;
    uint8_t tag;
    size_t valueLength;
    uint16_t capacity;
    int expected;
    uint16_t length;
  } cases[] = {
      // kBer3 is 10 bytes.
      {"new short entry", 0x05, 2, 13, TLFMT_TOO_SMALL, 14},
      {"new short entry, exact fit", 0x05, 2, 14, TLFMT_OK, 14},
      {"new entry with 0x82 length", 0x05, 128, 140, TLFMT_TOO_SMALL, 142},
      {"replace grows past capacity", 0x01, 4, 12, TLFMT_TOO_SMALL, 13},
      {"replace shrinks inside a full buffer", 0x02, 1, 10, TLFMT_OK, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer(512, kFill);
    std::copy(kBer3.begin(), kBer3.end(), buffer.begin());
    uint16_t length = Len(kBer3);
    const Bytes value = Filled(c.valueLength);
    // The capacity passed is the row's, not the real 512, so an ignored limit would show in the
    // markers instead of running off the buffer.
    EXPECT_EQ(c.expected, TLFMTBERTLVAppendBuffer(c.tag, value.data(), Len(value), buffer.data(), &length,
                                                  c.capacity, nullptr, TLFMT_MODE_WRITE));
    EXPECT_EQ(c.length, length);
    // Room is checked before anything moves, so a refused call leaves the old entries and the byte
    // behind them as they were.
    if (c.expected == TLFMT_TOO_SMALL) {
      EXPECT_EQ(kBer3, Bytes(buffer.begin(), buffer.begin() + kBer3.size()));
      EXPECT_EQ(kFill, buffer[kBer3.size()]);
    }
  }
}

TEST(TLFMTBERTLVAppendBuffer, NullBufferDoesNothing) {
  uint16_t length = 7;
  const Bytes value = Hex("01");
  // A null buffer is a successful no-op that comes before the other argument checks, and the
  // length stays at 7.
  EXPECT_EQ(TLFMT_OK, TLFMTBERTLVAppendBuffer(0x01, value.data(), 1, nullptr, &length, 100, nullptr, 0));
  EXPECT_EQ(7, length);
}

TEST(TLFMTBERTLVMergeBuffer, WritesBerLengthForms) {
  // T and V both open with a little-endian count of the bytes behind it. In T, FF announces a
  // two-byte little-endian length, so FF 2C 01 is 0x012C = 300, which BER writes the other way
  // round as 82 01 2C. From 128 up the output uses 82 even where 81 would do.
  struct Case {
    const char* name;
    Bytes t;
    Bytes v;
    Bytes ber;
  } cases[] = {
      {"short values", Hex("04 00 01 02 02 00"), Hex("02 00 AA BB"), Hex("01 02 AA BB 02 00")},
      {"127 stays short", Hex("02 00 01 7F"), Join({Hex("7F 00"), Filled(127)}), Join({Hex("01 7F"), Filled(127)})},
      {"128 takes 0x82", Hex("02 00 01 80"), Join({Hex("80 00"), Filled(128)}), Join({Hex("01 82 00 80"), Filled(128)})},
      {"300 from FF 2C 01", Hex("04 00 07 FF 2C 01"), Join({Hex("2C 01"), Filled(300)}),
       Join({Hex("07 82 01 2C"), Filled(300)})},
      {"trailing empty value kept", Hex("04 00 01 01 02 00"), Hex("01 00 AA"), Hex("01 01 AA 02 00")},
      {"empty pair", Bytes{}, Bytes{}, Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes t = c.t;
    Bytes v = c.v;
    uint16_t size = 0;
    // Sizing call: with no output the start value of size is not read, only replaced.
    ASSERT_EQ(TLFMT_OK, TLFMTBERTLVMergeBuffer(Data(t), Len(t), Data(v), Len(v), nullptr, &size));
    EXPECT_EQ(c.ber.size(), size);
    // Four spare bytes are offered as room, so length must come back reduced to the real size.
    Bytes out(size + 4, kFill);
    uint16_t length = Len(out);
    ASSERT_EQ(TLFMT_OK, TLFMTBERTLVMergeBuffer(Data(t), Len(t), Data(v), Len(v), out.data(), &length));
    EXPECT_EQ(c.ber, Bytes(out.begin(), out.begin() + length));
    EXPECT_EQ(kFill, out[length]);
  }
}

TEST(TLFMTBERTLVMergeBuffer, RefusesBadPairsAndSmallOutput) {
  // The length column is what the caller finds afterwards: the needed 6 when only room is missing,
  // the unchanged 50 when the pair itself is refused. In the last row FF calls for two length
  // bytes and one is left.
  struct Case {
    const char* name;
    Bytes t;
    Bytes v;
    uint16_t room;
    int expected;
    uint16_t length;
  } cases[] = {
      {"output one byte short", Hex("04 00 01 02 02 00"), Hex("02 00 AA BB"), 5, TLFMT_TOO_SMALL, 6},
      {"V body longer than listed", Hex("02 00 01 02"), Hex("03 00 AA BB CC"), 50, TLFMT_BAD_ARGUMENT, 50},
      {"listed past V", Hex("02 00 01 05"), Hex("02 00 AA BB"), 50, TLFMT_BAD_ARGUMENT, 50},
      {"V length 1", Bytes{}, Hex("00"), 50, TLFMT_BAD_ARGUMENT, 50},
      {"cut wide field", Hex("03 00 01 FF 05"), Hex("05 00 01 02 03 04 05"), 50, TLFMT_INCONSISTENT, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes t = c.t;
    Bytes v = c.v;
    Bytes out(64, kFill);
    uint16_t length = c.room;
    EXPECT_EQ(c.expected, TLFMTBERTLVMergeBuffer(Data(t), Len(t), Data(v), Len(v), out.data(), &length));
    EXPECT_EQ(c.length, length);
    // Holds for the short output too: the first entry would have fitted, but nothing is written.
    EXPECT_EQ(Bytes(64, kFill), out);
  }
}

TEST(TLFMTBERTLVSplitBuffer, WritesPairLengthForms) {
  // One length byte in T reaches up to 254, since FF marks the wide form; 300 therefore becomes FF
  // 2C 01. An empty input still yields two buffers, each with a header of 0.
  struct Case {
    const char* name;
    Bytes ber;
    Bytes t;
    Bytes v;
  } cases[] = {
      {"short and 0x81 forms", kBer3, Hex("06 00 01 01 02 02 03 00"), Hex("03 00 AA BB CC")},
      {"254 stays one byte", Join({Hex("05 81 FE"), Filled(254)}), Hex("02 00 05 FE"),
       Join({Hex("FE 00"), Filled(254)})},
      {"300 becomes FF 2C 01", Join({Hex("07 82 01 2C"), Filled(300)}), Hex("04 00 07 FF 2C 01"),
       Join({Hex("2C 01"), Filled(300)})},
      {"empty", Bytes{}, Hex("00 00"), Hex("00 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes ber = c.ber;
    uint16_t tLength = 0;
    uint16_t vLength = 0;
    ASSERT_EQ(TLFMT_OK, TLFMTBERTLVSplitBuffer(Data(ber), Len(ber), nullptr, &tLength, nullptr, &vLength));
    EXPECT_EQ(c.t.size(), tLength);
    EXPECT_EQ(c.v.size(), vLength);
    // Two bytes more than needed, so the markers behind both results can be checked and the
    // lengths must shrink to the true sizes.
    Bytes t(tLength + 2, kFill);
    Bytes v(vLength + 2, kFill);
    tLength = Len(t);
    vLength = Len(v);
    ASSERT_EQ(TLFMT_OK, TLFMTBERTLVSplitBuffer(Data(ber), Len(ber), t.data(), &tLength, v.data(), &vLength));
    EXPECT_EQ(c.t, Bytes(t.begin(), t.begin() + tLength));
    EXPECT_EQ(c.v, Bytes(v.begin(), v.begin() + vLength));
    EXPECT_EQ(kFill, t[tLength]);
    EXPECT_EQ(kFill, v[vLength]);
  }
}

TEST(TLFMTBERTLVSplitBuffer, RefusesMalformedInputAndSmallBuffers) {
  // kBer3 needs 2 + 6 = 8 bytes of T and 2 + 3 = 5 of V. Both needs are answered even if just one
  // buffer is short, while malformed input leaves the two lengths at 50.
  struct Case {
    const char* name;
    Bytes ber;
    uint16_t tRoom;
    uint16_t vRoom;
    int expected;
    uint16_t tLength;
    uint16_t vLength;
  } cases[] = {
      {"T-buffer one byte short", kBer3, 7, 5, TLFMT_TOO_SMALL, 8, 5},
      {"V-buffer one byte short", kBer3, 8, 4, TLFMT_TOO_SMALL, 8, 5},
      {"value past the length", Hex("01 05 AA BB"), 50, 50, TLFMT_BAD_ARGUMENT, 50, 50},
      {"0x82 field cut", Hex("01 01 AA 02 82 01"), 50, 50, TLFMT_BAD_ARGUMENT, 50, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes ber = c.ber;
    Bytes t(64, kFill);
    Bytes v(64, kFill);
    uint16_t tLength = c.tRoom;
    uint16_t vLength = c.vRoom;
    EXPECT_EQ(c.expected, TLFMTBERTLVSplitBuffer(ber.data(), Len(ber), t.data(), &tLength, v.data(), &vLength));
    EXPECT_EQ(c.tLength, tLength);
    EXPECT_EQ(c.vLength, vLength);
    // Neither buffer is touched, including the one that had enough room.
    EXPECT_EQ(Bytes(64, kFill), t);
    EXPECT_EQ(Bytes(64, kFill), v);
  }
}

// BER-TLV -> pair -> BER-TLV gives the input back when it uses the lengths
// these functions write; the pair built on the way reads back item by item.
TEST(TLFMTBERTLVSplitBuffer, RoundTripsThroughMerge) {
  // Lengths here are in the form the merge writes: one byte up to 127, then 82. kBer3 would not
  // do, as its 02 81 02 would come back as 02 02. The 255-byte value is the shortest that needs
  // the wide form FF FF 00 in T.
  const Bytes inputs[] = {
      Hex("01 01 AA  02 02 BB CC  03 00"),
      Join({Hex("30 82 01 2C"), Filled(300, 9), Hex("31 7F"), Filled(127), Hex("32 82 00 80"), Filled(128)}),
      Join({Hex("41 82 00 FF"), Filled(255), Hex("42 00")}),
  };
  for (const Bytes& ber : inputs) {
    SCOPED_TRACE(ber.size());
    uint16_t tLength = 0;
    uint16_t vLength = 0;
    ASSERT_EQ(TLFMT_OK, TLFMTBERTLVSplitBuffer(ber.data(), Len(ber), nullptr, &tLength, nullptr, &vLength));
    // Sized exactly as answered, so a second pass that needed more than the first would fail with
    // TLFMT_TOO_SMALL.
    Bytes t(tLength);
    Bytes v(vLength);
    ASSERT_EQ(TLFMT_OK, TLFMTBERTLVSplitBuffer(ber.data(), Len(ber), t.data(), &tLength, v.data(), &vLength));

    uint16_t count = 8;
    Bytes tags(8);
    ASSERT_EQ(TLFMT_OK, TLFMTBERTLVGetTagList(tags.data(), &count, ber.data(), Len(ber)));
    // No tag repeats within an input, so a lookup by tag reaches the same entry on both sides.
    for (uint16_t i = 0; i < count; ++i) {
      Bytes fromBer(400);
      uint16_t berLength = 400;
      ASSERT_EQ(TLFMT_OK, TLFMTBERTLVGetBufferEx(tags[i], fromBer.data(), &berLength, ber.data(), Len(ber)));
      Bytes fromPair(400);
      uint16_t pairLength = 400;
      ASSERT_EQ(TLFMT_OK, TLFMTGetBufferEx(&tags[i], 1, fromPair.data(), &pairLength, t.data(), tLength, v.data(),
                                           vLength));
      EXPECT_EQ(Bytes(fromBer.begin(), fromBer.begin() + berLength),
                Bytes(fromPair.begin(), fromPair.begin() + pairLength));
    }

    // Exactly the input's size, so a merge that chose a longer length form would be refused.
    Bytes merged(ber.size());
    uint16_t mergedLength = Len(merged);
    ASSERT_EQ(TLFMT_OK, TLFMTBERTLVMergeBuffer(t.data(), tLength, v.data(), vLength, merged.data(), &mergedLength));
    EXPECT_EQ(ber, Bytes(merged.begin(), merged.begin() + mergedLength));
  }
}

}  // namespace
