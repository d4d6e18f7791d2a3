// Command and answer types of the card simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tl/sim/card.h"

namespace tl::sim {

// A short command APDU as the card received it. Forms accepted:
//   CLA INS P1 P2                    case 1
//   CLA INS P1 P2 P3                 case 2 (P3 = Le, 00 = 256), or a
//                                    data-less command with P3 00
//   CLA INS P1 P2 Lc data            case 3
//   CLA INS P1 P2 Lc data Le         case 4, or a case 3 with the Le 00 that
//                                    the T=1 layer appends (Le 00 = 256)
// Anything else is malformed (the engine answers 67 00).
struct Apdu {
  uint8_t cla = 0;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  std::optional<uint8_t> p3;  // the fifth byte, when present
  Bytes data;                 // command data (Lc bytes)
  std::optional<size_t> le;   // expected answer length, 1..256
  Bytes raw;                  // the command exactly as received

  // Parses raw; nullopt when the length does not fit any form above.
  static std::optional<Apdu> Parse(const Bytes& raw);

  bool HasData() const { return !data.empty(); }
};

// What an applet answers: data and the final status word. The engine turns
// it into bytes on the wire for the protocol in use (T=0 61 xx / GET
// RESPONSE, chunks of at most 256 bytes, switches).
struct Answer {
  Bytes data;
  uint16_t sw = 0x9000;
  // Announce the data with a bare 61 xx even where the protocol could carry
  // it at once (a GSC container SELECT, a PIV SELECT answered "61 13 first").
  bool bare61 = false;

  static Answer Sw(uint16_t sw) { return Answer{{}, sw, false}; }
  static Answer Ok(Bytes data) { return Answer{std::move(data), 0x9000, false}; }
};

// Status words the engine itself answers.
inline constexpr uint16_t kSwOk = 0x9000;
inline constexpr uint16_t kSwWrongLength = 0x6700;       // bad Lc / malformed
inline constexpr uint16_t kSwInsNotSupported = 0x6D00;
inline constexpr uint16_t kSwClaNotSupported = 0x6E00;
inline constexpr uint16_t kSwFileNotFound = 0x6A82;      // unknown AID
inline constexpr uint16_t kSwIncorrectP1P2 = 0x6A86;
inline constexpr uint16_t kSwSecurityStatus = 0x6982;
inline constexpr uint16_t kSwAuthBlocked = 0x6983;
inline constexpr uint16_t kSwConditions = 0x6985;         // GET RESPONSE with nothing pending
inline constexpr uint16_t kSwSelectedLocked = 0x6283;

// Upper-case hex without separators ("00A40400").
std::string Hex(const Bytes& bytes);
// Parses hex, ignoring spaces; throws std::invalid_argument on bad input.
Bytes FromHex(const std::string& hex);

}  // namespace tl::sim
