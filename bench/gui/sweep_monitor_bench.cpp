// A continuous bus-trigger sweep watched by the 75 ms trigger monitor, with a
// bus trigger pressed every second, against the simulated unit served on a
// loopback port: the event loop's worst stall (budget 50 ms) and the CPU the
// monitoring costs, next to an idle window over the same time.
//   bench_gui_sweep_monitor [SECONDS]     (default 60; the idle phase is a sixth of it)
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>

#include <spdlog/spdlog.h>

#include "bench/figure.hpp"
#include "gui/dialogs/dialogs.hpp"
#include "gui/dialogs/message_dialog.hpp"
#include "gui/window/main_window.hpp"
#include "gui/shell/task_runner.hpp"
#include "gui/sweep/sweep_area.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"

using namespace zyl;

namespace {

// There is no sleep between passes, so this keeps a core busy while it waits. It is used only for
// connecting and arming, outside the phases whose CPU time is measured.
bool pump_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// RUSAGE_SELF adds up user and system time over all threads of the process, so the server and the
// simulated unit are counted with the window.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// This clock covers the calling thread only, so both readings of a phase must come from the thread
// that runs the event loop.
double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Times are in seconds except the stall, which is in milliseconds. The CPU times and the polls are
// differences over the phase, not running totals.
struct Phase {
  double wall = 0.0;
  double process_cpu = 0.0;
  double loop_cpu = 0.0;
  double worst_stall_ms = 0.0;
  int polls = 0;
};

// Runs the event loop for `ms` with a 5 ms probe timer; `tick` runs every second.
Phase run_phase(int ms, const std::function<void()>& tick, const std::function<int()>& polls) {
  Phase phase;
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  qint64 worst = 0;
  QTimer probe;
  // A precise timer keeps the probe near its 5 ms beat; the coarse default may shift its ticks,
  // and that shift would look like a stall.
  probe.setTimerType(Qt::PreciseTimer);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    qint64 now = clock.nsecsElapsed();
    // The probe's own interval of 5,000,000 ns is taken off each gap, so a gap of 45 ms counts as
    // a 40 ms stall. A tick that comes early gives a negative number and leaves the maximum alone.
    worst = std::max(worst, now - last - 5000000);
    last = now;
  });
  QTimer every_second;
  QObject::connect(&every_second, &QTimer::timeout, tick);
  // The polls are counted before the first CPU reading and again after the last one, so the cost
  // of searching the command log stays out of the CPU figures.
  int polls_before = polls();
  double cpu_before = process_cpu_seconds();
  double loop_before = thread_cpu_seconds();
  probe.start(5);
  every_second.start(1000);
  // This ends the exec() call below. The tick runs inside the same loop, so a slow tick shows up
  // as a stall as well.
  QTimer::singleShot(ms, [] { QApplication::exit(0); });
  QApplication::exec();
  probe.stop();
  every_second.stop();
  phase.wall = clock.nsecsElapsed() / 1e9;
  phase.process_cpu = process_cpu_seconds() - cpu_before;
  phase.loop_cpu = thread_cpu_seconds() - loop_before;
  phase.worst_stall_ms = std::max<qint64>(0, worst) / 1e6;
  phase.polls = polls() - polls_before;
  return phase;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("ZYL_LOOPBACK_ONLY", "1", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const int seconds = argc > 1 ? std::max(6, std::atoi(argv[1])) : 60;
  constexpr double STALL_BUDGET_MS = 50.0;
  int qargc = 1;
  char name[] = "bench_gui_sweep_monitor";
  char* qargv[] = {name, nullptr};
  QApplication app(qargc, qargv);
  spdlog::set_level(spdlog::level::warn);

  auto unit = sim::make_simulated_unit();
  server::HardwareServerOptions server_options;
  server_options.port = 0;
  server_options.discovery = false;
  server::ZYLHardwareServer server(unit.served, server_options);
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
  for (int i = 0; i < 20; ++i) sweep.append_sweep_frequency(1000.0 + 100.0 * i);
  sweep.select_trigger_option(window.options().manual_trigger_label);  // "Bus Trigger"
  sweep.toggle_infinite_dwell();                                      // "Bus Trigger [inf]"
  sweep.toggle_repetitions();                                         // continuous

  // The unit's reads of the sweep activity count the monitor's polls.
  auto polls = [&] {
    auto lines = unit.instrument->commands();
    return static_cast<int>(std::count(lines.begin(), lines.end(), "SWE:INDEX?"));
  };
  Phase idle = run_phase(seconds * 1000 / 6, [] {}, polls);

  sweep.sweep_button->click();
  if (!pump_until([&] { return window.state().connection_status.get() == "Sweep armed" && !window.tasks().busy(); },
                  15000)) {
    std::fprintf(stderr, "sweep not armed: %s\n", window.state().connection_status.get().c_str());
    return 1;
  }
  int triggers = 0;
  Phase monitored = run_phase(seconds * 1000, [&] {
    for (auto* box : window.dialogs().open_messages()) box->close_box();
    if (sweep.bus_trigger_available() && !sweep.trigger_command_pending()) {
      sweep.send_bus_trigger();
      ++triggers;
    }
  }, polls);
  bool still_sweeping = window.confirmed().sweeping.get() && sweep.monitoring();
  window.close();
  server.stop();

  std::printf("bench_gui_sweep_monitor: continuous \"Bus Trigger [inf]\" list sweep, %d s monitored, %d triggers\n",
              seconds, triggers);
  std::printf("  monitor polls          %d (%.1f per second: 75 ms after each answer)\n", monitored.polls,
              monitored.polls / monitored.wall);
  std::printf("  worst event-loop stall %.1f ms (budget %.0f ms); idle window %.1f ms\n", monitored.worst_stall_ms,
              STALL_BUDGET_MS, idle.worst_stall_ms);
  std::printf("  CPU, whole process     %.2f %% monitored, %.2f %% idle (server and simulated unit included)\n",
              100.0 * monitored.process_cpu / monitored.wall, 100.0 * idle.process_cpu / idle.wall);
  std::printf("  CPU, event-loop thread %.2f %% monitored, %.2f %% idle\n", 100.0 * monitored.loop_cpu / monitored.wall,
              100.0 * idle.loop_cpu / idle.wall);
  using zyl::bench::Goal;
  using zyl::bench::Noise;
  zyl::bench::report({"sweep_monitor.worst_stall", monitored.worst_stall_ms, "ms", "", Goal::at_most(STALL_BUDGET_MS),
                      Noise::absolute(15)});
  // The monitoring's CPU beside the idle window's in the same run.
  zyl::bench::report({"sweep_monitor.loop_cpu_monitored", 100.0 * monitored.loop_cpu / monitored.wall,
                      "% of a core", "", std::nullopt, Noise::absolute(1.0)});
  zyl::bench::report({"sweep_monitor.loop_cpu_idle", 100.0 * idle.loop_cpu / idle.wall, "% of a core", "",
                      std::nullopt, Noise::absolute(1.0)});
  zyl::bench::report({"sweep_monitor.still_sweeping", still_sweeping ? 1.0 : 0.0, "", "", Goal::at_least(1),
                      Noise::absolute(0)});
  if (!still_sweeping) {
    std::printf("  the sweep ended before the run did\n");
    return 1;
  }
  if (monitored.worst_stall_ms > STALL_BUDGET_MS) {
    std::printf("  OVER BUDGET\n");
    return 1;
  }
  std::printf("  within budget\n");
  return 0;
}
