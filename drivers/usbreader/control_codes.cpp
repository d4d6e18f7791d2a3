// The vendor control codes that IFDHControl passes to the extension layer.
#include <algorithm>
#include <cstring>

#include "ifd_ops.h"
#include "smartcard_ext.h"
#include "usb.h"

namespace tl::usbreader {

namespace {

// Exchange operations that ioctl_scr does not offer.
constexpr int kOpVersions = 10;
constexpr int kOpReaderType = 21;
// Pass-through escapes and their replies stay below this size.
constexpr size_t kEscapeLimit = 265;
constexpr uint32_t kExtensionVersion = 0x150;

// What one request's handler works on. `in` and `out` point straight into the device's control
// buffers, so writing to control_input also changes what `in` shows. A handler reports its output
// by setting `produced`; left at 0, the caller gets no bytes.
struct Control {
  DEVICE_EXTENSION& device;
  READER_EXTENSION& rx;
  std::span<const uint8_t> in;
  size_t capacity;     // the caller's room, at most 2048
  size_t produced = 0; // output bytes
  uint8_t* out;
};

// Runs the operation with an empty exchange block. A result below 1 becomes kStatusIoTimeout,
// whatever the cause.
DriverStatus UnofferedOperation(DEVICE_EXTENSION& device, int op) {
  ExchangeBlock block{};
  return ioctl_scr(device, op, block) < 1 ? kStatusIoTimeout : kStatusSuccess;
}

DriverStatus GetVersions(Control& c) {
  // The version goes into the input area; the exchange cannot read the
  // reader's firmware version.
  uint8_t* in = c.device.control_input;
  std::memcpy(in, &kExtensionVersion, sizeof kExtensionVersion);
  const uint8_t* v = c.device.build->version;
  in[4] = v[0];
  in[5] = v[1];
  in[6] = v[2];
  return UnofferedOperation(c.device, kOpVersions);
}

DriverStatus SwitchSpeed(Control& c) {
  if (c.in.empty()) return kStatusInvalidParameter;
  // One byte holds both indexes, Fi in the high nibble: 0x96 gives Fi 9 and Di 6. It is copied out
  // before the input area is cleared below.
  const uint8_t fd = c.in[0];
  const DriverStatus rc = IFDReaderSwitchSpeed(c.device, fd >> 4, fd & 0x0F);
  std::memset(c.device.control_input, 0, 4);
  if (c.capacity >= 1) {
    c.out[0] = 0;
    c.produced = 1;
  }
  return rc;
}

// The answer lands in a zeroed local array first, so reader_info receives all 15 bytes even when
// the caller has less room; a capacity of 4 returns just the first 4. Both copies are made on
// failure too.
DriverStatus ReaderGetInfo(Control& c) {
  uint8_t info[kReaderInfoSize] = {};
  ReplyOut o{info, sizeof info};
  const DriverStatus rc = IFDReaderGetInfo(c.device, &o);
  std::memcpy(c.rx.reader_info, info, sizeof info);
  const size_t n = std::min(c.capacity, sizeof info);
  std::memcpy(c.out, info, n);
  c.produced = n;
  return rc;
}

DriverStatus PpsOverride(Control& c) {
  if (c.in.size() < 2) return kStatusInvalidParameter;
  // Sets active, fi and di in that order. The override is only recorded here; no message goes to
  // the reader.
  c.device.pps_override = {1, c.in[0], c.in[1]};
  return kStatusSuccess;
}

DriverStatus NewEscape(Control& c) {
  if (c.in.empty() || c.capacity == 0) return kStatusUnsuccessful;
  c.out[0] = 1;
  c.produced = 1;
  return kStatusSuccess;
}

DriverStatus GetMode(Control& c) {
  const DriverStatus rc = IFDReaderGetMode(c.device);
  if (c.capacity >= 1) {
    // Copied out whatever the status, so after a failed query the caller sees the mode held in the
    // device record.
    c.out[0] = c.device.reader_mode;
    c.produced = 1;
  }
  return rc;
}

DriverStatus SetMode(Control& c) {
  if (c.in.size() < 2) return kStatusInvalidParameter;
  // The mode is the second input byte; the first is required but not read.
  const uint8_t mode = c.in[1];
  const DriverStatus rc = IFDReaderSetMode(c.device, mode);
  if (rc == kStatusSuccess) c.device.reader_mode = mode;
  // Set even when the reader refused the mode, whereas reader_mode changes only on success.
  c.device.card_changed = 1;
  return rc;
}

DriverStatus Escape(Control& c) {
  // Both sizes must be at most 264. A large output buffer is refused even if the escape itself is
  // short.
  if (c.in.size() >= kEscapeLimit || c.capacity >= kEscapeLimit) return kStatusNoMemory;
  if (c.in.empty()) return kStatusInvalidParameter;
  ReplyOut o{c.out, c.capacity};
  const DriverStatus rc = IFDProcessEscapeMessages(c.device, c.in, &o);
  c.produced = o.length;
  // A leading 1 is the set-mode sub-code, so this path flags a card change just as SetMode does.
  if (c.in[0] == 1) c.device.card_changed = 1;
  return rc;
}

}  // namespace

DriverStatus ScardGenericIOCTL(SMARTCARD_EXTENSION& ext) {
  READER_EXTENSION& rx = *ext.ReaderExtension;
  DEVICE_EXTENSION* device = rx.device;
  if (!device) return kStatusNoMemory;
  // Both lengths are capped at the 2048-byte buffers. control_output_length serves two ways: here
  // it is the caller's room, and after the switch it is overwritten with the bytes produced, so it
  // must be read first. The literal 0 initialises `produced`.
  Control c{*device, rx,
            {device->control_input, std::min<size_t>(device->control_input_length, kControlBufferSize)},
            std::min<size_t>(device->control_output_length, kControlBufferSize), 0,
            device->control_output};
  DriverStatus rc;
  switch (rx.control_code) {
    case kCtlGetVersions: rc = GetVersions(c); break;
    case kCtlSwitchSpeed: rc = SwitchSpeed(c); break;
    case kCtlTimerMode: rc = IFDEmvTimerMode(*device, 255); break;
    case kCtlSingleShot: rc = IFDEmvSingleShot(*device); break;
    case kCtlReaderGetInfo: rc = ReaderGetInfo(c); break;
    // Would resend whatever the request buffer last held (a VERIFY with its
    // PIN, say) for any caller: refused.
    case kCtlEscTransmit: rc = kStatusUnsuccessful; break;
    case kCtlGetReaderType:
      rc = c.in.empty() ? kStatusInvalidParameter : UnofferedOperation(*device, kOpReaderType);
      break;
    case kCtlPpsOverride: rc = PpsOverride(c); break;
    case kCtlNewEscape: rc = NewEscape(c); break;
    case kCtlGetMode: rc = GetMode(c); break;
    case kCtlSetMode: rc = SetMode(c); break;
    case kCtlEscape: rc = Escape(c); break;
    default: rc = kStatusUnknownCode; break;
  }
  // A code that sets no output returns none.
  device->control_output_length = static_cast<uint32_t>(c.produced);
  // The code is used up by one call; the next request has to set it again.
  rx.control_code = 0;
  return rc;
}

}  // namespace tl::usbreader
