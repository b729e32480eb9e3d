// Time for a shared setting changed on one window to show on another window
// of the same simulated unit (the unit's screen and a laptop), and on a third
// window that takes in changes only through its periodic pull.
//   bench_gui_shared_state [ROUNDS]     (default 40)
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/figure.hpp"
#include "gui/about/sound_switch.hpp"
#include "gui/cw/cw_page.hpp"
#include "gui/device/device_page.hpp"
#include "gui/shared_state/shared_gui_sync.hpp"
#include "gui/window/main_window.hpp"
#include "gui/device/network_unit_controller.hpp"
#include "gui/shell/task_runner.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"
#include "tests/gui/counting_unit.hpp"

using namespace zyl::gui;

namespace {

// Runs the event loop, and with it all three windows, until done() holds; returns false on
// timeout. The condition is tested before the clock, so one that already holds succeeds at once.
bool pump_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 2);
    // processEvents returns as soon as nothing is pending, so without this pause the loop would
    // spin and take processor time from the server's side. It costs the timings about 0.2 ms of
    // resolution.
    QThread::usleep(200);
  }
  return true;
}

// An adapter that ignores the server's pushed shared states: changes reach
// its window only through the periodic pull, the slow path.
class PullOnlyUnit : public zyl::gui::testing::CountingUnit {
 public:
  using CountingUnit::CountingUnit;
  // Dropping the callback means the window registers as usual but is never called with a pushed
  // state.
  void add_shared_gui_state_callback(std::function<void(const nlohmann::ordered_json&, long long)>) override {}
};

// Also requires that no shared update is in flight, so that start-up traffic doesn't run into the
// first round.
bool ready(RFSignalGenerator& w) {
  return w.state().connected && w.state().shared_gui_ready && !w.tasks().busy() &&
         !w.shared_sync().update_in_flight();
}

// The goal is set by the sync's own timers (publish delay and check
// interval), so it is absolute: the slowest round within it.
void report(const char* what, const std::string& name, std::vector<double> ms, double goal) {
  // The vector is the function's own copy, so the caller keeps its order of rounds. It must not be
  // empty; main ensures that by running at least one round.
  std::sort(ms.begin(), ms.end());
  // For 40 rounds the median is sorted element 20 and p90 is element 36. The min keeps the index
  // inside the vector even for q = 1.
  auto at = [&ms](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("%-28s n=%zu median=%.1f ms p90=%.1f ms max=%.1f ms goal<=%.1f ms %s\n", what, ms.size(), at(0.5),
              at(0.9), ms.back(), goal, ms.back() <= goal ? "ok" : "OVER");
  zyl::bench::report({"shared_state." + name + "_max", ms.back(), "ms", "", zyl::bench::Goal::at_most(goal),
                      zyl::bench::Noise::absolute(30)});
  zyl::bench::report({"shared_state." + name + "_median", at(0.5), "ms", "", std::nullopt,
                      zyl::bench::Noise::absolute(15)});
}

}  // namespace

int main(int argc, char** argv) {
  setenv("ZYL_LOOPBACK_ONLY", "1", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  int qargc = 1;
  char name[] = "bench_gui_shared_state";
  char* qargv[] = {name, nullptr};
  QApplication app(qargc, qargv);
  spdlog::set_level(spdlog::level::warn);

  auto unit = zyl::sim::make_simulated_unit();
  zyl::server::HardwareServerOptions server_options;
  server_options.port = 0;
  server_options.discovery = false;
  zyl::server::ZYLHardwareServer server(unit.served, server_options);
  server.start();

  WindowServices services;
  services.saved_sweep_dir = "/tmp/zyl_bench_saved_sweeps";
  WindowOptions touch_options;
  touch_options.server_host = "127.0.0.1";
  touch_options.server_port = server.port();
  RFSignalGenerator touch(touch_options, services);
  WindowOptions laptop_options = touch_options;
  laptop_options.role = WindowRole::laptop;
  // The discovery settings below can be changed only once the window exists, so it must not start
  // connecting from its constructor.
  laptop_options.auto_connect = false;
  RFSignalGenerator laptop(laptop_options, services);
  // No search: the laptop connects to the typed address.
  laptop.device().picker().finder().discovery_options.candidate_hosts = std::vector<std::string>{"127.0.0.1"};
  laptop.device().picker().finder().discovery_options.udp_targets = std::vector<zyl::link::UdpTarget>{};
  laptop.device().picker().finder().discovery_options.use_usb = false;
  WindowServices pull_services = services;
  // Wraps the default controller, so the third window talks to the same server as the others and
  // differs in how it learns of changes.
  pull_services.make_controller = [](const std::string& host, int port,
                                     std::shared_ptr<NetworkConnectionStatus> connection) {
    return std::make_shared<PullOnlyUnit>(default_controller_factory()(host, port, std::move(connection)));
  };
  RFSignalGenerator pulling(touch_options, pull_services);
  touch.show();
  laptop.show();
  pulling.show();
  laptop.lifecycle().connect_selected_device();
  if (!pump_until([&] { return ready(touch) && ready(laptop) && ready(pulling); }, 20000)) {
    std::fprintf(stderr, "could not connect: %s / %s\n", touch.state().connection_status.get().c_str(),
                 laptop.state().connection_status.get().c_str());
    return 1;
  }
  // A condition that never holds makes this a plain one-second settling time with the event loop
  // still running; the false result is expected.
  pump_until([] { return false; }, 1000);

  // One publish delay plus one check interval, with half as much again for transport and
  // scheduling.
  const double goal = 1.5 * (SharedGuiSync::PUBLISH_DELAY_MS + SharedGuiSync::CHECK_INTERVAL_MS);
  std::vector<double> steps, pulled, pages;
  const Page pages_shown[] = {Page::reference, Page::cw};
  for (int i = 0; i < rounds; ++i) {
    // Even rounds go from the touch window to the laptop, odd rounds the other way, so each figure
    // mixes both directions.
    RFSignalGenerator& from = i % 2 ? laptop : touch;
    RFSignalGenerator& to = i % 2 ? touch : laptop;
    // Runs from 1.0 to 10.75 and starts again at round 40, so consecutive rounds never share a
    // value and an old one can't end the wait. Quarters are exact in binary, which makes the ==
    // comparisons below sound.
    double value = 1.0 + 0.25 * (i % 40);
    QElapsedTimer timer;
    timer.start();
    from.cw().power_step.set(value);
    if (!pump_until([&] { return to.cw().power_step.get() == value; }, 5000)) {
      std::fprintf(stderr, "step %d never arrived\n", i);
      return 1;
    }
    steps.push_back(timer.nsecsElapsed() / 1e6);
    // The timer is not restarted, so this counts from the original change. As it is read after the
    // pushed step has arrived, the pulled time is never below the pushed time of the same round.
    if (!pump_until([&] { return pulling.cw().power_step.get() == value; }, 5000)) {
      std::fprintf(stderr, "step %d never pulled\n", i);
      return 1;
    }
    pulled.push_back(timer.nsecsElapsed() / 1e6);
    // Lets the sender finish publishing the step, so that the page change is timed on its own.
    pump_until([&] { return !from.shared_sync().update_in_flight(); }, 5000);

    // Each round asks for the other page than the round before, so the receiving window has to
    // switch.
    Page page = pages_shown[i % 2];
    timer.restart();
    from.show_page(page);
    if (!pump_until([&] { return to.current_page() == page; }, 5000)) {
      std::fprintf(stderr, "page %d never arrived\n", i);
      return 1;
    }
    pages.push_back(timer.nsecsElapsed() / 1e6);
    // Waits for queued updates as well as the one in flight, so the next round doesn't start
    // behind this page change.
    pump_until([&] { return !from.shared_sync().update_in_flight() && from.shared_sync().pending_ui_updates().empty(); },
               5000);
  }
  report("CW step (section publish)", "pushed_step", steps, goal);
  report("CW step, pull only", "pulled_step", pulled, goal);
  report("page shown (ui member)", "page_change", pages, goal);
  // The windows close while the server is still running, so none of them sees its connection drop.
  pulling.close();
  laptop.close();
  touch.close();
  server.stop();
  return 0;
}
