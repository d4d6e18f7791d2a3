// The registry card table for the layer's tests: libraries with their module
// names, chooser and cards, as .reg text; SimGSC is CARDSIM.md's entry for the
// simulated GSC-IS v2 card.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tl::drxh::testing {

inline const char* const kCardTableKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH\\DRXCards";

struct CardDef {
  std::string key;
  std::string name;
  std::string atr;   // hex
  std::string mask;  // hex
  std::string extra;  // further value lines as they are
};

struct LibraryDef {
  std::string key;
  int cardType = 1;
  std::vector<std::pair<int, std::string>> modules;  // card edge, module name
  std::string chooser;
  std::vector<CardDef> cards;
};

inline std::string Dword(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "dword:%08x", v);
  return text;
}

inline std::string CardTableText(const std::vector<LibraryDef>& libraries) {
  // The root section lets the PC/SC layer keep its card-type database.
  std::string t = "[HKEY_LOCAL_MACHINE]\n\n" + std::string(kCardTableKey) + "]\n\n";
  for (const LibraryDef& lib : libraries) {
    t += std::string(kCardTableKey) + "\\" + lib.key + "]\n";
    t += "\"Card_Type\"=" + Dword(static_cast<uint32_t>(lib.cardType)) + "\n";
    for (const auto& [edge, name] : lib.modules)
      t += (edge == 0 ? std::string("\"Dll_Name\"") : "\"Dll_Name_" + std::to_string(edge) + "\"") + "=\"" + name +
           "\"\n";
    if (!lib.chooser.empty()) t += "\"Dll_Name_Chooser\"=\"" + lib.chooser + "\"\n";
    t += "\n";
    for (const CardDef& card : lib.cards) {
      t += std::string(kCardTableKey) + "\\" + lib.key + "\\" + card.key + "]\n";
      if (!card.name.empty()) t += "\"Card_Name\"=\"" + card.name + "\"\n";
      if (!card.atr.empty()) t += "\"ATR\"=hex:" + card.atr + "\n";
      if (!card.mask.empty()) t += "\"ATR_Mask\"=hex:" + card.mask + "\n";
      t += card.extra + "\n";
    }
  }
  return t;
}

// The PIN-cache policy key, and its values for PIN caching on, a cached PIN
// reused for every usage, no expiry.
inline const char* const kPolicyKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\GSC\\Policies\\PIN\\Authentication]\n";
inline const char* const kCachingOn =
    "\"Allow\"=dword:00000001\n\"Sign\"=dword:00000001\n\"Decrypt\"=dword:00000001\n"
    "\"Other\"=dword:00000001\n\"Minutes\"=dword:ffffffff\n";

inline const char* const kSimGscAtr = "3B8A01544C53494D2D475343328C";
inline const char* const kFullMask14 = "FFFFFFFFFFFFFFFFFFFFFFFFFFFF";

// CARDSIM.md section 7: the simulated GSC-IS v2 card served by libtljvscv2.
inline LibraryDef SimGsc() {
  return {"SimGSC", 1, {{0, "libtljvscv2"}}, "", {{"T1", "Tolvane Sim GSC T=1", kSimGscAtr, kFullMask14, ""}}};
}

}  // namespace tl::drxh::testing
