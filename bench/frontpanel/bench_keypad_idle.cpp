// CPU cost of an idle keypad monitor: one interrupt-status read every 2 ms
// through the real daemon client library, against the fake daemon on a
// loopback port. The fake daemon's own threads are measured separately and
// left out of the monitor's figure.
// Goal: the idle monitor takes at most 1 % of one core, an absolute goal
// since it is the cost the chassis pays all day.
// Beside it, in the same run, the floor any poller at that rate pays on this
// machine: a bare loop of the same timed wait, first alone, then with one
// register read through the client library after each wait. The monitor's
// own share is what it costs beyond the second.
//   bench_keypad_idle [seconds]
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/figure.hpp"
#include "frontpanel/keypad_codes.hpp"
#include "frontpanel/keypad_monitor.hpp"
#include "frontpanel/pigpio_connection.hpp"
#include "sim/frontpanel/fake_pigpio_daemon.hpp"
#include "sim/frontpanel/fake_tca8418.hpp"

namespace {

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Floor {
  int polls = 0;
  double wall = 0;
  double cpu = 0;  // of the polling thread
  double percent() const { return wall > 0 ? cpu * 100 / wall : 0.0; }
  double us_per_poll() const { return polls > 0 ? cpu * 1e6 / polls : 0.0; }
};

// A bare poller on its own thread: an absolute timed wait of `interval` on
// the monotonic clock (what the monitor's idle wait comes to), then, given a
// connection, one register read.
Floor bare_poller(double seconds, double interval, zyl::frontpanel::PigpioConnection* pi, int handle) {
  Floor floor;
  std::thread poller([&] {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_before = thread_cpu_seconds();
    const long step = static_cast<long>(interval * 1e9);
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
      timespec deadline{};
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_nsec += step;
      while (deadline.tv_nsec >= 1000000000) {
        deadline.tv_nsec -= 1000000000;
        ++deadline.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
      if (pi) pi->i2c_read_byte_data(static_cast<unsigned>(handle), zyl::frontpanel::REG_INT_STAT);
      ++floor.polls;
    }
    floor.cpu = thread_cpu_seconds() - cpu_before;
    floor.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  poller.join();
  return floor;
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

  // The floor, measured right after, against the same daemon.
  const Floor wait_only = bare_poller(seconds, frontpanel::DEFAULT_POLL_INTERVAL, nullptr, -1);
  auto pi = frontpanel::pigpiod_connector(daemon.address())();
  const int handle = pi->i2c_open(frontpanel::DEFAULT_I2C_BUS, frontpanel::DEFAULT_ADDRESS, 0);
  if (handle < 0) {
    std::fprintf(stderr, "could not open the keypad controller through the daemon (%d)\n", handle);
    return 1;
  }
  const Floor wait_and_read = bare_poller(seconds, frontpanel::DEFAULT_POLL_INTERVAL, pi.get(), handle);
  pi->i2c_close(static_cast<unsigned>(handle));
  pi->stop();
  const double monitor_us_per_poll = reads > 0 ? monitor_cpu * 1e6 / reads : 0.0;
  std::printf("idle keypad monitor over %.1f s (poll interval %.1f ms)\n", wall,
              frontpanel::DEFAULT_POLL_INTERVAL * 1000);
  std::printf("  register reads: %d (%.0f per second, %.2f ms apart)\n", reads, reads / wall,
              reads > 0 ? wall * 1000 / reads : 0.0);
  std::printf("  monitor CPU:    %.1f ms per second (%.2f %% of one core), %.1f us per poll\n",
              monitor_cpu * 1000 / wall, monitor_cpu * 100 / wall, monitor_us_per_poll);
  std::printf("  fake daemon:    %.1f ms per second (not counted above)\n", daemon_cpu * 1000 / wall);
  std::printf("the floor of a poller at that interval, each on one thread for %.1f s:\n", seconds);
  std::printf("  timed wait only:               %.2f %% of one core, %.1f us per poll (%d polls)\n", wait_only.percent(),
              wait_only.us_per_poll(), wait_only.polls);
  std::printf("  timed wait and one daemon read: %.2f %% of one core, %.1f us per poll (%d polls)\n",
              wait_and_read.percent(), wait_and_read.us_per_poll(), wait_and_read.polls);
  std::printf("  the monitor beyond that floor: %.1f us per poll\n", monitor_us_per_poll - wait_and_read.us_per_poll());
  zyl::bench::report({"keypad_idle.monitor_cpu", monitor_cpu * 100 / wall, "% of a core", "",
                      zyl::bench::Goal::at_most(1.0), zyl::bench::Noise::absolute(0.3)});
  zyl::bench::report({"keypad_idle.floor_wait_only", wait_only.percent(), "% of a core", "", std::nullopt,
                      zyl::bench::Noise::absolute(0.3)});
  zyl::bench::report({"keypad_idle.floor_wait_and_read", wait_and_read.percent(), "% of a core", "", std::nullopt,
                      zyl::bench::Noise::absolute(0.3)});
  zyl::bench::report({"keypad_idle.monitor_over_floor", monitor_us_per_poll - wait_and_read.us_per_poll(), "us per poll", "",
                      std::nullopt, zyl::bench::Noise::absolute(5)});
  zyl::bench::report({"keypad_idle.reads_per_s", reads / wall, "1/s", "", std::nullopt, zyl::bench::Noise::percent(10)});
  return 0;
}
