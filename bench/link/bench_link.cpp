// Round-trip time and throughput of the JSON-line link against the
// in-process hardware server on loopback. The simulated unit runs on a fake
// clock, so serial pacing costs nothing and the figures are the link's own.
// The times are information (they follow the machine's load); the goal is
// that no request of the concurrent clients fails.
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/figure.hpp"
#include "link/network_client.hpp"
#include "sim/fake_clock.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zyl::link::Json;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Latency {
  double median = 0;
  double p99 = 0;
};

// Takes the samples by value because sorting reorders them; the caller's vector keeps its order.
// It needs at least one sample, since both the index limit and back() rely on a last element.
Latency print_latency(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  // Picks an actual sample by rank, without interpolating: with 5000 samples, q = 0.99 gives index
  // 4950 and q = 0.5 gives index 2500, the upper of the two middle values. The min keeps a q of 1
  // on the last element.
  const auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
  std::printf("%-40s n=%zu  median %.1f us  p99 %.1f us  max %.1f us\n", what, samples.size(), at(0.5), at(0.99),
              samples.back());
  return {at(0.5), at(0.99)};
}

// Returns only after the server's hello has arrived, so connection set-up stays out of the
// callers' timings.
std::unique_ptr<zyl::link::ZYLNetworkClient> connected_client(int port) {
  auto client = std::make_unique<zyl::link::ZYLNetworkClient>("127.0.0.1", port, 0.05, 15.0);
  std::atomic<bool> hello{false};
  client->add_callback([&hello](const Json& m) {
    if (m.value("type", "") == "hello") hello = true;
  });
  // Started after the callback is registered, so that an early hello is not missed.
  client->start();
  while (!hello) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return client;
}

}  // namespace

int main() {
  ::setenv("ZYL_LOOPBACK_ONLY", "1", 1);
  auto quiet = std::make_shared<spdlog::logger>("quiet", std::make_shared<spdlog::sinks::null_sink_mt>());
  auto clock = std::make_shared<zyl::sim::FakeClock>();
  zyl::sim::SimulatedUnitOptions unit_options;
  unit_options.clock = clock;
  unit_options.logger = quiet;
  auto unit = zyl::sim::make_simulated_unit(unit_options);
  zyl::server::HardwareServerOptions options;
  // Port 0 lets the system choose a free port; clients must ask server.port() for the real one.
  options.port = 0;
  options.logger = quiet;
  // The same clock object as the unit's, so server and unit agree on the time.
  options.clock = clock;
  options.discovery = false;
  zyl::server::ZYLHardwareServer server(unit.served, options);
  server.start();

  // Both results outlive the block below because the reports at the end need them; the block's
  // client is gone before the concurrent run starts.
  Latency one_client;
  Latency set_frequency;
  {
    auto client = connected_client(server.port());
    for (int i = 0; i < 200; ++i) client->get_state();  // warm-up
    std::vector<double> samples;
    for (int i = 0; i < 5000; ++i) {
      const auto start = Clock::now();
      client->get_state();
      samples.push_back(micros(Clock::now() - start));
    }
    one_client = print_latency("get_state round trip (1 client)", samples);

    samples.clear();
    for (int i = 0; i < 500; ++i) {
      const auto start = Clock::now();
      // Alternates between 1.000 GHz (even i) and 1.001 GHz (odd i), so each command asks for a
      // different value than the one before.
      client->command("set_frequency_hz", Json{{"frequency_hz", 1e9 + (i % 2) * 1e6}});
      samples.push_back(micros(Clock::now() - start));
    }
    set_frequency = print_latency("set_frequency_hz via controller", samples);
    client->stop();
  }

  constexpr int CLIENTS = 8;
  constexpr int REQUESTS = 1000;
  std::vector<std::unique_ptr<zyl::link::ZYLNetworkClient>> clients;
  // All clients are connected before the timer starts, so the throughput covers requests only.
  for (int i = 0; i < CLIENTS; ++i) clients.push_back(connected_client(server.port()));
  std::atomic<int> errors{0};
  // Sized up front with one vector per client: each thread appends to its own, so no lock is
  // needed.
  std::vector<std::vector<double>> per_client(CLIENTS);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < CLIENTS; ++c) {
    // c is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, c] {
      for (int i = 0; i < REQUESTS; ++i) {
        const auto t0 = Clock::now();
        try {
          clients[c]->get_state();
        } catch (const std::exception&) {
          // Counted here because an exception leaving a thread function would terminate the
          // program.
          ++errors;
        }
        // A failed request is timed too, so every client adds 1000 samples.
        per_client[c].push_back(micros(Clock::now() - t0));
      }
    });
  }
  // Joining must come before per_client is merged, and it also marks the end of the timed span.
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : per_client) all.insert(all.end(), v.begin(), v.end());
  std::printf("%d clients x %d get_state: %.3f s, %.0f requests/s, %d errors\n", CLIENTS, REQUESTS, seconds,
              CLIENTS * REQUESTS / seconds, errors.load());
  const Latency eight_clients = print_latency("get_state round trip (8 clients)", all);
  for (auto& client : clients) client->stop();
  server.stop();

  using zyl::bench::Goal;
  using zyl::bench::Noise;
  using zyl::bench::report;
  report({"link.get_state_median", one_client.median, "us", "", std::nullopt, Noise::percent(50)});
  report({"link.get_state_p99", one_client.p99, "us", "", std::nullopt, Noise::percent(200)});
  report({"link.set_frequency_median", set_frequency.median, "us", "", std::nullopt, Noise::percent(50)});
  report({"link.eight_clients_requests_per_s", CLIENTS * REQUESTS / seconds, "1/s", "", std::nullopt,
          Noise::percent(40)});
  // A ratio of medians: 300 us against 100 us would report 3.
  report({"link.eight_clients_median_vs_one", eight_clients.median / one_client.median, "x",
          "get_state median of one client", std::nullopt, Noise::percent(50)});
  report({"link.eight_clients_errors", static_cast<double>(errors.load()), "requests", "", Goal::at_most(0),
          Noise::absolute(0)});
  // Only failed requests of the concurrent run set the exit code; slow times do not.
  return errors == 0 ? 0 : 1;
}
