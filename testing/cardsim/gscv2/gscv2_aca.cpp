// The simulated access-control applet's rule tables.
#include "tl/sim/gscv2_aca.h"

#include <stdexcept>

namespace tl::sim {
namespace {

constexpr uint8_t kInsGetAcr = 0x4C;

// The table text is hex with spaces for reading; FromHex turns it into bytes at each use. p1 is
// the GET ACR P1 that asks for the table.
struct TableText {
  uint8_t p1;
  const char* hex;
};
// The minimal card: standard encoding, the PKI container's commands and the
// ACA's PIN commands; rules 00 always, 01 never, 02 PIN, 03 external auth.
constexpr TableText kMinimal[] = {
    {kAcrStandardApplets, "93 0A 01 92 07 A0 00 00 00 79 01 00"},
    {kAcrStandardObjects,
     "80 1F 01 00 82 1B 01 00 42 00 02 46 00 02 D8 00 02 52 04 01 00 52 04 02 00 58 04 01 02 58 04 02 02"
     " 80 0F 1F 00 82 0B FF FF 20 00 00 24 00 00 2C 00 03"},
    {kAcrStandardRules, "A0 03 00 00 00 A0 03 01 01 00 A0 05 02 00 01 1E 00 A0 05 03 00 01 1D 00"},
    {kAcrPrivateRules, "05 00 00 00 00 00 05 01 00 01 01 00 05 02 00 1E 1E 00 05 03 00 1D 1D 00"},
};

}  // namespace

// An unlisted P1 yields an empty result, not an error, so a caller that must tell the two apart
// has to check for empty.
Bytes MinimalAcrTable(uint8_t p1) {
  for (const auto& t : kMinimal) {
    if (t.p1 == p1) return FromHex(t.hex);
  }
  return {};
}

// Each applet starts with its own copy of the tables, so SetTable on one card leaves kMinimal and
// other cards unchanged.
AcaApplet::AcaApplet() : PropertiesApplet("aca") {
  for (const auto& t : kMinimal) tables_[t.p1] = FromHex(t.hex);
}

Answer AcaApplet::Process(const Apdu& apdu, Session& session) {
  // Extensions see the command before the applet does, and the first one that answers ends it.
  // GscPin takes 80 20 here but returns nothing for 4C, so GET ACR still reaches the tables below.
  for (const auto& e : extensions_) {
    if (auto answer = e->Process(apdu, session)) return *answer;
  }
  if (apdu.cla != 0x80 || apdu.ins != kInsGetAcr) return PropertiesApplet::Process(apdu, session);
  if (apdu.p2 != 0x00 || apdu.HasData()) return Answer::Sw(kSwIncorrectP1P2);
  auto it = tables_.find(apdu.p1);
  if (it == tables_.end()) return Answer::Sw(kSwIncorrectP1P2);
  return Answer::Ok(it->second);
}

// The tables are not touched, so rules changed through SetTable outlast a reset.
void AcaApplet::Reset() {
  for (const auto& e : extensions_) e->Reset();
}

// Against the minimal objects table, VERIFY (20) and CHANGE (24) move from rule 00 to rule 04,
// while RESET (2C) stays at 03.
void UseSmVariant(AcaApplet& aca) {
  aca.SetTable(kAcrStandardObjects,
               FromHex("80 1F 01 00 82 1B 01 00 42 00 02 46 00 02 D8 00 02 52 04 01 00 52 04 02 00 58 04 01 02"
                       " 58 04 02 02 80 0F 1F 00 82 0B FF FF 20 00 04 24 00 04 2C 00 03"));
  // Built from the minimal table and not from the applet's current one, so a second call does not
  // append rule 04 twice.
  Bytes rules = MinimalAcrTable(kAcrPrivateRules);
  const Bytes smRule = FromHex("09 04 00 9E 25 03 9E 00 05 00");
  rules.insert(rules.end(), smRule.begin(), smRule.end());
  aca.SetTable(kAcrPrivateRules, rules);
  aca.SetTable(kAcrPlugins, FromHex("05 00 07 A0 00 00 00 79 03 00 80 00 00 00"));
}

// The cast of a null pointer gives null too, so a card made with withAca off ends in the same
// exception.
AcaApplet& AcaOf(const GscV2Card& card) {
  auto* aca = dynamic_cast<AcaApplet*>(card.aca.get());
  if (aca == nullptr) throw std::logic_error("card without an access-control applet");
  return *aca;
}

}  // namespace tl::sim
