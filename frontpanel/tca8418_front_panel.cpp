#include "frontpanel/tca8418_front_panel.hpp"

#include <fmt/format.h>

#include <iostream>

namespace zyl::frontpanel {

namespace {
constexpr double CFG_SETTLE_SECONDS = 0.03;
constexpr double REGISTER_SETTLE_SECONDS = 0.003;
// Re-reads of the knob levels after clearing the flags; a knob still moving
// after that many is followed by its own fresh interrupt.
constexpr int KNOB_SETTLE_READS = 4;
}  // namespace

TCA8418FrontPanel::TCA8418FrontPanel(I2CAccess& pi, OnKey on_key, FrontPanelOptions options)
    : pi_(pi), on_key_(std::move(on_key)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = instrument::system_clock();
  if (!options_.out) options_.out = &std::cout;
  if (!options_.err) options_.err = &std::cerr;
}

TCA8418FrontPanel::~TCA8418FrontPanel() { close(); }

void TCA8418FrontPanel::open() {
  if (handle_) return;
  const int handle = pi_.i2c_open(static_cast<unsigned>(options_.i2c_bus),
                                  static_cast<unsigned>(options_.address), 0);
  if (handle < 0) {
    throw TCA8418Error(fmt::format("could not open I2C bus {} address 0x{:02X} (pigpio error {})",
                                   options_.i2c_bus, options_.address, handle));
  }
  handle_ = handle;
  try {
    configure();
  } catch (...) {
    close();
    throw;
  }
}

void TCA8418FrontPanel::close() {
  if (!handle_) return;
  const int handle = *handle_;
  handle_.reset();
  const int result = pi_.i2c_close(static_cast<unsigned>(handle));
  if (result < 0) {
    *options_.err << fmt::format("Physical keypad I2C close failed (pigpio error {})\n", result)
                  << std::flush;
  }
}

void TCA8418FrontPanel::sleep(double seconds) {
  if (options_.sleep) {
    options_.sleep(seconds);
  } else {
    options_.clock->sleep(seconds);
  }
}

void TCA8418FrontPanel::configure() {
  write_register(REG_CFG, CFG_FRONT_PANEL);
  sleep(CFG_SETTLE_SECONDS);
  // Rows 0-5 and columns 0-7 form the key matrix; COL8/COL9 are the knob's
  // GPIO inputs. The chip's debounce is off everywhere: we debounce here.
  static constexpr std::pair<int, int> SETUP[] = {
      {REG_KP_GPIO1, 0x3F},      {REG_KP_GPIO2, 0xFF},      {REG_KP_GPIO3, 0x00},
      {REG_DEBOUNCE_DIS1, 0x3F}, {REG_DEBOUNCE_DIS2, 0xFF}, {REG_DEBOUNCE_DIS3, 0x03},
      {REG_GPIO_DIR3, 0x00},     {REG_GPIO_INT_EN3, 0x03},
  };
  for (const auto& [reg, value] : SETUP) {
    write_register(reg, value);
    sleep(REGISTER_SETTLE_SECONDS);
  }
  drain(false);  // presses from before we were listening are stale
  read_register(REG_GPIO_INT_STAT1);
  read_register(REG_GPIO_INT_STAT2);
  read_register(REG_GPIO_INT_STAT3);
  const int state = read_register(REG_GPIO_DAT_STAT3) & 0x03;
  knob_state_ = state;
  // Each phase interrupts when it leaves its present level.
  write_register(REG_GPIO_INT_LVL3, ~state & 0x03);
  write_register(REG_INT_STAT, 0x1F);
}

bool TCA8418FrontPanel::poll_once() {
  const int status = read_register(REG_INT_STAT);
  if (status == 0) return false;
  if (options_.on_activity) options_.on_activity();
  pending_.clear();
  try {
    if (status & (INT_STAT_K_INT | INT_STAT_OVR_FLOW_INT)) drain(true);
    if (status & INT_STAT_GPI_INT) {
      read_register(REG_GPIO_INT_STAT1);
      read_register(REG_GPIO_INT_STAT2);
      const int gpio_status = read_register(REG_GPIO_INT_STAT3) & 0x03;
      const int state = read_register(REG_GPIO_DAT_STAT3) & 0x03;
      write_register(REG_GPIO_INT_LVL3, ~state & 0x03);
      if (gpio_status != 0 || state != knob_state_) handle_knob_state(state);
    }
    write_register(REG_INT_STAT, status & 0x1F);  // clear exactly what we saw
    if (status & INT_STAT_GPI_INT) settle_knob();
  } catch (...) {
    hand_over();  // what was read before the failure did happen
    throw;
  }
  // Hand the events over only now: a slow receiver must not hold the flags
  // open, and one that throws leaves the chip acknowledged.
  hand_over();
  return true;
}

void TCA8418FrontPanel::hand_over() {
  auto events = std::move(pending_);
  pending_.clear();
  for (const auto& event : events) {
    if (on_key_) on_key_(event.name, event.code);
  }
}

void TCA8418FrontPanel::settle_knob() {
  // A knob edge after the levels were read and before the flags were cleared
  // may have had its flag cleared with ours; one that turned a phase back
  // before the level interrupt was re-armed raised none at all. Read the
  // levels again until they match what we last armed for; any later edge
  // raises a fresh flag.
  for (int i = 0; i < KNOB_SETTLE_READS; ++i) {
    const int state = read_register(REG_GPIO_DAT_STAT3) & 0x03;
    if (state == knob_state_) return;
    write_register(REG_GPIO_INT_LVL3, ~state & 0x03);
    handle_knob_state(state);
  }
}

void TCA8418FrontPanel::drain(bool emit) {
  for (int i = 0; i < TCA8418_FIFO_LIMIT; ++i) {
    const int code = read_register(REG_KEY_EVENT_A);
    if (code == 0) return;
    if (emit) handle_key_event(code);
  }
  throw TCA8418Error("TCA8418 key-event FIFO did not drain");
}

void TCA8418FrontPanel::handle_key_event(int code) {
  if ((code & 0x80) == 0) return;  // release
  const auto name = key_name(code);
  if (!name) {
    if (options_.show_unknown) {
      *options_.out << fmt::format("{} key=UNKNOWN code=0x{:02X}\n", timestamp(), code)
                    << std::flush;
    }
    return;
  }
  const double now = options_.clock->monotonic();
  if (last_key_code_ == code && now - last_key_time_ < options_.debounce_seconds) return;
  last_key_code_ = code;
  last_key_time_ = now;
  pending_.push_back({*name, code});
}

void TCA8418FrontPanel::handle_knob_state(int state) {
  const auto previous = knob_state_;
  knob_state_ = state;
  if (!previous) return;
  const auto step = knob_step(*previous, state);
  if (step) pending_.push_back({*step, std::nullopt});
}

int TCA8418FrontPanel::read_register(int reg) {
  if (!handle_) throw TCA8418Error("TCA8418 I2C device is not open");
  const int result = pi_.i2c_read_byte_data(static_cast<unsigned>(*handle_), static_cast<unsigned>(reg));
  if (result < 0) {
    throw TCA8418Error(
        fmt::format("I2C read failed at register 0x{:02X} (pigpio error {})", reg, result));
  }
  return result & 0xFF;
}

void TCA8418FrontPanel::write_register(int reg, int value) {
  if (!handle_) throw TCA8418Error("TCA8418 I2C device is not open");
  const int result = pi_.i2c_write_byte_data(static_cast<unsigned>(*handle_), static_cast<unsigned>(reg),
                                             static_cast<unsigned>(value & 0xFF));
  if (result < 0) {
    throw TCA8418Error(
        fmt::format("I2C write failed at register 0x{:02X} (pigpio error {})", reg, result));
  }
}

}  // namespace zyl::frontpanel
