/*
 * Wraps IPv4 sockets in owning objects whose destructors close the descriptors, and turns failed
 * system calls into link exceptions. Host names are resolved first, and outgoing addresses are
 * then checked against the loopback rule before anything is sent to them. Streams come from
 * connecting or from a listener's accept, and a line reader on top of one buffers its bytes and
 * hands them out line by line. Waits go through poll where a time-out, a cancel request or a
 * shutdown must be able to end them, and interrupted waits are taken up again.
 */
#include "link/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "link/errors.hpp"

namespace zyl::link {
namespace {

// Takes the error code as an argument because it does not always come from errno: a pending
// connect reports its failure through SO_ERROR.
std::string os_error(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Positive means ready, 0 means the time-out passed, and negative leaves the cause in errno. A
// signal does not surface as a failure, because EINTR repeats the wait.
int poll_one(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int result = ::poll(&entry, 1, timeout_ms);
    if (result >= 0 || errno != EINTR) return result;
  }
}

// The port is given in host order and converted here; the address is already in network order and
// is copied as it is.
sockaddr_in socket_address(const in_addr& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = address;
  return sa;
}

}  // namespace

// Reads the environment on each call. Only the exact text "1" switches the rule on; "true" or an
// empty value does not.
bool loopback_only() {
  const char* value = std::getenv("ZYL_LOOPBACK_ONLY");
  return value != nullptr && std::string_view(value) == "1";
}

void check_destination(const in_addr& address, std::string_view what) {
  if (!loopback_only()) return;
  const std::uint32_t host_order = ntohl(address.s_addr);
  if ((host_order >> 24) == 127) return;
  throw LinkConnectionError("Refusing to " + std::string(what) + " " + address_text(address) +
                            ": ZYL_LOOPBACK_ONLY=1 allows only 127.0.0.0/8");
}

std::string address_text(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

in_addr resolve_ipv4(const std::string& host) {
  in_addr address{};
  // A dotted address is parsed directly and needs no name lookup.
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0 || found == nullptr) {
    throw LinkConnectionError("Cannot resolve host '" + host + "': " + ::gai_strerror(status));
  }
  // The first result is used. It is copied out before the list that holds it is freed.
  address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return address;
}

// ---------------------------------------------------------------- TcpStream

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<TcpStream> TcpStream::connect(const std::string& host, std::uint16_t port, double timeout_seconds,
                                              const std::function<bool()>& cancelled) {
  // The check applies to the resolved address, not to the name, so a host name that leads outside
  // loopback is refused as well. It runs before a socket exists.
  const in_addr address = resolve_ipv4(host);
  check_destination(address, "connect to");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw LinkConnectionError(os_error("Cannot create socket", errno));
  // From here the stream owns the descriptor, so each throw below closes it.
  auto stream = std::make_unique<TcpStream>(fd);
  const sockaddr_in sa = socket_address(address, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // On a non-blocking socket EINPROGRESS means the attempt is under way; other errors are final.
    if (errno != EINPROGRESS) throw LinkConnectionError(os_error("Connection to " + host + ":" + std::to_string(port) + " failed", errno));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) throw LinkTimeoutError("Connection to " + host + ":" + std::to_string(port) + " timed out");
      if (cancelled && cancelled()) throw LinkConnectionError("Connection attempt cancelled");
      // Waiting in slices of at most 50 ms lets `cancelled` be asked again soon. With 120 ms left
      // the waits are about 50, 50 and 20 ms, after which the deadline check throws.
      const int ready = poll_one(fd, POLLOUT, static_cast<int>(std::min<long long>(left, 50)));
      if (ready < 0) throw LinkConnectionError(os_error("poll", errno));
      if (ready > 0) break;
    }
    // The socket becomes writable when the attempt ends, whether it worked or not; SO_ERROR tells
    // which.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) throw LinkConnectionError(os_error("Connection to " + host + ":" + std::to_string(port) + " failed", error));
  }
  // Back to blocking mode: reads wait without a time-out unless one is set.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Without TCP_NODELAY a short message could be held back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return stream;
}

void TcpStream::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE, which by default ends
    // the process. A send may take only part of the bytes, so the loop goes on with the rest.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // The socket is in blocking mode, so these codes mean that the time-out from
      // set_send_timeout passed. It applies to each send call, not to the loop as a whole.
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw LinkTimeoutError("Timed out sending to " + peer_text());
      throw LinkConnectionError(os_error("Send failed", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::size_t TcpStream::receive(char* buffer, std::size_t size) {
  if (receive_timeout_) {
    // The time-out is cut to whole milliseconds: 0.5 gives 500. Poll also reports a closed or
    // failed connection as ready, and recv then tells which it is.
    const int ready = poll_one(fd_, POLLIN, static_cast<int>(*receive_timeout_ * 1000.0));
    if (ready < 0) throw LinkIOError(os_error("poll", errno));
    if (ready == 0) throw LinkTimeoutError("Timed out reading from " + peer_text());
  }
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    throw LinkIOError(os_error("Receive failed", errno));
  }
}

void TcpStream::set_receive_timeout(std::optional<double> seconds) { receive_timeout_ = seconds; }

void TcpStream::set_send_timeout(double seconds) {
  timeval tv{};
  // Splits the seconds into whole seconds and microseconds: 2.5 gives 2 and 500000. A total of
  // zero means no time-out to the system.
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The bound for unacknowledged data is derived from the same three values: idle 10, interval 5 and
// 3 probes give 10 + 5 * 3 = 25 seconds, passed as 25000 ms.
void TcpStream::set_keepalive(int idle_seconds, int interval_seconds, int probes) {
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds, sizeof interval_seconds);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  // Keepalive probes only run while nothing waits to be acknowledged; this
  // bounds the other case, a peer gone while we were sending to it.
  const unsigned int user_timeout_ms = static_cast<unsigned int>(idle_seconds + interval_seconds * probes) * 1000u;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

void TcpStream::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::optional<in_addr> TcpStream::peer_address() const {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0 || sa.sin_family != AF_INET) {
    return std::nullopt;
  }
  return sa.sin_addr;
}

// Falls back to "peer" rather than throwing, so error messages can still be built once the
// connection is gone.
std::string TcpStream::peer_text() const {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return "peer";
  return address_text(sa.sin_addr) + ":" + std::to_string(ntohs(sa.sin_port));
}

// --------------------------------------------------------------- LineReader

std::optional<std::string> LineReader::read_line() {
  for (;;) {
    // Bytes before scanned_ are known to hold no line feed, so a line that arrives in many pieces
    // is not searched from its start each time.
    const auto newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos) {
      // A whole line can arrive in one read: its length is checked too.
      if (newline > max_line_) throw LinkIOError("Line longer than " + std::to_string(max_line_) + " bytes");
      std::string line = buffer_.substr(0, newline);
      // What follows the line feed stays for the next call. It has not been searched yet, hence
      // the reset of scanned_.
      buffer_.erase(0, newline + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    // No line feed is buffered here, so the buffer size is the length of the line so far. Checking
    // before each read keeps the buffer within max_line_ plus one chunk.
    if (buffer_.size() > max_line_) {
      throw LinkIOError("Line longer than " + std::to_string(max_line_) + " bytes");
    }
    char chunk[16384];
    // If this throws on a time-out, the buffered part is kept and a later call goes on with the
    // same line.
    const std::size_t got = stream_.receive(chunk, sizeof chunk);
    if (got == 0) return std::nullopt;
    buffer_.append(chunk, got);
  }
}

// -------------------------------------------------------------- TcpListener

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

std::unique_ptr<TcpListener> TcpListener::listen(const std::string& host, std::uint16_t port) {
  const in_addr address = resolve_ipv4(host);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw LinkConnectionError(os_error("Cannot create socket", errno));
  // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = socket_address(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw LinkConnectionError(os_error("Cannot listen on " + host + ":" + std::to_string(port), error));
  }
  // Reads back the bound address, because with port 0 the real number is known only after bind.
  socklen_t length = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  // The constructor is private, so make_unique cannot call it. The listener owns the descriptor
  // from here, also when the pipe below cannot be created.
  std::unique_ptr<TcpListener> listener(new TcpListener(fd, ntohs(sa.sin_port)));
  if (::pipe2(listener->wake_pipe_, O_CLOEXEC) != 0) throw LinkIOError(os_error("pipe", errno));
  return listener;
}

std::unique_ptr<TcpStream> TcpListener::accept(std::optional<double> timeout_seconds) {
  // To poll, -1 means wait without limit, so a negative time-out is raised to 0 and returns at
  // once.
  const int timeout_ms = timeout_seconds ? std::max(0, static_cast<int>(*timeout_seconds * 1000.0)) : -1;
  for (;;) {
    if (closed_) return nullptr;
    // Waiting on the pipe as well lets shutdown() end a wait that no client would end.
    pollfd entries[2] = {{fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int ready = ::poll(entries, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw LinkIOError(os_error("poll", errno));
    }
    if (ready == 0) return nullptr;
    // The wake byte is never read, so the pipe stays readable and every waiting accept sees it.
    // Shutdown wins over a client that is ready at the same moment.
    if (closed_ || entries[1].revents != 0) return nullptr;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // A client may give up between poll and accept; that is no failure of the listener, so the
      // wait starts again.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      throw LinkIOError(os_error("accept", errno));
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<TcpStream>(client);
  }
}

void TcpListener::shutdown() {
  // The exchange lets only the first call write. The flag is set before the byte, so an accept
  // woken by it finds closed_ true.
  if (closed_.exchange(true)) return;
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(wake_pipe_[1], &byte, 1);
}

// ---------------------------------------------------------------- UdpSocket

UdpSocket::UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw LinkIOError(os_error("Cannot create datagram socket", errno));
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpSocket::bind(const std::string& host, std::uint16_t port) {
  sockaddr_in sa = socket_address(resolve_ipv4(host), port);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    throw LinkIOError(os_error("Cannot bind datagram socket to " + host + ":" + std::to_string(port), errno));
  }
}

// The system refuses sends to a broadcast address until this option is set.
void UdpSocket::enable_broadcast() {
  int one = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    throw LinkIOError(os_error("Cannot enable broadcast", errno));
  }
}

// Resolves the name on each call; the overload below then checks the address.
void UdpSocket::send_to(const std::string& host, std::uint16_t port, std::string_view data) {
  send_to(resolve_ipv4(host), port, data);
}

void UdpSocket::send_to(const in_addr& address, std::uint16_t port, std::string_view data) {
  check_destination(address, "send to");
  const sockaddr_in sa = socket_address(address, port);
  if (::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) {
    throw LinkIOError(os_error("Datagram send failed", errno));
  }
}

std::optional<Datagram> UdpSocket::receive(double timeout_seconds, std::size_t max_size) {
  const int ready = poll_one(fd_, POLLIN, std::max(0, static_cast<int>(timeout_seconds * 1000.0)));
  if (ready < 0) throw LinkIOError(os_error("poll", errno));
  if (ready == 0) return std::nullopt;
  Datagram datagram;
  // A datagram longer than max_size is cut and its rest is lost. An empty datagram still gives a
  // value with empty data, which sets it apart from a time-out.
  datagram.data.resize(max_size);
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  const ssize_t got = ::recvfrom(fd_, datagram.data.data(), max_size, 0, reinterpret_cast<sockaddr*>(&sa), &length);
  if (got < 0) throw LinkIOError(os_error("Datagram receive failed", errno));
  datagram.data.resize(static_cast<std::size_t>(got));
  datagram.sender = sa.sin_addr;
  datagram.sender_port = ntohs(sa.sin_port);
  return datagram;
}

// Gives the system's choice after binding to port 0, and 0 while the socket has no port yet.
std::uint16_t UdpSocket::local_port() const {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length);
  return ntohs(sa.sin_port);
}

void UdpSocket::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace zyl::link
