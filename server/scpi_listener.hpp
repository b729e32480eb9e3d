#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "link/connection_threads.hpp"
#include "link/socket.hpp"
#include "server/connection_acceptor.hpp"
#include "server/hardware_server.hpp"

namespace zyl::server {

struct ScpiListenerOptions {
  std::string host = "127.0.0.1";  // the address to listen on
  int port = 5025;                 // 0: any free port (see port())
  // A line longer than this is dropped up to its line feed and reported as
  // an input buffer overrun, so a peer cannot make the server grow.
  std::size_t max_line_bytes = 64 * 1024;
  // As for the JSON-line clients: a peer that stops reading, or vanishes,
  // does not hold its thread for ever.
  double send_timeout_seconds = 5.0;
  int keepalive_idle_seconds = 20;
  int keepalive_interval_seconds = 5;
  int keepalive_probes = 6;
  std::shared_ptr<spdlog::logger> logger;
};

// SCPI over a raw TCP socket, beside the server's JSON-line port: accepted by
// the server's own accept loop (ConnectionAcceptor) and admitted, capped and
// set up by the server's PeerAdmission like every other connection; one
// thread and one server session (labelled "SCPI {address}") per connection,
// each line run by an ScpiSession against the server's request handler.
// Thread-safe; stop() before the server stops.
//
// Locks: none of its own; its connections' (link::ConnectionThreads) is a leaf, and
// the connection threads call the server without it.
class ScpiListener {
 public:
  ScpiListener(ZYLHardwareServer& server, ScpiListenerOptions options);
  ~ScpiListener();
  ScpiListener(const ScpiListener&) = delete;
  ScpiListener& operator=(const ScpiListener&) = delete;

  // Throws when the port cannot be bound.
  void start();
  // Closes every connection and ends every thread.
  void stop();
  int port() const { return port_; }
  std::size_t connection_count() const;

 private:
  void serve(link::TcpStream& stream, link::Ipv4Address address);

  ZYLHardwareServer& server_;
  const ScpiListenerOptions options_;
  const std::shared_ptr<spdlog::logger> logger_;
  std::atomic<bool> running_{false};
  std::atomic<int> port_{0};
  std::unique_ptr<ConnectionAcceptor> acceptor_;
  std::unique_ptr<link::ConnectionThreads> connections_;
};

}  // namespace zyl::server
