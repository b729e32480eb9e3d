#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/spdlog.h>

#include "instrument/clock.hpp"
#include "link/connection_threads.hpp"
#include "link/socket.hpp"
#include "server/vxi11/record_marking.hpp"

namespace zyl::server::vxi11 {

// Answers one received message: the reply message, or none to end the
// connection (the message was no call).
using MessageAnswer = std::function<std::optional<std::string>(std::string_view message)>;

struct RpcStreamOptions {
  RecordLimits limits;
  // A record that has begun must be complete within this time; between
  // records a connection may stay quiet (keepalive notices a vanished peer).
  double record_timeout_seconds = 10.0;
  // A connection quiet between records for this long is closed; none: it
  // may stay open (the instrument links of a script sitting idle).
  std::optional<double> idle_timeout_seconds;
};

// Serves the calls of one TCP connection in turn until the peer closes it,
// breaks a bound, stops half-way through a record for longer than the
// timeout, or sends a message that is no call. Returns the reason it ended,
// for the log. Errors of the stream end it too and are not thrown.
std::string serve_rpc_stream(link::TcpStream& stream, const RpcStreamOptions& options, instrument::Clock& clock,
                             const MessageAnswer& answer);

// A client's side: reads from `stream` until `assembler` holds one whole
// record and returns it, keeping in `pending` what was read past it. None
// when the record breaks the assembler's bounds; link::LinkConnectionError
// when the peer closes first.
std::optional<std::string> receive_record(link::TcpStream& stream, RecordAssembler& assembler, std::string& pending);

// Admits a connection's peer (true) or refuses it; `release` is called once
// for every admitted peer when its connection ends. Either may be empty.
struct AdmissionHooks {
  std::function<bool(link::Ipv4Address)> admit;
  std::function<void(link::Ipv4Address)> release;
};

struct TcpServiceOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port (see port())
  // Connections served at once; one more is closed at once.
  std::size_t max_connections = 16;
  double send_timeout_seconds = 5.0;
  int keepalive_idle_seconds = 20;
  int keepalive_interval_seconds = 5;
  int keepalive_probes = 6;
  AdmissionHooks admission;
};

// A TCP listener with one thread per admitted connection, bounded in
// number. The handler serves one connection and returns when it ends; stop()
// shuts every stream down so that blocked handlers return.
class TcpService {
 public:
  using Handler = std::function<void(link::TcpStream& stream, link::Ipv4Address peer)>;

  TcpService(std::string name, TcpServiceOptions options, Handler handler, std::shared_ptr<spdlog::logger> logger);
  ~TcpService();
  TcpService(const TcpService&) = delete;
  TcpService& operator=(const TcpService&) = delete;

  // Throws link::LinkIOError when the port cannot be bound.
  void start();
  void stop();
  std::uint16_t port() const { return port_; }
  std::size_t connection_count() const;

 private:
  void accept_loop();
  void admit(std::unique_ptr<link::TcpStream> stream);

  const std::string name_;
  const TcpServiceOptions options_;
  const Handler handler_;
  const std::shared_ptr<spdlog::logger> logger_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint16_t> port_{0};
  std::unique_ptr<link::TcpListener> listener_;
  std::thread accept_thread_;
  link::ConnectionThreads connections_;
};

}  // namespace zyl::server::vxi11
