/*
 * Turns logged exchanges into text, one line per entry. FormatLog calls FormatEntry for each
 * entry, which hands the command to FormatCommand; there IsSecretIns picks by INS the commands
 * whose data gives way to a byte count. No state is kept between calls.
 */
#include "tl/sim/log.h"

#include <ctime>
#include <cstdio>

#include "tl/sim/apdu.h"

namespace tl::sim {

bool IsSecretIns(uint8_t ins) {
  switch (ins) {
    case 0x20:  // VERIFY
    case 0x24:  // CHANGE REFERENCE DATA
    case 0x2C:  // RESET RETRY COUNTER
    case 0xD8:  // key import, unlock key
    case 0x82:  // EXTERNAL AUTHENTICATE
    case 0x86:  // secure-messaging key exchange
      return true;
    default:
      return false;
  }
}

namespace {

std::string FormatCommand(const Bytes& command) {
  // Five bytes or fewer carry no command data and print whole; the size test also guards the two
  // index reads. The count includes a trailing Le: 0020008008, eight data bytes and 00 print as
  // "0020008008 <9 bytes>".
  if (command.size() > 5 && command[0] != 0xFF && IsSecretIns(command[1])) {
    return Hex(Bytes(command.begin(), command.begin() + 5)) + " <" +
           std::to_string(command.size() - 5) + " bytes>";
  }
  return Hex(command);
}

}  // namespace

std::string FormatEntry(const LogEntry& e) {
  const auto since_epoch = e.time.time_since_epoch();
  const std::time_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  std::tm tm{};
  // UTC, so the stamp does not depend on the machine's time zone.
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min,
                tm.tm_sec, ms);
  std::string line = std::string(stamp) + " T=" + std::to_string(e.protocol) + " " +
                     (e.applet.empty() ? "-" : e.applet) + " > " + FormatCommand(e.command) +
                     " < " + (e.answer.empty() ? "(none)" : Hex(e.answer));
  if (!e.fired.empty()) line += " [" + e.fired + "]";
  return line;
}

std::string FormatLog(const std::vector<LogEntry>& log) {
  std::string out;
  for (const auto& e : log) {
    out += FormatEntry(e);
    out += '\n';
  }
  return out;
}

}  // namespace tl::sim
