// Serves a simulated card to pcscd's vpcd reader over TCP.
//
// The card is inserted by connecting to the reader's port and removed by
// closing the connection. Messages both ways are a 2-byte big-endian length
// and a payload; a 1-byte payload from the reader is a control code (power
// off, power on, reset, get ATR), any other payload a command APDU whose
// answer goes back the same way.
//
// Faults as the reader sees them: a `remove` switch closes the connection
// before the answer (pcscd then gives an empty answer and reports the card
// gone); `mute` and `reset` send an empty answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tl/sim/card.h"

namespace tl::e2e {

// Where the rig's vpcd reader listens (TL_VPCD_HOST / TL_VPCD_PORT), nullopt
// outside the rig.
struct VpcdAddress {
  std::string host;
  uint16_t port;
};
std::optional<VpcdAddress> RigAddress();
// The rig's reader friendly name (TL_RIG_READER), "" outside the rig. vpcd
// shows two slots: "<name> 00 00" on the rig's port, "<name> 00 01" on the
// next one.
std::string RigReaderName();

class VpcdBridge {
 public:
  VpcdBridge(std::shared_ptr<sim::Card> card, VpcdAddress address);
  ~VpcdBridge();  // removes the card
  VpcdBridge(const VpcdBridge&) = delete;
  VpcdBridge& operator=(const VpcdBridge&) = delete;

  // Connects (the reader sees a card) and, under the rig, waits until pcscd
  // shows the card present with its ATR, so that a client started next
  // finds it. A card that a `remove` switch took away is put back first.
  // False when no connection came, or pcscd did not show the card, within
  // timeout.
  [[nodiscard]] bool Insert(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Closes the connection and, under the rig, waits (bounded) until pcscd
  // shows the reader empty. No-op when out.
  void Remove();

  // True while connected; false after Remove() or once a `remove` switch
  // fired (the bridge then closed the connection itself).
  bool Inserted() const { return connected_.load(); }

  // Number of command APDUs answered so far.
  uint64_t Commands() const { return commands_.load(); }

 private:
  void Serve(int fd);
  void Stop();

  std::shared_ptr<sim::Card> card_;
  VpcdAddress address_;
  std::mutex mu_;  // guards fd_ and thread_
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> commands_{0};
};

}  // namespace tl::e2e
