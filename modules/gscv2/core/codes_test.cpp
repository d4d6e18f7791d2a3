/*
 * Checks the translation of lower-layer results into DRXCARD codes, the code names and the
 * size-query rule of AnswerBytes. The mapping tests are tables that pair listed inputs with
 * neighbours outside the map, so both a wrong row and a wrong fallback show up.
 */
#include <gtest/gtest.h>

#include "gscv2core.h"

namespace tl::gsc {
namespace {

// A row added to the status map needs a case here. 63C2, 6A82, 6283 and 0000 stand for the
// fallback.
TEST(STATUSGetReturnCode, MapsEveryRowAndNothingElse) {
  const struct {
    uint16_t sw;
    int32_t code;
  } cases[] = {
      {0x9000, DRXCARD_OK},
      {0x6300, DRXCARD_BADAUTHENTICATION},
      {0x63C2, DRXCARD_COMMUNICATIONERROR},  // only 63 00 is in the table
      {0x6700, DRXCARD_BADPARAM},
      {0x6A86, DRXCARD_BADPARAM},
      {0x6E00, DRXCARD_BADPARAM},
      {0x6981, DRXCARD_NOTINITIALIZED},
      {0x6A88, DRXCARD_NOTINITIALIZED},
      {0x6982, DRXCARD_ACCESSDENIED},
      {0x6985, DRXCARD_ACCESSDENIED},
      {0x6983, DRXCARD_CARDLOCKED},
      {0x6D00, DRXCARD_WRONGCARDEDGE},
      {0x6A82, DRXCARD_COMMUNICATIONERROR},
      {0x6283, DRXCARD_COMMUNICATIONERROR},
      {0x0000, DRXCARD_COMMUNICATIONERROR},
  };
  for (const auto& c : cases) EXPECT_EQ(STATUSGetReturnCode(c.sw), c.code) << std::hex << c.sw;
}

// 5 is a gap inside the mapped range 0 to 7, while 8 and 100 lie beyond it.
TEST(DRXCOMGetReturnCode, MapsTransportCodes) {
  const struct {
    uint32_t drxcom;
    int32_t code;
  } cases[] = {
      {0, DRXCARD_OK},
      {1, DRXCARD_BADPARAM},
      {2, DRXCARD_BUFFERTOOSMALL},
      {3, DRXCARD_INVALIDCONTEXT},
      {4, DRXCARD_INVALIDCONTEXT},
      {5, DRXCARD_UNKNOWN_ERROR},
      {6, DRXCARD_REMOVEDCARD},
      {7, DRXCARD_RESETCARD},
      {8, DRXCARD_UNKNOWN_ERROR},
      {100, DRXCARD_UNKNOWN_ERROR},
  };
  for (const auto& c : cases) EXPECT_EQ(DRXCOMGetReturnCode(c.drxcom), c.code) << c.drxcom;
}

TEST(TLVGetReturnCode, AbsentTagAndOtherFailures) {
  EXPECT_EQ(TLVGetReturnCode(0), DRXCARD_OK);
  EXPECT_EQ(TLVGetReturnCode(1), DRXCARD_UNKNOWNCREDID);
  EXPECT_EQ(TLVGetReturnCode(3), DRXCARD_UNKNOWN_ERROR);  // not BUFFERTOOSMALL
}

TEST(DrxcardCodeName, NamesAndUnknownCodes) {
  EXPECT_STREQ(DrxcardCodeName(DRXCARD_BADAID), "DRXCARD_BADAID");
  EXPECT_STREQ(DrxcardCodeName(DRXCARD_CM_LOCKED), "DRXCARD_CM_LOCKED");
  // The first three are codes deliberately without a lookup entry; the other two are plain unknown
  // numbers.
  for (int32_t code : {-20009, -20040, -20042, -19999, 5})
    EXPECT_STREQ(DrxcardCodeName(code), "Unknown error code") << code;
  // The code must come back unchanged, since callers can return the result directly.
  EXPECT_EQ(TraceError("op", DRXCARD_NOSN), DRXCARD_NOSN);
}

// The length goes in as room and comes out as the size needed, also when the buffer is null or too
// short.
TEST(AnswerBytes, SizeQueryRule) {
  const uint8_t source[3] = {1, 2, 3};
  struct Case {
    const char* name;
    bool withBuffer;
    uint32_t room;
    int32_t rc;
    uint32_t lengthOut;
    bool copied;
  } const cases[] = {
      {"null buffer asks the size", false, 0, 0, 3, false},
      {"short buffer", true, 2, DRXCARD_BUFFERTOOSMALL, 3, false},
      {"exact room", true, 3, 0, 3, true},
      {"more room", true, 8, 0, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[8] = {};
    uint32_t length = c.room;
    EXPECT_EQ(AnswerBytes(source, 3, c.withBuffer ? out : nullptr, &length), c.rc);
    EXPECT_EQ(length, c.lengthOut);
    // The buffer starts zeroed, so the first and last source bytes tell whether the copy took
    // place.
    EXPECT_EQ(out[0] == 1 && out[2] == 3, c.copied);
  }
}

}  // namespace
}  // namespace tl::gsc
