// The PINs that README.md gives, each checked on the simulated card it
// names: the cards of tlsimvpcd's models and the console demonstration's
// card answer 90 00 to VERIFY with that PIN.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "console_card.h"
#include "served_card.h"
#include "tl/test_support.h"
#include "tl/sim/apdu.h"
#include "tl/sim/gscv2_pin.h"

namespace {

using tl::sim::Bytes;

std::string Readme() {
  std::ifstream in(tl::testing::BuiltFile(TL_README_PATH));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The digits of the first "PIN <digits>" or "PIN is <digits>" in the text.
std::string FirstPin(const std::string& text) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(R"(PIN (?:is )?([0-9]+))")) ? m[1].str() : "";
}

// The PIN given after "`--model NAME`" and before the next model.
std::string ModelPin(const std::string& readme, const std::string& model) {
  const std::string mark = "`--model " + model + "`";
  const size_t at = readme.find(mark);
  if (at == std::string::npos) return "";
  const size_t end = readme.find("`--model ", at + mark.size());
  return FirstPin(readme.substr(at, end == std::string::npos ? std::string::npos : end - at));
}

// The PIN of the console's card, given in "Two commands".
std::string ConsolePin(const std::string& readme) {
  const size_t at = readme.find("## Two commands");
  const size_t end = readme.find("tlconsoledemo", at == std::string::npos ? 0 : at);
  if (at == std::string::npos || end == std::string::npos) return "";
  return FirstPin(readme.substr(at, end - at));
}

// The status word, as hex.
std::string Sw(const Bytes& answer) {
  return answer.size() < 2 ? "none" : tl::sim::Hex(Bytes(answer.end() - 2, answer.end()));
}

struct Edge {
  const char* select;      // the application holding the PIN
  const char* verifyHead;  // VERIFY without its data, Lc 08
};
constexpr Edge kGsc = {"00A4040007A0000000791000", "8020000008"};  // access-control applet
constexpr Edge kPiv = {"00A4040009A00000030800001000", "0020008008"};
constexpr Edge kOp = {"00A4040007A0000001671001", "8020000008"};  // PIN applet

// Selects the PIN's application and verifies the PIN; the status word.
std::string Verify(tl::sim::SimCard& card, const Edge& edge, const std::string& pin) {
  const std::string selected = Sw(card.Transmit(tl::sim::FromHex(edge.select)));
  if (selected != "9000") return "select " + selected;
  Bytes command = tl::sim::FromHex(edge.verifyHead);
  const Bytes field = tl::sim::GscPinField(Bytes(pin.begin(), pin.end()));
  command.insert(command.end(), field.begin(), field.end());
  return Sw(card.Transmit(command));
}

TEST(ReadmePin, ModelPin_VerifiesOnTheCardTlsimvpcdServes) {
  const std::string readme = Readme();
  ASSERT_FALSE(readme.empty()) << tl::testing::BuiltFile(TL_README_PATH);
  const std::pair<const char*, Edge> models[] = {
      {"gscv2-realistic", kGsc}, {"piv-realistic", kPiv}, {"op-realistic", kOp}};
  for (const auto& [model, edge] : models) {
    SCOPED_TRACE(model);
    const std::string pin = ModelPin(readme, model);
    ASSERT_FALSE(pin.empty()) << "README gives no PIN for --model " << model;
    const std::optional<tl::e2e::ServedCard> card = tl::e2e::MakeServedCard(model, {});
    ASSERT_TRUE(card.has_value());
    EXPECT_EQ(Verify(*card->sim, edge, pin), "9000") << "PIN " << pin;
  }
}

TEST(ReadmePin, ConsolePin_VerifiesOnTheDemonstrationsCard) {
  const std::string pin = ConsolePin(Readme());
  ASSERT_FALSE(pin.empty()) << "README gives no PIN for the console's card";
  const tl::drxh::client::SimulatedCard card = tl::console::testing::MakeConsolePivCard();
  EXPECT_EQ(Verify(*card.sim, kPiv, pin), "9000") << "PIN " << pin;
}

}  // namespace
