#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "instrument/clock.hpp"
#include "link/socket.hpp"
#include "server/vxi11/rpc_message.hpp"
#include "server/vxi11/rpc_transport.hpp"

namespace zyl::server::vxi11 {

// The portmapper (program 100000 version 2, RFC 1833), which clients ask for
// the port of an RPC program: the VXI-11 core channel has none of its own.

inline constexpr std::uint32_t PORTMAPPER_PROGRAM = 100000;
inline constexpr std::uint32_t PORTMAPPER_VERSION = 2;
inline constexpr std::uint16_t PORTMAPPER_PORT = 111;
inline constexpr std::uint32_t PROTOCOL_TCP = 6;
inline constexpr std::uint32_t PROTOCOL_UDP = 17;

enum class PortmapperProcedure : std::uint32_t { NULL_PROC = 0, SET = 1, UNSET = 2, GETPORT = 3, DUMP = 4, CALLIT = 5 };

struct PortMapping {
  std::uint32_t program = 0;
  std::uint32_t version = 0;
  std::uint32_t protocol = PROTOCOL_TCP;
  std::uint32_t port = 0;
  friend bool operator==(const PortMapping&, const PortMapping&) = default;
};

// The portmapper's procedures over a fixed table. Peers may not change the
// table (SET and UNSET answer false) nor have calls forwarded (CALLIT is
// unavailable); DUMP is answered over streams only, as a datagram answer
// larger than its question would make this host an amplifier.
RpcProgram portmapper_program(std::vector<PortMapping> table, bool over_stream);

struct PortmapperOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = PORTMAPPER_PORT;  // 0: any free port, for tests
  // The programs to announce; the portmapper's own two entries are added.
  std::vector<PortMapping> mappings;
  TcpServiceOptions tcp;  // its host and port are the ones above
  RpcStreamOptions stream{RecordLimits{4096, 4}, 5.0, 10.0};
  std::shared_ptr<spdlog::logger> logger;
};

// Answers the portmapper over TCP and UDP where no system portmapper runs
// (tests, a laptop).
class PortmapperResponder {
 public:
  PortmapperResponder(PortmapperOptions options,
                      std::shared_ptr<instrument::Clock> clock = instrument::system_clock());
  ~PortmapperResponder();
  PortmapperResponder(const PortmapperResponder&) = delete;
  PortmapperResponder& operator=(const PortmapperResponder&) = delete;

  // Throws link::LinkIOError when a port cannot be bound.
  void start();
  void stop();
  std::uint16_t tcp_port() const;
  std::uint16_t udp_port() const;

 private:
  void listen();
  void udp_loop();

  PortmapperOptions options_;
  const std::shared_ptr<instrument::Clock> clock_;
  const std::shared_ptr<spdlog::logger> logger_;
  std::vector<PortMapping> table_;
  std::unique_ptr<TcpService> tcp_;
  std::unique_ptr<link::UdpSocket> udp_;
  std::thread udp_thread_;
  std::atomic<bool> running_{false};
};

// Registration with a running portmapper (the system's rpcbind on the
// chassis) over UDP, and its GETPORT. Each call throws link::LinkIOError
// when no portmapper answers within attempts * timeout.
class PortmapperClient {
 public:
  explicit PortmapperClient(std::string host = "127.0.0.1", std::uint16_t port = PORTMAPPER_PORT,
                            double timeout_seconds = 0.5, int attempts = 3);

  // True when the portmapper took the mapping (false: one exists already).
  bool set(const PortMapping& mapping);
  // True when it removed the program's mappings of that version.
  bool unset(std::uint32_t program, std::uint32_t version);
  // The port, 0 when the program is not registered.
  std::uint32_t get_port(std::uint32_t program, std::uint32_t version, std::uint32_t protocol);

 private:
  std::uint32_t call(PortmapperProcedure procedure, const PortMapping& mapping);

  std::string host_;
  std::uint16_t port_;
  double timeout_seconds_;
  int attempts_;
};

}  // namespace zyl::server::vxi11
