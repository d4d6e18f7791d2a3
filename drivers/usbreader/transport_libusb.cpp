// libusb backend of the USB transport: a CCID reader matched by vendor and
// product id, its first interface with a bulk-in and a bulk-out endpoint.
#include <libusb-1.0/libusb.h>

#include <cstdio>

#include "transport.h"

namespace tl::usbreader {

namespace {

// Errors without a case of their own, an unplugged device among them, become kIoError, which the
// driver's ring filling treats like silence: one more try, then a reset.
UsbResult FromLibusb(int rc) {
  switch (rc) {
    case LIBUSB_SUCCESS: return UsbResult::kOk;
    case LIBUSB_ERROR_TIMEOUT: return UsbResult::kTimeout;
    case LIBUSB_ERROR_PIPE: return UsbResult::kStall;
    case LIBUSB_ERROR_OVERFLOW: return UsbResult::kOverflow;
    default: return UsbResult::kIoError;
  }
}

// Bus number and the first three port numbers, one byte each.
uint32_t LocationOf(libusb_device* dev) {
  uint8_t ports[7] = {};
  const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  uint32_t loc = uint32_t{libusb_get_bus_number(dev)} << 24;
  // Bus 3 with ports 1 and 4 gives 0x03010400. An error from libusb makes n negative, so only the
  // bus byte is set.
  for (int i = 0; i < n && i < 3; ++i) loc |= uint32_t{ports[i]} << (16 - 8 * i);
  return loc;
}

// Owns the context and the open handle with its claimed interface from construction until Close. A
// null handle_ means closed, and each transfer, halt clearing or reset then fails at once.
class LibusbTransport final : public UsbTransport {
 public:
  LibusbTransport(libusb_context* ctx, libusb_device_handle* handle, int interface_number,
                  uint8_t in_ep, uint8_t out_ep, int pipes, size_t packet, uint16_t product,
                  uint32_t location)
      : ctx_(ctx), handle_(handle), interface_(interface_number), in_ep_(in_ep), out_ep_(out_ep),
        pipes_(pipes), packet_(packet), product_(product), location_(location) {}
  ~LibusbTransport() override { Close(); }

  uint16_t ProductId() const override { return product_; }
  uint32_t LocationId() const override { return location_; }
  int Pipes() const override { return pipes_; }
  size_t PacketSize() const override { return packet_; }
  bool InStalled() const override { return in_stalled_; }
  bool OutStalled() const override { return out_stalled_; }

  UsbResult BulkOut(std::span<const uint8_t> data, uint32_t timeout_ms) override {
    if (!handle_) return UsbResult::kIoError;
    int done = 0;
    // libusb takes a non-const pointer for both directions; an OUT transfer only reads from it, so
    // the const_cast changes nothing in data.
    const int rc = libusb_bulk_transfer(handle_, out_ep_, const_cast<uint8_t*>(data.data()),
                                        static_cast<int>(data.size()), &done, timeout_ms);
    const UsbResult r = FromLibusb(rc);
    if (r == UsbResult::kStall) out_stalled_ = true;
    // A success that moved fewer bytes than asked is a failure here: the caller counts a message
    // as sent whole or not at all.
    if (r == UsbResult::kOk && static_cast<size_t>(done) != data.size()) return UsbResult::kIoError;
    return r;
  }

  UsbResult BulkIn(std::span<uint8_t> buffer, size_t* received, uint32_t timeout_ms) override {
    *received = 0;
    if (!handle_) return UsbResult::kIoError;
    int done = 0;
    const int rc = libusb_bulk_transfer(handle_, in_ep_, buffer.data(),
                                        static_cast<int>(buffer.size()), &done, timeout_ms);
    UsbResult r = FromLibusb(rc);
    // The flag outlives this call, so that ReadRing can see the halt and clear it before its next
    // transfer.
    if (r == UsbResult::kStall) in_stalled_ = true;
    // A time-out after some packets came delivers them (with kTimeout: the
    // message they belong to did not end).
    if (r == UsbResult::kOk || r == UsbResult::kTimeout) *received = static_cast<size_t>(done);
    return r;
  }

  bool ClearHalt(bool in) override {
    if (!handle_) return false;
    // The flag falls only after libusb confirms. After a failure it stays set, and the next read
    // or write tries the clearing again first.
    if (libusb_clear_halt(handle_, in ? in_ep_ : out_ep_) != LIBUSB_SUCCESS) return false;
    (in ? in_stalled_ : out_stalled_) = false;
    return true;
  }

  bool Reset() override {
    if (!handle_) return false;
    (void)libusb_clear_halt(handle_, in_ep_);
    (void)libusb_clear_halt(handle_, out_ep_);
    // Both flags fall whatever the two clearings and the reset return, so true speaks for the
    // reset alone.
    in_stalled_ = out_stalled_ = false;
    return libusb_reset_device(handle_) == LIBUSB_SUCCESS;
  }

  bool Close() override {
    // Makes a second call harmless: the destructor calls Close again after an explicit one.
    if (!handle_) return true;
    // The order is fixed: the interface is released through the open handle, and libusb wants its
    // handles closed before the context ends.
    const int rc = libusb_release_interface(handle_, interface_);
    libusb_close(handle_);
    handle_ = nullptr;
    libusb_exit(ctx_);
    ctx_ = nullptr;
    // A reader that was unplugged has no interface left to release, so that counts as closed too.
    return rc == LIBUSB_SUCCESS || rc == LIBUSB_ERROR_NO_DEVICE;
  }

 private:
  libusb_context* ctx_;
  libusb_device_handle* handle_;
  int interface_;
  uint8_t in_ep_;
  uint8_t out_ep_;
  int pipes_;
  size_t packet_;
  uint16_t product_;
  uint32_t location_;
  // Set by a transfer that met a halt, cleared by ClearHalt for that pipe or by Reset for both.
  bool in_stalled_ = false;
  bool out_stalled_ = false;
};

struct Endpoints {
  // Stays -1 until an interface has been claimed; callers test for a negative number.
  int interface_number = -1;
  // Zero means not found yet: endpoint 0 is the control endpoint, so no bulk endpoint has that
  // address.
  uint8_t in = 0;
  uint8_t out = 0;
  int pipes = 0;
  size_t in_packet = 0;  // wMaxPacketSize of the bulk-in endpoint
};

// The first interface (alternate setting 0) that has a bulk-in and a bulk-out
// endpoint and that we could claim. A claimed or kernel-bound interface is
// not taken from its holder.
Endpoints ClaimInterface(libusb_device* dev, libusb_device_handle* h) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(dev, &config) != LIBUSB_SUCCESS) return {};
  Endpoints found;
  // Ends at the first claimed interface, so at most one claim is held on the handle.
  for (int i = 0; i < config->bNumInterfaces && found.interface_number < 0; ++i) {
    if (config->interface[i].num_altsetting < 1) continue;
    const libusb_interface_descriptor& alt = config->interface[i].altsetting[0];
    Endpoints e;
    // Counts endpoints of every type, so an interrupt endpoint that the loop below skips is still
    // included.
    e.pipes = alt.bNumEndpoints;
    for (int k = 0; k < alt.bNumEndpoints; ++k) {
      const libusb_endpoint_descriptor& ep = alt.endpoint[k];
      if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
      if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
        if (e.in == 0) {
          e.in = ep.bEndpointAddress;
          // The low 11 bits hold the packet size; the bits above them have other uses at high
          // speed. 0x0200 gives 512.
          e.in_packet = ep.wMaxPacketSize & 0x7FF;
        }
      } else if (e.out == 0) {
        e.out = ep.bEndpointAddress;
      }
    }
    if (e.in == 0 || e.out == 0) continue;
    // Only 1 means that a kernel driver is bound. An error, as on platforms that cannot tell, goes
    // on to the claim, which then decides.
    if (libusb_kernel_driver_active(h, alt.bInterfaceNumber) == 1) continue;
    if (libusb_claim_interface(h, alt.bInterfaceNumber) != LIBUSB_SUCCESS) continue;
    e.interface_number = alt.bInterfaceNumber;
    std::printf("Found %d pipes\n", e.pipes);
    found = e;
  }
  // found holds copies of the numbers, so nothing points into the descriptor after this.
  libusb_free_config_descriptor(config);
  return found;
}

}  // namespace

// Each call makes a context of its own. It passes to the transport with the handle on success and
// is ended here otherwise.
std::unique_ptr<UsbTransport> OpenLibusbTransport(UsbDeviceIds ids, const HeldCheck& held) {
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != LIBUSB_SUCCESS) return nullptr;
  libusb_device** list = nullptr;
  // A negative n is an error; the loop then runs no round and the result is nullptr.
  const ssize_t n = libusb_get_device_list(ctx, &list);
  std::unique_ptr<UsbTransport> opened;
  for (ssize_t i = 0; i < n && !opened; ++i) {
    libusb_device* dev = list[i];
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(dev, &desc) != LIBUSB_SUCCESS) continue;
    if (desc.idVendor != ids.vendor || desc.idProduct != ids.product) continue;
    const uint32_t location = LocationOf(dev);
    // Asked before the device is opened, so a reader this driver already uses is not disturbed.
    // OpenUSB holds its lock across the whole call, which keeps two openings from picking the same
    // location.
    if (held && held(location)) continue;
    libusb_device_handle* h = nullptr;
    if (libusb_open(dev, &h) != LIBUSB_SUCCESS) continue;
    // Select the first configuration when the device has none active.
    int active = 0;
    libusb_config_descriptor* first = nullptr;
    // Configuration 0 means unconfigured. ClaimInterface reads the active configuration's
    // descriptor and would find none without this step.
    if (libusb_get_configuration(h, &active) == LIBUSB_SUCCESS && active == 0 &&
        libusb_get_config_descriptor(dev, 0, &first) == LIBUSB_SUCCESS) {
      (void)libusb_set_configuration(h, first->bConfigurationValue);
      libusb_free_config_descriptor(first);
    }
    const Endpoints e = ClaimInterface(dev, h);
    if (e.interface_number < 0) {
      libusb_close(h);
      continue;
    }
    // Reset once opened: the reader starts from a known state.
    if (libusb_reset_device(h) != LIBUSB_SUCCESS) {
      (void)libusb_release_interface(h, e.interface_number);
      // Nothing owns h until the transport is built, so each earlier way out must close it.
      libusb_close(h);
      continue;
    }
    opened = std::make_unique<LibusbTransport>(ctx, h, e.interface_number, e.in, e.out, e.pipes,
                                               e.in_packet, desc.idProduct, location);
  }
  // The 1 drops the list's reference on each device; the opened one lives on through the reference
  // its handle holds.
  if (list) libusb_free_device_list(list, 1);
  if (!opened) libusb_exit(ctx);
  return opened;
}

}  // namespace tl::usbreader
