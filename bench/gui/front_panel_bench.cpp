// Front-panel latency, end to end through the stand-in GPIO daemon, the
// client library, the keypad driver and monitor, and the window:
//  1. a knob step on the simulated chip to the focus frame painted on the
//     next control (the monitor polls every 2 ms when idle);
//  2. Enter on a keypad value to the display of the value the unit confirmed.
//   bench_front_panel [STEPS] [VALUES]     (default 200 and 20)
#include "sim/frontpanel/fake_pigpio_daemon.hpp"
#include "sim/frontpanel/fake_tca8418.hpp"
#include "sim/frontpanel/front_panel_keys.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/figure.hpp"
#include "gui/cw/cw_page.hpp"
#include "gui/dialogs/dialogs.hpp"
#include "gui/dialogs/numeric_keypad.hpp"
#include "gui/frontpanel/front_panel.hpp"
#include "gui/window/main_window.hpp"
#include "gui/shell/number_format.hpp"
#include "gui/shell/task_runner.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"

using namespace zyl::gui;
using Clock = std::chrono::steady_clock;

namespace {

bool pump_until(const std::function<bool()>& done, int timeout_ms = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

struct Spread {
  double median = 0;
  double max = 0;
};

Spread report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("%s: n=%zu median %.2f ms, p90 %.2f ms, max %.2f ms\n", what, ms.size(), at(0.5), at(0.9), ms.back());
  return {at(0.5), ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  setenv("ZYL_LOOPBACK_ONLY", "1", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int steps = argc > 1 ? std::max(2, std::atoi(argv[1])) : 200;
  int values = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  int qargc = 1;
  char name[] = "bench_front_panel";
  char* qargv[] = {name, nullptr};
  QApplication app(qargc, qargv);
  spdlog::set_level(spdlog::level::warn);

  auto unit = zyl::sim::make_simulated_unit();
  zyl::server::HardwareServerOptions server_options;
  server_options.port = 0;
  server_options.discovery = false;
  zyl::server::ZYLHardwareServer server(unit.served, server_options);
  server.start();
  auto chip = std::make_shared<zyl::sim::FakeTca8418>();
  zyl::sim::FakePigpioDaemon daemon;
  daemon.add_i2c_device(1, 0x34, chip);
  zyl::sim::SimulatedFrontPanel panel(chip);

  WindowOptions options;
  options.server_host = "127.0.0.1";
  options.server_port = server.port();
  options.physical_keypad = true;
  WindowServices services;
  services.saved_sweep_dir = "/tmp/zyl_bench_saved_sweeps";
  services.keypad_connector = zyl::frontpanel::pigpiod_connector(daemon.address());
  services.network.ip = "/nonexistent/ip";
  RFSignalGenerator window(options, services);
  window.show();
  auto& front = window.front_panel();
  if (!pump_until([&] {
        return window.state().connected && window.state().shared_gui_ready && !window.tasks().busy() &&
               front.startup().connected();
      }, 15000)) {
    std::fprintf(stderr, "not ready: %s\n", window.state().connection_status.get().c_str());
    return 1;
  }

  // 1. Knob step to frame painted on the next control.
  Clock::time_point painted;
  QWidget* painted_on = nullptr;
  front.set_frame_painted_hook([&] {
    painted = Clock::now();
    painted_on = front.focus_frame()->target();
  });
  std::vector<double> frame_ms;
  for (int i = 0; i < steps; ++i) {
    QWidget* before = front.highlighted_widget();
    painted_on = nullptr;
    // Presses come at an operator's pace, at varying phases of the monitor's
    // idle poll: the figure includes the wait for the next poll.
    auto press_at = Clock::now() + std::chrono::microseconds(10000 + 290 * (i % 7));
    pump_until([&] { return Clock::now() >= press_at; });
    auto pressed = Clock::now();
    panel.press(i % 2 == 0 ? "Knob CW" : "Knob CCW");
    if (!pump_until([&] { return painted_on != nullptr && painted_on != before; })) {
      std::fprintf(stderr, "frame not painted after step %d\n", i);
      return 1;
    }
    frame_ms.push_back(std::chrono::duration<double, std::milli>(painted - pressed).count());
    // The driver clears the chip's interrupt flags just after it hands the
    // step over; a step made before that would be cleared with them.
    pump_until([&] { return chip->register_value(zyl::frontpanel::REG_INT_STAT) == 0; });
  }
  const Spread frame = report("knob step on the chip to focus frame painted", frame_ms);

  // 2. Enter on a keypad value to the confirmed display.
  CwPage& cw = window.cw();
  std::vector<double> confirm_ms;
  for (int i = 0; i < values; ++i) {
    cw.frequency_value_button->click();
    NumericKeypad* pad = window.dialogs().keypad();
    // The value in GHz, the keypad's unit, set directly: the chip's debounce
    // would drop repeated digits. Each value differs from the last.
    double mhz = 1000 + 7 * (i + 1);
    pad->set_text(QString::number(mhz / 1000.0, 'g', 10));
    QString expected = QString::fromStdString(format_frequency(mhz));
    auto pressed = Clock::now();
    panel.press("Enter");
    if (!pump_until([&] { return cw.frequency_value_button->text() == expected; })) {
      std::fprintf(stderr, "value %d not confirmed (%s)\n", i, cw.frequency_value_button->text().toUtf8().data());
      return 1;
    }
    confirm_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - pressed).count());
    pump_until([&] { return !window.tasks().busy(); });
  }
  const Spread confirm = report("Enter on a keypad value to the confirmed display", confirm_ms);
  window.close();
  server.stop();

  using zyl::bench::Goal;
  using zyl::bench::Noise;
  // Absolute: what the operator feels. Every step within 30 ms beyond the
  // monitor's 2 ms idle poll.
  zyl::bench::report({"front_panel.knob_to_frame_max", frame.max, "ms", "", Goal::at_most(32.0), Noise::absolute(10)});
  zyl::bench::report({"front_panel.knob_to_frame_median", frame.median, "ms", "", std::nullopt, Noise::absolute(2)});
  // The floor: four unit commands 35 ms apart (RF and sweep checks, the
  // write, the readback).
  zyl::bench::report({"front_panel.enter_to_confirmed", confirm.median / 140.0, "x",
                      "four unit commands at the 35 ms spacing", std::nullopt, Noise::absolute(0.05)});
  return 0;
}
