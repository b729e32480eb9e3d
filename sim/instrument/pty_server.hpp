#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "sim/serial_device.hpp"

namespace zyl::sim {

// Serves a simulated device on a pseudo-terminal, so that the real serial
// port class can open it by path. A thread of its own moves the host's bytes
// to the device (with the line speed the host set on the terminal) and the
// device's output back to the host.
class PtyServer {
 public:
  // Opens the pseudo-terminal and starts serving; throws std::system_error.
  explicit PtyServer(std::shared_ptr<SerialDevice> device);
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  // The path for the host to open (/dev/pts/N).
  const std::string& path() const { return path_; }
  // Stops the thread and closes the terminal; idempotent.
  void stop();
  // Closes the device side at once, as when the adapter is pulled: the host's
  // further reads and writes fail.
  void hang_up();
  // Line speed the host had set when its last bytes arrived (0 before any).
  int last_baud_rate() const { return last_baud_rate_.load(); }

 private:
  void run();
  int current_baud_rate() const;

  std::shared_ptr<SerialDevice> device_;
  std::string path_;
  int master_fd_ = -1;
  int slave_fd_ = -1;  // kept open so the terminal outlives the host's opens
  int wake_read_fd_ = -1;
  int wake_write_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> hung_up_{false};
  std::atomic<int> last_baud_rate_{0};
  std::thread thread_;
};

// Line speed constant of termios to bits per second (0 when unknown).
int baud_rate_from_speed(unsigned speed);

}  // namespace zyl::sim
