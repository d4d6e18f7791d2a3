// The driver bundle's Info.plist: found beside the driver's own shared
// object (<bundle>/Contents/Linux/lib<name>.so -> <bundle>/Contents/Info.plist)
// and read by a small reader of the property-list XML that pcsc-lite bundles
// use: one top-level <dict> of <key>s with <string> or <array> of <string>.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport.h"

namespace tl::usbreader {

struct PlistValue {
  bool is_array = false;
  std::vector<std::string> strings;  // one entry for a plain string
};
using PlistDict = std::map<std::string, PlistValue, std::less<>>;

// nullopt on malformed input (no top-level dict, a key without a value,
// unbalanced tags, values other than strings and arrays of strings).
std::optional<PlistDict> ParseInfoPlist(std::string_view text);

// Path of the Info.plist of the bundle that holds this code (from dladdr),
// or the override set for tests.
std::optional<std::string> OwnInfoPlistPath();
// Replaces the path OwnInfoPlistPath answers; "" restores dladdr.
void SetInfoPlistPath(std::string path);

// The supported readers of a bundle: "ifdVendorID" and "ifdProductID", both
// hexadecimal strings or both arrays of equal length. nullopt when missing,
// mismatched or not a 16-bit hexadecimal number.
struct SupportedReaders {
  std::vector<UsbDeviceIds> ids;
};
std::optional<SupportedReaders> ReadersOfPlist(const PlistDict& dict);

// Reads and parses the bundle's own Info.plist and checks that its
// CFBundleIdentifier is `bundle_id`. nullopt when any step fails.
std::optional<SupportedReaders> ReadOwnBundle(std::string_view bundle_id);

}  // namespace tl::usbreader
