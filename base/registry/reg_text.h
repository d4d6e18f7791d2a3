// In-memory form of one .reg file (a profile of sections and value slots),
// its parser and its writer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tl::registry {

// Engine codes; the API maps them to its results.
enum class Status : int {
  kOk = 0,
  kBadArgument = 1,
  kNoMemory = 2,
  kSectionUnreadable = 3,  // a value line without "="
  kTooLong = 5,            // name too long, or output buffer too small
  kCannotWrite = 6,
  kNoSection = 7,
  kNoValue = 8,
  kCannotOpen = 9,
  kCannotRead = 10,
  kTableFull = 14,
  kNoColon = 17,
  kHasSubkeys = 18,
  kUndecodable = 20,  // stored text that does not decode (bad or odd digits)
};

// Limits of the format.
inline constexpr size_t kMaxSectionName = 128;     // a key's full path
inline constexpr size_t kMaxValueName = 64;
inline constexpr size_t kValueLineLimit = 1024;    // a line this long ends its section
inline constexpr size_t kListingLineLimit = 4096;  // a line this long ends the listing
inline constexpr size_t kSlotGrowth = 10;

// A free slot has an empty name. A value without text is a type-0 value.
struct ValueSlot {
  std::string name;
  std::optional<std::string> text;
};

struct Section {
  std::string name;
  std::vector<ValueSlot> values;
  // Slot of each used value name; kept by Profile and the parser.
  std::unordered_map<std::string, size_t> slot_of;
};

// Value types as the stored text shows them.
inline constexpr int kTypeNone = 0;
inline constexpr int kTypeString = 1;
inline constexpr int kTypeBinary = 3;
inline constexpr int kTypeDword = 4;
inline constexpr int kTypeMultiString = 7;

// The type a stored text reads as: the text before the first ":" within its
// first ten characters is "dword", "hex" or "hex(7)"; anything else is a
// string.
int StoredTextType(std::string_view text);
int SlotType(const ValueSlot& slot);

class Profile {
 public:
  std::vector<Section> sections;

  // Section names compare without regard to case; -1 when absent.
  [[nodiscard]] int FindSection(std::string_view name) const;
  // Takes the first free section slot, or grows the array by ten slots
  // (ten free value slots each). kTooLong over 128 characters.
  [[nodiscard]] Status AddSection(std::string_view name);
  // kNoSection, kHasSubkeys; frees the slot and its values in place.
  [[nodiscard]] Status DeleteSection(std::string_view name);

  // Value names compare with regard to case; -1 when absent.
  [[nodiscard]] int FindValue(int section, std::string_view name) const;
  // Replaces the value of that name, else takes the first free value slot,
  // else grows the value array by ten. kNoSection, kTooLong.
  [[nodiscard]] Status SetValue(std::string_view section, std::string_view name,
                                std::optional<std::string> text);
  // kNoSection, kNoValue.
  [[nodiscard]] Status DeleteValue(std::string_view section, std::string_view name);

  // Indexes of the sections named path + "\" + one component without "\".
  std::vector<int> DirectSubkeys(std::string_view path) const;
};

// Parses .reg text. A value line without "=" fails with kSectionUnreadable,
// a value name over 64 or a section name over 128 characters with kTooLong;
// a failed parse leaves `out` empty.
[[nodiscard]] Status ParseRegText(std::string_view text, Profile& out);

// The line a value is written as, without its line end.
std::string FormatValueLine(const ValueSlot& slot);
// The whole file as the writer lays it out.
std::string FormatRegText(const Profile& profile);

// Text helpers shared with the INI reader.
std::string_view StripSpace(std::string_view s);
std::string_view StripQuotes(std::string_view s);
bool IsCommentLine(std::string_view stripped);
bool IsHeaderLine(std::string_view stripped);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool ContainsNoCase(std::string_view haystack, std::string_view needle);

}  // namespace tl::registry
