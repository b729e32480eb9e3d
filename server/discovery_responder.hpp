#pragma once


#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "link/socket.hpp"

#include "link/json_line.hpp"

namespace zyl::link {
class UdpSocket;
}

namespace zyl::server {

// Answers discovery queries for a server on host:port. Queries sent to the
// served address arrive on a socket bound to it; a server on a loopback
// address also listens on the loopback broadcast address, so several
// servers on 127.0.0.x with one port all hear one query. Every reply leaves
// from the served address, so the client probes the address that answered.
//
// A query's sender address is whatever the datagram claims, so a reply can be
// aimed at a third party: replies are kept small by the server, go only to
// senders the filter allows, and are limited to MAX_REPLIES_PER_SECOND.
class DiscoveryResponder {
 public:
  using ReplyBuilder = std::function<link::Json()>;
  using SenderFilter = std::function<bool(link::Ipv4Address)>;

  static constexpr int MAX_REPLIES_PER_SECOND = 20;

  DiscoveryResponder(std::string host, std::uint16_t port, ReplyBuilder reply,
                     std::shared_ptr<spdlog::logger> logger, SenderFilter sender_allowed = {});
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // Binds and starts answering. Throws when the served address cannot be
  // bound; a broadcast address that cannot be bound only logs a warning.
  void start();
  void stop();

 private:
  void receive_loop(link::UdpSocket& socket);
  bool take_reply_slot();

  const std::string host_;
  const std::uint16_t port_;
  const ReplyBuilder reply_;
  const std::shared_ptr<spdlog::logger> logger_;
  const SenderFilter sender_allowed_;
  std::mutex rate_mutex_;
  std::chrono::steady_clock::time_point window_start_{};
  int replies_in_window_ = 0;
  std::unique_ptr<link::UdpSocket> served_socket_;
  std::unique_ptr<link::UdpSocket> broadcast_socket_;
  std::vector<std::thread> threads_;
  std::atomic<bool> running_{false};
};

}  // namespace zyl::server
