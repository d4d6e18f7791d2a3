/*
 * Turns single reader operations into CCID messages, runs them on the device and reduces the
 * outcome to a DriverStatus plus optional output. Most operations follow one path: a CcidBuild
 * function makes the message, CcidExchange sends it and fills a CcidReply, and the reply's type,
 * sequence, status and error bytes decide the result. APDU and block transfers share
 * ChunkedTransfer, while the information requests share ReaderInformation, which also passes the
 * status and error bytes to the caller. The shared state is in DEVICE_EXTENSION, above all
 * expected_code, the sequence that replies are compared with and that some operations advance when
 * they finish.
 */
#include "ifd_ops.h"

#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "ccid_exchange.h"
#include "ccid_messages.h"
#include "usb.h"

namespace tl::usbreader {

namespace {

// Exchange operations that ioctl_scr does not offer.
constexpr int kOpClkFrequencies = 22;
constexpr int kOpDataRates = 23;
constexpr int kOpInterruptStatus = 81;
constexpr int kOpPcCardErase = 16;

// This is not the protocol number: IFDSetProtocol and ReaderParams use 1 for T=1, whereas
// Protocol.Selected holds 2 for it.
constexpr uint8_t kT1 = 2;  // Protocol.Selected of T=1

// Only the transfers that go through ChunkedTransfer read in a size chosen per device; the other
// operations here pass kLargeChunk whatever large_transfer says.
size_t ChunkOf(const DEVICE_EXTENSION& device) {
  return device.large_transfer ? kLargeChunk : kSmallChunk;
}

// All or nothing: data larger than the capacity is refused without copying a part, and out->length
// is then left as it was. The empty case skips memcpy because data.data() may be null there, which
// memcpy does not allow even for zero bytes.
DriverStatus Deliver(std::span<const uint8_t> data, ReplyOut* out) {
  if (data.size() > out->capacity) return kStatusNoMemory;
  if (!data.empty()) std::memcpy(out->data, data.data(), data.size());
  out->length = data.size();
  return kStatusSuccess;
}

// The chunked reply of the transfer-block and card-transmit operations.
DriverStatus ChunkedTransfer(DEVICE_EXTENSION& device, const std::optional<CcidMessage>& message,
                             uint8_t reply_type, DriverStatus rest_failure, ReplyOut* out) {
  // Cleared before the first return, so each failure below, and the success without data, leaves
  // the caller with length 0.
  out->length = 0;
  if (!message) return kStatusNoMemory;
  CcidReply reply;
  const DriverStatus rc = CcidExchange(device, *message, ChunkOf(device), reply_type, &reply);
  // No reply of its own, or one cut before its header: the transfer's failure.
  if (rc == kStatusUnsuccessful) return rest_failure;
  // Other exchange failures go out unchanged; only the "no reply of its own" result is replaced by
  // the caller's rest_failure, which is 1 for raw blocks and 14 for the two APDU paths.
  if (rc != kStatusSuccess) return rc;
  // Both tests together mean that bit 6 is set: 0x41 and 0xC0 enter here, 0x00 and 0x80 do not.
  // This comes before the error byte is tested alone, since otherwise a failed command with a
  // nonzero error would be returned as success without data.
  if ((reply.status() & 0xC0) == 0x40 || (reply.status() & 0xC0) == 0xC0) {
    return IFDProcessStatus(reply.status(), reply.error());
  }
  // The command's own reply with an error byte other than 0 delivers no
  // data (tltusbv3 with the readers whose fix-up it lacks).
  if (reply.error() != 0) return kStatusSuccess;
  // Tested before completeness, so an oversized reply gives the buffer error and not rest_failure.
  // With the 10-byte CCID header, 502 data bytes make 512 and still fit, while 503 do not.
  if (kCcidHeader + size_t{reply.data_length()} > kMessageBuffer) return kStatusBufferTooSmall;
  if (reply.rest_failed || !reply.complete()) return rest_failure;
  return Deliver(reply.data(), out);
}

// Escape operations whose reply only needs type, sequence and status.
DriverStatus SimpleEscape(DEVICE_EXTENSION& device, const CcidMessage& message) {
  CcidReply reply;
  if (DriverStatus rc = CcidExchange(device, message, kLargeChunk, kReplyEscape, &reply); rc != 0) {
    return rc;
  }
  return CcidCheckReply(device, reply, kReplyEscape);
}

// Reader information (sub-codes 0 and 30): status, error and data bytes.
DriverStatus ReaderInformation(DEVICE_EXTENSION& device, const CcidMessage& message, ReplyOut* out) {
  // A null out is allowed: IFDReaderGetSpecificInfo passes one and gets only the status result.
  if (out) out->length = 0;
  CcidReply reply;
  if (DriverStatus rc = CcidExchange(device, message, kLargeChunk, kReplyEscape, &reply); rc != 0) {
    return rc;
  }
  if (reply.received < kCcidHeader || reply.type() != kReplyEscape ||
      reply.sequence() != device.expected_code) {
    return kStatusUnsuccessful;
  }
  if (out) {
    const std::span<const uint8_t> data = reply.data();
    // Unlike Deliver, this truncates to the capacity. With 10 data bytes and capacity 264, n is
    // 12: status, error, then data[0] to data[9]. With capacity 1, only the status byte is
    // written.
    const size_t n = std::min(out->capacity, 2 + data.size());
    uint8_t head[2] = {reply.status(), reply.error()};
    for (size_t i = 0; i < n; ++i) out->data[i] = i < 2 ? head[i] : data[i - 2];
    out->length = n;
  }
  // Judged after the copy, so the caller can read the status and error bytes even when the result
  // is a failure.
  if ((reply.status() & 0xC0) == 0xC0) return kStatusUnsuccessful;
  return IFDProcessStatus(reply.status(), reply.error());
}

}  // namespace

DriverStatus IFDPowerControl(DEVICE_EXTENSION& device, PowerRecord& power) {
  if (power.function > 3) return kStatusInvalidParameter;
  const bool on = power.function != 0;
  // Functions 1, 2 and 3 all build the same power-on message; the number itself is not passed on
  // to the reader.
  const CcidMessage message = on ? CcidBuildPowerOn() : CcidBuildPowerOff();
  const uint8_t reply_type = on ? kReplyDataBlock : kReplySlotStatus;
  CcidReply reply;
  if (DriverStatus rc = CcidExchange(device, message, kLargeChunk, reply_type, &reply); rc != 0) {
    return rc;
  }
  if (on) {
    // Reset before the reply is judged, so that a refused reply cannot leave the length of an
    // earlier ATR in the record. If the exchange itself fails, the function has already returned
    // and the record is unchanged.
    power.atr_length = 0;
    if (reply.type() == kReplyDataBlock && reply.sequence() == device.expected_code &&
        reply.error() == 0 && !reply.failed() && reply.complete()) {
      const std::span<const uint8_t> atr = reply.data();
      power.atr_length = static_cast<uint16_t>(atr.size());
      // A longer ATR is reported by its length only; the caller refuses it.
      if (atr.size() <= kMaxAtr) std::memcpy(power.atr, atr.data(), atr.size());
    }
  }
  return IFDProcessStatus(reply.status(), reply.error());
}

DriverStatus IFDGetParams(DEVICE_EXTENSION& device, ReaderParams* out) {
  const CcidMessage message = CcidBuildGetParameters();
  CcidReply reply;
  if (DriverStatus rc = CcidExchange(device, message, kLargeChunk, kReplyParameters, &reply); rc != 0) {
    return rc;
  }
  if (reply.type() != kReplyParameters || reply.sequence() != device.expected_code ||
      reply.error() != 0 || reply.failed()) {
    return kStatusUnsuccessful;
  }
  // The data is the CCID protocol structure, whose first three bytes have the same layout for both
  // protocols: Fi/Di indexes, checksum and convention bits, guard time. The later bytes depend on
  // the protocol, hence the minimum of 7 bytes for T=1 and 5 for T=0 before any index is used.
  const std::span<const uint8_t> d = reply.data();
  const uint8_t protocol = reply.b9();
  if (protocol > 1 || d.size() < (protocol == 1 ? 7u : 5u)) return kStatusUnsuccessful;
  // Filled locally and copied at the end, so *out keeps its old contents on every failure.
  ReaderParams p;
  p.protocol = protocol;
  // The indexes share one byte: 0x95 gives fi 9 and di 5.
  p.fi = d[0] >> 4;
  p.di = d[0] & 0x0F;
  // Only a byte of 0x00 is replaced by the defaults 1 and 1; a byte such as 0x01 keeps fi 0.
  if (p.fi == 0 && p.di == 0) p.fi = p.di = 1;
  p.convention = (d[1] & 0x02) ? 0x3F : 0x3B;
  p.guard_time = d[2];
  if (protocol == 0) {
    p.wi = d[3];
  } else {
    // Both waiting integers share one byte: 0x4D gives bwi 4 and cwi 13.
    p.bwi = d[3] >> 4;
    p.cwi = d[3] & 0x0F;
    p.ifsc = d[5];
    p.checksum = d[1] & 0x01;
  }
  *out = p;
  return kStatusSuccess;
}

DriverStatus IFDSetProtocol(DEVICE_EXTENSION& device, uint8_t protocol, uint8_t fi, uint8_t di) {
  CcidReply reply;
  const CcidMessage message = CcidBuildSetParameters(protocol, fi, di);
  if (DriverStatus rc = CcidExchange(device, message, kLargeChunk, kReplyParameters, &reply); rc != 0) {
    return rc;
  }
  // A reply of another type or sequence fails: a stale reply must not pass as accepted parameters.
  return CcidCheckReply(device, reply, kReplyParameters);
}

DriverStatus IFDTransmitRaw(DEVICE_EXTENSION& device, std::span<const uint8_t> block, ReplyOut* out) {
  // Without a smartcard record the block is built as for a protocol other than T=1.
  const bool t1 = device.smartcard && device.smartcard->CardCapabilities.Protocol.Selected == kT1;
  return ChunkedTransfer(device, CcidBuildXfrBlock(block, t1), kReplyDataBlock, kStatusUnsuccessful,
                         out);
}

DriverStatus IFDEscapeTransmit(DEVICE_EXTENSION& device, std::span<const uint8_t> apdu, ReplyOut* out) {
  return ChunkedTransfer(device, CcidBuildCardTransmit(apdu), kReplyEscape, kStatusIoTimeout, out);
}

DriverStatus IFDApduTransmit(DEVICE_EXTENSION& device, std::span<const uint8_t> apdu, ReplyOut* out) {
  return ChunkedTransfer(device, CcidBuildApduxmit(apdu), kReplyDataBlock, kStatusIoTimeout, out);
}

DriverStatus IFDReaderGetInfo(DEVICE_EXTENSION& device, ReplyOut* out) {
  return ReaderInformation(device, CcidBuildReaderGetInfo(), out);
}

DriverStatus IFDReaderGetInfoEx(DEVICE_EXTENSION& device, ReplyOut* out) {
  return ReaderInformation(device, CcidBuildReaderGetInfoEx(), out);
}

DriverStatus IFDReaderGetSpecificInfo(DEVICE_EXTENSION& device) {
  return ReaderInformation(device, CcidBuildReaderGetSpecificInfo(), nullptr);
}

DriverStatus IFDReaderGetMode(DEVICE_EXTENSION& device) {
  const CcidMessage message = CcidBuildReaderGetMode();
  CcidReply reply;
  if (DriverStatus rc = CcidExchange(device, message, kLargeChunk, kReplyEscape, &reply); rc != 0) {
    return rc;
  }
  const DriverStatus rc = CcidCheckReply(device, reply, kReplyEscape);
  // The reserved status with both top bits set is refused here even when CcidCheckReply returned
  // success, so that reader_mode is stored only from an accepted reply.
  if (rc != kStatusSuccess || (reply.status() & 0xC0) == 0xC0) {
    return rc != kStatusSuccess ? rc : kStatusUnsuccessful;
  }
  // An accepted reply may still carry no data, and the next line reads its first byte.
  if (reply.data().empty()) return kStatusUnsuccessful;
  device.reader_mode = reply.data()[0];
  return kStatusSuccess;
}

int IFDGetCardStatus(DEVICE_EXTENSION& device) { return GetCardStatus(device); }

// Leaves device.reader_mode as it is; IFDReaderGetMode is the function here that stores the mode
// the reader reports.
DriverStatus IFDReaderSetMode(DEVICE_EXTENSION& device, uint8_t mode) {
  return SimpleEscape(device, CcidBuildReaderSetMode(mode));
}

DriverStatus IFDReaderSwitchSpeed(DEVICE_EXTENSION& device, uint8_t fi, uint8_t di) {
  const CcidMessage message = CcidBuildSwitchSpeed(device.expected_code, fi, di);
  CcidReply reply;
  DriverStatus rc = CcidExchange(device, message, kLargeChunk, kReplyEscape, &reply);
  if (rc == kStatusSuccess) rc = IFDProcessStatus(reply.status(), reply.error());
  // Advanced on failure as well, so the next message built from expected_code carries another
  // sequence. The cast makes 255 wrap to 0.
  device.expected_code = static_cast<uint8_t>(device.expected_code + 1);
  return rc;
}

// The result is that of the exchange alone; the reply's status and error bytes are not looked at,
// and the same holds for IFDEmvLoopBack.
DriverStatus IFDEmvTimerMode(DEVICE_EXTENSION& device, uint16_t value) {
  CcidReply reply;
  return CcidExchange(device, CcidBuildTimerMode(value), kLargeChunk, kReplyEscape, &reply);
}

DriverStatus IFDEmvLoopBack(DEVICE_EXTENSION& device) {
  CcidReply reply;
  return CcidExchange(device, CcidBuildEmvLoopBack(), kLargeChunk, kReplyEscape, &reply);
}

DriverStatus IFDEmvSingleShot(DEVICE_EXTENSION& device) {
  return SimpleEscape(device, CcidBuildSingleShot());
}

DriverStatus IFDProcessEscapeMessages(DEVICE_EXTENSION& device, std::span<const uint8_t> input,
                                      ReplyOut* out) {
  const auto message = CcidBuildPassThrough(input);
  // The builder gives no message in two cases, told apart here: empty input is a bad parameter,
  // anything else did not fit.
  if (!message) return input.empty() ? kStatusInvalidParameter : kStatusNoMemory;
  CcidReply reply;
  if (DriverStatus rc = CcidExchange(device, *message, kLargeChunk, kReplyEscape, &reply); rc != 0) {
    return rc;
  }
  // The caller's sub-code doubles as the sequence number, so the reply is compared with input[0]
  // and not with expected_code.
  if (reply.received < kCcidHeader || reply.sequence() != input[0]) return kStatusUnsuccessful;
  if (reply.failed() || (reply.status() & 0xC0) == 0xC0) {
    return IFDProcessStatus(reply.status(), reply.error());
  }
  // A caller without room gets success before completeness is tested, so a reply cut in its data
  // passes here. out->length keeps the caller's value on this path and on the earlier returns.
  if (out->capacity == 0) return kStatusSuccess;
  if (!reply.complete()) return kStatusUnsuccessful;
  return Deliver(reply.data(), out);
}

DriverStatus IFDSetTransportMechanism(DEVICE_EXTENSION& device, uint8_t mechanism) {
  CcidMessage message = CcidBuildTransportMechanism(device.expected_code, mechanism);
  // CcidExchange would wait for a reply, so its first steps are made directly here: prepare the
  // device, then write.
  PrepareForCommand(device, message);
  const size_t n = WriteUSB(device, message.bytes.size(), message.bytes.data());
  // From here on the device holds the next code, which is why the owed reply is registered under
  // the message's own expected_code. Both steps happen even after a short write.
  device.expected_code = static_cast<uint8_t>(device.expected_code + 1);
  // A reply the reader may send is not read here: a later read passes it over.
  MarkOwed(device, message.expected_code, kReplyEscape);
  return n == message.bytes.size() ? kStatusSuccess : kStatusIoTimeout;
}

DriverStatus IFDGetInterfaceDetails(DEVICE_EXTENSION& device) {
  auto block = std::unique_ptr<READER_CAPABILITY_BLOCK>(new (std::nothrow) READER_CAPABILITY_BLOCK);
  if (!block) return kStatusNoMemory;
  // Needs device.build and its vendor block to be set; neither pointer is tested.
  const VendorBlock& vendor = *device.build->vendor;
  // The strict comparison leaves at least one byte behind each name that the copies below do not
  // touch.
  static_assert(sizeof vendor.reader_name < sizeof block->reader_name &&
                sizeof vendor.vendor_name < sizeof block->vendor_name);
  std::memcpy(block->reader_name, vendor.reader_name, sizeof vendor.reader_name);
  std::memcpy(block->vendor_name, vendor.vendor_name, sizeof vendor.vendor_name);
  // The reference stays valid after the move, because only ownership passes to the device and the
  // block keeps its address.
  READER_CAPABILITY_BLOCK& caps = *block;
  // Installed before the reader is asked, so a failed exchange still leaves the device with a new
  // block holding the names.
  device.capabilities = std::move(block);

  constexpr uint8_t kDetailsSequence = 1;
  CcidReply reply;
  DriverStatus rc =
      CcidExchange(device, CcidBuildReaderGetInfo(kDetailsSequence), kLargeChunk, kReplyEscape, &reply);
  // Each step runs only if the one before succeeded, and none returns early, so the increment of
  // expected_code at the end is reached on every outcome of the exchange.
  if (rc == kStatusSuccess) rc = CcidCheckReply(device, reply, kReplyEscape);
  if (rc == kStatusSuccess && reply.data().size() < 2) rc = kStatusUnsuccessful;
  if (rc == kStatusSuccess) {
    caps.firmware_major = reply.data()[0];
    caps.firmware_minor = reply.data()[1];
    // The version is also copied to the reader extension, but only when a smartcard record exists;
    // the capability block gets it either way.
    if (device.smartcard) {
      device.smartcard->ReaderExtension->firmware_major = caps.firmware_major;
      device.smartcard->ReaderExtension->firmware_minor = caps.firmware_minor;
    }
  }
  device.expected_code = static_cast<uint8_t>(device.expected_code + 1);
  return rc;
}

DriverStatus IFDGetClkFrequencies(DEVICE_EXTENSION& device) {
  ExchangeBlock block{};
  return ioctl_scr(device, kOpClkFrequencies, block) < 1 ? kStatusIoTimeout : kStatusSuccess;
}

DriverStatus IFDGetDataRates(DEVICE_EXTENSION& device) {
  ExchangeBlock block{};
  return ioctl_scr(device, kOpDataRates, block) < 1 ? kStatusIoTimeout : kStatusSuccess;
}

DriverStatus IFDGetInterruptStatus(DEVICE_EXTENSION& device) {
  ExchangeBlock block{};
  (void)ioctl_scr(device, kOpInterruptStatus, block);
  return kStatusSuccess;  // no interrupt
}

void IFDPerformPCCardErase(DEVICE_EXTENSION& device) {
  ExchangeBlock block{};
  (void)ioctl_scr(device, kOpPcCardErase, block);
}

DriverStatus IFDGetDeviceType(DEVICE_EXTENSION&) { return kStatusSuccess; }
DriverStatus IFDGetFwVersion(DEVICE_EXTENSION& device) { return IFDGetDeviceType(device); }

}  // namespace tl::usbreader
