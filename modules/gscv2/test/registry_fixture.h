// Registry fixture for the module's tests: the DRXH key, the discovery lists
// and the data models, written as reg/tlregdef.reg under a TempRoot.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tl/test_support.h"

namespace tl::gsc::testing {

// Turns plain fields into the text of a registry file and stores it under a temporary root. A test
// changes the fields first; Text() formats them afresh on each call and Write() saves the result,
// so a field changed after Write() has no effect until Write() runs again. The order of the
// vectors is the order of the values in the text.
struct RegistryFixture {
  bool withDrxh = true;
  std::vector<std::pair<int, std::string>> cardManagers{{0, "A000000151000000"}, {1, "A000000003000000"}};
  std::vector<std::pair<int, std::string>> cccAids{{0, "A0000001 16DB00"}};
  std::vector<std::pair<int, std::string>> acaAids{{0, "A0000000791000"}};
  std::vector<std::pair<int, std::string>> pivAids{};
  // Data models: subkey name, DataModelID, ServiceList values (name, label);
  // withList false leaves ServiceList out.
  struct Model {
    std::string name;
    int id;
    std::vector<std::pair<std::string, std::string>> services;
    bool withList = true;
  };
  std::vector<Model> models{{"GSC", 0x01, {{"0100", "PKI-ID"}, {"0201", "GC-User"}}, true}};
  std::string extra;  // appended as it is

  // Drops spaces so that an AID may be grouped for reading: A0000001 16DB00 becomes
  // A000000116DB00.
  static std::string Hex(std::string h) {
    std::string out;
    for (char c : h)
      if (c != ' ') out += c;
    return out;
  }

  std::string Text() const {
    const std::string d = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Card Discovery";
    std::string t = "REGEDIT4\n\n";
    if (withDrxh) t += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH]\n\"DisableSCardPINObfuscation\"=dword:00000000\n\n";
    // An empty list still gets its key header, so the key exists without values, as AIDPIV does by
    // default.
    auto list = [&](const char* sub, const std::vector<std::pair<int, std::string>>& aids) {
      t += d + "\\Card Edge\\" + sub + "]\n";
      for (const auto& [n, aid] : aids) t += "\"Value " + std::to_string(n) + "\"=hex:" + Hex(aid) + "\n";
      t += "\n";
    };
    list("Card Manager", cardManagers);
    list("AIDPIV", pivAids);
    list("CCC", cccAids);
    list("ACA", acaAids);
    t += d + "\\Data Model]\n\n";
    for (const auto& m : models) {
      char id[16];
      // A dword in this file format is eight hex digits without a prefix, so id 0x10 becomes
      // 00000010.
      std::snprintf(id, sizeof id, "%08x", m.id);
      t += d + "\\Data Model\\" + m.name + "]\n\"DataModelID\"=dword:" + id + "\n\n";
      // Without the list the model still has its own key and DataModelID, which differs from a
      // ServiceList key without values.
      if (!m.withList) continue;
      t += d + "\\Data Model\\" + m.name + "\\ServiceList]\n";
      for (const auto& [name, label] : m.services) t += "\"" + name + "\"=\"" + label + "\"\n";
      t += "\n";
    }
    return t + extra;
  }

  void Write(const tl::testing::TempRoot& root) const { root.WriteFile("reg/tlregdef.reg", Text()); }
};

}  // namespace tl::gsc::testing
