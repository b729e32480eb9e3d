/*
 * Builds TCP streams, a line reader, a TCP listener and datagram sockets on top of the system
 * calls wrapped in socket_system. Host names are turned into IPv4 addresses first, and outgoing
 * connections and datagrams then pass a check that can confine them to loopback. Failures surface
 * as link exceptions, while an expired wait is an exception for streams but an empty result for
 * accepting and for datagrams. The shutdown methods leave handles open; the destructors close
 * them.
 */
#include "link/socket.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "link/errors.hpp"
#include "link/socket_system.hpp"

namespace zyl::link {
namespace sys = socket_system;
namespace {

std::string os_error(std::string_view what, int error) { return std::string(what) + ": " + sys::error_text(error); }

// Cuts off fractions, so 0.0005 s becomes 0, and lifts negative times to 0, because accept() uses
// -1 to stand for no time limit.
int milliseconds(double seconds) { return std::max(0, static_cast<int>(seconds * 1000.0)); }

std::string endpoint_text(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

}  // namespace

// Strict: four decimal parts and nothing before, between or after them but the dots. Anything else
// gives no address, which resolve_ipv4() takes as a cue to look the text up as a name.
std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    // Decimal only, as the system's inet_pton reads a dotted quad: no sign,
    // no leading zeros that could be read as octal.
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // At most three digits also keeps the conversion below from overflowing. "0" passes, "010" and
    // "1234" do not.
    if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) return std::nullopt;
    unsigned octet = 0;
    std::from_chars(text.data(), text.data() + digits, octet);
    if (octet > 255) return std::nullopt;
    value = (value << 8) | octet;
    text.remove_prefix(digits);
  }
  // Rejects leftovers, such as a fifth part in "1.2.3.4.5".
  if (!text.empty()) return std::nullopt;
  return Ipv4Address{value};
}

namespace socket_system {

// Takes the first address found; the others are not tried if it turns out to be unreachable.
std::optional<Ipv4Address> resolve(const std::string& host, std::string& reason) {
  const auto addresses = resolve_all(host, reason);
  if (addresses.empty()) return std::nullopt;
  return addresses.front();
}

// Meant to be called without error handling: the reason for a failed lookup is dropped, and an
// unknown host name gives an empty list.
std::vector<Ipv4Address> host_addresses() {
  const std::string name = host_name();
  if (name.empty()) return {};
  std::string reason;
  return resolve_all(name, reason);
}

}  // namespace socket_system

// Read from the environment on each call, not cached. Exactly "1" switches it on; "true" or "01"
// do not.
bool loopback_only() {
  const char* value = std::getenv("ZYL_LOOPBACK_ONLY");
  return value != nullptr && std::string_view(value) == "1";
}

// Works on the resolved address, not the name, so a name that leads elsewhere is caught too.
// `what` is a verb phrase that completes "Refusing to", such as "connect to".
void check_destination(Ipv4Address address, std::string_view what) {
  if (!loopback_only() || address.is_loopback()) return;
  throw LinkConnectionError("Refusing to " + std::string(what) + " " + address_text(address) +
                            ": ZYL_LOOPBACK_ONLY=1 allows only 127.0.0.0/8");
}

std::string address_text(Ipv4Address address) {
  return std::to_string(address.value >> 24) + "." + std::to_string((address.value >> 16) & 0xFF) + "." +
         std::to_string((address.value >> 8) & 0xFF) + "." + std::to_string(address.value & 0xFF);
}

// A dotted address is used directly, without a lookup, which could block.
Ipv4Address resolve_ipv4(const std::string& host) {
  if (const auto address = parse_ipv4(host)) return *address;
  std::string reason;
  if (const auto address = sys::resolve(host, reason)) return *address;
  throw LinkConnectionError("Cannot resolve host '" + host + "': " + reason);
}

// ---------------------------------------------------------------- TcpStream

TcpStream::~TcpStream() { sys::close(handle_); }

// Connects without blocking so that the time limit and the cancel callback can take effect. The
// limit does not cover the name lookup, which happens before the clock starts.
std::unique_ptr<TcpStream> TcpStream::connect(const std::string& host, std::uint16_t port, double timeout_seconds,
                                              const std::function<bool()>& cancelled) {
  const Ipv4Address address = resolve_ipv4(host);
  check_destination(address, "connect to");
  const sys::Handle handle = sys::open(sys::Kind::STREAM, true);
  if (handle == sys::INVALID_HANDLE) throw LinkConnectionError(os_error("Cannot create socket", sys::last_error()));
  // Owns the handle from here on, so each throw below closes it.
  auto stream = std::make_unique<TcpStream>(handle);
  if (const int started = sys::connect(handle, address, port); started != 0) {
    if (!sys::is_in_progress(started)) {
      throw LinkConnectionError(os_error("Connection to " + endpoint_text(host, port) + " failed", started));
    }
    // A fixed deadline on the steady clock: neither repeated short waits nor a changed system time
    // can stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    sys::Ready ready;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // With a limit of 0 this throws before the first wait, unless the connection was made at
      // once.
      if (left <= 0) throw LinkTimeoutError("Connection to " + endpoint_text(host, port) + " timed out");
      if (cancelled && cancelled()) throw LinkConnectionError("Connection attempt cancelled");
      // Waits at most 50 ms at a time so that cancelled() is asked again soon. With 120 ms left,
      // the waits are about 50, 50 and 20 ms.
      ready = sys::wait(handle, sys::Wait::WRITE, static_cast<int>(std::min<long long>(left, 50)));
      if (ready.count < 0) throw LinkConnectionError(os_error("poll", sys::last_error()));
      if (ready.count > 0) break;
    }
    // Being writable only means that the attempt has ended; whether it succeeded has to be asked
    // for separately.
    if (const int error = sys::finished_connect_error(handle, ready.flagged); error != 0) {
      throw LinkConnectionError(os_error("Connection to " + endpoint_text(host, port) + " failed", error));
    }
  }
  // Back to blocking mode: reads wait without a time-out unless one is set.
  sys::set_non_blocking(handle, false);
  sys::set_no_delay(handle);
  return stream;
}

// A send may take just a part of the bytes, so the rest is sent until nothing is left. After an
// exception some bytes may already be out, so the same message cannot simply be repeated on this
// stream.
void TcpStream::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::ptrdiff_t sent = sys::send(handle_, bytes.data(), bytes.size());
    if (sent < 0) {
      const int error = sys::last_error();
      if (sys::is_interrupted(error)) continue;
      // The handle is in blocking mode, so this error means that the send time-out ran out.
      if (sys::is_would_block(error)) throw LinkTimeoutError("Timed out sending to " + peer_text());
      throw LinkConnectionError(os_error("Send failed", error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Returns as soon as some bytes are there, possibly fewer than size. 0 means that the peer has
// closed its side, which LineReader takes as the end. The time limit covers the wait for the first
// bytes.
std::size_t TcpStream::receive(char* buffer, std::size_t size) {
  if (receive_timeout_) {
    const sys::Ready ready = sys::wait(handle_, sys::Wait::READ, static_cast<int>(*receive_timeout_ * 1000.0));
    if (ready.count < 0) throw LinkIOError(os_error("poll", sys::last_error()));
    if (ready.count == 0) throw LinkTimeoutError("Timed out reading from " + peer_text());
  }
  for (;;) {
    const std::ptrdiff_t got = sys::receive(handle_, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    const int error = sys::last_error();
    // A signal broke the call off before any data arrived, so it is simply repeated.
    if (sys::is_interrupted(error)) continue;
    throw LinkIOError(os_error("Receive failed", error));
  }
}

// Only stored, and applied by the next receive(); the send time-out, in contrast, is set on the
// socket itself.
void TcpStream::set_receive_timeout(std::optional<double> seconds) { receive_timeout_ = seconds; }

void TcpStream::set_send_timeout(double seconds) { sys::set_send_timeout(handle_, seconds); }

void TcpStream::set_keepalive(int idle_seconds, int interval_seconds, int probes) {
  sys::set_keepalive(handle_, idle_seconds, interval_seconds, probes);
}

void TcpStream::shutdown() { sys::shutdown_both(handle_); }

std::optional<Ipv4Address> TcpStream::peer_address() const {
  const auto peer = sys::peer(handle_);
  if (!peer) return std::nullopt;
  return peer->first;
}

// Used while building time-out errors, so it falls back to a plain word when the peer cannot be
// told and does not throw.
std::string TcpStream::peer_text() const {
  const auto peer = sys::peer(handle_);
  if (!peer) return "peer";
  return address_text(peer->first) + ":" + std::to_string(peer->second);
}

// --------------------------------------------------------------- LineReader

std::optional<std::string> LineReader::read_line() {
  for (;;) {
    // Starts where the last search ended, so a long line arriving in pieces is not searched again
    // from the front. With "ab" searched and "c\nd" added, the search starts at 2, finds 3,
    // returns "abc" and keeps "d" for the next call.
    const auto newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos) {
      // A whole line can arrive in one read: its length is checked too.
      if (newline > max_line_) throw LinkIOError("Line longer than " + std::to_string(max_line_) + " bytes");
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    // Stops a peer that never sends a newline from growing the buffer without bound; the buffer
    // can exceed the limit by at most one chunk.
    if (buffer_.size() > max_line_) {
      throw LinkIOError("Line longer than " + std::to_string(max_line_) + " bytes");
    }
    char chunk[16384];
    // If this throws on a time-out, the buffer and the search position are kept, so a later call
    // goes on with the same line.
    const std::size_t got = stream_.receive(chunk, sizeof chunk);
    // An unfinished line left in the buffer at the end of the stream is not returned.
    if (got == 0) return std::nullopt;
    buffer_.append(chunk, got);
  }
}

// -------------------------------------------------------------- TcpListener

TcpListener::~TcpListener() {
  sys::close(handle_);
  sys::close_wakeup(wake_reader_, wake_writer_);
}

std::unique_ptr<TcpListener> TcpListener::listen(const std::string& host, std::uint16_t port) {
  const Ipv4Address address = resolve_ipv4(host);
  const sys::Handle handle = sys::open(sys::Kind::STREAM, false);
  if (handle == sys::INVALID_HANDLE) throw LinkConnectionError(os_error("Cannot create socket", sys::last_error()));
  // Has to come before bind() to have an effect on it.
  sys::set_reuse_address(handle);
  int error = sys::bind(handle, address, port);
  if (error == 0) error = sys::listen(handle, 64);
  if (error != 0) {
    // No listener owns the handle yet, so it is closed by hand; after the listener is made, its
    // destructor does this.
    sys::close(handle);
    throw LinkConnectionError(os_error("Cannot listen on " + endpoint_text(host, port), error));
  }
  // Asks for the port really bound, since a request for port 0 lets the system choose one.
  const auto bound = sys::local(handle);
  std::unique_ptr<TcpListener> listener(new TcpListener(handle, bound ? bound->second : port));
  if (!sys::open_wakeup(listener->wake_reader_, listener->wake_writer_)) {
    throw LinkIOError(os_error("Cannot make the listener's wake-up", sys::last_error()));
  }
  return listener;
}

// A null result means that the time ran out or that shutdown() was called; the two are not told
// apart. Without a time limit it waits until a client or the wake-up arrives.
std::unique_ptr<TcpStream> TcpListener::accept(std::optional<double> timeout_seconds) {
  const int timeout_ms = timeout_seconds ? milliseconds(*timeout_seconds) : -1;
  for (;;) {
    if (closed_) return nullptr;
    const sys::Ready ready = sys::wait_two(handle_, wake_reader_, timeout_ms);
    if (ready.count < 0) throw LinkIOError(os_error("poll", sys::last_error()));
    if (ready.count == 0) return nullptr;
    // Checked before accepting, so a shutdown wins over a client that is waiting at the same
    // moment.
    if (closed_ || ready.second) return nullptr;
    const sys::Handle client = sys::accept(handle_);
    if (client == sys::INVALID_HANDLE) {
      const int error = sys::last_error();
      // The client was lost or the call disturbed, so the listener goes on. The next wait starts
      // with the full time limit again.
      if (sys::is_accept_retry(error)) continue;
      throw LinkIOError(os_error("accept", error));
    }
    sys::set_no_delay(client);
    return std::make_unique<TcpStream>(client);
  }
}

void TcpListener::shutdown() {
  // The exchange lets only the first call send the wake-up. The flag is set before the signal, so
  // a woken accept() already sees it.
  if (closed_.exchange(true)) return;
  sys::signal_wakeup(wake_writer_);
}

// ---------------------------------------------------------------- UdpSocket

UdpSocket::UdpSocket() : handle_(sys::open(sys::Kind::DATAGRAM, false)) {
  // A constructor that throws runs no destructor, which is fine here as there is no handle to
  // close.
  if (handle_ == sys::INVALID_HANDLE) throw LinkIOError(os_error("Cannot create datagram socket", sys::last_error()));
}

UdpSocket::~UdpSocket() { sys::close(handle_); }

void UdpSocket::bind(const std::string& host, std::uint16_t port) {
  const Ipv4Address address = resolve_ipv4(host);
  sys::set_reuse_address(handle_);
  if (const int error = sys::bind(handle_, address, port); error != 0) {
    throw LinkIOError(os_error("Cannot bind datagram socket to " + endpoint_text(host, port), error));
  }
}

void UdpSocket::enable_broadcast() {
  if (!sys::set_broadcast(handle_)) throw LinkIOError(os_error("Cannot enable broadcast", sys::last_error()));
}

// Resolves the name on each call; use the overload with an address to avoid repeated lookups.
void UdpSocket::send_to(const std::string& host, std::uint16_t port, std::string_view data) {
  send_to(resolve_ipv4(host), port, data);
}

void UdpSocket::send_to(Ipv4Address address, std::uint16_t port, std::string_view data) {
  check_destination(address, "send to");
  if (sys::send_to(handle_, address, port, data.data(), data.size()) < 0) {
    throw LinkIOError(os_error("Datagram send failed", sys::last_error()));
  }
}

// No value means that nothing came in time; an empty datagram is returned as a Datagram with empty
// data.
std::optional<Datagram> UdpSocket::receive(double timeout_seconds, std::size_t max_size) {
  const sys::Ready ready = sys::wait(handle_, sys::Wait::READ, milliseconds(timeout_seconds));
  if (ready.count < 0) throw LinkIOError(os_error("poll", sys::last_error()));
  if (ready.count == 0) return std::nullopt;
  Datagram datagram;
  datagram.data.resize(max_size);
  const std::ptrdiff_t got =
      sys::receive_from(handle_, datagram.data.data(), max_size, datagram.sender, datagram.sender_port);
  if (got < 0) throw LinkIOError(os_error("Datagram receive failed", sys::last_error()));
  // Shrinks the buffer to what arrived, or the data would end in zero bytes up to max_size.
  datagram.data.resize(static_cast<std::size_t>(got));
  return datagram;
}

// Gives 0 when the local address cannot be read.
std::uint16_t UdpSocket::local_port() const {
  const auto bound = sys::local(handle_);
  return bound ? bound->second : 0;
}

void UdpSocket::shutdown() { sys::shutdown_both(handle_); }

}  // namespace zyl::link
