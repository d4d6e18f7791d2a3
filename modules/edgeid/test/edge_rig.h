// Test rig of the card-edge identifier: a temporary install root with the
// card-discovery lists (numbered from 1, as the identifier reads them), the
// fake ports (in-memory cache, transmits handed to a simulated card) and a
// context as the card-service layer hands it over.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "edgeid.h"
#include "fake_ports.h"
#include "registry_fixture.h"
#include "tl/sim/apdu.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_aca.h"
#include "tl/sim/gscv2_card.h"
#include "tl/sim/piv_card.h"
#include "tl/test_support.h"
#include "tlregistry.h"

namespace tl::edge::testing {

using tl::gsc::testing::FakePorts;
using tl::gsc::testing::RegistryFixture;
using sim::Bytes;

inline const std::string kCmHex = "A000000151000000";
inline const std::string kCmAltHex = "A000000003000000";
inline const std::string kCccHex = "A0000001 16DB00";
inline const std::string kAcaHex = "A0000000791000";
inline const std::string kPivHex = "A000000308000010000100";

// The discovery lists numbered from 1.
inline RegistryFixture EdgeRegistry() {
  RegistryFixture reg;
  reg.cardManagers = {{1, kCmHex}, {2, kCmAltHex}};
  reg.cccAids = {{1, kCccHex}};
  reg.acaAids = {{1, kAcaHex}};
  reg.pivAids = {{1, kPivHex}};
  return reg;
}

inline std::string HexOf(const uint8_t* data, size_t length) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}
inline std::string HexOf(const std::vector<uint8_t>& v) { return HexOf(v.data(), v.size()); }
inline std::string HexOf(const CAid& a) { return HexOf(a.Bytes(), a.Length()); }

// A new context as the card-service layer makes it.
inline DRXCARDContext NewContext() {
  DRXCARDContext ctx{};
  ctx.cardHandle = 1;
  ctx.contextHandle = 1;
  ctx.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  ctx.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  return ctx;
}

// Commands the card received (hex), in order.
inline std::vector<std::string> Sent(const sim::SimCard& card) {
  std::vector<std::string> out;
  for (const auto& e : card.Log()) out.push_back(HexOf(e.command));
  return out;
}
inline std::string SelectOf(const std::string& aidHex) {
  const std::string aid = RegistryFixture::Hex(aidHex);
  char lc[3];
  std::snprintf(lc, sizeof lc, "%02X", static_cast<unsigned>(aid.size() / 2));
  return "00A40400" + std::string(lc) + aid;
}

class EdgeRig {
 public:
  explicit EdgeRig(const RegistryFixture& reg = EdgeRegistry(), const std::string& extra = "") {
    RegistryFixture r = reg;
    r.extra += extra;
    r.Write(root);
    ForgetCardManagerList();
  }
  ~EdgeRig() { ForgetCardManagerList(); }

  void Use(std::shared_ptr<sim::SimCard> card) {
    card_ = card;
    ports.SetCard(card);
  }
  sim::SimCard& card() { return *card_; }

  // The card's per-card key path below HKEY_LOCAL_MACHINE.
  static std::string CardKey(const Bytes& cuid) {
    return "Software\\Marrowby\\Tolvane\\Cards\\" + HexOf(cuid.data(), cuid.size());
  }
  // A per-card value as the registry file holds it (read afresh); nullopt-
  // like empty result with found false.
  struct Value {
    bool found = false;
    uint32_t type = 0;
    std::vector<uint8_t> bytes;
  };
  static Value Read(const Bytes& cuid, const char* name) {
    Value v;
    const std::string key = "HKEY_LOCAL_MACHINE\\" + CardKey(cuid);
    (void)tlRegClearCache(key.c_str());
    HKEY h = nullptr;
    if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, CardKey(cuid).c_str(), 0, KEY_READ, &h) != 0) return v;
    uint32_t size = 0;
    if (tlRegQueryValueEx(h, name, nullptr, &v.type, nullptr, &size) == 0) {
      v.bytes.resize(size);
      v.found = tlRegQueryValueEx(h, name, nullptr, &v.type, v.bytes.data(), &size) == 0;
      v.bytes.resize(size);
    }
    (void)tlRegCloseKey(h);
    return v;
  }
  // A REG_SZ value's text (without its terminating zero).
  static std::string ReadText(const Bytes& cuid, const char* name) {
    const Value v = Read(cuid, name);
    std::string text(v.bytes.begin(), v.bytes.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }
  static bool KeyExists(const Bytes& cuid) {
    const std::string key = "HKEY_LOCAL_MACHINE\\" + CardKey(cuid);
    (void)tlRegClearCache(key.c_str());
    HKEY h = nullptr;
    if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, CardKey(cuid).c_str(), 0, KEY_READ, &h) != 0) return false;
    (void)tlRegCloseKey(h);
    return true;
  }
  // Writes per-card values (name, type, bytes) into the card's key.
  static void WriteValue(const Bytes& cuid, const char* name, uint32_t type, const std::vector<uint8_t>& bytes) {
    HKEY h = nullptr;
    uint32_t disposition = 0;
    ASSERT_EQ(tlRegCreateKeyEx(HKEY_LOCAL_MACHINE, CardKey(cuid).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                               &disposition),
              0);
    ASSERT_EQ(tlRegSetValueEx(h, name, 0, type, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
    ASSERT_EQ(tlRegCloseKey(h), 0);
  }
  static std::vector<uint8_t> Text(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s) + 1); }
  static std::vector<uint8_t> Dword(uint32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  }

  // The card-data handle the fake cache gave the card.
  uint32_t DataHandle(const Bytes& cuid) {
    uint32_t h = DRXCARD_NO_CACHE_HANDLE;
    (void)tl::gsc::CurrentPorts().cacheLookup(cuid.data(), static_cast<uint32_t>(cuid.size()), 0, &h);
    return h;
  }
  std::vector<uint8_t> Item(const Bytes& cuid, uint32_t id) { return ports.Item(DataHandle(cuid), id); }
  bool Has(const Bytes& cuid, uint32_t id) { return ports.Has(DataHandle(cuid), id); }

  tl::testing::TempRoot root;
  FakePorts ports;

 private:
  std::shared_ptr<sim::SimCard> card_;
};

// Cards of the identification matrix.
inline sim::Bytes CuidOf(const sim::SimCard& card) {
  return const_cast<sim::SimCard&>(card).Manager().GetCplc().Cuid();
}

}  // namespace tl::edge::testing
