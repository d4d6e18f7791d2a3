// Access rules of the simulated GSC-IS v2 containers.
#include "tl/sim/gscv2_rules.h"

#include <memory>

#include "tl/sim/gscv2_aca.h"
#include "tl/sim/gscv2_pin.h"

namespace tl::sim {
namespace {

constexpr uint8_t kInsCompute = 0x42;
constexpr uint8_t kInsUpdateBuffer = 0x58;
constexpr uint8_t kMethodAlways = 0x00;
constexpr uint8_t kMethodExternalAuth = 0x1D;
constexpr uint8_t kMethodPin = 0x1E;
constexpr uint8_t kRuleTypeAlways = 0x00;  // without methods; 01 never
constexpr uint8_t kRuleTypeAny = 0x03;

// The security id of the applet in the standard applet table:
// {93 L sid 92 n AID}.
std::optional<uint8_t> SecurityId(const Bytes& table, const Bytes& aid) {
  for (size_t pos = 0; pos + 2 <= table.size();) {
    const size_t end = pos + 2 + table[pos + 1];
    if (table[pos] != 0x93 || end > table.size() || table[pos + 1] < 3) return std::nullopt;
    const uint8_t sid = table[pos + 2];
    const size_t n = table[pos + 4];
    if (table[pos + 3] == 0x92 && pos + 5 + n <= end && Bytes(table.begin() + static_cast<long>(pos + 5),
                                                             table.begin() + static_cast<long>(pos + 5 + n)) == aid)
      return sid;
    pos = end;
  }
  return std::nullopt;
}

// The rule of the command in one object's command list:
// {INS mask [P1] [P2] [data key] rule}.
std::optional<uint8_t> CommandRule(const uint8_t* p, size_t size, const Apdu& apdu) {
  for (size_t pos = 0; pos + 3 <= size;) {
    const uint8_t ins = p[pos];
    const uint8_t mask = p[pos + 1];
    size_t at = pos + 2;
    std::optional<uint8_t> p1, p2, key;
    if (mask & 0x01) p1 = at < size ? p[at++] : 0;
    if (mask & 0x02) p2 = at < size ? p[at++] : 0;
    if (mask & 0x04) key = at < size ? p[at++] : 0;
    if (at >= size) return std::nullopt;
    const uint8_t rule = p[at];
    pos = at + 1;
    if (ins != apdu.ins) continue;
    if (p1 && *p1 != apdu.p1) continue;
    if (p2 && *p2 != apdu.p2) continue;
    if (key && (apdu.data.empty() || *key != apdu.data[0])) continue;
    return rule;
  }
  return std::nullopt;
}

// The rule of the command on object oid of security id sid in the standard
// object table: {80 L sid x {82 m oid2 commands}}.
std::optional<uint8_t> ObjectRule(const Bytes& table, uint8_t sid, uint16_t oid, const Apdu& apdu) {
  for (size_t pos = 0; pos + 2 <= table.size();) {
    const size_t end = pos + 2 + table[pos + 1];
    if (table[pos] != 0x80 || end > table.size() || table[pos + 1] < 2) return std::nullopt;
    if (table[pos + 2] == sid) {
      for (size_t o = pos + 4; o + 4 <= end;) {
        const size_t oEnd = o + 2 + table[o + 1];
        if (table[o] != 0x82 || oEnd > end || table[o + 1] < 2) break;
        const uint16_t entryOid = static_cast<uint16_t>(table[o + 2] << 8 | table[o + 3]);
        if (entryOid == oid) return CommandRule(table.data() + o + 4, oEnd - (o + 4), apdu);
        o = oEnd;
      }
    }
    pos = end;
  }
  return std::nullopt;
}

bool MethodAdmits(const GscPin* pin, uint8_t method) {
  switch (method) {
    case kMethodAlways:
      return true;
    case kMethodPin:
      return pin != nullptr && pin->Verified();
    case kMethodExternalAuth:
      return pin != nullptr && pin->ExternalAuthenticated();
    default:  // never, plug-ins and the rest
      return false;
  }
}

}  // namespace

std::optional<uint8_t> GscCommandRule(AcaApplet& aca, const ContainerApplet& applet, const Apdu& apdu) {
  const auto sid = SecurityId(aca.Table(kAcrStandardApplets), applet.Aid());
  if (!sid) return std::nullopt;
  return ObjectRule(aca.Table(kAcrStandardObjects), *sid, applet.CurrentObject(), apdu);
}

bool GscRuleSatisfied(AcaApplet& aca, uint8_t rule) {
  const GscPin* pin = aca.FindExtension<GscPin>();
  // {A0 L rule type n {method param}×n}
  const Bytes& table = aca.Table(kAcrStandardRules);
  for (size_t pos = 0; pos + 2 <= table.size();) {
    const size_t end = pos + 2 + table[pos + 1];
    if (table[pos] != 0xA0 || end > table.size() || table[pos + 1] < 3) return false;
    if (table[pos + 2] == rule) {
      const uint8_t type = table[pos + 3];
      const size_t n = table[pos + 4];
      if (pos + 5 + 2 * n > end) return false;
      if (n == 0) return type == kRuleTypeAlways;
      size_t admitted = 0;
      for (size_t i = 0; i < n; ++i) admitted += MethodAdmits(pin, table[pos + 5 + 2 * i]) ? 1 : 0;
      return (type == kRuleTypeAny || n == 1) ? admitted > 0 : admitted == n;
    }
    pos = end;
  }
  return false;
}

void EnforceAccessRules(const GscV2Card& card) {
  (void)AcaOf(card);  // the tables must exist
  // Weak: the containers must not keep the card's applets alive.
  const std::weak_ptr<PropertiesApplet> weakAca = card.aca;
  for (const auto& applet : card.containers) {
    applet->SetGuard([weakAca](ContainerApplet& self, const Apdu& apdu, Session&) -> std::optional<Answer> {
      if (apdu.cla != 0x80 || (apdu.ins != kInsCompute && apdu.ins != kInsUpdateBuffer)) return std::nullopt;
      auto* aca = dynamic_cast<AcaApplet*>(weakAca.lock().get());
      if (aca == nullptr) return Answer::Sw(kSwSecurityStatus);
      const auto rule = GscCommandRule(*aca, self, apdu);
      if (!rule || GscRuleSatisfied(*aca, *rule)) return std::nullopt;
      return Answer::Sw(kSwSecurityStatus);
    });
  }
}

}  // namespace tl::sim
