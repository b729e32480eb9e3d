// "Send list" of 100 entries from the window, through the hardware server and
// the direct controller, to the simulated unit on a pseudo-terminal (the real
// termios path). The floor is set by the command spacing: every command waits
// 35 ms after the previous exchange, and the 5 ms pause after each list entry
// lies inside that spacing. What the send takes beyond commands x 35 ms is the
// overhead of the window, the link, the server and the line; budget 5 %.
//   bench_gui_send_list [RUNS]     (default 5)
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "bench/figure.hpp"
#include "gui/window/main_window.hpp"
#include "gui/shell/task_runner.hpp"
#include "gui/sweep/sweep_area.hpp"
#include "instrument/constants.hpp"
#include "instrument/posix_serial_port.hpp"
#include "instrument/zyl7000_controller.hpp"
#include "instrument/zyl_connection.hpp"
#include "sim/instrument/pty_server.hpp"
#include "sim/instrument/simulated_instrument.hpp"
#include "server/controller_instrument.hpp"
#include "server/hardware_server.hpp"

using namespace zyl;

namespace {

// Passes follow each other without a sleep, so the end of a send is noticed quickly, at the price
// of a busy thread. The condition is tested before the timeout, so a send that has just finished
// still counts.
bool pump_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("ZYL_LOOPBACK_ONLY", "1", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  constexpr double BUDGET = 0.05;
  int qargc = 1;
  char name[] = "bench_gui_send_list";
  char* qargv[] = {name, nullptr};
  QApplication app(qargc, qargv);
  spdlog::set_level(spdlog::level::warn);

  auto unit = std::make_shared<sim::SimulatedInstrument>(instrument::system_clock());
  sim::PtyServer pty(unit);
  auto logger = std::make_shared<spdlog::logger>("bench");
  logger->set_level(spdlog::level::off);
  auto connection = std::make_shared<instrument::ZYLConnection>(false, logger, instrument::posix_port_opener());
  auto controller = std::make_shared<instrument::ZYL7000Controller>(connection, logger);
  auto served = std::make_shared<server::ControllerInstrument>(controller, pty.path());
  server::HardwareServerOptions server_options;
  server_options.port = 0;
  server_options.discovery = false;
  server_options.logger = logger;
  server::ZYLHardwareServer server(served, server_options);
  server.start();

  gui::WindowOptions options;
  options.server_host = "127.0.0.1";
  options.server_port = server.port();
  gui::WindowServices services;
  services.saved_sweep_dir = "/tmp/zyl_bench_saved_sweeps";
  gui::RFSignalGenerator window(options, services);
  window.show();
  if (!pump_until([&] { return window.state().connected && window.state().shared_gui_ready && !window.tasks().busy(); },
                  30000)) {
    std::fprintf(stderr, "could not connect: %s\n", window.state().connection_status.get().c_str());
    return 1;
  }
  auto& sweep = window.sweep();
  window.show_page(gui::Page::sweep);
  sweep.show_sweep_mode("List");
  for (int i = 0; i < 100; ++i) sweep.append_sweep_frequency(1000.0 + 10.0 * i);

  std::vector<double> seconds;
  std::size_t commands = 0;
  for (int run = 0; run <= runs; ++run) {  // run 0 warms up
    window.set_status("");
    const std::size_t before = unit->received_count();
    QElapsedTimer timer;
    timer.start();
    sweep.send_list_button->click();
    if (!pump_until([&] { return window.state().connection_status.get() == "Sweep loaded to RAM" && !window.tasks().busy(); },
                    60000)) {
      std::fprintf(stderr, "send list did not finish: %s\n", window.state().connection_status.get().c_str());
      return 1;
    }
    if (run > 0) seconds.push_back(timer.nsecsElapsed() / 1e9);
    commands = unit->received_count() - before;
  }
  window.close();
  server.stop();

  const double floor = static_cast<double>(commands) * instrument::COMMAND_DELAY_SECONDS;
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  const double overhead = (median - floor) / floor;
  std::printf("bench_gui_send_list: \"Send list\" of 100 entries over a pseudo-terminal, %d runs\n", runs);
  std::printf("  unit commands per send %zu\n", commands);
  std::printf("  floor (spacing)        %.1f ms\n", floor * 1e3);
  std::printf("  min / median / max     %.1f / %.1f / %.1f ms\n", seconds.front() * 1e3, median * 1e3,
              seconds.back() * 1e3);
  std::printf("  overhead over floor    %.1f ms, %.2f %% (budget %.0f %%)\n", (median - floor) * 1e3, overhead * 100.0,
              BUDGET * 100.0);
  zyl::bench::report({"send_list.median_vs_floor", median / floor, "x", "command-spacing floor",
                      zyl::bench::Goal::at_most(1.0 + BUDGET), zyl::bench::Noise::absolute(0.01)});
  zyl::bench::report({"send_list.median", median * 1e3, "ms", "", std::nullopt, zyl::bench::Noise::percent(2)});
  if (overhead > BUDGET) {
    std::printf("  OVER BUDGET\n");
    return 1;
  }
  std::printf("  within budget\n");
  return 0;
}
