/*
 * Finds the driver bundle's Info.plist, parses it and turns its vendor and product entries into
 * pairs of USB ids. ReadOwnBundle drives the chain: it takes the path from OwnInfoPlistPath, reads
 * the file under a size cap, parses it, compares the bundle identifier and hands the dictionary to
 * ReadersOfPlist. The parser pulls tags and text from a forward-only lexer. Each stage answers
 * nullopt on failure, so a caller gets a complete list or none. The only shared state is the path
 * override, guarded by a mutex.
 */
#include "bundle_info.h"

#include <dlfcn.h>

#include <fstream>
#include <mutex>

namespace tl::usbreader {

namespace {

// Cap on the file we are willing to read: an Info.plist is a few KB.
constexpr size_t kMaxPlistBytes = 1 << 20;

// Forward-only cursor over text it doesn't own, so that text must outlive it. NextTag leaves the
// position just after the '>', which is where TextUntil starts reading; call TextUntil right after
// the opening tag.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  // Next tag name ("dict", "/dict", "key", "string/" ...), skipping text
  // between tags, the XML declaration, DOCTYPE and comments. "" at the end
  // or on malformed input.
  std::string NextTag() {
    for (;;) {
      const size_t lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) return {};
      // Tested before the search for '>', because a comment may itself contain tags: in "<!-- a
      // <dict> -->" the first '>' doesn't end the comment.
      if (s_.substr(lt, 4) == "<!--") {
        const size_t end = s_.find("-->", lt + 4);
        if (end == std::string_view::npos) return {};
        pos_ = end + 3;
        continue;
      }
      const size_t gt = s_.find('>', lt);
      if (gt == std::string_view::npos) return {};
      pos_ = gt + 1;
      const std::string_view inner = s_.substr(lt + 1, gt - lt - 1);
      if (inner.empty() || inner[0] == '?' || inner[0] == '!') continue;
      // Tag name up to the first blank; attributes (<plist version="1.0">) dropped.
      const size_t blank = inner.find_first_of(" \t\r\n");
      std::string name(inner.substr(0, blank));
      // "<string/>" keeps its slash as part of the name, but in "<string />" the cut at the blank
      // loses it. Adding it back makes both read as "string/".
      if (blank != std::string_view::npos && inner.back() == '/') name += '/';
      return name;
    }
  }

  // Text up to the closing tag </name>, with the five XML entities decoded.
  std::optional<std::string> TextUntil(std::string_view name) {
    const std::string close = "</" + std::string(name) + ">";
    const size_t end = s_.find(close, pos_);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view raw = s_.substr(pos_, end - pos_);
    pos_ = end + close.size();
    // A '<' before the closing tag means a nested element, a comment or a missing close, as in
    // "<string>a<key>b</string>"; all are refused.
    if (raw.find('<') != std::string_view::npos) return std::nullopt;
    return Decode(raw);
  }

 private:
  // Decodes in one pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not "<". A
  // bare '&' or a numeric reference gives nullopt.
  static std::optional<std::string> Decode(std::string_view raw) {
    static constexpr struct {
      std::string_view entity;
      char c;
    } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < raw.size();) {
      if (raw[i] != '&') {
        out += raw[i++];
        continue;
      }
      bool known = false;
      for (const auto& e : kEntities) {
        if (raw.substr(i, e.entity.size()) == e.entity) {
          out += e.c;
          i += e.entity.size();
          known = true;
          break;
        }
      }
      if (!known) return std::nullopt;
    }
    return out;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Accepts one to four hex digits with optional blanks around them and an optional 0x prefix: "
// 2F5A " and "0x2F5A" both give 0x2F5A.
std::optional<uint16_t> ParseHexId(const std::string& text) {
  std::string_view t(text);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  // Needs more than two characters, so a lone "0x" keeps its 'x' and fails in the digit loop.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
  // Four digits at most keep the value within 16 bits, which makes the final cast lossless.
  // Leading zeros count too, so "0x02F5A" is refused.
  if (t.empty() || t.size() > 4) return std::nullopt;
  uint32_t v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return static_cast<uint16_t>(v);
}

std::mutex g_path_mu;
std::string g_path_override;

}  // namespace

// The plist wrapper is optional, and parsing stops at the </dict> of the top level without looking
// at what follows. At the end of the text NextTag gives "", which matches no accepted tag, so
// truncated input ends in nullopt and no loop runs on.
std::optional<PlistDict> ParseInfoPlist(std::string_view text) {
  Lexer lex(text);
  std::string tag = lex.NextTag();
  if (tag == "plist") tag = lex.NextTag();
  if (tag != "dict") return std::nullopt;
  PlistDict dict;
  for (;;) {
    tag = lex.NextTag();
    if (tag == "/dict") return dict;
    if (tag != "key") return std::nullopt;
    auto key = lex.TextUntil("key");
    if (!key) return std::nullopt;
    PlistValue value;
    tag = lex.NextTag();
    if (tag == "string") {
      auto s = lex.TextUntil("string");
      if (!s) return std::nullopt;
      value.strings.push_back(std::move(*s));
    } else if (tag == "string/") {
      // An empty element still adds an empty string, so a value that isn't an array has exactly
      // one entry. ReadOwnBundle relies on this.
      value.strings.emplace_back();
    } else if (tag == "array") {
      value.is_array = true;
      for (tag = lex.NextTag(); tag != "/array"; tag = lex.NextTag()) {
        if (tag == "string/") {
          value.strings.emplace_back();
          continue;
        }
        if (tag != "string") return std::nullopt;
        auto s = lex.TextUntil("string");
        if (!s) return std::nullopt;
        value.strings.push_back(std::move(*s));
      }
    } else if (tag == "array/") {
      value.is_array = true;
    } else {
      return std::nullopt;
    }
    // When a key is repeated, the last value wins.
    dict[std::move(*key)] = std::move(value);
  }
}

std::optional<std::string> OwnInfoPlistPath() {
  {
    // The lock covers the copy of the override into the result and is released before dladdr is
    // called.
    std::lock_guard lock(g_path_mu);
    if (!g_path_override.empty()) return g_path_override;
  }
  Dl_info info{};
  // The function passes its own address, so dladdr names the shared object this code was loaded
  // from, not the host program.
  if (dladdr(reinterpret_cast<void*>(&OwnInfoPlistPath), &info) == 0 || !info.dli_fname) {
    return std::nullopt;
  }
  // <bundle>/Contents/Linux/lib<name>.so -> <bundle>/Contents/Info.plist
  std::string path(info.dli_fname);
  // Each round drops the last path component: /x/Contents/Linux/liba.so becomes /x/Contents/Linux,
  // then /x/Contents.
  for (int up = 0; up < 2; ++up) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    path.resize(slash);
  }
  return path + "/Info.plist";
}

void SetInfoPlistPath(std::string path) {
  std::lock_guard lock(g_path_mu);
  g_path_override = std::move(path);
}

std::optional<SupportedReaders> ReadersOfPlist(const PlistDict& dict) {
  const auto vendor = dict.find("ifdVendorID");
  const auto product = dict.find("ifdProductID");
  if (vendor == dict.end() || product == dict.end()) return std::nullopt;
  const PlistValue& v = vendor->second;
  const PlistValue& p = product->second;
  // Ids are paired by index, so both lists need the same form and length. A string against an
  // array of one is refused, and so are two empty arrays.
  if (v.is_array != p.is_array || v.strings.size() != p.strings.size() || v.strings.empty()) {
    return std::nullopt;
  }
  SupportedReaders readers;
  for (size_t i = 0; i < v.strings.size(); ++i) {
    const auto vid = ParseHexId(v.strings[i]);
    const auto pid = ParseHexId(p.strings[i]);
    // One unreadable id refuses the whole list, not just its pair.
    if (!vid || !pid) return std::nullopt;
    readers.ids.push_back({*vid, *pid});
  }
  return readers;
}

std::optional<SupportedReaders> ReadOwnBundle(std::string_view bundle_id) {
  const auto path = OwnInfoPlistPath();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the cap tells a file of exactly 1048576 bytes, which is accepted, from a
  // longer one. Smaller files end the read early, so gcount gives the real length.
  std::string text(kMaxPlistBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto got = static_cast<size_t>(in.gcount());
  if (got > kMaxPlistBytes) return std::nullopt;
  text.resize(got);
  const auto dict = ParseInfoPlist(text);
  if (!dict) return std::nullopt;
  const auto id = dict->find("CFBundleIdentifier");
  // The array test must come before strings[0], since an array may be empty.
  if (id == dict->end() || id->second.is_array || id->second.strings[0] != bundle_id) {
    return std::nullopt;
  }
  return ReadersOfPlist(*dict);
}

}  // namespace tl::usbreader
