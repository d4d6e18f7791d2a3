// tlsimvpcd: serves one simulated card to a vpcd reader, driven by command
// lines on standard input or, with --control, on a FIFO (so that it runs in
// the background without a terminal).
//
//   tlsimvpcd [--host H] [--port P]
//             [--model gsc|piv|op|auto|gscv2-realistic|piv-realistic|op-realistic]
//             [--t0] [--serial HEX8] [--absent] [--control FIFO]
//   tlsimvpcd --registry op-realistic
//
// Host and port default to the rig's TL_VPCD_HOST / TL_VPCD_PORT. The card
// is inserted at start unless --absent; in the rig, "ready" comes once the
// rig's reader reports it. gscv2-realistic is the GSC-IS v2 card the
// module's tests and the demonstration use (containers, keys and
// certificates made at start, PIN 271828); piv-realistic is the PIV card of
// the card-service layer's PIV tests (an RSA 2048 PIV authentication key
// made at start and its certificate, PIN 271828); op-realistic is the Open
// Platform card of the module's end-to-end test (a 1024-bit PKI key made at
// start and its certificate, a static credential, PIN 271828); the other
// models carry the card manager only. --registry op-realistic prints the
// card-discovery profile that the Open Platform module needs for that card,
// as .reg lines. Commands, one per line, each answered by "ok" or
// "error <reason>" on standard output:
//   insert | remove | log | clearlog | quit
// End of standard input quits as well; --control FIFO creates the FIFO
// (mode 0600) and serves any number of writers until "quit" or a signal.
// Quitting takes the card out; in the rig, tlsimvpcd ends once the reader
// reports it gone.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "piv_module_session.h"
#include "served_card.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/op_card.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: tlsimvpcd [--host H] [--port P] [--model %s]"
               " [--t0] [--serial HEX8] [--absent] [--control FIFO]\n"
               "       tlsimvpcd --registry op-realistic\n",
               tl::e2e::ServedModels());
  return 2;
}

// Answers the commands of the stream; true when "quit" was among them.
bool Serve(std::istream& in, tl::e2e::VpcdBridge& bridge, tl::sim::SimCard& card) {
  std::string line;
  while (std::getline(in, line)) {
    if (line == "insert") {
      std::cout << (bridge.Insert() ? "ok" : "error cannot reach vpcd") << std::endl;
    } else if (line == "remove") {
      bridge.Remove();
      std::cout << "ok" << std::endl;
    } else if (line == "log") {
      std::cout << tl::sim::FormatLog(card.Log()) << "ok" << std::endl;
    } else if (line == "clearlog") {
      card.ClearLog();
      std::cout << "ok" << std::endl;
    } else if (line == "quit") {
      return true;
    } else if (!line.empty()) {
      std::cout << "error unknown command" << std::endl;
    }
  }
  return false;
}

// Takes the card out; in the rig, returns once the reader reports it gone,
// so that a card served next is not taken for this one.
int Leave(tl::e2e::VpcdBridge& bridge) {
  const bool wasIn = bridge.Inserted();
  bridge.Remove();
  const std::string rig = tl::e2e::RigReaderName();
  if (!wasIn || rig.empty()) return 0;
  const std::string reader = rig + " 00 00";
  DRXCOMCONTEXT context = -1;
  if (drxcomEstablishContext(&context) != 0) return 1;
  uint32_t state = DRXCOM_STATE_UNAWARE;
  bool ok = drxcomGetCardState(context, 0, reader.c_str(), &state) == 0;
  for (int round = 0; ok && (state & DRXCOM_STATE_BITS & DRXCOM_STATE_PRESENT); ++round) {
    ok = round < 20 && drxcomGetCardState(context, 10000, reader.c_str(), &state) == 0;
  }
  (void)drxcomReleaseContext(context);
  if (!ok) std::fprintf(stderr, "tlsimvpcd: the reader %s still reports the card\n", reader.c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<tl::e2e::VpcdAddress> address = tl::e2e::RigAddress();
  tl::sim::CardOptions options;
  std::string model = "auto";
  bool absent = false;
  std::string control;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--host" && has_value) {
      if (!address) address = tl::e2e::VpcdAddress{"", 0};
      address->host = argv[++i];
    } else if (arg == "--port" && has_value) {
      if (!address) address = tl::e2e::VpcdAddress{"127.0.0.1", 0};
      char* end = nullptr;
      const unsigned long p = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || p == 0 || p > 65535) return Usage();
      address->port = static_cast<uint16_t>(p);
    } else if (arg == "--model" && has_value) {
      model = argv[++i];
    } else if (arg == "--registry" && has_value && argc == 3) {
      if (std::string(argv[++i]) != "op-realistic") return Usage();
      std::cout << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Card Discovery\\Profiles]\n\n"
                << tl::sim::OpProfileRegistry("SimOP", tl::sim::OpProfileContainers());
      return 0;
    } else if (arg == "--t0") {
      options.t0_only = true;
    } else if (arg == "--serial" && has_value) {
      const char* s = argv[++i];
      char* end = nullptr;
      const unsigned long v = std::strtoul(s, &end, 16);
      if (std::strlen(s) != 8 || *end != '\0') return Usage();
      options.serial = static_cast<uint32_t>(v);
    } else if (arg == "--absent") {
      absent = true;
    } else if (arg == "--control" && has_value) {
      control = argv[++i];
    } else {
      return Usage();
    }
  }
  // The served card keeps its keys alive through its owner.
  const std::optional<tl::e2e::ServedCard> served = tl::e2e::MakeServedCard(model, options);
  if (!served) return Usage();
  if (!address || address->host.empty() || address->port == 0) {
    std::fprintf(stderr, "tlsimvpcd: no vpcd address (--host/--port or the rig's TL_VPCD_*)\n");
    return 2;
  }

  const std::shared_ptr<tl::sim::SimCard> card = served->sim;
  tl::e2e::VpcdBridge bridge(card, *address);
  if (!absent && !bridge.Insert()) {
    std::fprintf(stderr, "tlsimvpcd: cannot reach vpcd at %s:%u\n", address->host.c_str(),
                 address->port);
    return 1;
  }
  // pcscd notices the card on its next poll of the reader: a program started
  // after "ready" finds it there.
  if (const std::string rig = tl::e2e::RigReaderName(); !absent && !rig.empty() &&
                                                        !tl::piv::testing::WaitForCard(rig + " 00 00")) {
    std::fprintf(stderr, "tlsimvpcd: the reader %s 00 00 does not report the card\n", rig.c_str());
    return 1;
  }
  std::cout << "ready" << std::endl;

  if (control.empty()) {
    Serve(std::cin, bridge, *card);
    return Leave(bridge);
  }
  if (mkfifo(control.c_str(), 0600) != 0) {
    std::fprintf(stderr, "tlsimvpcd: cannot create the FIFO %s: %s\n", control.c_str(), std::strerror(errno));
    return 1;
  }
  // Each writer's lines in turn; a writer closing its end is not the end.
  bool quit = false;
  while (!quit) {
    std::ifstream in(control);
    if (!in) break;
    quit = Serve(in, bridge, *card);
  }
  unlink(control.c_str());
  return Leave(bridge);
}
