#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/spdlog.h>

#include "instrument/clock.hpp"
#include "link/socket.hpp"
#include "server/vxi11/rpc_message.hpp"
#include "server/vxi11/rpc_transport.hpp"
#include "server/vxi11/vxi11_device.hpp"
#include "server/vxi11/vxi11_protocol.hpp"

namespace zyl::server::vxi11 {

struct Vxi11ServerOptions {
  // The core channel's listener: address, port (0: any), connection bound
  // and admission.
  TcpServiceOptions core;
  // The abort channel's listener, on the same address.
  std::uint16_t abort_port = 0;
  std::size_t max_abort_connections = 8;
  // Bounds of each connection's records; a record must hold a whole
  // device_write of max_recv_size bytes and its call header.
  RpcStreamOptions stream;
  std::size_t max_links_per_connection = 4;
  // Data bytes of one device_write, as told to the client in create_link.
  std::uint32_t max_recv_size = 64 * 1024;
  // A program message collected over device_write calls until its end; beyond
  // it the message is given up and the writes answer I/O error.
  std::size_t max_message_bytes = 1024 * 1024;
  // Data bytes of one device_read reply, whatever requestSize asks for.
  std::size_t max_read_bytes = 64 * 1024;
  // io_timeout and lock_timeout (milliseconds from the client) are cut to
  // this, so no call holds its connection's thread for longer.
  double max_wait_seconds = 120.0;
  // The device names create_link accepts (case does not matter); others
  // are answered "device not accessible".
  std::vector<std::string> device_names{"inst0"};
  std::shared_ptr<spdlog::logger> logger;
};

// A VXI-11 instrument server: the core channel (program 0x0607AF) and the
// abort channel (0x0607B0) over TCP, each link a session of `devices`, all
// links sharing `lock`. Link ids are random and honoured only on the
// connection that created them; a connection's links are destroyed, and
// their lock given back, when it ends. Thread-safe.
class Vxi11Server {
 public:
  Vxi11Server(Vxi11DeviceFactory& devices, Vxi11Lock& lock, Vxi11ServerOptions options,
              std::shared_ptr<instrument::Clock> clock = instrument::system_clock());
  ~Vxi11Server();
  Vxi11Server(const Vxi11Server&) = delete;
  Vxi11Server& operator=(const Vxi11Server&) = delete;

  // Listens on both channels; throws link::LinkIOError when a port is taken.
  void start();
  // Ends every wait, every connection and every link.
  void stop();
  std::uint16_t core_port() const;
  std::uint16_t abort_port() const;
  std::size_t link_count() const;

  // For a host with its own accept loop and admission: serves one
  // connection of the core or the abort channel on the calling thread until
  // it ends. The abort port told to clients is then options.abort_port.
  void serve_core_connection(link::TcpStream& stream, link::Ipv4Address peer);
  void serve_abort_connection(link::TcpStream& stream, link::Ipv4Address peer);

 private:
  struct Link;
  class CoreSession;
  friend class CoreSession;
  friend class Vxi11Connection;

  LinkId new_link_id();
  void register_link(const std::shared_ptr<Link>& link);
  void close_link(const std::shared_ptr<Link>& link);
  AcceptStat abort_call(const CallHeader& call, XdrDecoder& arguments, XdrEncoder& results,
                        link::Ipv4Address peer);

  Vxi11DeviceFactory& devices_;
  Vxi11Lock& lock_;
  const Vxi11ServerOptions options_;
  const std::shared_ptr<instrument::Clock> clock_;
  const std::shared_ptr<spdlog::logger> logger_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<TcpService> core_service_;
  std::unique_ptr<TcpService> abort_service_;
  mutable std::mutex links_mutex_;
  std::unordered_map<LinkId, std::shared_ptr<Link>> links_;
};

// The calls of one core channel connection, without its socket: what
// serve_core_connection() runs for each record, open to a host with a
// stream loop of its own and to the fuzzer. Not thread-safe (one
// connection's calls come in turn); destroying it destroys the links it
// created and gives back their lock.
class Vxi11Connection {
 public:
  Vxi11Connection(Vxi11Server& server, link::Ipv4Address peer);
  ~Vxi11Connection();
  Vxi11Connection(const Vxi11Connection&) = delete;
  Vxi11Connection& operator=(const Vxi11Connection&) = delete;

  // The reply message to one record, or none when the connection should end.
  std::optional<std::string> answer(std::string_view message);

 private:
  std::unique_ptr<Vxi11Server::CoreSession> session_;
  std::vector<RpcProgram> programs_;
};

}  // namespace zyl::server::vxi11
