// IFD handler entry points: a logical unit number selects the reader's
// records (Lun >> 16), each call holds the reader's mutex, and driver
// statuses become IFD result codes.
#include "ifdhandler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "build.h"
#include "device_setup.h"
#include "driver_log.h"
#include "smartcard_ext.h"
#include "status.h"
#include "usb.h"

namespace tl::usbreader {
namespace {

constexpr size_t kReaders = 16;
// The leading 4 bytes are the control code, and the rest has to fit into control_input.
constexpr DWORD kMaxControlInput = 4 + kControlBufferSize;
constexpr DWORD kReaderInfoCapacity = 264;

// Records and mutexes are parallel tables with the same index. They are static, so a record
// outlives its channel, and opening the channel again has to reset what the last close left in it.
DEVICE_EXTENSION sDeviceExtension[kReaders];
std::mutex pmMutex[kReaders];

// The record of a Lun, or nullptr for an index outside the tables.
DEVICE_EXTENSION* RecordOf(DWORD lun, std::mutex** mu) {
  // Lun 0x00010000 gives index 1, and the low 16 bits play no part. 0x00100000 gives 16 and is
  // refused. The mutex is only handed out here; the caller must lock it before touching the
  // record.
  const DWORD index = lun >> 16;
  if (index >= kReaders) return nullptr;
  *mu = &pmMutex[index];
  return &sDeviceExtension[index];
}

// The format must begin with a %s conversion exactly when vendor is given, as the arguments are
// chosen by that pointer. Longer text is cut to 127 characters.
void LogVersion(const char* format, const char* vendor) {
  const uint8_t* v = ThisBuild().version;
  char line[128];
  if (vendor) {
    std::snprintf(line, sizeof line, format, vendor, v[0], v[1], v[2]);
  } else {
    std::snprintf(line, sizeof line, format, v[0], v[1], v[2]);
  }
  DriverLog(line);
}

// Channel close: everything the record owns is freed, the device closed.
RESPONSECODE Release(DEVICE_EXTENSION& d) {
  // Raised first and left at 1, so Presence answers with an error until a new channel is created.
  // The caller must already hold the mutex, which cannot be locked twice by one thread.
  d.closing = 1;
  ReleaseDevice(d);
  const int closed = CloseUSB(d);
  LogVersion("DOZ3udo driver ver%d.%d.%d unloaded successfully.........................", nullptr);
  return closed ? kIfdSuccess : kIfdCommunicationError;
}

RESPONSECODE Presence(DEVICE_EXTENSION& d) {
  if (d.closing || !d.smartcard) return kIfdCommunicationError;
  SMARTCARD_EXTENSION& ext = *d.smartcard;
  READER_EXTENSION& rx = *ext.ReaderExtension;
  const bool present = GetCardStatus(d) == 1;
  // Kept for IFDHTransmitToICC, which refuses to send while the state is absent and does not ask
  // the reader again.
  ext.ReaderCapabilities.CurrentState = present ? kStatePresent : kStateAbsent;
  if (present) {
    // A pending change is reported once as the opposite of the real state. If a card was swapped
    // between two polls, the first poll says not present and the next says present, so the caller
    // sees a removal and an insertion.
    if (d.card_changed) {
      d.card_changed = 0;
      return kIfdIccNotPresent;
    }
    return kIfdIccPresent;
  }
  if (d.card_changed) {
    d.card_changed = 0;
    return kIfdIccPresent;
  }
  // Reached only when the slot is empty and no change is pending. The negotiation state of the old
  // card is dropped, so the next card starts with its own protocol selection.
  rx.pps_required = 0;
  rx.protocol_set = 0;
  rx.first_transmit = 1;
  rx.protocol_negotiated = 0;
  d.atr_replaced = 0;
  d.pps_override = {0, 1, 1};
  return kIfdIccNotPresent;
}

}  // namespace
}  // namespace tl::usbreader

using namespace tl::usbreader;

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD /*Channel*/) {
  std::mutex* mu = nullptr;
  DEVICE_EXTENSION* d = RecordOf(Lun, &mu);
  if (!d) return kIfdCommunicationError;
  std::lock_guard lock(*mu);
  // Must precede the Presence call below, which would fail on the flag left by an earlier close.
  d->closing = 0;
  d->build = &ThisBuild();
  d->reader_index = Lun >> 16;
  if (DriverStatus rc = PcscAddDevice(d); rc != kStatusSuccess) return IFDProcessErrorStatus(rc);
  if (OpenUSB(*d, d->reader_index) != 1) {
    Release(*d);
    return kIfdCommunicationError;
  }
  SMARTCARD_EXTENSION& ext = *d->smartcard;
  READER_EXTENSION& rx = *ext.ReaderExtension;
  ext.CardCapabilities.Protocol.Selected = kMaskT0;
  // The request is passed through the record, not as arguments: input, both lengths and the
  // control code have to be in place before ScardGenericIOCTL runs.
  std::memset(d->control_input, 0, sizeof d->control_input);
  d->control_input_length = 1;
  d->control_output_length = kReaderInfoCapacity;
  rx.control_code = kCtlReaderGetInfo;
  if (ScardGenericIOCTL(ext) != kStatusSuccess) {
    Release(*d);
    return kIfdCommunicationError;
  }
  std::memset(d->control_output, 0, sizeof d->control_output);
  // Readers that answer in 512-byte chunks: information data bytes 1 and 2.
  if (rx.reader_info[2] > 4 && rx.reader_info[3] != 0) d->large_transfer = 1;
  // An empty slot is no reason to fail the open. Presence is called directly because
  // IFDHICCPresence would lock the same mutex again.
  if (Presence(*d) == kIfdCommunicationError) {
    Release(*d);
    return kIfdCommunicationError;
  }
  LogVersion("Loaded %s driver for DOZ3udo ver%d.%d.%d successfully.............",
             ThisBuild().vendor->vendor_name);
  return kIfdSuccess;
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
  std::mutex* mu = nullptr;
  DEVICE_EXTENSION* d = RecordOf(Lun, &mu);
  if (!d) return kIfdCommunicationError;
  std::lock_guard lock(*mu);
  return Release(*d);
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
  std::mutex* mu = nullptr;
  DEVICE_EXTENSION* d = RecordOf(Lun, &mu);
  if (!d || !Length) return kIfdCommunicationError;
  std::lock_guard lock(*mu);
  switch (Tag) {
    case kTagIfdThreadSafe:
    case kTagIfdSlotsNumber:
    case kTagIfdSimultaneousAccess:
      // With no room or no buffer the call still succeeds, but writes nothing.
      if (*Length != 0 && Value) {
        *Length = 1;
        Value[0] = Tag == kTagIfdSimultaneousAccess ? kReaders : 1;
      }
      return kIfdSuccess;
    case kTagIfdAtr: {
      const size_t atr = d->smartcard ? d->smartcard->CardCapabilities.ATRLength : 0;
      // An ATR longer than the caller's room is cut to fit, and the length returned is the number
      // of bytes copied. Without a card record it is 0.
      const size_t n = std::min<size_t>(atr, *Length);
      if (n > 0 && Value) std::memcpy(Value, d->smartcard->CardCapabilities.ATR, n);
      *Length = static_cast<DWORD>(n);
      return kIfdSuccess;
    }
    default:
      return ((Tag >> 8) == 2 || (Tag >> 8) == 3) ? kIfdSuccess : kIfdCommunicationError;
  }
}

RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) { return kIfdErrorTag; }

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR, UCHAR, UCHAR, UCHAR) {
  std::mutex* mu = nullptr;
  DEVICE_EXTENSION* d = RecordOf(Lun, &mu);
  if (!d) return kIfdCommunicationError;
  std::lock_guard lock(*mu);
  if (!d->smartcard || !d->slot) return kIfdCommunicationError;
  SMARTCARD_EXTENSION& ext = *d->smartcard;
  ext.MinorIoControlCode = Protocol & 0x0F;
  const DriverStatus rc = ScardSetProtocol(ext);
  // The slot keeps the old protocol when the selection fails. The two flags below are set in
  // either case, which stops IFDHTransmitToICC from selecting a protocol by itself until a
  // power-up or an empty slot clears them.
  if (rc == kStatusSuccess) d->slot->byCurrentProtocol = static_cast<uint8_t>(Protocol);
  ext.ReaderExtension->protocol_negotiated = 1;
  ext.ReaderExtension->protocol_set = 1;
  return IFDProcessErrorStatus(rc);
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
  std::mutex* mu = nullptr;
  DEVICE_EXTENSION* d = RecordOf(Lun, &mu);
  if (!d) return kIfdErrorPowerAction;
  std::lock_guard lock(*mu);
  if (!d->usb || !d->smartcard) return kIfdErrorPowerAction;
  SMARTCARD_EXTENSION& ext = *d->smartcard;
  READER_EXTENSION& rx = *ext.ReaderExtension;
  RESPONSECODE result = kIfdErrorPowerAction;
  if (Action == kIfdPowerDown) {
    ext.MinorIoControlCode = kPowerDown;  // the power operation clears the ATR
  } else if (Action == kIfdPowerUp || Action == kIfdReset) {
    // Power-up and reset both become a cold reset; an unknown action becomes 0, which skips the
    // power operation and leaves the error result.
    ext.MinorIoControlCode = kPowerColdReset;
    rx.first_transmit = 1;
  } else {
    ext.MinorIoControlCode = 0;
  }
  if (ext.MinorIoControlCode != 0 && ScardCardPower(ext) == kStatusSuccess) {
    if (Action == kIfdPowerDown) {
      result = kIfdSuccess;
    } else if (ext.CardCapabilities.ATRLength == 0) {
      result = kIfdCommunicationError;
    } else if (Atr && AtrLength) {
      *AtrLength = ext.CardCapabilities.ATRLength;
      std::memcpy(Atr, ext.CardCapabilities.ATR, ext.CardCapabilities.ATRLength);
      // A fresh ATR voids the earlier protocol choice, so the first transmit after it may
      // negotiate again.
      rx.protocol_set = 0;
      rx.protocol_negotiated = 0;
      rx.first_transmit = 1;
      ext.ReaderCapabilities.CurrentState = kStatePresent;
      result = kIfdSuccess;
    }
  }
  d->reader_mode = 0;
  d->transmit_path = 2;
  ext.IoRequest.RequestBufferLength = 0;
  return result;
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, SCARD_IO_HEADER*) {
  std::mutex* mu = nullptr;
  DEVICE_EXTENSION* d = RecordOf(Lun, &mu);
  if (!d || !RxLength || !TxBuffer || !RxBuffer) return kIfdCommunicationError;
  std::lock_guard lock(*mu);
  if (!d->smartcard) return kIfdCommunicationError;
  SMARTCARD_EXTENSION& ext = *d->smartcard;
  READER_EXTENSION& rx = *ext.ReaderExtension;
  // Saved before the length is zeroed, so that each early return below reports no data.
  const DWORD room = *RxLength;
  *RxLength = 0;
  if (ext.ReaderCapabilities.CurrentState == kStateAbsent) return kIfdIccNotPresent;
  // Selects the protocol on the first transmit if the card requires it and nobody has done so. The
  // flags are raised before the attempt, so it is made once per power-up even when it fails.
  if (rx.pps_required && !rx.protocol_set && rx.first_transmit && !rx.protocol_negotiated) {
    if (SendPci.Protocol > 1) return kIfdCommunicationError;
    rx.first_transmit = 0;
    rx.protocol_set = 1;
    ext.MinorIoControlCode = SendPci.Protocol == 1 ? kMaskT1 : kMaskT0;
    if (ScardSetProtocol(ext) != kStatusSuccess) return kIfdCommunicationError;
  }
  ext.MajorIoControlCode = kIoctlSmartcardTransmit;
  // The request points straight at the caller's buffers, so these pointers are good only for the
  // length of this call.
  ext.IoRequest.RequestBuffer = TxBuffer;
  ext.IoRequest.RequestBufferLength = TxLength;
  ext.IoRequest.ReplyBuffer = RxBuffer;
  ext.IoRequest.ReplyBufferLength = room;
  auto& protocol = ext.CardCapabilities.Protocol;
  if (SendPci.Protocol == 0) {
    if ((protocol.Supported & kMaskT0) == 0) return kIfdCommunicationError;
    protocol.Selected = kMaskT0;
  } else if (SendPci.Protocol == 1) {
    if ((protocol.Supported & kMaskT1) == 0) return kIfdCommunicationError;
    protocol.Selected = kMaskT1;
  }
  const DriverStatus rc = ScardTransmit(ext);
  *RxLength = ext.IoRequest.Information ? *ext.IoRequest.Information : 0;
  return IFDProcessErrorStatus(rc);
}

RESPONSECODE IFDHControl(DWORD Lun, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer, PDWORD RxLength) {
  std::mutex* mu = nullptr;
  DEVICE_EXTENSION* d = RecordOf(Lun, &mu);
  // The 4-byte code and at most 2048 bytes of input.
  if (!d || !TxBuffer || !RxLength || TxLength < 4 || TxLength > kMaxControlInput) {
    return kIfdCommunicationError;
  }
  std::lock_guard lock(*mu);
  if (!d->smartcard) return kIfdCommunicationError;
  SMARTCARD_EXTENSION& ext = *d->smartcard;
  ext.CardCapabilities.Protocol.Selected = kMaskT0;
  ext.IoRequest.RequestBufferLength = TxLength - 2;
  // The code is read with the high byte first: 01 02 03 04 gives 0x01020304. The bytes are widened
  // before the shift, since a promoted int would overflow for a top byte of 0x80 or more.
  ext.ReaderExtension->control_code = uint32_t{TxBuffer[0]} << 24 | uint32_t{TxBuffer[1]} << 16 |
                                      uint32_t{TxBuffer[2]} << 8 | TxBuffer[3];
  std::memset(d->control_input, 0, sizeof d->control_input);
  std::memset(d->control_output, 0, sizeof d->control_output);
  std::memcpy(d->control_input, TxBuffer + 4, TxLength - 4);
  d->control_input_length = TxLength - 4;
  d->control_output_length = static_cast<uint32_t>(std::min<DWORD>(*RxLength, kControlBufferSize));
  const DriverStatus rc = ScardGenericIOCTL(ext);
  RESPONSECODE result = kIfdCommunicationError;
  if (rc == kStatusSuccess) {
    const DWORD produced = d->control_output_length;
    // control_output_length goes in as the room and comes back as the bytes produced. With room
    // for 100 and 5 produced, the caller gets 5.
    if (*RxLength >= produced) *RxLength = produced;
    if (*RxLength > 0 && RxBuffer) std::memcpy(RxBuffer, d->control_output, *RxLength);
    result = kIfdSuccess;
  }
  // Cleared on success and failure alike, so one request's data does not linger in the record for
  // the next.
  std::memset(d->control_input, 0, sizeof d->control_input);
  std::memset(d->control_output, 0, sizeof d->control_output);
  return result;
}

// More than a query: a call can use up the pending change flag, so a second call straight after
// may answer differently.
RESPONSECODE IFDHICCPresence(DWORD Lun) {
  std::mutex* mu = nullptr;
  DEVICE_EXTENSION* d = RecordOf(Lun, &mu);
  if (!d) return kIfdCommunicationError;
  std::lock_guard lock(*mu);
  return Presence(*d);
}
