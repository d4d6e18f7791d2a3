// The card manager every simulated card carries: SELECT (open or locked),
// GET DATA of the CPLC data (80 CA 9F 7F), nothing else (6D 00).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tl/sim/applet.h"

namespace tl::sim {

// Fixture AIDs of the card manager, in the order the modules try them.
extern const Bytes kCardManagerAid;      // A0 00 00 01 51 00 00 00
extern const Bytes kCardManagerAidAlt;   // A0 00 00 00 03 00 00 00

// The 42 bytes of CPLC data (offsets as the modules read them).
struct Cplc {
  std::array<uint8_t, 42> bytes{};

  // Fabricator 40 90, type 78 61, batch 01 23, the given IC serial.
  static Cplc WithSerial(uint32_t serial);
  uint32_t Serial() const;     // bytes 12-15, big-endian
  Bytes Cuid() const;          // CPLC[0,1,2,3,16,17,12,13,14,15]
};

class CardManager : public Applet {
 public:
  // How SELECT answers.
  enum class SelectMode {
    kOpen,          // 90 00
    kOpenFci,       // 61 xx, GET RESPONSE -> FCI || 90 00
    kLocked,        // 62 83
    kLockedVia61,   // 61 xx, GET RESPONSE -> FCI || 62 83
  };
  // How GET DATA of the CPLC answers a case-2 command.
  enum class CplcMode {
    kDirect,   // any Le: 9F 7F 2A || CPLC || 90 00
    kVia61,    // P3 2D -> 67 00; P3 00 -> 61 2D, then GET RESPONSE
    kVia6C,    // P3 other than 2D -> 6C 2D
  };

  CardManager();

  std::string Name() const override { return "cm"; }
  Answer Select(const Apdu& select, Session& session) override;
  Answer Process(const Apdu& apdu, Session& session) override;

  void SetCplc(const Cplc& cplc) { cplc_ = cplc; }
  const Cplc& GetCplc() const { return cplc_; }
  void SetSelectMode(SelectMode mode) { select_mode_ = mode; }
  void SetCplcMode(CplcMode mode) { cplc_mode_ = mode; }
  // Replaces the whole GET DATA answer data (malformed cases: empty, a short
  // CPLC, another tag); nullopt restores the real one.
  void SetCplcOverride(std::optional<Bytes> data) { cplc_override_ = std::move(data); }

  // FCI returned in the 61 xx forms.
  static const Bytes kFci;

 private:
  Cplc cplc_;
  SelectMode select_mode_ = SelectMode::kOpen;
  CplcMode cplc_mode_ = CplcMode::kDirect;
  std::optional<Bytes> cplc_override_;
};

}  // namespace tl::sim
