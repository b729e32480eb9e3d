/*
 * Carries the keypad code's I2C and notification calls to a pigpio daemon through the client
 * library. The constructor settles on a host, checks it against the loopback rule and only then
 * connects. The outcome is kept in pi_, which every later call passes on as its connection number;
 * a negative value means refused, failed or stopped. The SIGPIPE guard is separate: no connection
 * method takes it, so the caller holds one around them.
 */
#include "frontpanel/pigpio_connection.hpp"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "frontpanel/pigpiod_if2_api.hpp"

namespace zyl::frontpanel {

namespace {

// The client library's own "could not connect" error number, used when we
// refuse an address before the library is asked.
constexpr int CONNECT_REFUSED = -2003;

// Only the exact text "1" turns the restriction on; "true" or an empty value leaves it off.
bool loopback_only() {
  const char* value = std::getenv("ZYL_LOOPBACK_ONLY");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

bool host_allowed_by_loopback_policy(const std::string& host) {
  if (!loopback_only()) return true;
  if (host == "localhost" || host == "::1") return true;
  in_addr ipv4{};
  // No name lookup happens here, so under the restriction any other host name is refused.
  if (inet_pton(AF_INET, host.c_str(), &ipv4) == 1) {
    return (ntohl(ipv4.s_addr) >> 24) == 127;
  }
  return false;
}

ScopedSigpipeBlock::ScopedSigpipeBlock() {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  // Remembered so that a nested guard leaves the outer block in place.
  was_blocked_ = sigismember(&previous, SIGPIPE) == 1;
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
  if (was_blocked_) return;
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  const timespec no_wait{0, 0};
  // Pending signals must be consumed before unblocking, or SIGPIPE would be delivered at once. The
  // zero time-out ends the loop when none is left.
  while (sigtimedwait(&pipe_only, nullptr, &no_wait) == SIGPIPE) {
  }
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
}

std::string default_notify_pipe_path(int handle) { return "/dev/pigpio" + std::to_string(handle); }

PigpiodConnection::PigpiodConnection(const DaemonAddress& address) {
  std::string host;
  if (address.host) {
    host = *address.host;
  } else if (const char* env = std::getenv("PIGPIO_ADDR"); env != nullptr && *env != '\0') {
    host = env;
  } else {
    host = "localhost";
  }
  if (!host_allowed_by_loopback_policy(host)) {
    pi_ = CONNECT_REFUSED;
    return;
  }
  // The library takes mutable strings; give it copies it may keep.
  std::vector<char> host_text(host.begin(), host.end());
  host_text.push_back('\0');
  std::vector<char> port_text;
  if (address.port) {
    port_text.assign(address.port->begin(), address.port->end());
    port_text.push_back('\0');
  }
  pi_ = pigpio_start(host_text.data(), address.port ? port_text.data() : nullptr);
}

PigpiodConnection::~PigpiodConnection() { stop(); }

void PigpiodConnection::stop() {
  if (pi_ >= 0) {
    pigpio_stop(pi_);
    // Makes a second stop(), such as the destructor's, do nothing.
    pi_ = -1;
  }
}

int PigpiodConnection::i2c_open(unsigned bus, unsigned address, unsigned flags) {
  return ::i2c_open(pi_, bus, address, flags);
}
int PigpiodConnection::i2c_close(unsigned handle) { return ::i2c_close(pi_, handle); }
int PigpiodConnection::i2c_read_byte_data(unsigned handle, unsigned reg) {
  return ::i2c_read_byte_data(pi_, handle, reg);
}
int PigpiodConnection::i2c_write_byte_data(unsigned handle, unsigned reg, unsigned value) {
  return ::i2c_write_byte_data(pi_, handle, reg, value);
}
int PigpiodConnection::notify_open() { return ::notify_open(pi_); }
int PigpiodConnection::notify_begin(unsigned handle, uint32_t bits) {
  return ::notify_begin(pi_, handle, bits);
}
int PigpiodConnection::notify_pause(unsigned handle) { return ::notify_pause(pi_, handle); }
int PigpiodConnection::notify_close(unsigned handle) { return ::notify_close(pi_, handle); }

PigpioConnector pigpiod_connector(DaemonAddress address) {
  // The address is captured by copy, and each call makes a new connection, returned even when
  // connecting failed.
  return [address]() -> std::unique_ptr<PigpioConnection> {
    return std::make_unique<PigpiodConnection>(address);
  };
}

}  // namespace zyl::frontpanel
