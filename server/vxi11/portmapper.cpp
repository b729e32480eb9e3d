/*
 * Answers portmapper calls over UDP and TCP from a fixed table, and asks another portmapper over
 * UDP. PortmapperResponder::start() has listen() bind both sockets and build the table, then runs
 * udp_loop() on a thread while a TcpService serves the streams; both pass messages through
 * answer_call() to a handler made by portmapper_program(). The table is written only during that
 * setup, and running_ ends the UDP thread. PortmapperClient keeps no socket between calls: call()
 * opens one, sends, waits and sends again.
 */
#include "server/vxi11/portmapper.hpp"

#include <chrono>

#include "instrument/logging.hpp"
#include "link/errors.hpp"
#include "link/system_random.hpp"

namespace zyl::server::vxi11 {

namespace {

void write_mapping(XdrEncoder& out, const PortMapping& mapping) {
  out.write_uint32(mapping.program);
  out.write_uint32(mapping.version);
  out.write_uint32(mapping.protocol);
  out.write_uint32(mapping.port);
}

PortMapping read_mapping(XdrDecoder& in) {
  PortMapping mapping;
  mapping.program = in.read_uint32();
  mapping.version = in.read_uint32();
  mapping.protocol = in.read_uint32();
  mapping.port = in.read_uint32();
  return mapping;
}

// Datagrams larger than any portmapper call are not read whole.
constexpr std::size_t MAX_DATAGRAM = 1024;

}  // namespace

RpcProgram portmapper_program(std::vector<PortMapping> table, bool over_stream) {
  return {PORTMAPPER_PROGRAM, PORTMAPPER_VERSION,
          [table = std::move(table), over_stream](const CallHeader& call, XdrDecoder& in, XdrEncoder& out) {
            switch (static_cast<PortmapperProcedure>(call.procedure)) {
              case PortmapperProcedure::NULL_PROC:
                return AcceptStat::SUCCESS;
              case PortmapperProcedure::SET:
              case PortmapperProcedure::UNSET:
                // The arguments are decoded though nothing uses them: a call too short for a
                // mapping then ends as GARBAGE_ARGS in answer_call() instead of a plain false.
                read_mapping(in);
                out.write_bool(false);
                return AcceptStat::SUCCESS;
              case PortmapperProcedure::GETPORT: {
                const PortMapping asked = read_mapping(in);
                // 0 is the answer for an unregistered program. The version must match exactly, and
                // the loop runs to the end, so of several equal entries the last one counts. The
                // port field of the question is ignored.
                std::uint32_t port = 0;
                for (const auto& mapping : table) {
                  if (mapping.program == asked.program && mapping.version == asked.version &&
                      mapping.protocol == asked.protocol) {
                    port = mapping.port;
                  }
                }
                out.write_uint32(port);
                return AcceptStat::SUCCESS;
              }
              case PortmapperProcedure::DUMP:
                if (!over_stream) return AcceptStat::PROC_UNAVAIL;
                for (const auto& mapping : table) {
                  out.write_bool(true);  // a list entry follows
                  write_mapping(out, mapping);
                }
                // The false ends the list, even an empty one. Two entries make 2 * (4 + 16) + 4 =
                // 44 bytes.
                out.write_bool(false);
                return AcceptStat::SUCCESS;
              case PortmapperProcedure::CALLIT:
                break;
            }
            return AcceptStat::PROC_UNAVAIL;
          }};
}

PortmapperResponder::PortmapperResponder(PortmapperOptions options, std::shared_ptr<instrument::Clock> clock)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      logger_(options_.logger ? options_.logger : instrument::named_logger("zyl_vxi11")) {}

PortmapperResponder::~PortmapperResponder() { stop(); }

void PortmapperResponder::start() {
  if (running_) return;
  // Both protocols on one port number, as clients expect. With any free
  // port asked for, the UDP port's number may be taken for TCP: try another.
  const int attempts = options_.port == 0 ? 20 : 1;
  for (int attempt = 1;; ++attempt) {
    try {
      listen();
      break;
    } catch (const link::LinkIOError&) {
      // A failed try may leave UDP bound and TCP not; both are dropped so that the next try, or a
      // later start(), begins with nothing held.
      tcp_.reset();
      udp_.reset();
      if (attempt >= attempts) throw;
    }
  }
  // Set before the thread starts, as udp_loop() would otherwise find it false and return at once.
  running_ = true;
  udp_thread_ = std::thread([this] { udp_loop(); });
}

void PortmapperResponder::listen() {
  udp_ = std::make_unique<link::UdpSocket>();
  udp_->bind(options_.host, options_.port);
  // The port really bound, which TCP must then share: with options_.port 0 and UDP given 40001,
  // TCP asks for 40001 as well.
  const std::uint16_t port = udp_->local_port();
  // The table is whole before the first connection can ask.
  table_ = {{PORTMAPPER_PROGRAM, PORTMAPPER_VERSION, PROTOCOL_TCP, port},
            {PORTMAPPER_PROGRAM, PORTMAPPER_VERSION, PROTOCOL_UDP, port}};
  table_.insert(table_.end(), options_.mappings.begin(), options_.mappings.end());
  TcpServiceOptions tcp = options_.tcp;
  tcp.host = options_.host;
  tcp.port = port;
  tcp_ = std::make_unique<TcpService>(
      "portmapper", tcp,
      [this](link::TcpStream& stream, link::Ipv4Address) {
        const std::vector<RpcProgram> programs{portmapper_program(table_, true)};
        serve_rpc_stream(stream, options_.stream, *clock_,
                         [&](std::string_view message) { return answer_call(message, programs); });
      },
      logger_);
  tcp_->start();
}

void PortmapperResponder::stop() {
  // The exchange makes a second stop(), such as the destructor's, return at once. The UDP thread
  // sees the flag after its current receive, about 0.1 s at most, and must be joined before udp_
  // is released because it still uses it.
  if (!running_.exchange(false)) return;
  if (udp_thread_.joinable()) udp_thread_.join();
  tcp_->stop();
  udp_.reset();
}

std::uint16_t PortmapperResponder::tcp_port() const { return tcp_ ? tcp_->port() : 0; }

std::uint16_t PortmapperResponder::udp_port() const { return udp_ ? udp_->local_port() : 0; }

void PortmapperResponder::udp_loop() {
  const std::vector<RpcProgram> programs{portmapper_program(table_, false)};
  while (running_) {
    try {
      const auto datagram = udp_->receive(0.1, MAX_DATAGRAM);
      // Empty after 0.1 s of silence, which brings the loop back to running_. Source port 0 gives
      // no place to send an answer to.
      if (!datagram || datagram->sender_port == 0) continue;
      // A message that is no call gets no answer, so a stray reply cannot start an endless
      // exchange between two hosts.
      if (const auto reply = answer_call(datagram->data, programs)) {
        udp_->send_to(datagram->sender, datagram->sender_port, *reply);
      }
    } catch (const std::exception& error) {
      logger_->warn("portmapper over UDP: {}", error.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

PortmapperClient::PortmapperClient(std::string host, std::uint16_t port, double timeout_seconds, int attempts)
    : host_(std::move(host)), port_(port), timeout_seconds_(timeout_seconds), attempts_(attempts) {}

std::uint32_t PortmapperClient::call(PortmapperProcedure procedure, const PortMapping& mapping) {
  // One random number serves all tries of this call, so a late answer to the first datagram is
  // still accepted during the second try.
  std::uint32_t xid = 0;
  link::system_random_bytes(reinterpret_cast<unsigned char*>(&xid), sizeof xid);
  XdrEncoder arguments;
  write_mapping(arguments, mapping);
  const std::string message = encode_call(xid, PORTMAPPER_PROGRAM, PORTMAPPER_VERSION,
                                          static_cast<std::uint32_t>(procedure), arguments.bytes());
  link::UdpSocket socket;
  const link::Ipv4Address address = link::resolve_ipv4(host_);
  // With the defaults this is 3 tries of 0.5 s, so about 1.5 s before the timeout is thrown.
  for (int attempt = 0; attempt < attempts_; ++attempt) {
    socket.send_to(address, port_, message);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds_);
    for (;;) {
      // Measured anew for each datagram, so unrelated ones cannot stretch the wait: one arriving
      // after 0.2 s of 0.5 leaves 0.3.
      const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      const auto datagram = socket.receive(left, MAX_DATAGRAM);
      if (!datagram) break;
      // Only the portmapper's answer to this very call counts.
      if (datagram->sender != address || datagram->sender_port != port_) continue;
      try {
        const RpcReply reply = decode_reply(datagram->data);
        if (reply.xid != xid) continue;
        // A refusal is final: this exception is not an XdrError, so it leaves both loops without
        // another try.
        if (!reply.succeeded()) throw link::LinkProtocolError("portmapper on " + host_ + " refused the call");
        // Each procedure used here answers one word (a boolean or a port).
        XdrDecoder results(reply.results);
        return results.read_uint32();
      } catch (const XdrError&) {
        continue;  // not an answer of a portmapper: wait for one
      }
    }
  }
  throw link::LinkTimeoutError("no portmapper answers on " + host_ + ":" + std::to_string(port_));
}

bool PortmapperClient::set(const PortMapping& mapping) {
  return call(PortmapperProcedure::SET, mapping) != 0;
}

bool PortmapperClient::unset(std::uint32_t program, std::uint32_t version) {
  return call(PortmapperProcedure::UNSET, {program, version, 0, 0}) != 0;
}

std::uint32_t PortmapperClient::get_port(std::uint32_t program, std::uint32_t version, std::uint32_t protocol) {
  return call(PortmapperProcedure::GETPORT, {program, version, protocol, 0});
}

}  // namespace zyl::server::vxi11
