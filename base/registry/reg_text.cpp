/*
 * Holds registry data as sections of value slots, and turns it into text and back. ParseRegText
 * fills a Profile, the Profile methods edit it in place and FormatRegText writes it out; comment
 * lines are not kept on the way. An empty name marks a section or value slot as free: deleting
 * clears a slot instead of erasing it, so the indexes that FindSection returns and slot_of keeps
 * still point to the right entries. FindSection ignores case, FindValue does not.
 */
#include "reg_text.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

namespace tl::registry {
namespace {

// The cast matters: tolower is undefined for a negative char, which bytes above 127 are where char
// is signed.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Splits at "\n"; a last line without its line end still counts.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

ValueSlot FreeValueSlot() { return ValueSlot{}; }

}  // namespace

std::string_view StripSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view StripQuotes(std::string_view s) {
  // Takes off one pair only, and the size test keeps a lone quote from counting as both ends.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

bool IsCommentLine(std::string_view stripped) {
  return stripped.empty() || stripped.front() == '#' || stripped.front() == ';';
}

bool IsHeaderLine(std::string_view stripped) {
  return stripped.size() >= 2 && stripped.front() == '[' && stripped.back() == ']';
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [](char x, char y) { return Lower(x) == Lower(y); });
  // An empty needle is contained in everything, but in an empty haystack the search result equals
  // end(), hence the second test.
  return it != haystack.end() || needle.empty();
}

int StoredTextType(std::string_view text) {
  // The longest prefix known here, hex(7), has its colon at index 6, so ten characters are enough.
  // Text such as C:\dir has a colon too, but its prefix C matches none and it stays a string.
  size_t colon = text.substr(0, 10).find(':');
  if (colon == std::string_view::npos) return kTypeString;
  std::string_view prefix = text.substr(0, colon);
  if (prefix == "dword") return kTypeDword;
  if (prefix == "hex") return kTypeBinary;
  if (prefix == "hex(7)") return kTypeMultiString;
  return kTypeString;
}

int SlotType(const ValueSlot& slot) {
  return slot.text ? StoredTextType(*slot.text) : kTypeNone;
}

int Profile::FindSection(std::string_view name) const {
  for (size_t i = 0; i < sections.size(); ++i)
    if (!sections[i].name.empty() && EqualsNoCase(sections[i].name, name))
      return static_cast<int>(i);
  return -1;
}

// Does not look for a section that already has this name; a caller that may repeat one checks with
// FindSection first, as Replay does.
Status Profile::AddSection(std::string_view name) {
  if (name.empty()) return Status::kBadArgument;
  if (name.size() > kMaxSectionName) return Status::kTooLong;
  auto free_slot = std::find_if(sections.begin(), sections.end(),
                                [](const Section& s) { return s.name.empty(); });
  if (free_slot == sections.end()) {
    // An index is kept because push_back may move the sections and invalidate iterators.
    size_t first_new = sections.size();
    for (size_t i = 0; i < kSlotGrowth; ++i)
      sections.push_back(Section{{}, std::vector<ValueSlot>(kSlotGrowth), {}});
    free_slot = sections.begin() + static_cast<std::ptrdiff_t>(first_new);
  }
  free_slot->name.assign(name);
  return Status::kOk;
}

Status Profile::DeleteSection(std::string_view name) {
  int index = FindSection(name);
  if (index < 0) return Status::kNoSection;
  if (!DirectSubkeys(sections[index].name).empty()) return Status::kHasSubkeys;
  Section& section = sections[index];
  for (ValueSlot& value : section.values) value = FreeValueSlot();
  // The map must be emptied with the slots, or a later section reusing this entry would find names
  // of the old one.
  section.slot_of.clear();
  section.name.clear();
  return Status::kOk;
}

int Profile::FindValue(int section, std::string_view name) const {
  if (section < 0 || static_cast<size_t>(section) >= sections.size() || name.empty()) return -1;
  const auto& slot_of = sections[section].slot_of;
  auto found = slot_of.find(std::string(name));
  return found == slot_of.end() ? -1 : static_cast<int>(found->second);
}

Status Profile::SetValue(std::string_view section_name, std::string_view name,
                         std::optional<std::string> text) {
  int section = FindSection(section_name);
  if (section < 0) return Status::kNoSection;
  if (name.empty()) return Status::kBadArgument;
  if (name.size() > kMaxValueName) return Status::kTooLong;
  auto& values = sections[section].values;
  int existing = FindValue(section, name);
  if (existing >= 0) {
    values[existing].text = std::move(text);
    return Status::kOk;
  }
  auto free_slot = std::find_if(values.begin(), values.end(),
                                [](const ValueSlot& v) { return v.name.empty(); });
  if (free_slot == values.end()) {
    size_t first_new = values.size();
    values.resize(values.size() + kSlotGrowth);
    free_slot = values.begin() + static_cast<std::ptrdiff_t>(first_new);
  }
  free_slot->name.assign(name);
  free_slot->text = std::move(text);
  // Each named slot needs its entry here, as FindValue looks nowhere else.
  sections[section].slot_of.emplace(free_slot->name,
                                    static_cast<size_t>(free_slot - values.begin()));
  return Status::kOk;
}

Status Profile::DeleteValue(std::string_view section_name, std::string_view name) {
  int section = FindSection(section_name);
  if (section < 0) return Status::kNoSection;
  int value = FindValue(section, name);
  if (value < 0) return Status::kNoValue;
  // The slot is cleared before the name is used again below, so the name must not view the slot's
  // own string.
  sections[section].values[value] = FreeValueSlot();
  sections[section].slot_of.erase(std::string(name));
  return Status::kOk;
}

std::vector<int> Profile::DirectSubkeys(std::string_view path) const {
  std::vector<int> found;
  for (size_t i = 0; i < sections.size(); ++i) {
    std::string_view name = sections[i].name;
    // For path A, the name A\B passes all three tests, ABC fails here for want of the backslash,
    // and A\B\C fails the last one because its rest, B\C, holds another. The size test comes first
    // to keep the index in range, and it also drops free slots.
    if (name.size() <= path.size() + 1 || name[path.size()] != '\\') continue;
    if (!EqualsNoCase(name.substr(0, path.size()), path)) continue;
    if (name.substr(path.size() + 1).find('\\') != std::string_view::npos) continue;
    found.push_back(static_cast<int>(i));
  }
  return found;
}

// Sections are listed from their header lines up to the first line of 4096
// characters or more. Each section's values are the lines after the first
// header of that exact name, up to the next header; a line of 1024
// characters or more ends them. Text before the first header is ignored.
// A NUL byte does not end the text: a value line holding one is skipped,
// and a header holding one still ends the section before it but opens none,
// so everything after it survives the next write-back.
Status ParseRegText(std::string_view text, Profile& out) {
  // Cleared at once, while the result is built aside in parsed, so a failed parse leaves no
  // sections in out.
  out.sections.clear();
  std::vector<std::string_view> lines = SplitLines(text);
  auto has_nul = [](std::string_view line) { return line.find('\0') != std::string_view::npos; };

  std::vector<std::pair<size_t, std::string_view>> headers;  // first header of each name
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].size() >= kListingLineLimit) break;
    std::string_view stripped = StripSpace(lines[i]);
    if (IsCommentLine(stripped) || !IsHeaderLine(stripped)) continue;
    std::string_view name = stripped.substr(1, stripped.size() - 2);
    // Lines under a repeated header go to no section, since the first one's values end at or
    // before that header.
    if (name.empty() || has_nul(name) || !seen.insert(name).second) continue;
    if (name.size() > kMaxSectionName) return Status::kTooLong;
    headers.emplace_back(i, name);
  }

  Profile parsed;
  parsed.sections.reserve(headers.size());
  for (const auto& [header_line, name] : headers) {
    Section section{std::string(name), {}, {}};
    for (size_t i = header_line + 1; i < lines.size(); ++i) {
      if (lines[i].size() >= kValueLineLimit) break;
      std::string_view stripped = StripSpace(lines[i]);
      if (IsCommentLine(stripped)) continue;
      if (IsHeaderLine(stripped)) break;
      if (has_nul(stripped)) continue;
      size_t equals = stripped.find('=');
      // One such line fails the whole parse: OpenCachedFile then passes the code on, and WriteBack
      // writes its own copy of the profile in place of a merge.
      if (equals == std::string_view::npos) return Status::kSectionUnreadable;
      std::string_view value_name = StripQuotes(StripSpace(stripped.substr(0, equals)));
      std::string_view data = StripQuotes(StripSpace(stripped.substr(equals + 1)));
      if (value_name.size() > kMaxValueName) return Status::kTooLong;
      if (value_name.empty()) continue;
      // The size before the push is the index the new slot gets. A repeated name keeps its first
      // place and takes the last text: a=1 then a=2 leaves one slot holding 2.
      auto [slot, added] = section.slot_of.try_emplace(std::string(value_name), section.values.size());
      if (added)
        section.values.push_back(ValueSlot{std::string(value_name), std::string(data)});
      else
        section.values[slot->second].text = std::string(data);
    }
    parsed.sections.push_back(std::move(section));
  }
  out = std::move(parsed);
  return Status::kOk;
}

std::string FormatValueLine(const ValueSlot& slot) {
  std::string line;
  if (slot.name == "@") {
    line = "@=";
  } else {
    line.reserve(slot.name.size() + 3);
    line += '"';
    line += slot.name;
    line += "\"=";
  }
  const std::string empty;
  const std::string& text = slot.text ? *slot.text : empty;
  // Typed text goes out without quotes, as in "n"=dword:1 against "n"="abc". A slot without text
  // counts as an empty string here and is written as "".
  if (StoredTextType(text) == kTypeString) {
    line += '"';
    line += text;
    line += '"';
  } else {
    line += text;
  }
  return line;
}

std::string FormatRegText(const Profile& profile) {
  std::string out;
  for (const Section& section : profile.sections) {
    if (section.name.empty()) continue;
    out += '[';
    out += section.name;
    out += "]\n";
    for (const ValueSlot& value : section.values) {
      if (value.name.empty()) continue;
      out += FormatValueLine(value);
      out += '\n';
    }
    // ParseRegText skips this blank line as a comment.
    out += '\n';
  }
  return out;
}

}  // namespace tl::registry
