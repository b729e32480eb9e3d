#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "link/json_line.hpp"

namespace zyl::link {
class UdpSocket;
}

namespace zyl::sim {

// Answers discovery queries for a server on host:port. Queries sent to the
// served address arrive on a socket bound to it; a server on a loopback
// address also listens on the loopback broadcast address, so several
// servers on 127.0.0.x with one port all hear one query. Every reply leaves
// from the served address, so the client probes the address that answered.
class DiscoveryResponder {
 public:
  using ReplyBuilder = std::function<link::Json()>;

  DiscoveryResponder(std::string host, std::uint16_t port, ReplyBuilder reply,
                     std::shared_ptr<spdlog::logger> logger);
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // Binds and starts answering. Throws when the served address cannot be
  // bound; a broadcast address that cannot be bound only logs a warning.
  void start();
  void stop();

 private:
  void receive_loop(link::UdpSocket& socket);

  const std::string host_;
  const std::uint16_t port_;
  const ReplyBuilder reply_;
  const std::shared_ptr<spdlog::logger> logger_;
  std::unique_ptr<link::UdpSocket> served_socket_;
  std::unique_ptr<link::UdpSocket> broadcast_socket_;
  std::vector<std::thread> threads_;
  std::atomic<bool> running_{false};
};

}  // namespace zyl::sim
