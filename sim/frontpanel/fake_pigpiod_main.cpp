// A stand-in GPIO daemon with the front panel's keypad controller, for trying
// the keypad diagnostic and the window's keypad path by hand on a machine
// without the hardware. It listens on 127.0.0.1 only.
//
//   zyl-fake-pigpiod            prints the environment to point clients at it,
//                               then takes commands on standard input:
//   Up, Knob CW, Enter, 5, ...  a front-panel key by its name: one press and
//                               release (the knob: one step)
//   press N / release N         key N (row * 10 + column + 1) into the FIFO
//   knob S                      knob phases COL8/COL9 = S (0..3)
//   traffic-key CODE            plays a key-event register read returning CODE
//                               into the notification pipes (passive listener)
//   traffic-knob S              plays a write of S to the GPIO level register
//   quit
#include <iostream>
#include <sstream>
#include <string>

#include "frontpanel/keypad_codes.hpp"
#include "sim/frontpanel/fake_pigpio_daemon.hpp"
#include "sim/frontpanel/fake_tca8418.hpp"
#include "sim/frontpanel/front_panel_keys.hpp"
#include "sim/frontpanel/i2c_waveform.hpp"

int main() {
  using namespace zyl;
  sim::FakePigpioDaemon daemon;
  auto chip = std::make_shared<sim::FakeTca8418>();
  daemon.add_i2c_device(frontpanel::DEFAULT_I2C_BUS, frontpanel::DEFAULT_ADDRESS, chip);
  sim::SimulatedFrontPanel panel(chip);
  std::cout << "PIGPIO_ADDR=127.0.0.1 PIGPIO_PORT=" << daemon.port()
            << " ZYL_PIGPIO_PIPE_DIR=" << daemon.pipe_directory() << std::endl;

  int64_t tick = 1000;
  auto play = [&](const sim::I2CWaveform& waveform) {
    for (const auto& report : waveform.reports()) daemon.send_report(report.tick, report.level);
    tick = waveform.tick() + 100000;
  };
  for (std::string line; std::getline(std::cin, line);) {
    auto first = line.find_first_not_of(" \t\r");
    auto last = line.find_last_not_of(" \t\r");
    if (first != std::string::npos && panel.press(line.substr(first, last - first + 1))) continue;
    std::istringstream words(line);
    std::string command;
    long value = 0;
    words >> command;
    if (command == "quit") break;
    if (!(words >> value)) {
      if (!command.empty()) std::cout << "usage: KEY NAME | press N | release N | knob S | traffic-key CODE | traffic-knob S | quit"
                  << std::endl;
      continue;
    }
    if (command == "press") {
      chip->press(static_cast<int>(value));
    } else if (command == "release") {
      chip->release(static_cast<int>(value));
    } else if (command == "knob") {
      chip->set_knob(static_cast<int>(value));
    } else if (command == "traffic-key") {
      play(sim::I2CWaveform(tick).read_register(frontpanel::DEFAULT_ADDRESS, frontpanel::REG_KEY_EVENT_A,
                                                static_cast<uint8_t>(value)));
    } else if (command == "traffic-knob") {
      play(sim::I2CWaveform(tick).write_register(frontpanel::DEFAULT_ADDRESS, frontpanel::REG_GPIO_INT_LVL3,
                                                 static_cast<uint8_t>(value)));
    } else {
      std::cout << "unknown command: " << command << std::endl;
    }
  }
  return 0;
}
