// The USB transport of the reader driver: the two bulk pipes of one opened
// CCID reader, behind an interface so that the driver runs on a real reader
// (libusb) or on a simulated one (tests, the pcscd rig).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tl::usbreader {

// kTimeout may come with bytes: the transfer's time-out struck after some
// packets came, which ends no message. kOverflow: a packet was longer than
// the room left in the transfer (its bytes are lost).
enum class UsbResult { kOk, kTimeout, kStall, kIoError, kOverflow };


struct UsbDeviceIds {
  uint16_t vendor = 0;
  uint16_t product = 0;
};

class UsbTransport {
 public:
  virtual ~UsbTransport() = default;

  virtual uint16_t ProductId() const = 0;
  // Identifies the device among those of the machine (bus and port path).
  virtual uint32_t LocationId() const = 0;
  // Number of endpoints of the claimed interface (for the log).
  virtual int Pipes() const = 0;
  // wMaxPacketSize of the bulk-in endpoint.
  virtual size_t PacketSize() const = 0;

  // True while the pipe reports a status (it stalled and its halt was not
  // cleared yet).
  virtual bool InStalled() const = 0;
  virtual bool OutStalled() const = 0;

  // One bulk-out transfer of all the bytes.
  virtual UsbResult BulkOut(std::span<const uint8_t> data, uint32_t timeout_ms) = 0;
  // One bulk-in transfer of at most buffer.size() bytes; *received is set
  // (with kOk, and with kTimeout when some bytes came before the time-out).
  // kOk with *received 0 is a zero-length packet.
  virtual UsbResult BulkIn(std::span<uint8_t> buffer, size_t* received, uint32_t timeout_ms) = 0;
  // Clears the halt of the bulk-in (true) or bulk-out pipe
  // (libusb_clear_halt); false when that failed.
  virtual bool ClearHalt(bool in) = 0;
  // USB device reset; clears the pipes' stall.
  virtual bool Reset() = 0;
  // Releases the interface and closes the device; false when closing failed.
  virtual bool Close() = 0;
};

// Answers whether this driver already holds the device at a location.
using HeldCheck = std::function<bool(uint32_t location_id)>;

// Opens the first device with these ids that this driver does not hold yet
// and that nobody else has claimed (a claimed device is skipped, never
// seized). With TL_USBREADER_SIM set (tl/usbreader/simwire.h) the devices
// are the simulated readers behind its sockets; otherwise USB devices through
// libusb. nullptr when none opened.
std::unique_ptr<UsbTransport> OpenTransport(UsbDeviceIds ids, const HeldCheck& held);

// The two backends, for OpenTransport and tests.
std::unique_ptr<UsbTransport> OpenSimulatedTransport(const std::vector<std::string>& sockets,
                                                     UsbDeviceIds ids, const HeldCheck& held);
std::unique_ptr<UsbTransport> OpenLibusbTransport(UsbDeviceIds ids, const HeldCheck& held);

}  // namespace tl::usbreader
