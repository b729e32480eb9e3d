#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zyl::link {

// An IPv4 address in host byte order: the link's own type, so that no system
// socket header reaches the code that uses this layer.
struct Ipv4Address {
  std::uint32_t value = 0;

  static constexpr Ipv4Address from_octets(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return Ipv4Address{(std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d};
  }
  constexpr bool is_loopback() const { return (value >> 24) == 127; }
  friend constexpr bool operator==(Ipv4Address, Ipv4Address) = default;
  friend constexpr auto operator<=>(Ipv4Address, Ipv4Address) = default;
};

inline constexpr Ipv4Address IPV4_LOOPBACK = Ipv4Address::from_octets(127, 0, 0, 1);

// A dotted quad ("192.168.7.2"); no value for anything else.
std::optional<Ipv4Address> parse_ipv4(std::string_view text);

// A thin socket layer for the link (POSIX and Winsock backends): TCP streams and listeners, UDP
// datagram sockets. Every outgoing destination goes through
// check_destination(), which refuses anything outside 127.0.0.0/8 while the
// environment variable ZYL_LOOPBACK_ONLY is "1". Failures are LinkIOError
// (LinkConnectionError for refused or impossible connections, LinkTimeoutError
// for time-outs).

// True while ZYL_LOOPBACK_ONLY=1 is set in the environment.
bool loopback_only();

// Throws LinkConnectionError when loopback_only() holds and the address is
// not in 127.0.0.0/8. `what` names the action for the message ("connect to").
void check_destination(Ipv4Address address, std::string_view what);

// Resolves an IPv4 host name or dotted address. Throws LinkConnectionError.
Ipv4Address resolve_ipv4(const std::string& host);

std::string address_text(Ipv4Address address);

class TcpStream {
 public:
  // Takes over a connected socket of the system backend.
  explicit TcpStream(std::intptr_t handle) : handle_(handle) {}
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Connects with a time-out in seconds. `cancelled`, when given, is polled
  // while the attempt is pending so a stopping client need not wait it out.
  static std::unique_ptr<TcpStream> connect(const std::string& host, std::uint16_t port, double timeout_seconds,
                                            const std::function<bool()>& cancelled = {});

  // Writes every byte; throws LinkConnectionError when the peer is gone and
  // LinkTimeoutError when the send time-out passed. Either may come after
  // part of the bytes went out.
  void send_all(std::string_view bytes);
  // Reads up to `size` bytes; 0 at end of stream. With a receive time-out set
  // and no data in time, throws LinkTimeoutError.
  std::size_t receive(char* buffer, std::size_t size);
  // Time-out of each receive; no value means block.
  void set_receive_timeout(std::optional<double> seconds);
  // Bounds how long a send may block on a peer that stopped reading.
  void set_send_timeout(double seconds);
  // TCP keepalive: probes after `idle_seconds` without traffic, every
  // `interval_seconds`, and the connection fails after `probes` unanswered
  // ones; data sent and not acknowledged for as long fails it too. A peer
  // that vanished (cable pulled, laptop asleep) is then noticed in about
  // idle + interval * probes seconds instead of the system's hours.
  void set_keepalive(int idle_seconds, int interval_seconds, int probes);
  // Ends both directions so that a receive blocked in another thread returns.
  // The descriptor itself is closed by the destructor, never under a reader.
  void shutdown();
  std::string peer_text() const;
  // The peer's IPv4 address; none when the socket has no peer (any more).
  std::optional<Ipv4Address> peer_address() const;
  // The system's socket, for options the layer does not offer.
  std::intptr_t native_handle() const { return handle_; }

 private:
  std::intptr_t handle_;
  std::optional<double> receive_timeout_;
};

// Splits a stream into lines ended by a line feed. Lines longer than
// `max_line` bytes raise LinkIOError instead of growing the buffer for ever.
class LineReader {
 public:
  LineReader(TcpStream& stream, std::size_t max_line) : stream_(stream), max_line_(max_line) {}
  // The next line without its line feed; no value at end of stream (a
  // partial last line without line feed is dropped).
  std::optional<std::string> read_line();

 private:
  TcpStream& stream_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

class TcpListener {
 public:
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds and listens; port 0 picks a free port.
  static std::unique_ptr<TcpListener> listen(const std::string& host, std::uint16_t port);
  // Waits for the next client (at most timeout_seconds when given); nullptr
  // after the time-out or once shutdown() was called.
  std::unique_ptr<TcpStream> accept(std::optional<double> timeout_seconds = std::nullopt);
  void shutdown();
  bool is_shut_down() const { return closed_; }
  std::uint16_t port() const { return port_; }

 private:
  TcpListener(std::intptr_t handle, std::uint16_t port) : handle_(handle), port_(port) {}
  std::intptr_t handle_;
  std::uint16_t port_;
  std::atomic<bool> closed_{false};
  // Readable once shutdown() was called, so a waiting accept() returns.
  std::intptr_t wake_reader_ = -1;
  std::intptr_t wake_writer_ = -1;
};

struct Datagram {
  std::string data;
  Ipv4Address sender{};
  std::uint16_t sender_port = 0;
};

class UdpSocket {
 public:
  UdpSocket();
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  void bind(const std::string& host, std::uint16_t port);
  void enable_broadcast();
  void send_to(const std::string& host, std::uint16_t port, std::string_view data);
  void send_to(Ipv4Address address, std::uint16_t port, std::string_view data);
  // One datagram of at most max_size bytes, or no value after the time-out.
  std::optional<Datagram> receive(double timeout_seconds, std::size_t max_size = 8192);
  std::uint16_t local_port() const;
  void shutdown();

 private:
  std::intptr_t handle_;
};

}  // namespace zyl::link
