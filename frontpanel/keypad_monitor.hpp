#pragma once

#include <functional>
#include <memory>
#include <string>

#include "frontpanel/keypad_codes.hpp"
#include "frontpanel/pigpio_connection.hpp"
#include "instrument/clock.hpp"

namespace zyl::frontpanel {

struct KeypadMonitorSettings {
  int address = DEFAULT_ADDRESS;
  double debounce_seconds = DEFAULT_DEBOUNCE_SECONDS;
  int i2c_bus = DEFAULT_I2C_BUS;
  double poll_interval = DEFAULT_POLL_INTERVAL;
  // Opens the daemon connection (on the monitor's thread). Unset: the local
  // daemon through the client library.
  PigpioConnector connector;
  // Unset: real time, and every wait ends at once on stop. A given clock
  // (tests) supplies both the time and the length of every wait.
  std::shared_ptr<instrument::Clock> clock;
  // Diagnostic lines; standard error when unset. Called on the monitor thread.
  std::function<void(const std::string&)> log_error;
};

// Runs the front-panel driver on a background thread, polling the chip and
// recovering from I2C errors with a full reconfiguration. Callbacks run on
// that thread; a GUI hands them to its event loop.
class ZYLKeypadMonitor {
 public:
  using OnKey = std::function<void(const std::string& name)>;
  using OnReady = std::function<void()>;
  using OnError = std::function<void(const std::string& message)>;

  static constexpr double RETRY_DELAY = 0.5;
  static constexpr double BUSY_POLL_INTERVAL = 0.0005;

  explicit ZYLKeypadMonitor(OnKey on_key, OnReady on_ready = {}, OnError on_error = {},
                            KeypadMonitorSettings settings = {});
  // Stops the thread (waiting up to the default time-out).
  ~ZYLKeypadMonitor();
  ZYLKeypadMonitor(const ZYLKeypadMonitor&) = delete;
  ZYLKeypadMonitor& operator=(const ZYLKeypadMonitor&) = delete;

  // Starts the background thread unless one is running.
  void start();
  // Asks the thread to end and waits up to the time-out for it. Once stop()
  // returns no callback runs any more: a callback in progress is waited for
  // (so callbacks must not wait for the thread that calls stop()), and a
  // thread that does not end in time (blocked in the daemon) is left to
  // finish on its own without calling back. From inside a callback it
  // returns at once; the thread ends after the callback.
  void stop(double timeout = 1.0);
  // True while a started thread has not ended.
  bool running() const;

  struct Run;  // state shared with one thread

 private:
  OnKey on_key_;
  OnReady on_ready_;
  OnError on_error_;
  KeypadMonitorSettings settings_;
  std::shared_ptr<Run> run_;
};

}  // namespace zyl::frontpanel
