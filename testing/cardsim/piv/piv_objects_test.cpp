#include "tl/sim/piv_objects.h"

#include <gtest/gtest.h>

namespace tl::sim {
namespace {

Bytes Send(PivCard& card, const std::string& hex) { return card.sim->Transmit(FromHex(hex)); }

TEST(PivObjectBuilder, Build_ItemsWithBerLengthsAndTheClosingCode) {
  EXPECT_EQ(Hex(PivObjectBuilder().Text(0x01, "AB", 4).Add(0x02, {}).Build()), "0104414200000200FE00");
  const Bytes long1(200, 0x11), long2(300, 0x22);
  const Bytes object = PivObjectBuilder().Add(0xBC, long1).Add(0xBD, long2).Build();
  EXPECT_EQ(Hex(Bytes(object.begin(), object.begin() + 3)), "BC81C8");
  EXPECT_EQ(Hex(Bytes(object.begin() + 203, object.begin() + 207)), "BD82012C");
  EXPECT_EQ(object.size(), 3u + 200 + 4 + 300 + 2);
}

TEST(PivObjects, PrintedInformation_FieldsPaddedReadAfterVerify) {
  const Bytes printed = PivPrintedInformation({"TESTER, ANN", "Staff", "Research"});
  EXPECT_LE(printed.size(), 120u);
  EXPECT_EQ(Hex(Bytes(printed.begin(), printed.begin() + 4)), "0120" + Hex(Bytes{'T', 'E'}));
  EXPECT_EQ(printed[2 + 11], 0x00);  // the name padded with zero bytes
  EXPECT_EQ(Hex(Bytes(printed.begin() + 34, printed.begin() + 36)), "0214");
  EXPECT_EQ(Hex(Bytes(printed.begin() + 56, printed.begin() + 58)), "0314");

  PivCard card = MakePivCard();
  AddCardholderObjects(*card.piv);
  Send(card, "00A404000BA000000308000010000100");
  EXPECT_EQ(Hex(Send(card, "00CB3FFF055C035FC10900")), "6982");
  ASSERT_EQ(Hex(Send(card, "0020008008323731383238FFFF")), "9000");
  const Bytes answer = Send(card, "00CB3FFF055C035FC10900");
  ASSERT_EQ(answer.size(), 2 + printed.size() + 2);
  EXPECT_EQ(Bytes(answer.begin() + 2, answer.end() - 2), printed);
}

}  // namespace
}  // namespace tl::sim
