/*
 * Builds and tears down the in-memory records behind one reader. PcscAddDevice drives the
 * sequence: PcscCreateDevice allocates the records and links them, PcscSetupSmartcardExtension
 * fills in names, capabilities and buffer sizes, and SmartcardInitialize allocates buffers of
 * those sizes. The order matters, since each step uses what the one before it left in the device.
 * If a later step fails, ReleaseDevice drops the records again, so a caller never gets a
 * half-built reader.
 */
#include "device_setup.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/engine.h"
#include "settings.h"
#include "smartcard_ext.h"

namespace tl::usbreader {

// Keep this ascending: set-up publishes the first entry as the default rate and entry
// kDataRateEntries - 1 as the maximum.
const uint32_t kSupportedDataRates[kDataRateTableSize] = {
    10753,  14337,  15625,  16129,  17205,  20834,  21506,  23438,  25807,  28675,
    31251,  32259,  34410,  39064,  41669,  43013,  46877,  52086,  53766,  57350,
    62503,  62727,  64519,  68821,  70008,  71688,  75273,  78129,  83338,  86026,
    93755,  96779,  104172, 107532, 114701, 125007, 129039, 143377, 156258, 166676,
    172052, 215065, 229403, 250014, 286754, 344105};

const uint32_t kSupportedClocks[3] = {4000, 6000, 8000};

namespace {

constexpr uint32_t kExtensionVersion = 0x150;
constexpr uint32_t kClockKhz = 4000;
constexpr uint32_t kMaxIfsd = 252;
// The driver's instance counter stays 0; the channel is counter - 1.
constexpr uint32_t kInstanceCounter = 0;

// Cuts the name to fit and always terminates it; the length excludes the terminator. A room of 32
// holds at most 31 characters. Room must be at least 1, or the subtraction wraps.
void CopyName(const char* name, char* out, size_t room, uint32_t* length) {
  const size_t n = std::min(std::strlen(name), room - 1);
  std::memcpy(out, name, n);
  out[n] = '\0';
  *length = static_cast<uint32_t>(n);
}

}  // namespace

// Everything is built in locals and moved into the device only once complete. The reader extension
// keeps the address of `device`, so the device must stay where it is while these records live.
DriverStatus PcscCreateDevice(DEVICE_EXTENSION& device) {
  try {
    auto sc = std::make_unique<SMARTCARD_EXTENSION>();
    sc->ReaderExtension = std::make_unique<READER_EXTENSION>();
    sc->ReaderExtension->device = &device;
    auto slot = std::make_unique<SLOT_INFO>();
    slot->Allocate();
    // This raw pointer stays valid after the move below, because moving a unique_ptr leaves the
    // object in place.
    slot->SmartcardExtension = sc.get();
    slot->CallBack = CallBackHandler;
    device.smartcard = std::move(sc);
    device.slot = std::move(slot);
  } catch (const std::bad_alloc&) {
    device.smartcard.reset();
    device.slot.reset();
    return kStatusNoMemory;
  }
  device.message_length = 0;
  device.expected_code = 0;
  device.buffer_size = kDefaultBufferSize;
  device.atr_replaced = 0;
  device.transmit_path = 1;
  device.pps_override.active = 0;
  return kStatusSuccess;
}

// Returns 1 on success and 0 when memory runs out, not a DriverStatus like its neighbours.
int PcscSetupSmartcardExtension(DEVICE_EXTENSION& device) {
  SMARTCARD_EXTENSION& sc = *device.smartcard;
  READER_EXTENSION& rx = *sc.ReaderExtension;
  rx.firmware_major = 0;
  rx.firmware_minor = 0;
  const VendorBlock& vendor = *device.build->vendor;
  CopyName(vendor.vendor_name, sc.VendorAttr.VendorName, sizeof sc.VendorAttr.VendorName,
           &sc.VendorAttr.VendorNameLength);
  CopyName(vendor.reader_name, sc.VendorAttr.IfdType, sizeof sc.VendorAttr.IfdType,
           &sc.VendorAttr.IfdTypeLength);
  sc.VendorAttr.UnitNo = 0;
  sc.VendorAttr.IfdVersion.BuildNumber = 0;
  sc.VendorAttr.IfdVersion.Minor = rx.firmware_minor;
  sc.VendorAttr.IfdVersion.Major = rx.firmware_major;
  sc.VendorAttr.IfdSerialNoLength = 0;

  SCARD_READER_CAPABILITIES& caps = sc.ReaderCapabilities;
  // 3 is kMaskT0 | kMaskT1, both protocols.
  caps.SupportedProtocols = 3;
  caps.ReaderType = 1;
  caps.MechProperties = 0;
  // Unsigned arithmetic: 0 - 1 wraps to 4294967295.
  caps.Channel = kInstanceCounter - 1;
  caps.CLKFrequency.Default = kClockKhz;
  caps.CLKFrequency.Max = kClockKhz;
  caps.DataRatesSupported.List = kSupportedDataRates;
  caps.DataRatesSupported.Entries = kDataRateEntries;
  caps.DataRate.Default = kSupportedDataRates[0];
  caps.DataRate.Max = kSupportedDataRates[kDataRateEntries - 1];
  caps.MaxIFSD = kMaxIfsd;
  sc.Version = kExtensionVersion;

  // Must come before the two assignments, so that a size it sets in the device reaches both
  // buffers.
  GetBufferSizeFromReg(device);
  sc.SmartcardRequest.BufferSize = device.buffer_size;
  sc.SmartcardReply.BufferSize = device.buffer_size;
  try {
    sc.IoRequest.Information = std::make_unique<uint32_t>(0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

DriverStatus SmartcardInitialize(SMARTCARD_EXTENSION& sc) {
  // The default of 0x20000 (131072) bytes is a floor: a smaller configured size is raised to it, a
  // larger one is kept.
  sc.SmartcardRequest.BufferSize = std::max(sc.SmartcardRequest.BufferSize, kDefaultBufferSize);
  sc.SmartcardReply.BufferSize = std::max(sc.SmartcardReply.BufferSize, kDefaultBufferSize);
  try {
    sc.SmartcardRequest.Buffer.assign(sc.SmartcardRequest.BufferSize, 0);
    sc.SmartcardReply.Buffer.assign(sc.SmartcardReply.BufferSize, 0);
    sc.scratch.assign(kScratchSize, 0);
  } catch (const std::bad_alloc&) {
    // All three are emptied together, so a failure part-way leaves none of them filled.
    sc.SmartcardRequest.Buffer = {};
    sc.SmartcardReply.Buffer = {};
    sc.scratch = {};
    return kStatusNoMemory;
  }
  sc.SmartcardRequest.BufferLength = 0;
  sc.SmartcardReply.BufferLength = 0;
  sc.CardCapabilities.ClockRateConversion = kClockRateConversion;
  sc.CardCapabilities.BitRateAdjustment = kBitRateAdjustment;
  return kStatusSuccess;
}

DriverStatus PcscAddDevice(DEVICE_EXTENSION* device) {
  if (device == nullptr) return kStatusUnsuccessful;
  device->usb.reset();
  if (DriverStatus rc = PcscCreateDevice(*device); rc != kStatusSuccess) return rc;
  device->card_changed = 0;
  device->large_transfer = 0;
  device->smartcard->ReaderExtension->card_present = 0;
  // The second call runs only if the first returned 1. Either failure is reported as
  // kStatusUnsuccessful, even when the cause was lack of memory.
  if (PcscSetupSmartcardExtension(*device) != 1 ||
      SmartcardInitialize(*device->smartcard) != kStatusSuccess) {
    ReleaseDevice(*device);
    return kStatusUnsuccessful;
  }
  return kStatusSuccess;
}

void ReleaseDevice(DEVICE_EXTENSION& device) {
  device.capabilities.reset();
  // The slot goes before the smartcard extension because it holds a raw pointer to it. Resetting
  // an empty pointer does nothing, so a repeated call is harmless. The USB transport is left
  // alone.
  device.slot.reset();
  device.smartcard.reset();
}

}  // namespace tl::usbreader
