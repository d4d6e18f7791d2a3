#include "build.h"

namespace tl::usbreader {

namespace {

constexpr VendorBlock kVendorV2 = {"__DRIVER_CUSTOMIZATION", {0x01, 0xC6, 0x00},
                                   "Marrowby USB Reader V2", "Marrowby"};
constexpr VendorBlock kVendorV3 = {"__DRIVER_CUSTOMIZATION", {0x01, 0xC6, 0x00},
                                   "Marrowby USB Reader V3", "Marrowby"};

}  // namespace

// Differences between the builds, one per field:
// version in the log lines; ini folder; bundle identifier; whether the
// exchange repairs the error byte of readers with information bytes 1, 0x29.
const DriverBuild kBuildV2 = {"tltusbv2", {2, 6, 1}, "marrowby_v2", "com.marrowby.tltusbv2",
                              true, &kVendorV2};
const DriverBuild kBuildV3 = {"tltusbv3", {2, 5, 1}, "marrowby_v3", "com.marrowby.tltusbv3",
                              false, &kVendorV3};

}  // namespace tl::usbreader
