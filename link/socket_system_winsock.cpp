// Winsock for the link's socket layer (the Windows laptop).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "link/socket_system.hpp"

namespace zyl::link::socket_system {
namespace {

// Carries out the same socket interface on Winsock, which must be started before its other calls
// work. The functions that can come first, open(), resolve_all() and host_name(), therefore each
// run the once-only start, and the rest rely on a handle from open(). Results are mapped to the
// shared conventions: SOCKET_ERROR becomes -1, INVALID_SOCKET becomes INVALID_HANDLE, and error
// codes are Winsock's own, to be judged with the is_... functions. Since WSAPoll() takes sockets
// and not pipes, the wake-up pair is one socket used as both reader and writer.
void start_winsock() {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// INVALID_HANDLE, -1, turns into a value with all bits set, which is INVALID_SOCKET, so the two
// markers match in both directions.
SOCKET socket_of(Handle handle) { return static_cast<SOCKET>(handle); }

sockaddr_in socket_address(Ipv4Address address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address.value);
  return sa;
}

std::optional<Endpoint> pair_of(const sockaddr_in& sa) {
  if (sa.sin_family != AF_INET) return std::nullopt;
  return std::make_pair(Ipv4Address{ntohl(sa.sin_addr.s_addr)}, ntohs(sa.sin_port));
}

// Brings every negative time-out to -1, the value WSAPoll() takes as waiting without limit.
int timeout_of(int timeout_ms) { return timeout_ms < 0 ? -1 : timeout_ms; }

Ready poll_entries(WSAPOLLFD* entries, ULONG count, int timeout_ms) {
  const int result = ::WSAPoll(entries, count, timeout_of(timeout_ms));
  Ready ready;
  ready.count = result == SOCKET_ERROR ? -1 : result;
  if (result > 0) {
    // Error and hang-up bits arrive without being asked for. They are taken from the first entry
    // alone, so flagged speaks of the main socket and not of the wake-up handle.
    ready.flagged = (entries[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    // Any event on the second entry counts as a wake-up. The count is tested first because wait()
    // passes only one entry.
    ready.second = count > 1 && entries[1].revents != 0;
  }
  return ready;
}

bool set_int(Handle handle, int level, int name, int value) {
  return ::setsockopt(socket_of(handle), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

}  // namespace

int last_error() { return ::WSAGetLastError(); }

std::string error_text(int error) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the pointer
  // argument, hence the cast of &text. The buffer has to go back through LocalFree(), after the
  // copy is made.
  const DWORD length =
      ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 && text != nullptr ? std::string(text, length) : "";
  if (text != nullptr) ::LocalFree(text);
  // System messages usually end in a full stop and a line break. Trimming from the back turns
  // "Refused.\r\n" into "Refused", which can stand inside a longer message.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? "Winsock error " + std::to_string(error) : message;
}

bool is_interrupted(int error) { return error == WSAEINTR; }
// WSAECONNRESET is how Winsock reports a client that reset its connection before accept() took it.
bool is_accept_retry(int error) { return error == WSAEINTR || error == WSAECONNRESET || error == WSAEWOULDBLOCK; }
// A blocking send whose SO_SNDTIMEO passed fails with WSAETIMEDOUT.
bool is_would_block(int error) { return error == WSAEWOULDBLOCK || error == WSAETIMEDOUT; }
// A non-blocking connect() that has started reports WSAEWOULDBLOCK here, where POSIX has
// EINPROGRESS, so the same code also satisfies is_would_block().
bool is_in_progress(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }

Handle open(Kind kind, bool non_blocking) {
  start_winsock();
  // WSASocketW() makes an overlapped socket only when asked, unlike plain socket(). The no-inherit
  // flag acts at creation, so no child process can start in between and receive the handle.
  const SOCKET s = ::WSASocketW(AF_INET, kind == Kind::STREAM ? SOCK_STREAM : SOCK_DGRAM, 0, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return INVALID_HANDLE;
  const Handle handle = static_cast<Handle>(s);
  // Non-blocking mode needs a second call. If that fails the socket is closed, as the caller gets
  // no handle to close.
  if (non_blocking && !set_non_blocking(handle, true)) {
    ::closesocket(s);
    return INVALID_HANDLE;
  }
  return handle;
}

void close(Handle handle) {
  if (handle != INVALID_HANDLE) ::closesocket(socket_of(handle));
}

bool set_non_blocking(Handle handle, bool on) {
  u_long mode = on ? 1 : 0;
  // FIONBIO sets the mode outright, so there are no earlier flags to read and preserve.
  return ::ioctlsocket(socket_of(handle), FIONBIO, &mode) == 0;
}

int connect(Handle handle, Ipv4Address address, std::uint16_t port) {
  const sockaddr_in sa = socket_address(address, port);
  return ::connect(socket_of(handle), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : last_error();
}

int bind(Handle handle, Ipv4Address address, std::uint16_t port) {
  const sockaddr_in sa = socket_address(address, port);
  return ::bind(socket_of(handle), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : last_error();
}

int listen(Handle handle, int backlog) { return ::listen(socket_of(handle), backlog) == 0 ? 0 : last_error(); }

Handle accept(Handle handle) {
  const SOCKET client = ::accept(socket_of(handle), nullptr, nullptr);
  return client == INVALID_SOCKET ? INVALID_HANDLE : static_cast<Handle>(client);
}

int finished_connect_error(Handle handle, bool flagged) {
  int error = 0;
  int length = sizeof error;
  // The error is fetched before flagged is looked at, so a specific reason such as a time-out wins
  // over the general refusal below.
  if (::getsockopt(socket_of(handle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return last_error();
  }
  // Some Winsock implementations flag a refused attempt in the poll result
  // and leave SO_ERROR at 0.
  if (error == 0 && flagged) return WSAECONNREFUSED;
  return error;
}

Ready wait(Handle handle, Wait what, int timeout_ms) {
  WSAPOLLFD entry{socket_of(handle), static_cast<SHORT>(what == Wait::READ ? POLLRDNORM : POLLWRNORM), 0};
  return poll_entries(&entry, 1, timeout_ms);
}

Ready wait_two(Handle first, Handle second, int timeout_ms) {
  WSAPOLLFD entries[2] = {{socket_of(first), POLLRDNORM, 0}, {socket_of(second), POLLRDNORM, 0}};
  return poll_entries(entries, 2, timeout_ms);
}

std::ptrdiff_t send(Handle handle, const char* data, std::size_t size) {
  // Winsock lengths are int, so one call offers at most 1 GiB. The returned count can thus be
  // smaller than size, and the caller has to go on from there: of 3 GiB, the first call takes at
  // most 1.
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  const int sent = ::send(socket_of(handle), data, chunk, 0);
  return sent == SOCKET_ERROR ? -1 : sent;
}

std::ptrdiff_t receive(Handle handle, char* buffer, std::size_t size) {
  // Capped for the same reason as in send(); a shorter read is normal for a stream.
  const int got = ::recv(socket_of(handle), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  return got == SOCKET_ERROR ? -1 : got;
}

std::ptrdiff_t send_to(Handle handle, Ipv4Address address, std::uint16_t port, const char* data, std::size_t size) {
  const sockaddr_in sa = socket_address(address, port);
  const int sent = ::sendto(socket_of(handle), data, static_cast<int>(size), 0, reinterpret_cast<const sockaddr*>(&sa),
                            sizeof sa);
  return sent == SOCKET_ERROR ? -1 : sent;
}

std::ptrdiff_t receive_from(Handle handle, char* buffer, std::size_t size, Ipv4Address& sender,
                            std::uint16_t& sender_port) {
  sockaddr_in sa{};
  int length = sizeof sa;
  const int got =
      ::recvfrom(socket_of(handle), buffer, static_cast<int>(size), 0, reinterpret_cast<sockaddr*>(&sa), &length);
  if (got == SOCKET_ERROR) {
    // A datagram larger than the buffer arrives cut, as on POSIX.
    if (last_error() != WSAEMSGSIZE) return -1;
    // The buffer is full by then, so its size is the count: a 700-byte datagram read into 512
    // bytes returns 512, and the rest is lost.
    sender = Ipv4Address{ntohl(sa.sin_addr.s_addr)};
    sender_port = ntohs(sa.sin_port);
    return static_cast<std::ptrdiff_t>(size);
  }
  sender = Ipv4Address{ntohl(sa.sin_addr.s_addr)};
  sender_port = ntohs(sa.sin_port);
  return got;
}

void shutdown_both(Handle handle) { ::shutdown(socket_of(handle), SD_BOTH); }

std::optional<Endpoint> endpoint(Handle handle, Side side) {
  sockaddr_in sa{};
  int length = sizeof sa;
  const auto query = side == Side::PEER ? ::getpeername : ::getsockname;
  if (query(socket_of(handle), reinterpret_cast<sockaddr*>(&sa), &length) != 0) return std::nullopt;
  return pair_of(sa);
}

bool set_no_delay(Handle handle) { return set_int(handle, IPPROTO_TCP, TCP_NODELAY, 1); }
// Windows lets SO_REUSEADDR bind over a port in use; the exclusive option is
// what a server wants there, and a restarted listener binds without it.
bool set_reuse_address(Handle handle) { return set_int(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); }
bool set_broadcast(Handle handle) { return set_int(handle, SOL_SOCKET, SO_BROADCAST, 1); }

bool set_send_timeout(Handle handle, double seconds) {
  // Winsock takes whole milliseconds and reads 0 as no time-out at all. The floor of 1 keeps a
  // tiny value from meaning for ever: 0.0004 seconds becomes 1 ms, 2.5 seconds 2500.
  const DWORD milliseconds = static_cast<DWORD>(std::max(1.0, seconds * 1000.0));
  return ::setsockopt(socket_of(handle), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&milliseconds),
                      sizeof milliseconds) == 0;
}

void set_keepalive(Handle handle, int idle_seconds, int interval_seconds, int probes) {
  set_int(handle, SOL_SOCKET, SO_KEEPALIVE, 1);
  // The timing goes through the one control every Winsock knows; the probe
  // count is the system's own (10) where TCP_KEEPCNT is missing.
  tcp_keepalive values{};
  values.onoff = 1;
  // Both times are in milliseconds, unlike the seconds passed in.
  values.keepalivetime = static_cast<ULONG>(idle_seconds) * 1000u;
  values.keepaliveinterval = static_cast<ULONG>(interval_seconds) * 1000u;
  DWORD returned = 0;
  ::WSAIoctl(socket_of(handle), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
  constexpr int KEEPALIVE_COUNT = 16;    // TCP_KEEPCNT
  constexpr int MAX_RETRANSMIT_TIME = 5;  // TCP_MAXRT, in seconds
  // The result is ignored, so where the system refuses this option, the timing set above still
  // stands.
  set_int(handle, IPPROTO_TCP, KEEPALIVE_COUNT, probes);
  // In seconds here, where the POSIX side passes milliseconds: idle 10, interval 5 and 3 probes
  // give 25.
  set_int(handle, IPPROTO_TCP, MAX_RETRANSMIT_TIME, idle_seconds + interval_seconds * probes);
}

bool open_wakeup(Handle& reader, Handle& writer) {
  // Winsock polls sockets only: a datagram socket connected to itself on
  // loopback stands in for a pipe.
  const Handle handle = open(Kind::DATAGRAM, false);
  if (handle == INVALID_HANDLE) return false;
  // Port 0 lets the system choose a free port, which local() then reads back so the socket can be
  // connected to it.
  if (bind(handle, IPV4_LOOPBACK, 0) != 0) {
    close(handle);
    return false;
  }
  const auto bound = local(handle);
  // Connecting gives send() its destination and makes the socket drop datagrams from other
  // senders, so no other socket's traffic can cause a wake-up.
  if (!bound || connect(handle, IPV4_LOOPBACK, bound->second) != 0) {
    close(handle);
    return false;
  }
  reader = handle;
  writer = handle;
  return true;
}

void signal_wakeup(Handle writer) {
  // The datagram stays queued until it is received, so a wait that begins after the signal still
  // returns at once.
  const char byte = 1;
  ::send(socket_of(writer), &byte, 1, 0);
}

void close_wakeup(Handle reader, Handle writer) {
  close(reader);
  // Both names usually hold the same socket. Closing it twice could hit an unrelated socket that
  // had been given the freed handle value in between.
  if (writer != reader) close(writer);
}

std::vector<Ipv4Address> resolve_all(const std::string& host, std::string& reason) {
  start_winsock();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type in the hints gives one entry per address instead of one for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0 || found == nullptr) {
    // getaddrinfo() returns Winsock error codes on Windows, so error_text() can word them as it
    // does socket errors.
    reason = error_text(status);
    return {};
  }
  std::vector<Ipv4Address> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    addresses.push_back(Ipv4Address{ntohl(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr)});
  }
  ::freeaddrinfo(found);
  return addresses;
}

std::string host_name() {
  start_winsock();
  // The last byte stays zero whatever gethostname() writes, so the string is terminated.
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

}  // namespace zyl::link::socket_system
