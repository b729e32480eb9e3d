// Time from "Refresh" (the start of a search) to the first unit listed and to
// the final list, with three simulated units on 127.0.0.1, .2 and .3 and the
// full loopback sweep (127.0.0.1 to 127.0.0.254) behind the UDP query.
// Goals: the first unit within 0.5 s, the final list within 3 s, both the
// slowest of the runs; absolute, as the operator waits them out.
//   bench_discovery [--runs N] [--no-usb]
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "bench/figure.hpp"
#include "link/discovery.hpp"
#include "link/socket.hpp"
#include "sim/fake_clock.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The floating-point period keeps fractions of a millisecond: 1500 microseconds give 1.5, where an
// integer cast would give 1.
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy of the samples, so the caller's order stays as it was. There must be at least
// one sample, as front() and back() are read unchecked. With an even count the median is the upper
// of the two middle values: of 4 samples, index 2, the third smallest. Only the maximum is held to
// the goal; the median is reported without one.
void print_times(const char* what, const std::string& name, std::vector<double> samples, double goal_ms,
                 double noise_ms) {
  std::sort(samples.begin(), samples.end());
  std::printf("%-28s n=%zu  min %.1f ms  median %.1f ms  max %.1f ms  (goal %.0f ms: %s)\n", what, samples.size(),
              samples.front(), samples[samples.size() / 2], samples.back(), goal_ms,
              samples.back() <= goal_ms ? "met" : "NOT met");
  zyl::bench::report({name + "_max", samples.back(), "ms", "", zyl::bench::Goal::at_most(goal_ms),
                      zyl::bench::Noise::absolute(noise_ms)});
  zyl::bench::report({name + "_median", samples[samples.size() / 2], "ms", "", std::nullopt,
                      zyl::bench::Noise::absolute(noise_ms)});
}

struct Unit {
  zyl::sim::SimulatedUnit unit;
  std::unique_ptr<zyl::server::ZYLHardwareServer> server;
};

}  // namespace

int main(int argc, char** argv) {
  ::setenv("ZYL_LOOPBACK_ONLY", "1", 1);
  int runs = 5;
  bool use_usb = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--no-usb") == 0) use_usb = false;
  }
  auto quiet = std::make_shared<spdlog::logger>("quiet", std::make_shared<spdlog::sinks::null_sink_mt>());
  auto clock = std::make_shared<zyl::sim::FakeClock>();

  std::vector<std::unique_ptr<Unit>> units;
  int port = 0;
  for (int attempt = 0; attempt < 20 && units.size() < 3; ++attempt) {
    units.clear();
    port = zyl::link::TcpListener::listen("127.0.0.1", 0)->port();
    try {
      for (int i = 1; i <= 3; ++i) {
        auto unit = std::make_unique<Unit>();
        zyl::sim::SimulatedUnitOptions unit_options;
        unit_options.clock = clock;
        unit_options.logger = quiet;
        unit_options.serial_number = "BENCH-" + std::to_string(i);
        unit->unit = zyl::sim::make_simulated_unit(unit_options);
        zyl::server::HardwareServerOptions options;
        options.host = "127.0.0." + std::to_string(i);
        options.port = port;
        options.clock = clock;
        options.logger = quiet;
        unit->server = std::make_unique<zyl::server::ZYLHardwareServer>(unit->unit.served, options);
        unit->server->start();
        units.push_back(std::move(unit));
      }
    } catch (const std::exception&) {
      for (auto& unit : units) unit->server->stop();
    }
  }
  if (units.size() < 3) {
    std::fprintf(stderr, "bench_discovery: cannot start three servers on one port\n");
    return 1;
  }
  std::printf("three simulated units on 127.0.0.1-3:%d, full loopback sweep, USB %s, %d runs\n", port,
              use_usb ? "included" : "left out", runs);

  std::vector<double> first_ms, final_ms;
  for (int run = 0; run < runs; ++run) {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Clock::time_point> first, done;
    std::size_t found = 0;
    zyl::link::DiscoveryOptions options;
    options.use_usb = use_usb;
    zyl::link::DiscoveryCallbacks callbacks;
    callbacks.on_progress = [&](const std::vector<zyl::link::DiscoveredDevice>& devices) {
      std::lock_guard guard(mutex);
      if (!first && !devices.empty()) first = Clock::now();
    };
    callbacks.on_finished = [&](const std::vector<zyl::link::DiscoveredDevice>& devices) {
      std::lock_guard guard(mutex);
      done = Clock::now();
      found = devices.size();
      cv.notify_all();
    };
    zyl::link::DeviceDiscovery discovery(options, callbacks);
    const auto start = Clock::now();
    discovery.start(zyl::link::DiscoveryRequest{port, "127.0.0.1"});
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return done.has_value(); });
    }
    discovery.wait();
    if (found != 3 || !first) {
      std::fprintf(stderr, "bench_discovery: run %d found %zu units\n", run, found);
      return 1;
    }
    first_ms.push_back(millis(*first - start));
    final_ms.push_back(millis(*done - start));
  }
  print_times("Refresh to first unit", "discovery.first_unit", first_ms, 500, 5);
  print_times("Refresh to final list", "discovery.final_list", final_ms, 3000, 50);
  for (auto& unit : units) unit->server->stop();
  return 0;
}
