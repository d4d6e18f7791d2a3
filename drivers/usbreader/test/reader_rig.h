// Test rig of the reader driver: a temporary root, a simulated CCID reader
// served on a socket under it (TL_USBREADER_SIM points there), the bundle's
// Info.plist of the build, a recording log sink and one device record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "build.h"
#include "device.h"
#include "driver_log.h"
#include "tl/sim/ccid_reader.h"
#include "tl/sim/ccid_server.h"
#include "tl/test_support.h"

namespace tl::usbreader::testing {

class RecordingLog : public LogSink {
 public:
  void Write(int priority, std::string_view line) override {
    lines.emplace_back(std::to_string(priority) + " " + std::string(line));
  }
  std::vector<std::string> lines;
};

// Product id each build's bundle lists.
uint16_t ProductIdOf(const DriverBuild& build);
// <build dir>/<name>.bundle/Contents/Info.plist of a build.
std::string PlistOf(const DriverBuild& build);

class ReaderRig {
 public:
  // Serves `readers` simulated readers (locations 1, 2, ...).
  explicit ReaderRig(const DriverBuild& build = kBuildV2, int readers = 1);
  ~ReaderRig();

  // Sets the device up and opens it (PcscAddDevice + OpenUSB).
  [[nodiscard]] bool Open(DEVICE_EXTENSION& device, uint32_t reader_index = 0);
  [[nodiscard]] bool Open() { return Open(device); }

  // Bytes of the last bulk-out transfer.
  sim::Bytes LastSent() const;

  tl::testing::TempRoot root;
  RecordingLog log;
  const DriverBuild& build;
  std::vector<std::shared_ptr<sim::CcidReader>> readers;
  std::vector<std::unique_ptr<sim::CcidServer>> servers;
  sim::CcidReader& reader;
  DEVICE_EXTENSION device;

 private:
  LogSink* previous_log_;
};

}  // namespace tl::usbreader::testing
