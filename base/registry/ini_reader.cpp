/*
 * Looks up one value by scanning INI text from the top, without building a model of it. One
 * LineReader serves both loops: the first stops at the section's header and the second carries on
 * with the line after it. The result is a view into the caller's text, so it is valid only while
 * that text lives.
 */
#include "ini_reader.h"

#include <string>

#include "reg_text.h"

namespace tl::registry {
namespace {

constexpr size_t kIniLinePiece = 4095;
// 4093 characters and the two brackets make 4095, so the longest header still fits in one piece.
constexpr size_t kIniMaxSectionName = 4093;

// Yields lines of at most 4095 characters; a longer line comes in pieces.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  bool Next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    size_t length = end - pos_;
    if (length > kIniLinePiece) {
      line = text_.substr(pos_, kIniLinePiece);
      pos_ += kIniLinePiece;
    } else {
      line = text_.substr(pos_, length);
      // Steps over the line end; at the end of the text this lands one past its size, which the >=
      // test in Next accepts.
      pos_ = end + 1;
    }
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::string_view> IniFindValue(std::string_view text, std::string_view section,
                                             std::string_view key) {
  text = text.substr(0, text.find('\0'));
  if (section.size() > kIniMaxSectionName) return std::nullopt;
  std::string header = "[" + std::string(section) + "]";
  LineReader reader(text);
  std::string_view line;
  bool in_section = false;
  while (reader.Next(line)) {
    if (IsCommentLine(StripSpace(line))) continue;
    if (line.find(header) != std::string_view::npos) {
      in_section = true;
      break;
    }
  }
  if (!in_section) return std::nullopt;
  while (reader.Next(line)) {
    std::string_view stripped = StripSpace(line);
    if (IsCommentLine(stripped)) continue;
    if (IsHeaderLine(stripped)) return std::nullopt;
    size_t equals = stripped.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    if (StripSpace(stripped.substr(0, equals)) != key) continue;
    return StripQuotes(StripSpace(stripped.substr(equals + 1)));
  }
  return std::nullopt;
}

}  // namespace tl::registry
