#pragma once

// The few socket calls that differ between POSIX and Winsock, behind one
// interface: socket_system_posix.cpp and socket_system_winsock.cpp implement
// it and the build picks one. socket.cpp holds everything else (time-outs,
// the loopback guard, line splitting) once for both systems.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/socket.hpp"

namespace zyl::link::socket_system {

using Handle = std::intptr_t;
inline constexpr Handle INVALID_HANDLE = -1;

enum class Kind { STREAM, DATAGRAM };

// The calling thread's last socket error, and its text.
int last_error();
std::string error_text(int error);
// A call interrupted by a signal, to be made again.
bool is_interrupted(int error);
// An accept() to be made again: interrupted, or the connection went away
// before accept() took it.
bool is_accept_retry(int error);
bool is_would_block(int error);
bool is_in_progress(int error);

// A socket not inherited by child processes; INVALID_HANDLE on failure.
Handle open(Kind kind, bool non_blocking);
void close(Handle handle);
bool set_non_blocking(Handle handle, bool on);

// 0 on success, else the error.
int connect(Handle handle, Ipv4Address address, std::uint16_t port);
int bind(Handle handle, Ipv4Address address, std::uint16_t port);
int listen(Handle handle, int backlog);
Handle accept(Handle handle);

// The result of a connect() that was in progress and has become writable
// (or flagged): 0 when connected, else the error.
int finished_connect_error(Handle handle, bool flagged);

enum class Wait { READ, WRITE };
struct Ready {
  int count = 0;         // < 0: failed (last_error()); 0: timed out; > 0: ready
  bool flagged = false;  // the system reported an error or hang-up on the socket
  bool second = false;   // the second handle of wait_two is readable
};
// Waits up to timeout_ms (-1: without limit); retries after signals.
Ready wait(Handle handle, Wait what, int timeout_ms);
// Waits until `first` or `second` is readable.
Ready wait_two(Handle first, Handle second, int timeout_ms);

// Bytes sent or received, or -1 (last_error()). A send never raises SIGPIPE.
std::ptrdiff_t send(Handle handle, const char* data, std::size_t size);
std::ptrdiff_t receive(Handle handle, char* buffer, std::size_t size);
std::ptrdiff_t send_to(Handle handle, Ipv4Address address, std::uint16_t port, const char* data, std::size_t size);
std::ptrdiff_t receive_from(Handle handle, char* buffer, std::size_t size, Ipv4Address& sender,
                            std::uint16_t& sender_port);

void shutdown_both(Handle handle);
using Endpoint = std::pair<Ipv4Address, std::uint16_t>;
enum class Side { LOCAL, PEER };
// The socket's own address or its peer's; none when it has none (yet).
std::optional<Endpoint> endpoint(Handle handle, Side side);
inline std::optional<Endpoint> peer(Handle handle) { return endpoint(handle, Side::PEER); }
inline std::optional<Endpoint> local(Handle handle) { return endpoint(handle, Side::LOCAL); }

// Options; the boolean is false when the system refused.
bool set_no_delay(Handle handle);
bool set_reuse_address(Handle handle);
bool set_broadcast(Handle handle);
bool set_send_timeout(Handle handle, double seconds);
// Keepalive with the given timing, and a bound on unacknowledged data of
// idle + interval * probes seconds where the system has one.
void set_keepalive(Handle handle, int idle_seconds, int interval_seconds, int probes);

// A pair of handles: writing one byte to `writer` makes `reader` readable.
bool open_wakeup(Handle& reader, Handle& writer);
void signal_wakeup(Handle writer);
void close_wakeup(Handle reader, Handle writer);

// Every IPv4 address of a host name, in the resolver's order; empty with the
// system's reason when there is none.
std::vector<Ipv4Address> resolve_all(const std::string& host, std::string& reason);
// This host's own name; empty when the system does not say.
std::string host_name();

// Built on the two above (socket.cpp): the first address, and this host's.
std::optional<Ipv4Address> resolve(const std::string& host, std::string& reason);
std::vector<Ipv4Address> host_addresses();

}  // namespace zyl::link::socket_system
