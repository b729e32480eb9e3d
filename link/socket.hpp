#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zyl::link {

// A thin POSIX socket layer for the link: TCP streams and listeners, UDP
// datagram sockets. Every outgoing destination goes through
// check_destination(), which refuses anything outside 127.0.0.0/8 while the
// environment variable ZYL_LOOPBACK_ONLY is "1". Failures are LinkIOError
// (LinkConnectionError for refused or impossible connections, LinkTimeoutError
// for time-outs).

// True while ZYL_LOOPBACK_ONLY=1 is set in the environment.
bool loopback_only();

// Throws LinkConnectionError when loopback_only() holds and the address is
// not in 127.0.0.0/8. `what` names the action for the message ("connect to").
void check_destination(const in_addr& address, std::string_view what);

// Resolves an IPv4 host name or dotted address. Throws LinkConnectionError.
in_addr resolve_ipv4(const std::string& host);

std::string address_text(const in_addr& address);

class TcpStream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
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
  std::optional<in_addr> peer_address() const;
  int fd() const { return fd_; }

 private:
  int fd_;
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
  TcpListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  std::uint16_t port_;
  std::atomic<bool> closed_{false};
  int wake_pipe_[2] = {-1, -1};
};

struct Datagram {
  std::string data;
  in_addr sender{};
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
  void send_to(const in_addr& address, std::uint16_t port, std::string_view data);
  // One datagram of at most max_size bytes, or no value after the time-out.
  std::optional<Datagram> receive(double timeout_seconds, std::size_t max_size = 8192);
  std::uint16_t local_port() const;
  void shutdown();

 private:
  int fd_;
};

}  // namespace zyl::link
