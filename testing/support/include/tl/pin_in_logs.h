// Where a PIN shows in the logs of a test run. Hex is matched as bytes, at
// byte boundaries: the hex of a random 2048-bit signature holds six given
// digits by chance about once in 30,000 signatures, the PIN's six bytes
// practically never.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tl::testing {

// A PIN as a log could give it away: as typed (its text and its bytes) and
// as the field the card compares (the simulated cards' GscPinField: the PIN
// padded with FF to 8 bytes); an empty field is not searched for.
struct PinForms {
  std::string pin;
  std::vector<uint8_t> field;
};

enum class LogForm {
  // Text lines: a daemon's output, the trace, standard error, registry
  // files. The PIN is found as text where it does not carry on a run of hex
  // digits (a longer number, hex text), the field as raw bytes. Every word
  // of hex digits of an even count ("0x" before it dropped), with the words
  // after it while one space or colon lies between ("32 37 31",
  // "3237 3138", "32:37"), and every row of a trace dump (tllogLogBin:
  // "%04d " offset, hex in groups of two bytes, "**" for a hidden byte,
  // " [" the characters "]"), rows that follow on joined, are read as bytes
  // and searched for the PIN's bytes and the field.
  kText,
  // The card simulator's APDU log (tl::sim::FormatLog): one exchange a line,
  // "<time> T=<n> <applet> > <command> < <answer>", each without spaces, a
  // secret command's data shown as "<n bytes>", no answer as "(none)", the
  // switch that fired in brackets at the end. Command and answer are each
  // read as bytes and searched for the PIN's bytes and the field; a line of
  // another form is reported, so that a changed format cannot hide a PIN.
  kApduLog,
};

// Where the PIN shows in log: one line per find,
// "<where> line <n>: <form> in <the bytes or text around it>", the PIN's
// bytes and the field each found once per byte run; empty when nowhere.
std::string FindPinInLog(std::string_view log, LogForm form, const PinForms& pin, const std::string& where);

// FindPinInLog over every regular file under root, each named by its path
// relative to root: the files named in apduLogs (file names) as APDU logs,
// the others as text. The folders in skip (paths relative to root) and
// symbolic links (built files linked into an install root) are left out. A
// root without a file to search, or one that cannot be walked, is reported.
std::string FindPinInFiles(const std::string& root, const PinForms& pin, const std::vector<std::string>& skip,
                           const std::vector<std::string>& apduLogs);

}  // namespace tl::testing
