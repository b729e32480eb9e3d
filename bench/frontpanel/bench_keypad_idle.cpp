// CPU cost of an idle keypad monitor: one interrupt-status read every 2 ms
// through the real daemon client library, against the fake daemon on a
// loopback port. The fake daemon's own threads are measured separately and
// left out of the monitor's figure.
// Goal: the idle monitor takes at most 1 % of one core, an absolute goal
// since it is the cost the chassis pays all day.
//   bench_keypad_idle [seconds]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/figure.hpp"
#include "frontpanel/keypad_monitor.hpp"
#include "sim/frontpanel/fake_pigpio_daemon.hpp"
#include "sim/frontpanel/fake_tca8418.hpp"

namespace {

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zyl;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;

  sim::FakePigpioDaemon daemon;
  auto chip = std::make_shared<sim::FakeTca8418>();
  daemon.add_i2c_device(1, 0x34, chip);

  std::atomic<bool> ready{false};
  frontpanel::KeypadMonitorSettings settings;
  settings.connector = frontpanel::pigpiod_connector(daemon.address());
  frontpanel::ZYLKeypadMonitor monitor([](const std::string&) {}, [&ready] { ready = true; },
                                       [](const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); },
                                       settings);
  monitor.start();
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settle

  const int reads_before = daemon.command_count(sim::FakePigpioDaemon::CMD_I2CRB);
  const double process_before = process_cpu_seconds();
  const double daemon_before = daemon.thread_cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double process = process_cpu_seconds() - process_before;
  const double daemon_cpu = daemon.thread_cpu_seconds() - daemon_before;
  const int reads = daemon.command_count(sim::FakePigpioDaemon::CMD_I2CRB) - reads_before;
  monitor.stop();

  const double monitor_cpu = process - daemon_cpu;
  std::printf("idle keypad monitor over %.1f s (poll interval %.1f ms)\n", wall,
              frontpanel::DEFAULT_POLL_INTERVAL * 1000);
  std::printf("  register reads: %d (%.0f per second, %.2f ms apart)\n", reads, reads / wall,
              reads > 0 ? wall * 1000 / reads : 0.0);
  std::printf("  monitor CPU:    %.1f ms per second (%.2f %% of one core), %.1f us per poll\n",
              monitor_cpu * 1000 / wall, monitor_cpu * 100 / wall, reads > 0 ? monitor_cpu * 1e6 / reads : 0.0);
  std::printf("  fake daemon:    %.1f ms per second (not counted above)\n", daemon_cpu * 1000 / wall);
  zyl::bench::report({"keypad_idle.monitor_cpu", monitor_cpu * 100 / wall, "% of a core", "",
                      zyl::bench::Goal::at_most(1.0), zyl::bench::Noise::absolute(0.3)});
  zyl::bench::report({"keypad_idle.reads_per_s", reads / wall, "1/s", "", std::nullopt, zyl::bench::Noise::percent(10)});
  return 0;
}
