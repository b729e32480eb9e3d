#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frontpanel/burst_decoder.hpp"
#include "frontpanel/pigpio_connection.hpp"

namespace zyl::sim {

// A stand-in for the GPIO daemon on a loopback port, speaking its socket
// protocol for the commands the keypad code uses, so that the real client
// library is exercised: connection set-up (including the in-band
// notification stream), I2C open/close/read/write forwarded to devices
// registered by bus and address, and pipe notifications written to FIFOs in
// a private directory.
class FakePigpioDaemon {
 public:
  // Command numbers of the daemon's socket protocol.
  enum Command : uint32_t {
    CMD_BR1 = 10,
    CMD_NO = 18,
    CMD_NB = 19,
    CMD_NC = 21,
    CMD_I2CO = 54,
    CMD_I2CC = 55,
    CMD_I2CRB = 61,
    CMD_I2CWB = 62,
    CMD_NOIB = 99,
  };
  static constexpr int ERROR_UNKNOWN_COMMAND = -88;
  static constexpr int ERROR_BAD_HANDLE = -25;
  static constexpr int ERROR_NO_HANDLE = -24;
  static constexpr int ERROR_I2C_OPEN_FAILED = -71;

  // Listens on 127.0.0.1 at an ephemeral port; FIFOs go to a fresh
  // temporary directory.
  FakePigpioDaemon();
  ~FakePigpioDaemon();
  FakePigpioDaemon(const FakePigpioDaemon&) = delete;
  FakePigpioDaemon& operator=(const FakePigpioDaemon&) = delete;

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  frontpanel::DaemonAddress address() const { return {"127.0.0.1", port_text()}; }
  std::string pipe_directory() const { return pipe_dir_; }
  std::string notify_pipe_path(int handle) const;

  void add_i2c_device(int bus, int address, std::shared_ptr<frontpanel::I2CAccess> device);

  // The next notify_open requests fail with this error.
  void fail_notify_open(int error);
  // Writes one report to every notification handle that has begun.
  void send_report(uint32_t tick, uint32_t level, uint16_t flags = 0);
  // Writes these reports (their tick and level; flags 0) to every begun
  // notification handle in one write, as one burst: a reader never sees the
  // line fall quiet half-way, however late this thread runs.
  void send_reports(const std::vector<frontpanel::NotificationReport>& reports);
  // Writes raw bytes to every begun notification pipe (split reports).
  void send_raw(const std::vector<uint8_t>& bytes);
  // Waits until some handle has notifications begun for these bits.
  bool wait_for_notify_begin(uint32_t bits, double timeout_seconds);
  bool wait_for_connections(int count, double timeout_seconds);

  int command_count(uint32_t command) const;
  int open_notify_handles() const;
  int connections() const;      // command connections accepted so far
  int live_connections() const; // sockets still open
  // CPU time used so far by the daemon's own threads.
  double thread_cpu_seconds() const;

  // Stops listening and drops every connection (like a daemon that died).
  void shutdown();

 private:
  struct NotifyHandle {
    int fd = -1;
    uint32_t bits = 0;
    uint16_t seqno = 0;
  };
  struct I2CHandle {
    std::shared_ptr<frontpanel::I2CAccess> device;
    unsigned device_handle = 0;
  };
  struct Client {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void accept_loop();
  void serve(Client* client);
  int32_t execute(int fd, uint32_t cmd, uint32_t p1, uint32_t p2, uint32_t p3, bool& notify_stream);
  void write_to_pipes(const std::vector<uint8_t>& bytes, bool as_reports);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::string pipe_dir_;
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::vector<std::unique_ptr<Client>> clients_;
  std::map<std::pair<int, int>, std::shared_ptr<frontpanel::I2CAccess>> devices_;
  std::map<int, I2CHandle> i2c_handles_;
  int next_i2c_handle_ = 0;
  std::map<int, NotifyHandle> notify_handles_;
  std::vector<int> notify_open_failures_;
  std::map<uint32_t, int> command_counts_;
  int connections_ = 0;
  uint32_t levels_ = 0xFFFFFFFF;
  double finished_threads_cpu_ = 0.0;
};

// Accepts TCP connections on a loopback port and never answers: a port where
// something other than the daemon listens.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }
  frontpanel::DaemonAddress address() const { return {"127.0.0.1", std::to_string(port_)}; }
  // True once a caller has connected (and waits in vain for an answer).
  bool wait_for_caller(double timeout_seconds) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (bound then released).
int unused_loopback_port();

}  // namespace zyl::sim
