// The two builds of the reader driver, tltusbv2 and tltusbv3, as data: one
// code base, and each bundle names the build it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tl::usbreader {

// The customisation block `stVendor`: a marker that tools find in the
// binary, three fixed bytes, the reader name at byte 26 and the vendor name
// at byte 61, both zero-terminated. The driver reads only the two names.
struct VendorBlock {
  char marker[23];  // "__DRIVER_CUSTOMIZATION" with its terminating zero
  uint8_t fixed[3];  // 0x01, 0xC6, 0x00
  char reader_name[35];
  char vendor_name[32];
};
static_assert(offsetof(VendorBlock, reader_name) == 26);
static_assert(offsetof(VendorBlock, vendor_name) == 61);

struct DriverBuild {
  const char* name;             // deliverable, e.g. "tltusbv2"
  uint8_t version[3];           // driver version in the log lines
  const char* ini_folder;       // folder of the ini files under the driver ini root
  const char* bundle_id;        // CFBundleIdentifier of the bundle
  bool reply_fixup;             // the reply fix-up of the exchange (tltusbv2 only)
  const VendorBlock* vendor;    // the build's `stVendor`
};

extern const DriverBuild kBuildV2;  // tltusbv2 2.6.1
extern const DriverBuild kBuildV3;  // tltusbv3 2.5.1

}  // namespace tl::usbreader
