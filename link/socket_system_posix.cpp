// POSIX sockets for the link's socket layer.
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
#include <cstring>

#include "link/socket_system.hpp"

namespace zyl::link::socket_system {
namespace {

// Carries out the socket interface on POSIX descriptors. Addresses go from host to network byte
// order on the way in and back on the way out, and most failures leave their reason in errno.
// Nothing is kept between calls, so the caller holds each handle and has to close it. A
// non-blocking connect takes three steps: connect() reports it as in progress, wait() for writing
// sees it end, and finished_connect_error() tells how. To break off a wait, wait_two() watches the
// reader of a wake-up pair beside the socket.
sockaddr_in socket_address(Ipv4Address address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address.value);
  return sa;
}

// Handle is wide enough for either system's socket; a descriptor fits an int, and INVALID_HANDLE
// stays -1.
int fd_of(Handle handle) { return static_cast<int>(handle); }

Ready poll_entries(pollfd* entries, nfds_t count, int timeout_ms) {
  for (;;) {
    const int result = ::poll(entries, count, timeout_ms);
    // A signal can end poll() before anything is ready, so it is called again. Other failures
    // leave the loop with count -1 and errno still set for last_error().
    if (result < 0 && errno == EINTR) continue;
    Ready ready;
    ready.count = result;
    if (result > 0) {
      ready.flagged = (entries[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      // Anything reported on the second entry counts, a hang-up included. The count check keeps
      // wait(), which passes a single entry, from reading past it.
      ready.second = count > 1 && entries[1].revents != 0;
    }
    return ready;
  }
}

std::optional<Endpoint> pair_of(const sockaddr_in& sa) {
  if (sa.sin_family != AF_INET) return std::nullopt;
  return std::make_pair(Ipv4Address{ntohl(sa.sin_addr.s_addr)}, ntohs(sa.sin_port));
}

}  // namespace

int last_error() { return errno; }
std::string error_text(int error) { return std::strerror(error); }
bool is_interrupted(int error) { return error == EINTR; }
// EAGAIN comes from a non-blocking listener whose waiting client has gone by the time accept()
// runs.
bool is_accept_retry(int error) { return error == EINTR || error == ECONNABORTED || error == EAGAIN; }
bool is_would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool is_in_progress(int error) { return error == EINPROGRESS; }

Handle open(Kind kind, bool non_blocking) {
  // Setting close-on-exec in the same call leaves no moment in which another thread could fork and
  // exec a child that inherits the descriptor.
  const int type = (kind == Kind::STREAM ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0);
  const int fd = ::socket(AF_INET, type, 0);
  return fd < 0 ? INVALID_HANDLE : fd;
}

void close(Handle handle) {
  if (handle >= 0) ::close(fd_of(handle));
}

bool set_non_blocking(Handle handle, bool on) {
  // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
  // alone would drop the others.
  const int flags = ::fcntl(fd_of(handle), F_GETFL);
  return flags >= 0 && ::fcntl(fd_of(handle), F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

int connect(Handle handle, Ipv4Address address, std::uint16_t port) {
  const sockaddr_in sa = socket_address(address, port);
  return ::connect(fd_of(handle), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
}

int bind(Handle handle, Ipv4Address address, std::uint16_t port) {
  const sockaddr_in sa = socket_address(address, port);
  return ::bind(fd_of(handle), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
}

int listen(Handle handle, int backlog) { return ::listen(fd_of(handle), backlog) == 0 ? 0 : errno; }

Handle accept(Handle handle) {
  // The client's address is not taken here; endpoint() can ask for it later.
  const int client = ::accept4(fd_of(handle), nullptr, nullptr, SOCK_CLOEXEC);
  return client < 0 ? INVALID_HANDLE : client;
}

int finished_connect_error(Handle handle, bool /*flagged*/) {
  int error = 0;
  socklen_t length = sizeof error;
  // Reading SO_ERROR also clears it, so the outcome of an attempt can be fetched once; a second
  // call would return 0 even after a failure.
  if (::getsockopt(fd_of(handle), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

Ready wait(Handle handle, Wait what, int timeout_ms) {
  pollfd entry{fd_of(handle), static_cast<short>(what == Wait::READ ? POLLIN : POLLOUT), 0};
  return poll_entries(&entry, 1, timeout_ms);
}

Ready wait_two(Handle first, Handle second, int timeout_ms) {
  pollfd entries[2] = {{fd_of(first), POLLIN, 0}, {fd_of(second), POLLIN, 0}};
  return poll_entries(entries, 2, timeout_ms);
}

std::ptrdiff_t send(Handle handle, const char* data, std::size_t size) {
  return ::send(fd_of(handle), data, size, MSG_NOSIGNAL);
}

std::ptrdiff_t receive(Handle handle, char* buffer, std::size_t size) { return ::recv(fd_of(handle), buffer, size, 0); }

std::ptrdiff_t send_to(Handle handle, Ipv4Address address, std::uint16_t port, const char* data, std::size_t size) {
  const sockaddr_in sa = socket_address(address, port);
  return ::sendto(fd_of(handle), data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

std::ptrdiff_t receive_from(Handle handle, char* buffer, std::size_t size, Ipv4Address& sender,
                            std::uint16_t& sender_port) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  const ssize_t got = ::recvfrom(fd_of(handle), buffer, size, 0, reinterpret_cast<sockaddr*>(&sa), &length);
  if (got >= 0) {
    sender = Ipv4Address{ntohl(sa.sin_addr.s_addr)};
    sender_port = ntohs(sa.sin_port);
  }
  return got;
}

void shutdown_both(Handle handle) { ::shutdown(fd_of(handle), SHUT_RDWR); }

std::optional<Endpoint> endpoint(Handle handle, Side side) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  const auto query = side == Side::PEER ? ::getpeername : ::getsockname;
  // getpeername() fails on a socket that is not connected, which becomes an empty result instead
  // of an error.
  if (query(fd_of(handle), reinterpret_cast<sockaddr*>(&sa), &length) != 0) return std::nullopt;
  return pair_of(sa);
}

namespace {
bool set_int(Handle handle, int level, int name, int value) {
  return ::setsockopt(fd_of(handle), level, name, &value, sizeof value) == 0;
}
}  // namespace

bool set_no_delay(Handle handle) { return set_int(handle, IPPROTO_TCP, TCP_NODELAY, 1); }
// Lets a restarted listener bind its port while connections of the previous run still linger in
// TIME_WAIT.
bool set_reuse_address(Handle handle) { return set_int(handle, SOL_SOCKET, SO_REUSEADDR, 1); }
bool set_broadcast(Handle handle) { return set_int(handle, SOL_SOCKET, SO_BROADCAST, 1); }

bool set_send_timeout(Handle handle, double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  // The fraction left after whole seconds, in microseconds: 2.5 gives tv_sec 2 and tv_usec 500000.
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  return ::setsockopt(fd_of(handle), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

void set_keepalive(Handle handle, int idle_seconds, int interval_seconds, int probes) {
  set_int(handle, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int(handle, IPPROTO_TCP, TCP_KEEPIDLE, idle_seconds);
  set_int(handle, IPPROTO_TCP, TCP_KEEPINTVL, interval_seconds);
  set_int(handle, IPPROTO_TCP, TCP_KEEPCNT, probes);
  // Keepalive probes only run while nothing waits to be acknowledged; this
  // bounds the other case, a peer gone while we were sending to it.
  const unsigned int user_timeout_ms = static_cast<unsigned int>(idle_seconds + interval_seconds * probes) * 1000u;
  ::setsockopt(fd_of(handle), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

bool open_wakeup(Handle& reader, Handle& writer) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  reader = fds[0];
  writer = fds[1];
  return true;
}

void signal_wakeup(Handle writer) {
  const char byte = 1;
  // The byte stays in the pipe until it is read, so a signal sent before the wait begins still
  // ends that wait.
  [[maybe_unused]] auto written = ::write(fd_of(writer), &byte, 1);
}

void close_wakeup(Handle reader, Handle writer) {
  if (reader >= 0) ::close(fd_of(reader));
  if (writer >= 0) ::close(fd_of(writer));
}

std::vector<Ipv4Address> resolve_all(const std::string& host, std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing the same address once per type; the
  // type has no other effect on the addresses.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0 || found == nullptr) {
    reason = ::gai_strerror(status);
    return {};
  }
  std::vector<Ipv4Address> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // The cast holds because the hints ask for AF_INET entries only.
    addresses.push_back(Ipv4Address{ntohl(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr)});
  }
  ::freeaddrinfo(found);
  return addresses;
}

std::string host_name() {
  // The zeroed array and the size less one guarantee a terminator even if a long name is cut.
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

}  // namespace zyl::link::socket_system
