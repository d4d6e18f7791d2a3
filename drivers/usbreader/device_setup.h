// Set-up of a reader's records at channel creation.
#pragma once

#include <cstdint>

#include "device.h"
#include "status.h"

namespace tl::usbreader {

// Data rates the driver lists (bits per second): 46 values in a table of
// 112 entries, the rest 0; the reader capabilities announce 108 entries.
inline constexpr size_t kDataRateTableSize = 112;
inline constexpr uint8_t kDataRateEntries = 108;
extern const uint32_t kSupportedDataRates[kDataRateTableSize];
// Clock frequencies in kHz.
extern const uint32_t kSupportedClocks[3];

// Sets a channel up: `PcscCreateDevice`, per-channel flags cleared,
// `PcscSetupSmartcardExtension` and `SmartcardInitialize`. 0; 1 when the
// record is null or set-up failed; 103 when memory ran out. The caller sets
// build and reader_index first.
[[nodiscard]] DriverStatus PcscAddDevice(DEVICE_EXTENSION* device);

// Allocates the smart-card extension, reader extension and slot with their
// buffers and sets the record's defaults. 0 or 103 (nothing left allocated).
[[nodiscard]] DriverStatus PcscCreateDevice(DEVICE_EXTENSION& device);

// Fills vendor attributes, reader capabilities and buffer sizes. 1 success, 0 failure.
[[nodiscard]] int PcscSetupSmartcardExtension(DEVICE_EXTENSION& device);

// Raises the request and reply buffer sizes to at least 0x20000 and
// allocates them and the 512-byte scratch buffer. 0 or 103.
[[nodiscard]] DriverStatus SmartcardInitialize(SMARTCARD_EXTENSION& extension);

// Frees everything set-up allocated and the reader-capability block (the
// records stay, emptied).
void ReleaseDevice(DEVICE_EXTENSION& device);

}  // namespace tl::usbreader
