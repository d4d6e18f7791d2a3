/*
 * Runs the driver against simulated CCID readers served on sockets under a temporary root. The
 * constructor publishes the socket paths, starts the servers, then sets the plist path and the log
 * sink. Open takes a device record through setup and opening, and LastSent shows what reached the
 * first reader. The destructor undoes this process-wide state.
 */
#include "test/reader_rig.h"

#include <cstdlib>

#include "bundle_info.h"
#include "device_setup.h"
#include "tl/test_support.h"
#include "tl/usbreader/simwire.h"
#include "usb.h"

namespace tl::usbreader::testing {

uint16_t ProductIdOf(const DriverBuild& build) { return &build == &kBuildV3 ? 0x0103 : 0x0102; }

std::string PlistOf(const DriverBuild& build) {
  return std::string(tl::testing::BuiltFile(TL_USBREADER_BUNDLES)) + "/" + build.name +
         ".bundle/Contents/Info.plist";
}

ReaderRig::ReaderRig(const DriverBuild& b, int count)
    : build(b), readers{std::make_shared<sim::CcidReader>()}, reader(*readers[0]) {
  for (int i = 1; i < count; ++i) readers.push_back(std::make_shared<sim::CcidReader>());
  // The driver's bundle, loaded on its own, finds the readers through the
  // environment: set before the servers' threads start, unset after they
  // end.
  std::string sockets;
  // With count 2 this gives the paths of r0.sock and r1.sock joined by one colon.
  for (int i = 0; i < count; ++i) sockets += (i > 0 ? ":" : "") + root.Path("r" + std::to_string(i) + ".sock");
  setenv(simwire::kEnvVariable, sockets.c_str(), 1);
  for (int i = 0; i < count; ++i)
    servers.push_back(std::make_unique<sim::CcidServer>(
        readers[i], root.Path("r" + std::to_string(i) + ".sock"), ProductIdOf(build), i + 1));
  SetInfoPlistPath(PlistOf(build));
  previous_log_ = SetLogSink(&log);
  device.build = &build;
}

ReaderRig::~ReaderRig() {
  // Closing sends a request and waits for the reader's answer, so it comes before the servers go.
  CloseUSB(device);
  SetLogSink(previous_log_);
  SetInfoPlistPath("");
  servers.clear();
  unsetenv(simwire::kEnvVariable);
}

bool ReaderRig::Open(DEVICE_EXTENSION& d, uint32_t reader_index) {
  d.build = &build;
  return PcscAddDevice(&d) == kStatusSuccess && OpenUSB(d, reader_index) == 1;
}

sim::Bytes ReaderRig::LastSent() const {
  const auto sent = reader.Sent();
  return sent.empty() ? sim::Bytes{} : sent.back();
}

}  // namespace tl::usbreader::testing
