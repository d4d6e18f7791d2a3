// The APDU log of a simulated card: every exchange as the card saw it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tl/sim/card.h"

namespace tl::sim {

struct LogEntry {
  std::chrono::system_clock::time_point time;
  int protocol = 1;      // 0 = T=0, 1 = T=1
  Bytes command;         // as received, appended Le included
  Bytes answer;          // as sent (empty: no answer, see switch)
  std::string applet;    // selected applet when the answer left ("" = none)
  std::string fired;     // label of the switch that fired, "" if none
};

// INS whose command data is secret (VERIFY, CHANGE REFERENCE DATA, RESET
// RETRY COUNTER, key import, EXTERNAL AUTHENTICATE, secure-messaging key).
bool IsSecretIns(uint8_t ins);

// One line, e.g. "12:00:01.234 T=1 cm > 00A4040008A000000151000000 < 9000 [sw]".
// The data of secret commands prints as "<n bytes>", never as bytes.
std::string FormatEntry(const LogEntry& entry);
std::string FormatLog(const std::vector<LogEntry>& log);

}  // namespace tl::sim
