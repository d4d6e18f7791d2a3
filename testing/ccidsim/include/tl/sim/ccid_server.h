// Serves a simulated CCID reader to the reader driver over a UNIX socket
// (the link of tl/usbreader/simwire.h), so that a driver loaded by pcscd in
// its own process reaches the reader and card of the test process.
//
//   auto reader = std::make_shared<tl::sim::CcidReader>();
//   tl::sim::CcidServer server(reader, root.Path("r0.sock"), 0x0102, 1);
//   setenv("TL_USBREADER_SIM", server.path().c_str(), 1);
//
// One connection holds the device at a time; a second one is refused as
// busy until the first closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tl/sim/ccid_reader.h"

namespace tl::sim {

class CcidServer {
 public:
  // Listens at once; ok() tells whether it could.
  CcidServer(std::shared_ptr<CcidReader> reader, std::string socket_path, uint16_t product_id,
             uint32_t location_id, uint16_t vendor_id = kVendorId);
  ~CcidServer();
  CcidServer(const CcidServer&) = delete;
  CcidServer& operator=(const CcidServer&) = delete;

  // The vendor id of the maker's readers, as the driver bundles list it.
  static constexpr uint16_t kVendorId = 0x2F5A;

  bool ok() const { return listen_fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Connections that opened the device so far.
  int Opens() const { return opens_.load(); }

 private:
  void Accept();
  void Serve(int fd);
  // Joins the connections that ended and closes their sockets (under mu_),
  // so that a long run of opens holds no more than the live ones.
  void ReapFinished();

  std::shared_ptr<CcidReader> reader_;
  std::string path_;
  uint16_t vendor_;
  uint16_t product_;
  uint32_t location_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mu_;  // guards clients_, client_fds_, finished_ and holder_
  std::vector<std::thread> clients_;
  std::vector<int> client_fds_;
  std::vector<int> finished_;  // connections whose Serve returned
  int holder_ = -1;
  std::atomic<int> opens_{0};
};

}  // namespace tl::sim
