/*
 * Carries out card power, protocol set-up and transmit for a smart-card extension, on top of the
 * IFD calls and the protocol engine. Power-on stores and parses the ATR, which fills the card
 * capabilities; protocol set-up picks a protocol and Fi/Di from them; transmit then needs the
 * protocol selected there. The extension, its device and the engine's slot share this state, so a
 * reset or a card removal undoes earlier steps. MinorIoControlCode holds the power function in one
 * call and the protocol mask in another.
 */
#include "smartcard_ext.h"

#include <algorithm>
#include <cstring>

#include "bus_faults.h"
#include "engine/engine.h"
#include "ifd_ops.h"
#include "settings.h"
#include "usb.h"

namespace tl::usbreader {

namespace {

// Gives nullptr also when no reader extension is attached, so callers need only one test.
DEVICE_EXTENSION* DeviceOf(SMARTCARD_EXTENSION& ext) {
  return ext.ReaderExtension ? ext.ReaderExtension->device : nullptr;
}

// Protocols (mask 1 T=0, 2 T=1) named by the TDi bytes of an ATR; T=0 when
// it has no TD1.
uint32_t ProtocolsOfAtr(const uint8_t* atr, size_t n) {
  // Without a format byte no protocol can be told, and the empty mask makes ScardSetProtocol
  // refuse.
  if (n < 2) return 0;
  uint32_t mask = 0;
  // The high four bits say which interface bytes follow: 1, 2 and 4 for TA, TB and TC, and 8 for
  // TD. For 3B 8A 01, y is 8, so the byte 01 is TD1; it names T=1 and the result is mask 2.
  uint8_t y = atr[1] >> 4;
  size_t pos = 2;
  bool any_td = false;
  while (pos < n) {
    // Steps over the TA, TB and TC bytes that are present, so pos lands on TD if there is one. A
    // truncated ATR ends the loop at the next test.
    pos += static_cast<size_t>((y & 1) + ((y >> 1) & 1) + ((y >> 2) & 1));
    if ((y & 8) == 0 || pos >= n) break;
    const uint8_t td = atr[pos++];
    any_td = true;
    if ((td & 0x0F) == 0) mask |= kMaskT0;
    if ((td & 0x0F) == 1) mask |= kMaskT1;
    y = td >> 4;
  }
  return any_td ? mask : kMaskT0;
}

void ClearAtr(SMARTCARD_EXTENSION& ext) {
  std::memset(ext.CardCapabilities.ATR, 0, sizeof ext.CardCapabilities.ATR);
  ext.CardCapabilities.ATRLength = 0;
}

// The next Di of the fall-back: one lower, 7 (RFU) skipped.
uint8_t LowerDi(uint8_t di) {
  // Keeps 0 at 0, as the decrement would otherwise wrap to 255. From 9 the next value is 8, and
  // from 8 it is 6.
  if (di == 0) return 0;
  --di;
  if (di == 7) --di;
  return di;
}

}  // namespace

// Clears the receive frame first, so a failed exchange cannot leave an earlier reply to be read as
// the new one. With neither T=0 nor T=1 current it sends nothing and reports success with an empty
// frame.
uint8_t CallBackHandler(SLOT_INFO& slot, std::span<const uint8_t> block) {
  std::fill(slot.byRecFrame.begin(), slot.byRecFrame.end(), 0);
  slot.wRecFrameLength = 0;
  slot.wRecFramePos = 0;
  SMARTCARD_EXTENSION* ext = slot.SmartcardExtension;
  DEVICE_EXTENSION* device = ext ? DeviceOf(*ext) : nullptr;
  if (!device) return kEngineExchangeFailed;
  if (slot.byCurrentProtocol != kProtocolT0 && slot.byCurrentProtocol != kProtocolT1) return kEngineOk;
  ReplyOut out{slot.byRecFrame.data(), slot.byRecFrame.size()};
  if (IFDTransmitRaw(*device, block, &out) != kStatusSuccess) return kEngineExchangeFailed;
  slot.wRecFrameLength = static_cast<uint32_t>(out.length);
  slot.wRecFramePos = 0;
  return kEngineOk;
}

// Asks the reader whether a card is there. Absence drops what belonged to the card: ATR, selected
// protocol and the replaced flag. A card that is there sets kStatePresent even if a protocol was
// negotiated before, so the shortcut in ScardSetProtocol no longer applies and set-up runs again.
void ScardUpdateCardState(SMARTCARD_EXTENSION& ext) {
  DEVICE_EXTENSION* device = DeviceOf(ext);
  if (!device) return;
  if (GetCardStatus(*device) == 0) {
    ext.ReaderCapabilities.CurrentState = kStateAbsent;
    ClearAtr(ext);
    ext.CardCapabilities.Protocol.Selected = 0;
    device->atr_replaced = 0;
  } else {
    ext.ReaderCapabilities.CurrentState = kStatePresent;
  }
}

// Copies the engine's parsed values into the card capabilities. The ATR must already be stored in
// the extension and parsed in the slot, because Supported is computed from the first and the other
// values come from the second.
uint32_t SmartcardUpdateCardCapabilities(SMARTCARD_EXTENSION& ext) {
  DEVICE_EXTENSION* device = DeviceOf(ext);
  if (!device || !device->slot) return 0;
  const SLOT_INFO& s = *device->slot;
  SCARD_CARD_CAPABILITIES& c = ext.CardCapabilities;
  c.Fl = s.byFa;
  c.Dl = s.byDa;
  c.II = s.byI1;
  c.P = s.byPI1;
  c.N = s.byEGT;
  c.GT = s.wCGT;
  c.Protocol.Supported = ProtocolsOfAtr(c.ATR, c.ATRLength);
  c.Protocol.Selected = s.byCurrentProtocol == kProtocolT1 ? kMaskT1 : kMaskT0;
  c.T0.WI = s.byWI;
  c.T1.IFSC = s.byIFSC;
  c.T1.CWI = s.byCWI;
  c.T1.BWI = s.byBWI;
  c.T1.EDC = (s.byOtherInfo & kT1UsesCrc) ? 0 : 1;
  c.T1.CWT = s.dwCWT;
  c.T1.BWT = s.dwBWT;
  c.T1.BGT = s.byBGT;
  return 0;
}

// Needs Fl and Dl from SmartcardUpdateCardCapabilities, so it runs after it. A PPS is needed when
// the reader's current Fi or Di differs from the card's.
void IsPpsRequired(SMARTCARD_EXTENSION& ext) {
  DEVICE_EXTENSION* device = DeviceOf(ext);
  READER_EXTENSION& rx = *ext.ReaderExtension;
  ReaderParams params;
  const SCARD_CARD_CAPABILITIES& c = ext.CardCapabilities;
  if (device && IFDGetParams(*device, &params) == kStatusSuccess) {
    rx.pps_required = (params.fi != c.Fl || params.di != c.Dl) ? 1 : 0;
  } else {
    // The reader's parameters are unknown: required unless the card runs at the defaults.
    rx.pps_required = (c.Fl != 1 || c.Dl != 1) ? 1 : 0;
  }
}

// Fails for every call and leaves the extension untouched.
DriverStatus ScardRawTransmit(SMARTCARD_EXTENSION&) { return kStatusUnsuccessful; }

namespace {

// Runs one power function. A reset stores the ATR, after any replacement from the ini file, and
// derives the capabilities from it; a power-down only refreshes the card state and passes on the
// reader's status.
DriverStatus ProcessCardPower(SMARTCARD_EXTENSION& ext, DEVICE_EXTENSION& device) {
  PowerRecord power;
  // Cleared before the reader is asked, so a failed reset cannot leave the old card's ATR or
  // protocol in place.
  ClearAtr(ext);
  ext.CardCapabilities.Protocol.Selected = 0;
  const uint32_t function = ext.MinorIoControlCode;
  DriverStatus rc = kStatusSuccess;
  if (function == kPowerColdReset || function == kPowerWarmReset) {
    power.function = static_cast<uint8_t>(function);
    rc = IFDPowerControl(device, power);
    if (rc == kStatusSuccess && power.atr_length <= kMaxAtr) rc = CardSpecificAtrFromRegistry(device, power);
  } else if (function == kPowerDown) {
    // The replacement belonged to the session that ends here.
    device.atr_replaced = 0;
    power.function = 0;
    rc = IFDPowerControl(device, power);
    ScardUpdateCardState(ext);
    return rc;
  } else {
    return kStatusSuccess;
  }
  if (rc == kStatusSuccess && power.atr_length >= 2) {
    ext.ReaderExtension->first_transmit = 1;
    if (power.atr_length > kMaxAtr) {
      rc = kStatusInvalidParameter;
    } else {
      SCARD_CARD_CAPABILITIES& c = ext.CardCapabilities;
      // The order matters from here on: the stored ATR feeds the supported mask, the parse fills
      // the slot, the capabilities copy the slot, and the PPS check compares them with the reader.
      std::memcpy(c.ATR, power.atr, power.atr_length);
      c.ATRLength = static_cast<uint8_t>(power.atr_length);
      SLOT_INFO& slot = *device.slot;
      SetAtrForParse(slot, {power.atr, power.atr_length});
      (void)SCISOATR_PerformATROperation(slot);  // a bad check byte does not fail the power-on
      SmartcardUpdateCardCapabilities(ext);
      IsPpsRequired(ext);
      // A specific mode that cannot be changed (TA2 bit 8 set) needs no PPS.
      if ((slot.byOtherInfo & kSpecificMode) && !(slot.byOtherInfo & kModeMayChange)) {
        ext.ReaderExtension->pps_required = 0;
      }
    }
  }
  if (rc != kStatusSuccess) {
    ClearAtr(ext);
    // Refreshes the state so that the next line can tell a card that was pulled out from one that
    // failed to power up.
    ScardUpdateCardState(ext);
    rc = ext.ReaderCapabilities.CurrentState < 3 ? kStatusCardAbsent : kStatusPowerFailed;
  }
  return rc;
}

}  // namespace

// Guarantees the device and slot that ProcessCardPower dereferences. ScardSetProtocol also comes
// through here for its cold resets.
DriverStatus ScardCardPower(SMARTCARD_EXTENSION& ext) {
  DEVICE_EXTENSION* device = DeviceOf(ext);
  if (!device || !device->slot) return kStatusNoMemory;
  return ProcessCardPower(ext, *device);
}

// Chooses a protocol offered by both sides, then tries Fi/Di with the reader, lowering Di after
// each refusal. The selection, the slot and the negotiated state are updated only once this has
// succeeded; a failure clears the selection.
DriverStatus ScardSetProtocol(SMARTCARD_EXTENSION& ext) {
  DEVICE_EXTENSION* device = DeviceOf(ext);
  if (!device || !device->slot) return kStatusNoMemory;
  SCARD_CARD_CAPABILITIES& c = ext.CardCapabilities;
  const uint32_t requested = ext.MinorIoControlCode;
  if (ext.ReaderCapabilities.CurrentState == kStateNegotiated && (c.Protocol.Selected & requested) != 0) {
    ext.ReaderExtension->protocol_negotiated = 1;
    return kStatusSuccess;
  }
  // One protocol must be common to the request, the card and the reader.
  if ((requested & c.Protocol.Supported & ext.ReaderCapabilities.SupportedProtocols) == 0) {
    c.Protocol.Selected = 0;
    return kStatusNotOffered;
  }
  // T=1 wins when both are possible: a requested mask of 3 gives 1 for a card supporting 3, and 0
  // for a card supporting only T=0.
  const uint8_t protocol = ((requested & kMaskT1) && (c.Protocol.Supported & kMaskT1)) ? 1 : 0;
  uint8_t fi = c.Fl;
  uint8_t di = c.Dl;
  // An active override comes first. Otherwise the ini file may replace the card's values, unless
  // the ATR was itself replaced, in which case the values from that ATR stand.
  if (device->pps_override.active) {
    fi = device->pps_override.fi;
    di = device->pps_override.di;
  } else if (!device->atr_replaced) {
    CheckRegistryForFAndD(*device, &fi, &di);
  }
  SLOT_INFO& slot = *device->slot;
  DriverStatus rc = kStatusSuccess;
  // Default Fi/Di on the protocol already running need no exchange. protocol counts from 0 and
  // byCurrentProtocol from 1, hence the + 1.
  if (!(fi == 1 && di == 1 && protocol + 1 == slot.byCurrentProtocol)) {
    for (;;) {
      if (di == 0) {
        rc = kStatusProtocolFailed;
        break;
      }
      if (IFDSetProtocol(*device, protocol, fi, di) == kStatusSuccess) {
        c.Fl = fi;
        c.Dl = di;
        break;
      }
      // Refused: cold reset and try one Di lower.
      ext.MinorIoControlCode = kPowerColdReset;
      // The power function is read from the field that holds the requested protocol mask, so the
      // mask is put back right after the call. The reset also refills Fl and Dl from the ATR,
      // which is why the fall-back counts down in the local di.
      const DriverStatus reset = ScardCardPower(ext);
      ext.MinorIoControlCode = requested;
      ScardUpdateCardState(ext);
      if (ext.ReaderCapabilities.CurrentState == kStateAbsent) {
        rc = kStatusCardAbsent;
        break;
      }
      // Fi stays the same throughout. Starting at Di 4, the attempts are 4, 3, 2 and 1; after a
      // refusal at 1 the next value is 0 and set-up fails.
      di = LowerDi(di);
      if (reset != kStatusSuccess || di == 0) {
        rc = kStatusProtocolFailed;
        break;
      }
    }
  }
  if (rc != kStatusSuccess) {
    // With no protocol selected, ScardTransmit refuses commands until a set-up succeeds.
    c.Protocol.Selected = 0;
    return rc;
  }
  c.Protocol.Selected = protocol == 1 ? kMaskT1 : kMaskT0;
  slot.byCurrentProtocol = static_cast<uint8_t>(protocol + 1);
  slot.byFi = fi;
  slot.byDi = di;
  ext.ReaderCapabilities.CurrentState = kStateNegotiated;
  return kStatusSuccess;
}

// Sends one command through the extension's own buffers and copies the answer to the caller only
// when it is complete and fits. The refusals up to the size check happen before the command is
// copied in, so they leave both buffers zeroed.
DriverStatus ScardTransmit(SMARTCARD_EXTENSION& ext) {
  DEVICE_EXTENSION* device = DeviceOf(ext);
  if (!device || !device->slot) return kStatusNoMemory;
  auto& req = ext.IoRequest;
  // Zeroed before the checks, so a refusal below reports no bytes.
  if (req.Information) *req.Information = 0;
  std::fill(ext.SmartcardRequest.Buffer.begin(), ext.SmartcardRequest.Buffer.end(), 0);
  std::fill(ext.SmartcardReply.Buffer.begin(), ext.SmartcardReply.Buffer.end(), 0);
  const uint32_t selected = ext.CardCapabilities.Protocol.Selected;
  if (selected == 4) return kStatusUnsuccessful;
  if (selected != kMaskT0 && selected != kMaskT1) return kStatusNotOffered;
  // Nothing is sent before the first power-up.
  if (device->transmit_path != 2) return kEngineCardNotReady;
  // A card's response ends with two status bytes, so a smaller buffer could never take one.
  if (req.ReplyBufferLength < 2) return kStatusInvalidParameter;
  // The engine takes the length as 16 bits, so 0xFFFF is the limit even when the buffer is larger.
  if (req.RequestBufferLength > std::min<size_t>(ext.SmartcardRequest.Buffer.size(), 0xFFFF)) {
    return kStatusNoMemory;
  }
  std::memcpy(ext.SmartcardRequest.Buffer.data(), req.RequestBuffer, req.RequestBufferLength);
  uint8_t* reply = ext.SmartcardReply.Buffer.data();
  size_t reply_length = 0;
  DriverStatus rc;
  // In mode 1 the whole command goes to the reader in an escape transfer; otherwise the protocol
  // engine runs the exchange.
  if (device->reader_mode == 1) {
    ReplyOut out{reply, ext.SmartcardReply.Buffer.size()};
    rc = IFDEscapeTransmit(*device, {ext.SmartcardRequest.Buffer.data(), req.RequestBufferLength}, &out);
    reply_length = out.length;
  } else {
    SLOT_INFO& slot = *device->slot;
    auto& x = slot.commandInfo.xmitInfo;
    x.bySendBuf = ext.SmartcardRequest.Buffer.data();
    x.wSendLen = static_cast<uint16_t>(req.RequestBufferLength);
    x.byRecBuf = reply;
    x.byRecBufSize = ext.SmartcardReply.Buffer.size();
    // Goes in as the receive capacity and comes back as the response length, which is read after
    // the call.
    x.wRecLen = kEngineReceiveCapacity;
    rc = Scard_Transmit(slot);
    reply_length = x.wRecLen;
    // The T=1 engine ended the card's chain with its own S(ABORT request):
    // the response passed the receive capacity.
    if (rc == kEngineProtocolError && slot.byCurrentProtocol == kProtocolT1 &&
        slot.protocolInfo.t1Info.byIFDLastPCB == 0xC2) {
      LogBusFault(*device, BusFault::kT1Capacity,
                  "a T=1 response of more than %u bytes was aborted (S(ABORT)): the driver's receive "
                  "capacity; the command failed",
                  unsigned{kEngineReceiveCapacity});
    }
  }
  if (rc == kStatusSuccess) {
    if (reply_length > req.ReplyBufferLength) {
      rc = kStatusInvalidParameter;  // the status words would be lost: nothing delivered
    } else {
      std::memcpy(req.ReplyBuffer, reply, reply_length);
      if (req.Information) *req.Information = static_cast<uint32_t>(reply_length);
    }
  }
  // Neither the command (a PIN, say) nor the answer stays behind.
  std::fill(ext.SmartcardRequest.Buffer.begin(), ext.SmartcardRequest.Buffer.end(), 0);
  std::fill(ext.SmartcardReply.Buffer.begin(), ext.SmartcardReply.Buffer.end(), 0);
  return rc;
}

}  // namespace tl::usbreader
