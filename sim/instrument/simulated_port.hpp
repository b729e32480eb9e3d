#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "instrument/clock.hpp"
#include "instrument/serial_port.hpp"
#include "sim/serial_device.hpp"

namespace zyl::sim {

// Switches shared by a port and whoever wants to break it from outside (a
// test, the port hub). Flags only, so any thread may flip them.
struct PortSwitches {
  // The adapter is pulled: every write or read fails, and opens fail too.
  std::atomic<bool> unplugged{false};
  // When above zero, counts writes and reads down; the one that brings it to
  // zero pulls the adapter (so a failure can land in the middle of a
  // multi-command procedure).
  std::atomic<int> unplug_countdown{0};
  // Ports opened and not yet closed.
  std::atomic<int> open_ports{0};
};

// An in-process serial line to a simulated device. Writes go straight to the
// device at the baud rate of the settings; reads collect the device's output
// line by line. When no whole line is there, a read sleeps the read time-out
// on the injected clock and returns whatever arrived, as a real port would.
class SimulatedPort final : public instrument::SerialPort {
 public:
  SimulatedPort(std::shared_ptr<SerialDevice> device, std::shared_ptr<instrument::Clock> clock,
                instrument::SerialSettings settings,
                std::shared_ptr<PortSwitches> switches = nullptr);
  ~SimulatedPort() override;

  void write(std::string_view bytes) override;
  std::string read_line() override;
  void discard_input() override;
  void close() override;

  // Makes the next write or read (and all after it) fail with SerialPortError.
  void vanish();
  bool is_open() const;
  const instrument::SerialSettings& settings() const { return settings_; }

 private:
  void check_usable() const;  // mutex_ held
  std::string take_line_locked(bool whole_line_only);

  std::shared_ptr<SerialDevice> device_;
  std::shared_ptr<instrument::Clock> clock_;
  instrument::SerialSettings settings_;
  std::shared_ptr<PortSwitches> switches_;
  mutable std::mutex mutex_;
  std::string buffer_;
  bool open_ = true;
  std::atomic<bool> vanished_{false};
};

// The serial ports of a simulated machine: named ports, each leading to one
// device. Hands out a PortOpener for code that opens ports by name; names it
// does not know fail to open, as a missing adapter would.
class SimulatedPortHub : public std::enable_shared_from_this<SimulatedPortHub> {
 public:
  explicit SimulatedPortHub(std::shared_ptr<instrument::Clock> clock);

  void add_port(const std::string& name, std::shared_ptr<SerialDevice> device);
  void remove_port(const std::string& name);

  // Opens ports of this hub; holds the hub alive.
  instrument::PortOpener opener();

  // Pulls the adapter: open ports fail at their next write or read, and
  // opening fails, until replug().
  void unplug();
  // Pulls the adapter at the n-th write or read from now (n >= 1).
  void unplug_after(int operations);
  void replug();
  bool unplugged() const { return switches_->unplugged.load(); }

  int open_ports() const { return switches_->open_ports.load(); }
  int opened_total() const;  // successful opens so far
  int failed_opens() const;  // opens refused so far

 private:
  std::unique_ptr<instrument::SerialPort> open(const instrument::SerialSettings& settings);

  std::shared_ptr<instrument::Clock> clock_;
  std::shared_ptr<PortSwitches> switches_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SerialDevice>> devices_;
  int opened_total_ = 0;
  int failed_opens_ = 0;
};

// An opener for a single device under one port name.
instrument::PortOpener simulated_port_opener(const std::string& name,
                                             std::shared_ptr<SerialDevice> device,
                                             std::shared_ptr<instrument::Clock> clock);
// The opener of a hub (the hub stays alive as long as the opener).
instrument::PortOpener simulated_port_opener(std::shared_ptr<SimulatedPortHub> hub);

}  // namespace zyl::sim
