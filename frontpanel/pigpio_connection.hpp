#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace zyl::frontpanel {

// Register-level I2C access as the pigpio daemon offers it: results are
// handles or byte values, negative numbers are pigpio error numbers. The
// keypad driver talks only to this, so a register model can stand in.
class I2CAccess {
 public:
  virtual ~I2CAccess() = default;
  virtual int i2c_open(unsigned bus, unsigned address, unsigned flags) = 0;
  virtual int i2c_close(unsigned handle) = 0;
  virtual int i2c_read_byte_data(unsigned handle, unsigned reg) = 0;
  virtual int i2c_write_byte_data(unsigned handle, unsigned reg, unsigned value) = 0;
};

// One connection to a pigpio daemon: I2C plus level-change notifications.
class PigpioConnection : public I2CAccess {
 public:
  virtual bool connected() const = 0;
  virtual int notify_open() = 0;
  virtual int notify_begin(unsigned handle, uint32_t bits) = 0;
  virtual int notify_pause(unsigned handle) = 0;
  virtual int notify_close(unsigned handle) = 0;
  // Ends the daemon connection; harmless when already stopped.
  virtual void stop() = 0;
};

// The client library could not be used at all (as opposed to a daemon that
// does not answer, which is a connection whose connected() is false).
class PigpioClientMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the daemon listens. Unset fields fall back to the client library's
// own defaults (PIGPIO_ADDR / PIGPIO_PORT in the environment, else the local
// host on port 8888).
struct DaemonAddress {
  std::optional<std::string> host;
  std::optional<std::string> port;
};

// A connection through the real client library.
class PigpiodConnection final : public PigpioConnection {
 public:
  explicit PigpiodConnection(const DaemonAddress& address = {});
  ~PigpiodConnection() override;
  PigpiodConnection(const PigpiodConnection&) = delete;
  PigpiodConnection& operator=(const PigpiodConnection&) = delete;

  bool connected() const override { return pi_ >= 0; }
  // The library's result of connecting: the connection number or a negative
  // error (also set when loopback-only mode refused the address).
  int start_result() const { return pi_; }

  int i2c_open(unsigned bus, unsigned address, unsigned flags) override;
  int i2c_close(unsigned handle) override;
  int i2c_read_byte_data(unsigned handle, unsigned reg) override;
  int i2c_write_byte_data(unsigned handle, unsigned reg, unsigned value) override;
  int notify_open() override;
  int notify_begin(unsigned handle, uint32_t bits) override;
  int notify_pause(unsigned handle) override;
  int notify_close(unsigned handle) override;
  void stop() override;

 private:
  int pi_ = -1;
};

using PigpioConnector = std::function<std::unique_ptr<PigpioConnection>()>;

// Connector for the daemon at the given address (library defaults if unset).
PigpioConnector pigpiod_connector(DaemonAddress address = {});

// With ZYL_LOOPBACK_ONLY=1 in the environment, connections go to 127.0.0.0/8
// (or "localhost" / ::1) only. Returns true when the host may be contacted.
bool host_allowed_by_loopback_policy(const std::string& host);

// The client library writes to its sockets in a way that raises SIGPIPE when
// the daemon has gone, which would end the whole process. While this lives,
// the calling thread blocks that signal (the failed write still reports its
// error); a SIGPIPE left pending is discarded at the end. Threads that the
// library starts meanwhile inherit the block.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock();
  ~ScopedSigpipeBlock();
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  bool was_blocked_ = false;
};

// The daemon's notification pipe for a handle: "/dev/pigpio{handle}".
std::string default_notify_pipe_path(int handle);

}  // namespace zyl::frontpanel
