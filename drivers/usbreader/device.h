// The per-reader records of the driver: `DEVICE_EXTENSION` (one per reader
// index), the `SMARTCARD_EXTENSION` it owns with its `READER_EXTENSION`, and
// the protocol engine's `SLOT_INFO`.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "build.h"
#include "bus_faults.h"
#include "engine/slot.h"
#include "transport.h"

namespace tl::usbreader {

struct DEVICE_EXTENSION;

// How a bulk read ended (ReadUSB): bytes delivered, a zero-length packet, a
// time-out, a halted pipe (its halt then cleared), a packet longer than the
// transfer's room (its bytes lost) or another failure.
enum class ReadEnd : uint8_t { kData, kZeroLength, kTimeout, kStall, kOverflow, kFailed };

// Replies that may still come for commands that ended without them, by
// reply type (0x80 to 0x83) and sequence byte: such a reply is its
// command's, never a later command's.
struct OwedReplies {
  // When each was marked (a count of marks), 0 when it is not owed.
  std::array<std::array<uint64_t, 256>, 4> marked{};
  std::bitset<256> poll;  // slot-status replies owed to presence polls
  uint32_t count = 0;
  uint64_t marks = 0;
};

// ring.skip: skip bytes up to the short packet that ends the message.
inline constexpr uint32_t kSkipToShortPacket = UINT32_MAX;

inline constexpr size_t kMaxAtr = 33;
inline constexpr uint32_t kDefaultBufferSize = 0x20000;
inline constexpr size_t kRingSize = 2048;
inline constexpr size_t kControlBufferSize = 2048;
inline constexpr size_t kScratchSize = 512;
inline constexpr size_t kReaderInfoSize = 15;

// Current state of ReaderCapabilities.
inline constexpr uint32_t kStateAbsent = 2;
inline constexpr uint32_t kStatePresent = 4;
inline constexpr uint32_t kStateNegotiated = 64;

struct VENDOR_ATTR {
  char VendorName[32] = {};
  uint32_t VendorNameLength = 0;
  char IfdType[36] = {};
  uint32_t IfdTypeLength = 0;
  uint32_t UnitNo = 0;
  struct {
    uint8_t Major = 0;
    uint8_t Minor = 0;
    uint16_t BuildNumber = 0;
  } IfdVersion;
  uint32_t IfdSerialNoLength = 0;
};

struct SCARD_READER_CAPABILITIES {
  uint32_t SupportedProtocols = 0;
  uint32_t ReaderType = 0;
  uint32_t MechProperties = 0;
  uint32_t CurrentState = 0;
  uint32_t Channel = 0;
  struct {
    uint32_t Default = 0;
    uint32_t Max = 0;
  } CLKFrequency, DataRate;
  struct {
    const uint32_t* List = nullptr;
    uint8_t Entries = 0;
  } DataRatesSupported;
  uint32_t MaxIFSD = 0;
};

struct SCARD_CARD_CAPABILITIES {
  uint8_t ATR[64] = {};
  uint8_t ATRLength = 0;
  uint8_t Fl = 1;  // Fi index of TA1, later the value negotiated
  uint8_t Dl = 1;  // Di index
  uint8_t II = 0;
  uint8_t P = 0;
  uint8_t N = 0;   // extra guard time (TC1)
  uint32_t GT = 0;
  struct {
    uint32_t Supported = 0;  // 1 T=0, 2 T=1
    uint32_t Selected = 0;
  } Protocol;
  struct {
    uint8_t WI = 0;
  } T0;
  struct {
    uint8_t IFSC = 0;
    uint8_t CWI = 0;
    uint8_t BWI = 0;
    uint8_t EDC = 0;  // 1 LRC, 0 CRC
    uint32_t CWT = 0;
    uint32_t BWT = 0;
    uint32_t BGT = 0;
  } T1;
  const tl::usbreader::ClockRateConversion* ClockRateConversion = nullptr;
  const tl::usbreader::BitRateAdjustment* BitRateAdjustment = nullptr;
};

// Protocol masks of Protocol.Supported and Selected.
inline constexpr uint32_t kMaskT0 = 1;
inline constexpr uint32_t kMaskT1 = 2;

struct READER_EXTENSION {
  DEVICE_EXTENSION* device = nullptr;
  uint8_t firmware_major = 0;
  uint8_t firmware_minor = 0;
  // Last reader-information answer: status byte, error byte, 13 data bytes.
  uint8_t reader_info[kReaderInfoSize] = {};
  uint8_t card_present = 0;
  uint32_t control_code = 0;
  uint8_t pps_required = 0;
  uint8_t protocol_set = 0;
  uint8_t first_transmit = 0;
  uint8_t protocol_negotiated = 0;
};

struct SmartcardBuffer {
  std::vector<uint8_t> Buffer;
  uint32_t BufferSize = 0;
  uint32_t BufferLength = 0;
};

struct SMARTCARD_EXTENSION {
  uint32_t MajorIoControlCode = 0;
  uint32_t MinorIoControlCode = 0;
  uint32_t Version = 0;
  SCARD_CARD_CAPABILITIES CardCapabilities;
  VENDOR_ATTR VendorAttr;
  struct {
    std::unique_ptr<uint32_t> Information;  // receives the length of each reply
    const uint8_t* RequestBuffer = nullptr;
    uint32_t RequestBufferLength = 0;
    uint8_t* ReplyBuffer = nullptr;
    uint32_t ReplyBufferLength = 0;
  } IoRequest;
  SCARD_READER_CAPABILITIES ReaderCapabilities;
  std::unique_ptr<READER_EXTENSION> ReaderExtension;
  SmartcardBuffer SmartcardReply;
  SmartcardBuffer SmartcardRequest;
  std::vector<uint8_t> scratch;  // 512 bytes
};

// Power record of IFDPowerControl.
struct PowerRecord {
  uint8_t atr[kMaxAtr] = {};
  uint8_t function = 0;  // 0 off, 2 warm reset, 3 cold reset
  uint16_t atr_length = 0;
};

// Reader-capability block of IFDGetInterfaceDetails: 170 bytes, values in
// this order; the firmware version from the reader information at its end.
struct READER_CAPABILITY_BLOCK {
  uint16_t supported_protocols = 4;
  uint16_t slots = 1;
  uint16_t clock_default_khz = 4000;
  uint16_t clock_max_khz = 4000;
  uint16_t data_rate = 12000;  // bit/s
  char reader_name[78] = {};
  char vendor_name[78] = {};
  uint16_t max_ifsd = 252;
  uint8_t firmware_major = 0;
  uint8_t firmware_minor = 0;
};
static_assert(sizeof(READER_CAPABILITY_BLOCK) == 170);

struct DEVICE_EXTENSION {
  std::unique_ptr<SMARTCARD_EXTENSION> smartcard;
  std::unique_ptr<SLOT_INFO> slot;
  std::unique_ptr<READER_CAPABILITY_BLOCK> capabilities;  // once IFDGetInterfaceDetails ran
  uint8_t reader_mode = 0;
  uint8_t transmit_path = 0;   // 1 after set-up, 2 once a power call was made
  uint32_t message_length = 0;
  uint8_t expected_code = 0;   // the sequence byte the reply must carry
  uint8_t closing = 0;
  uint8_t control_input[kControlBufferSize] = {};
  uint32_t control_input_length = 0;
  uint8_t control_output[kControlBufferSize] = {};
  uint32_t control_output_length = 0;
  uint8_t card_changed = 0;
  uint8_t large_transfer = 0;
  uint32_t buffer_size = 0;
  uint8_t atr_replaced = 0;
  uint8_t card_present = 0;
  struct {
    uint8_t active = 0;
    uint8_t fi = 1;
    uint8_t di = 1;
  } pps_override;
  std::unique_ptr<UsbTransport> usb;  // the USB interface and device
  uint32_t location_id = 0;
  struct {
    uint8_t data[kRingSize] = {};
    uint32_t read_index = 0;
    uint32_t write_index = 0;
    // The transfer that filled the ring last brought fewer bytes than it
    // asked for: a short (or zero-length) packet ended it, so the device's
    // message is over once the ring is empty.
    uint8_t message_ended = 0;
    // Where the bytes of that transfer began: a message starts only at a
    // packet boundary of its transfer.
    uint32_t fill_index = 0;
    // Bytes still to come of a message the driver gave up on (a stray, the
    // rest of a reply not taken), dropped as they arrive; or
    // kSkipToShortPacket.
    uint32_t skip = 0;
  } ring;
  // How the last ReadUSB ended: the exchange tells a zero-length packet,
  // which is no reply, from a failed read.
  ReadEnd last_read = ReadEnd::kData;
  // Commands whose reply may still come; the next command's sequence
  // differs from all of them.
  OwedReplies owed;
  // The reader answered a poll late: polls wait kSlowPollTimeoutMs for
  // their own reply until one comes within the usual time-out.
  uint8_t slow_polls = 0;
  // When each kind of bus fault was last logged for this reader.
  std::array<std::optional<std::chrono::steady_clock::time_point>, kBusFaultKinds> fault_logged{};

  // Which build this driver is, and the reader index (Lun >> 16).
  const DriverBuild* build = &kBuildV2;
  uint32_t reader_index = 0;
  // This reader's ini file; "" until its USB device is open.
  std::string ini_path;
  // Bound on the total wait for a reply that the reader keeps extending.
  uint32_t time_extension_budget_ms = 600000;
};

}  // namespace tl::usbreader
