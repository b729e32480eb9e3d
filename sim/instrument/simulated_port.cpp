/*
 * Carries bytes in process between a caller and a SerialDevice, and lets outside switches break
 * that line. An opener looks up a name in the hub's map and builds a port on the device found
 * there, handing it the hub's one PortSwitches, so a switch set on the hub reaches the ports it
 * opened. A port passes writes on at once and pulls the device's pending output into its own
 * buffer when read. Writes and reads go through check_usable first, which also runs the unplug
 * countdown.
 */
#include "sim/instrument/simulated_port.hpp"

#include <utility>

namespace zyl::sim {

using instrument::SerialPortError;

SimulatedPort::SimulatedPort(std::shared_ptr<SerialDevice> device,
                             std::shared_ptr<instrument::Clock> clock,
                             instrument::SerialSettings settings,
                             std::shared_ptr<PortSwitches> switches)
    : device_(std::move(device)),
      clock_(std::move(clock)),
      settings_(std::move(settings)),
      switches_(switches ? std::move(switches) : std::make_shared<PortSwitches>()) {
  // Paired with one decrement, in close() or in the destructor, whichever finds open_ still true.
  switches_->open_ports.fetch_add(1);
}

SimulatedPort::~SimulatedPort() {
  std::lock_guard lock(mutex_);
  if (open_) {
    open_ = false;
    switches_->open_ports.fetch_sub(1);
  }
}

void SimulatedPort::check_usable() const {
  if (!open_) throw SerialPortError("Port " + settings_.port + " is closed");
  int remaining = switches_->unplug_countdown.load();
  // A failed exchange reloads remaining, so concurrent operations each take a different count.
  // After success, remaining holds the value before the decrement: with unplug_after(2) the first
  // operation sees 2 and passes, the second sees 1, pulls the adapter and fails itself.
  while (remaining > 0 &&
         !switches_->unplug_countdown.compare_exchange_weak(remaining, remaining - 1)) {
  }
  if (remaining == 1) switches_->unplugged.store(true);
  if (switches_->unplugged.load() || vanished_.load())
    throw SerialPortError("Device " + settings_.port + " disappeared (I/O error)");
}

void SimulatedPort::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  check_usable();
  device_->receive(bytes, settings_.baud_rate);
}

// Needs mutex_ held. With "A\nB" buffered it returns "A\n" and keeps "B"; the next call returns
// nothing if whole_line_only is set, otherwise "B", leaving the buffer empty.
std::string SimulatedPort::take_line_locked(bool whole_line_only) {
  buffer_ += device_->take_output();
  auto end = buffer_.find('\n');
  if (end != std::string::npos) {
    std::string line = buffer_.substr(0, end + 1);
    buffer_.erase(0, end + 1);
    return line;
  }
  if (whole_line_only) return {};
  return std::exchange(buffer_, {});
}

std::string SimulatedPort::read_line() {
  std::unique_lock lock(mutex_);
  check_usable();
  if (auto line = take_line_locked(true); !line.empty()) return line;
  // No whole line yet: wait out the read time-out (on the injected clock, so
  // a fake clock makes this instant) and return whatever came meanwhile.
  lock.unlock();
  clock_->sleep(settings_.read_timeout_seconds);
  lock.lock();
  // The port may have been closed while the lock was released for the sleep. Calling check_usable
  // again would count this one read twice in the unplug countdown.
  if (!open_) throw SerialPortError("Port " + settings_.port + " is closed");
  return take_line_locked(false);
}

void SimulatedPort::discard_input() {
  std::lock_guard lock(mutex_);
  if (!open_) throw SerialPortError("Port " + settings_.port + " is closed");
  buffer_.clear();
  device_->take_output();
}

void SimulatedPort::close() {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  open_ = false;
  buffer_.clear();
  switches_->open_ports.fetch_sub(1);
}

void SimulatedPort::vanish() { vanished_.store(true); }

bool SimulatedPort::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

SimulatedPortHub::SimulatedPortHub(std::shared_ptr<instrument::Clock> clock)
    : clock_(std::move(clock)), switches_(std::make_shared<PortSwitches>()) {}

void SimulatedPortHub::add_port(const std::string& name, std::shared_ptr<SerialDevice> device) {
  std::lock_guard lock(mutex_);
  devices_[name] = std::move(device);
}

void SimulatedPortHub::remove_port(const std::string& name) {
  // Only later opens are affected: a port already open holds its own pointer to the device.
  std::lock_guard lock(mutex_);
  devices_.erase(name);
}

instrument::PortOpener SimulatedPortHub::opener() {
  // The hub must already be owned by a shared_ptr, or shared_from_this throws.
  auto self = shared_from_this();
  return [self](const instrument::SerialSettings& settings) { return self->open(settings); };
}

std::unique_ptr<instrument::SerialPort> SimulatedPortHub::open(
    const instrument::SerialSettings& settings) {
  std::lock_guard lock(mutex_);
  auto found = devices_.find(settings.port);
  if (found == devices_.end() || switches_->unplugged.load()) {
    ++failed_opens_;
    throw instrument::SerialPortError("could not open port " + settings.port +
                                      ": No such file or directory");
  }
  ++opened_total_;
  return std::make_unique<SimulatedPort>(found->second, clock_, settings, switches_);
}

void SimulatedPortHub::unplug() { switches_->unplugged.store(true); }

void SimulatedPortHub::unplug_after(int operations) {
  switches_->unplug_countdown.store(operations > 0 ? operations : 0);
  if (operations <= 0) switches_->unplugged.store(true);
}

void SimulatedPortHub::replug() {
  // Cancels a countdown still pending, too. A port that was made to vanish keeps failing, since
  // that flag is its own.
  switches_->unplug_countdown.store(0);
  switches_->unplugged.store(false);
}

int SimulatedPortHub::opened_total() const {
  std::lock_guard lock(mutex_);
  return opened_total_;
}

int SimulatedPortHub::failed_opens() const {
  std::lock_guard lock(mutex_);
  return failed_opens_;
}

instrument::PortOpener simulated_port_opener(const std::string& name,
                                             std::shared_ptr<SerialDevice> device,
                                             std::shared_ptr<instrument::Clock> clock) {
  // The returned opener is the hub's only owner once this function ends.
  auto hub = std::make_shared<SimulatedPortHub>(std::move(clock));
  hub->add_port(name, std::move(device));
  return hub->opener();
}

instrument::PortOpener simulated_port_opener(std::shared_ptr<SimulatedPortHub> hub) {
  return hub->opener();
}

}  // namespace zyl::sim
