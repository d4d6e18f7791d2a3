#include "tl/pin_in_logs.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace tl::testing {
namespace {

using Bytes = std::vector<uint8_t>;

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
bool IsHexDigit(char c) {
  return Nibble(c) >= 0;
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsAlnum(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Hex digits that make whole bytes.
bool IsByteHex(std::string_view hex) {
  return !hex.empty() && hex.size() % 2 == 0 && std::all_of(hex.begin(), hex.end(), IsHexDigit);
}
void AppendHex(std::string_view hex, Bytes* out) {
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out->push_back(static_cast<uint8_t>(Nibble(hex[i]) << 4 | Nibble(hex[i + 1])));
}

// What lies around a find, to tell whose bytes they are: up to 8 bytes, or
// 24 characters, on either side.
std::string BytesAround(const Bytes& bytes, size_t at, size_t length) {
  const size_t from = at > 8 ? at - 8 : 0;
  const size_t to = std::min(bytes.size(), at + length + 8);
  std::string out = from > 0 ? "..." : "";
  for (size_t i = from; i < to; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, i + 1 < to ? "%02X " : "%02X", bytes[i]);
    out += hex;
  }
  return to < bytes.size() ? out + "..." : out;
}
std::string TextAround(std::string_view text, size_t at, size_t length) {
  const size_t from = at > 24 ? at - 24 : 0;
  const size_t to = std::min(text.size(), at + length + 24);
  std::string out = from > 0 ? "..." : "";
  for (size_t i = from; i < to; ++i) out += text[i] >= 0x20 && text[i] < 0x7F ? text[i] : '.';
  return "\"" + (to < text.size() ? out + "..." : out) + "\"";
}

// The finds of one log.
class Finds {
 public:
  Finds(const PinForms& pin, std::string where)
      : pin_(pin), bytes_(pin.pin.begin(), pin.pin.end()), where_(std::move(where)) {}

  // The PIN's bytes and the field in a run of bytes that starts on line.
  void InBytes(const Bytes& bytes, size_t line) {
    Look(bytes, bytes_, "the PIN's bytes", line);
    if (pin_.field != bytes_) Look(bytes, pin_.field, "the card's PIN field", line);
  }

  // The PIN as text where it does not carry on a run of hex digits (six
  // digits inside a longer number or hex text are there by chance).
  void InText(std::string_view text, size_t line) {
    const std::string& pin = pin_.pin;
    for (size_t at = pin.empty() ? std::string_view::npos : text.find(pin); at != std::string_view::npos;
         at = text.find(pin, at + 1)) {
      const bool before = at > 0 && IsHexDigit(text[at - 1]) && IsHexDigit(pin.front());
      const bool after =
          at + pin.size() < text.size() && IsHexDigit(text[at + pin.size()]) && IsHexDigit(pin.back());
      if (before || after) continue;
      Add(line, "the PIN as text", TextAround(text, at, pin.size()));
      break;
    }
  }

  // The field as raw bytes anywhere in log (a byte of it may be a line end).
  void InRaw(std::string_view log) {
    if (pin_.field.empty() || pin_.field == bytes_) return;
    const std::string_view field(reinterpret_cast<const char*>(pin_.field.data()), pin_.field.size());
    const size_t at = log.find(field);
    if (at == std::string_view::npos) return;
    const size_t line = 1 + static_cast<size_t>(std::count(log.begin(), log.begin() + at, '\n'));
    Add(line, "the card's PIN field as raw bytes", TextAround(log, at, field.size()));
  }

  void Add(size_t line, const std::string& what, const std::string& around) {
    found_ += where_ + " line " + std::to_string(line) + ": " + what + " in " + around + "\n";
  }
  std::string Take() { return std::move(found_); }

 private:
  void Look(const Bytes& bytes, const Bytes& what, const char* name, size_t line) {
    if (what.empty()) return;
    const auto at = std::search(bytes.begin(), bytes.end(), what.begin(), what.end());
    if (at != bytes.end())
      Add(line, name, BytesAround(bytes, static_cast<size_t>(at - bytes.begin()), what.size()));
  }

  const PinForms& pin_;
  const Bytes bytes_;  // the PIN's own
  const std::string where_;
  std::string found_;
};

// Calls each(line, number) for every line of log (numbered from 1).
template <typename Each>
void ForEachLine(std::string_view log, Each each) {
  size_t number = 0;
  while (!log.empty()) {
    const size_t end = log.find('\n');
    each(log.substr(0, end), ++number);
    if (end == std::string_view::npos) break;
    log.remove_prefix(end + 1);
  }
}

// ---- APDU log ---------------------------------------------------------------

struct Exchange {
  Bytes command;
  Bytes answer;
};

// "12:00:01.234 T=1 cm > 00A4040008A000000151000000 < 9000 [sw]"; a secret
// command shows as its header and "<8 bytes>", no answer as "(none)".
std::optional<Exchange> ParseExchange(std::string_view line) {
  const size_t sent = line.find(" > ");
  if (sent == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(sent + 3);
  Exchange exchange;
  const std::string_view command = rest.substr(0, rest.find(' '));
  if (!IsByteHex(command)) return std::nullopt;
  AppendHex(command, &exchange.command);
  rest.remove_prefix(command.size());
  if (rest.starts_with(" <") && rest.size() > 2 && IsDigit(rest[2])) {
    const size_t hidden = rest.find(" bytes>");
    if (hidden == std::string_view::npos ||
        !std::all_of(rest.begin() + 2, rest.begin() + static_cast<std::ptrdiff_t>(hidden), IsDigit))
      return std::nullopt;
    rest.remove_prefix(hidden + 7);
  }
  if (!rest.starts_with(" < ")) return std::nullopt;
  rest.remove_prefix(3);
  const std::string_view answer = rest.substr(0, rest.find(' '));
  if (answer != "(none)") {
    if (!IsByteHex(answer)) return std::nullopt;
    AppendHex(answer, &exchange.answer);
  }
  rest.remove_prefix(answer.size());
  if (!rest.empty() && !(rest.starts_with(" [") && rest.ends_with("]"))) return std::nullopt;
  return exchange;
}

void FindInApduLog(std::string_view log, Finds& finds) {
  ForEachLine(log, [&](std::string_view line, size_t number) {
    if (line.empty()) return;
    const std::optional<Exchange> exchange = ParseExchange(line);
    if (!exchange) {
      finds.Add(number, "no APDU log line", TextAround(line, 0, 56));
      return;
    }
    finds.InBytes(exchange->command, number);
    finds.InBytes(exchange->answer, number);
  });
}

// ---- text -------------------------------------------------------------------

// A row of a trace dump, "0020 3132 3334 **** ...  [1234..  ]": its offset
// and bytes, -1 for a hidden one.
struct DumpRow {
  size_t offset = 0;
  std::vector<int> bytes;
};

std::optional<DumpRow> ParseDumpRow(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsDigit(line[i])) ++i;
  if (i < 4 || i > 9 || i >= line.size() || line[i] != ' ') return std::nullopt;
  DumpRow row;
  row.offset = std::stoul(std::string(line.substr(0, i)));
  ++i;
  while (i + 1 < line.size()) {
    if (line[i] == '*' && line[i + 1] == '*')
      row.bytes.push_back(-1);
    else if (IsHexDigit(line[i]) && IsHexDigit(line[i + 1]))
      row.bytes.push_back(Nibble(line[i]) << 4 | Nibble(line[i + 1]));
    else
      break;
    i += 2;
    if (i < line.size() && line[i] == ' ') ++i;
  }
  while (i < line.size() && line[i] == ' ') ++i;
  if (row.bytes.empty() || i >= line.size() || line[i] != '[' || line.back() != ']') return std::nullopt;
  return row;
}

// The words of hex digits in a text line as bytes ("0x" before one
// dropped): a word of an even count, and the words after it while one space
// or colon lies between.
void FindInHexWords(std::string_view line, size_t number, Finds& finds) {
  Bytes bytes;
  size_t end = 0;  // just after the last word in bytes
  for (size_t i = 0; i < line.size();) {
    if (!IsAlnum(line[i])) {
      ++i;
      continue;
    }
    size_t next = i;
    while (next < line.size() && IsAlnum(line[next])) ++next;
    std::string_view word = line.substr(i, next - i);
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) word.remove_prefix(2);
    const bool hex = IsByteHex(word);
    const bool joined = hex && !bytes.empty() && i == end + 1 && (line[end] == ' ' || line[end] == ':');
    if (!joined && !bytes.empty()) {
      finds.InBytes(bytes, number);
      bytes.clear();
    }
    if (hex) {
      AppendHex(word, &bytes);
      end = next;
    }
    i = next;
  }
  if (!bytes.empty()) finds.InBytes(bytes, number);
}

void FindInText(std::string_view log, Finds& finds) {
  // The bytes of dump rows that follow on, up to a hidden byte.
  Bytes run;
  size_t runLine = 0;
  bool rows = false;  // the line before was a dump row
  size_t next = 0;    // the offset that carries its run on
  const auto flush = [&] {
    if (!run.empty()) finds.InBytes(run, runLine);
    run.clear();
  };
  ForEachLine(log, [&](std::string_view line, size_t number) {
    const std::optional<DumpRow> row = ParseDumpRow(line);
    if (!row) {
      flush();
      rows = false;
      finds.InText(line, number);
      FindInHexWords(line, number, finds);
      return;
    }
    if (!rows || row->offset != next) flush();
    for (const int byte : row->bytes) {
      if (byte < 0) {
        flush();
        continue;
      }
      if (run.empty()) runLine = number;
      run.push_back(static_cast<uint8_t>(byte));
    }
    rows = true;
    next = row->offset + row->bytes.size();
  });
  flush();
  finds.InRaw(log);
}

}  // namespace

std::string FindPinInLog(std::string_view log, LogForm form, const PinForms& pin, const std::string& where) {
  Finds finds(pin, where);
  if (form == LogForm::kApduLog)
    FindInApduLog(log, finds);
  else
    FindInText(log, finds);
  return finds.Take();
}

std::string FindPinInFiles(const std::string& root, const PinForms& pin, const std::vector<std::string>& skip,
                           const std::vector<std::string>& apduLogs) {
  namespace fs = std::filesystem;
  std::string found;
  size_t searched = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string relative = it->path().lexically_relative(root).string();
    std::error_code kind;
    if (it->is_symlink(kind)) continue;
    if (it->is_directory(kind)) {
      if (std::find(skip.begin(), skip.end(), relative) != skip.end()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(kind)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const bool apdu =
        std::find(apduLogs.begin(), apduLogs.end(), it->path().filename().string()) != apduLogs.end();
    found += FindPinInLog(text.str(), apdu ? LogForm::kApduLog : LogForm::kText, pin, relative);
    ++searched;
  }
  if (error) found += "cannot walk " + root + ": " + error.message() + "\n";
  if (searched == 0) found += "no file to search under " + root + "\n";
  return found;
}

}  // namespace tl::testing
