#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "frontpanel/keypad_codes.hpp"
#include "frontpanel/pigpio_connection.hpp"
#include "instrument/clock.hpp"

namespace zyl::frontpanel {

struct FrontPanelOptions {
  std::function<void()> on_activity;  // any interrupt status seen
  int i2c_bus = DEFAULT_I2C_BUS;
  int address = DEFAULT_ADDRESS;
  double debounce_seconds = DEFAULT_DEBOUNCE_SECONDS;
  bool show_unknown = false;  // print unmapped press codes
  // Monotonic time for the debounce; the system clock when unset.
  std::shared_ptr<instrument::Clock> clock;
  // Settling sleeps during configuration; the clock's sleep when unset.
  std::function<void(double)> sleep;
  std::ostream* out = nullptr;  // unknown-code lines; standard output when unset
  std::ostream* err = nullptr;  // close failures; standard error when unset
};

// Driver of the front panel's TCA8418: configures the chip, turns its
// interrupt status into key names and knob steps. Not thread-safe: one
// thread owns a driver.
class TCA8418FrontPanel {
 public:
  // Key name and press code; the code is absent for knob steps.
  using OnKey = std::function<void(std::string_view name, std::optional<int> code)>;

  TCA8418FrontPanel(I2CAccess& pi, OnKey on_key, FrontPanelOptions options = {});
  ~TCA8418FrontPanel();
  TCA8418FrontPanel(const TCA8418FrontPanel&) = delete;
  TCA8418FrontPanel& operator=(const TCA8418FrontPanel&) = delete;

  // Opens the I2C device and configures the chip; nothing if already open.
  void open();
  // Closes the I2C handle; harmless when closed.
  void close();
  // Handles one pending interrupt status; true if there was one.
  bool poll_once();

  bool is_open() const { return handle_.has_value(); }
  std::optional<int> knob_state() const { return knob_state_; }

 private:
  void configure();
  void drain(bool emit);
  void handle_key_event(int code);
  void handle_knob_state(int state);
  void settle_knob();
  void hand_over();
  int read_register(int reg);
  void write_register(int reg, int value);
  void sleep(double seconds);

  I2CAccess& pi_;
  OnKey on_key_;
  FrontPanelOptions options_;
  std::optional<int> handle_;
  std::optional<int> last_key_code_;
  double last_key_time_ = 0.0;
  std::optional<int> knob_state_;
  // Events of the poll in progress, handed over once the chip is acknowledged.
  struct Event {
    std::string_view name;
    std::optional<int> code;
  };
  std::vector<Event> pending_;
};

}  // namespace zyl::frontpanel
