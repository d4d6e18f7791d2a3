// The access-control applet of the simulated GSC-IS v2 card: GET PROPERTIES
// (as PropertiesApplet) and GET ACR (80 4C P1 00 00) answering the rule
// tables. A new applet holds the minimal card's tables (standard encoding,
// one PKI container A0 00 00 00 79 01 00, object 01 00); tables longer than
// one answer arrive as data || 61 xx and GET RESPONSE.
//
//   tl::sim::AcaApplet& aca = tl::sim::AcaOf(card);
//   aca.SetTable(tl::sim::kAcrStandardRules, tl::sim::FromHex("A0 03 00 00 00"));
//   tl::sim::UseSmVariant(aca);     // PIN commands under rule 04 with plug-in 05
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "tl/sim/gscv2_card.h"

namespace tl::sim {

// GET ACR P1 of each table.
inline constexpr uint8_t kAcrStandardApplets = 0x21;
inline constexpr uint8_t kAcrStandardObjects = 0x10;
inline constexpr uint8_t kAcrStandardRules = 0x00;
inline constexpr uint8_t kAcrPrivateApplets = 0x61;
inline constexpr uint8_t kAcrPrivateObjects = 0x50;
inline constexpr uint8_t kAcrPrivateRules = 0x40;
inline constexpr uint8_t kAcrPlugins = 0x60;

class AcaApplet : public PropertiesApplet {
 public:
  // Further commands of the applet (PIN commands ...): an extension answers
  // the commands it knows and nullopt for the others; it sees every command
  // before the rule tables and properties do.
  class Extension {
   public:
    virtual ~Extension() = default;
    virtual std::optional<Answer> Process(const Apdu& apdu, Session& session) = 0;
    virtual void Reset() {}
  };

  AcaApplet();
  Answer Process(const Apdu& apdu, Session& session) override;
  void Reset() override;
  void AddExtension(std::shared_ptr<Extension> extension) { extensions_.push_back(std::move(extension)); }
  // The first extension of type T, or null.
  template <class T>
  T* FindExtension() const {
    for (const auto& e : extensions_) {
      if (auto* t = dynamic_cast<T*>(e.get())) return t;
    }
    return nullptr;
  }

  // Replaces one table (any length, also beyond what a real card holds).
  void SetTable(uint8_t p1, Bytes table) { tables_[p1] = std::move(table); }
  // GET ACR for a removed table answers 6A 86.
  void RemoveTable(uint8_t p1) { tables_.erase(p1); }
  const Bytes& Table(uint8_t p1) { return tables_[p1]; }

 private:
  std::map<uint8_t, Bytes> tables_;
  std::vector<std::shared_ptr<Extension>> extensions_;
};

// The minimal card's tables (the defaults of a new AcaApplet).
Bytes MinimalAcrTable(uint8_t p1);
// The secure-messaging variant: VERIFY and CHANGE under rule 04 (PIN and
// plug-in 05, key reference 03), plug-in 05 working through the SM applet
// A0 00 00 00 79 03 00 with its secure messaging in force.
void UseSmVariant(AcaApplet& aca);
// The card's access-control applet (MakeGscV2Card with withAca).
AcaApplet& AcaOf(const GscV2Card& card);

}  // namespace tl::sim
