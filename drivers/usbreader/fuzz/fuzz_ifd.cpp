// The reader driver's reply path through its IFD entry points: the
// simulated CCID reader of the unit tests (served on a socket, as to a
// driver in pcscd) answers each message with the next reply of the input
// instead of its own, and with its own once the input is spent.
//
// Input: one options byte, then the replies in the script format of
// tl/fuzz/scripted_card.h. Options: bit 0 transmits under T=1 (else T=0),
// bit 1 negotiates the protocol first, bit 2 lets the reader run the APDU
// (reader mode 1).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "build.h"
#include "bundle_info.h"
#include "driver_log.h"
#include "ifdhandler.h"
#include "status.h"
#include "tl/fuzz/fuzz_root.h"
#include "tl/fuzz/scripted_card.h"
#include "tl/sim/ccid_reader.h"
#include "tl/sim/ccid_server.h"
#include "tl/sim/models.h"
#include "tl/usbreader/simwire.h"

namespace {

using namespace tl::usbreader;

class NoLog : public LogSink {
 public:
  void Write(int, std::string_view) override {}
};

struct Rig {
  Rig() {
    const std::string& root = tl::fuzz::FuzzRoot();
    tl::fuzz::WriteRootFile("Info.plist", std::string("<plist><dict><key>CFBundleIdentifier</key><string>") +
                                              kBuildV2.bundle_id +
                                              "</string><key>ifdVendorID</key><string>0x2F5A</string>"
                                              "<key>ifdProductID</key><string>0x0102</string></dict></plist>\n");
    SetInfoPlistPath(root + "/Info.plist");
    reader = std::make_shared<tl::sim::CcidReader>();
    // Set before the server's thread starts: nothing reads the environment
    // while it changes.
    setenv(tl::usbreader::simwire::kEnvVariable, (root + "/r0.sock").c_str(), 1);
    server = std::make_unique<tl::sim::CcidServer>(reader, root + "/r0.sock", 0x0102, 1);
    if (!server->ok()) std::abort();
    SetLogSink(&log);
  }

  NoLog log;
  std::shared_ptr<tl::sim::CcidReader> reader;
  std::unique_ptr<tl::sim::CcidServer> server;
};

RESPONSECODE Control(uint32_t code, std::initializer_list<uint8_t> input, DWORD room) {
  uint8_t tx[16] = {static_cast<uint8_t>(code >> 24), static_cast<uint8_t>(code >> 16),
                    static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  DWORD n = 4;
  for (uint8_t b : input) tx[n++] = b;
  uint8_t rx[300];
  DWORD length = room;
  return IFDHControl(0, tx, n, rx, &length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  if (size < 1) return 0;
  const uint8_t options = data[0];
  rig.reader->ClearFaults();
  rig.reader->ClearSent();  // the logs would grow with every input
  rig.reader->ResetDevice();
  rig.reader->Remove();
  rig.reader->Insert(tl::sim::MakeCardManagerCard());
  for (auto& reply : tl::fuzz::SplitScript({data + 1, size - 1})) {
    rig.reader->AddFault(tl::sim::CcidFault::Raw(0, std::move(reply)));
  }

  if (IFDHCreateChannel(0, 0) == kIfdSuccess) {
    (void)IFDHICCPresence(0);
    UCHAR atr[64];
    DWORD atr_length = 0;
    (void)IFDHPowerICC(0, kIfdPowerUp, atr, &atr_length);
    DWORD length = sizeof atr;
    (void)IFDHGetCapabilities(0, kTagIfdAtr, &length, atr);
    const DWORD protocol = options & 1;
    if (options & 2) (void)IFDHSetProtocolParameters(0, protocol == 1 ? 2 : 1, 0, 0, 0, 0);
    if (options & 4) (void)Control(0x312804, {0, 1}, 0);  // reader set mode 1
    const SCARD_IO_HEADER pci{protocol, 8};
    UCHAR select[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
    UCHAR cplc[] = {0x80, 0xCA, 0x9F, 0x7F, 0x00};
    UCHAR rx[600];
    DWORD rx_length = sizeof rx;
    (void)IFDHTransmitToICC(0, pci, select, sizeof select, rx, &rx_length, nullptr);
    rx_length = 2;  // room for the status word only
    (void)IFDHTransmitToICC(0, pci, cplc, sizeof cplc, rx, &rx_length, nullptr);
    (void)Control(0x31201C, {}, 264);         // reader information
    (void)Control(0x312800, {}, 1);           // reader mode
    (void)Control(0x3136B0, {2}, 264);        // pass-through: get mode
    (void)Control(0x312010, {0x11}, 1);       // switch speed
    (void)IFDHICCPresence(0);
    (void)IFDHPowerICC(0, kIfdPowerDown, atr, &atr_length);
  }
  (void)IFDHCloseChannel(0);
  return 0;
}
