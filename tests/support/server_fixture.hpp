/*
 * Puts a simulated unit and a hardware server into the test's own process, so that adapters can
 * drive them over TCP. A command goes from adapter through client and server to a gate, which
 * passes it to the unit at once or holds it while closed. Unit and server share one fake clock.
 * Adapters take the server's port when they are made, so the server has to be started first.
 */
#pragma once

#include <functional>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "link/network_client.hpp"
#include "link/network_hardware_adapter.hpp"
#include "link/link_test_support.hpp"
#include "sim/fake_clock.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"

namespace zyl::link::testing {

inline std::shared_ptr<spdlog::logger> quiet_logger() {
  return std::make_shared<spdlog::logger>("quiet", std::make_shared<spdlog::sinks::null_sink_mt>());
}

// Passes everything to the served instrument, but a closed gate holds
// commands until it opens (a server busy with a slow instrument).
class GatedInstrument final : public server::ServedInstrument {
 public:
  explicit GatedInstrument(std::shared_ptr<server::ServedInstrument> inner) : inner_(std::move(inner)) {}
  void close_gate() {
    std::lock_guard guard(mutex_);
    open_ = false;
  }
  void open_gate() {
    std::lock_guard guard(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool someone_waiting() {
    std::lock_guard guard(mutex_);
    // A command that finds the gate open raises and lowers the count under one lock, so true means
    // that a command was held.
    return waiting_ > 0;
  }
  void connect() override { inner_->connect(); }
  std::optional<instrument::DeviceIdentity> identity() override { return inner_->identity(); }
  std::optional<instrument::DeviceCapabilities> capabilities() override { return inner_->capabilities(); }
  instrument::DeviceState read_state() override { return inner_->read_state(); }
  server::CommandOutcome run(const std::string& name, const Json& params) override {
    {
      // The lock ends with this block, before the inner call, so a slow command does not keep the
      // gate's own methods waiting.
      std::unique_lock guard(mutex_);
      ++waiting_;
      cv_.wait(guard, [&] { return open_; });
      --waiting_;
    }
    return inner_->run(name, params);
  }
  std::optional<std::string> unit_name() override { return inner_->unit_name(); }
  std::optional<int> spur_mode() override { return inner_->spur_mode(); }
  void close() override { inner_->close(); }
  std::optional<std::string> lost_link() override { return inner_->lost_link(); }

 private:
  std::shared_ptr<server::ServedInstrument> inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

// A simulated unit on a fake clock, served by the real hardware server on
// an ephemeral loopback port.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    require_loopback_only();
    sim::SimulatedUnitOptions options;
    options.clock = clock;
    options.logger = quiet;
    unit = sim::make_simulated_unit(options);
    gate = std::make_shared<GatedInstrument>(unit.served);
    start_server(0);
  }
  void TearDown() override {
    // A command still held in run() would never return, so the gate opens before the server is
    // stopped.
    gate->open_gate();
    // Members are destroyed in reverse order, which would take seen before the adapters; clearing
    // here ends them while it still exists.
    adapters.clear();
    if (server) server->stop();
  }

  void start_server(int port, const std::function<void(server::HardwareServerOptions&)>& adjust = {}) {
    server::HardwareServerOptions options;
    options.port = port;
    options.logger = quiet;
    options.clock = clock;
    // Runs after the defaults, so a test can override them; an empty function is skipped because
    // calling it would throw.
    if (adjust) adjust(options);
    // A second call replaces the server but keeps gate and unit, so the unit's state carries over
    // a restart.
    server = std::make_unique<server::ZYLHardwareServer>(gate, options);
    server->start();
  }

  // A connected adapter over a fresh TCP client.
  NetworkZYL7000Controller& connect_adapter(double reconnect_delay = 0.05) {
    auto client = std::make_shared<ZYLNetworkClient>("127.0.0.1", server->port(), reconnect_delay, 15.0);
    // Held by pointer, so the returned reference stays valid as the vector grows, until TearDown()
    // clears it.
    adapters.push_back(std::make_unique<NetworkZYL7000Controller>(nullptr, "127.0.0.1", server->port(), client));
    adapters.back()->connect();
    return *adapters.back();
  }

  std::shared_ptr<sim::FakeClock> clock = std::make_shared<sim::FakeClock>();
  std::shared_ptr<spdlog::logger> quiet = quiet_logger();
  sim::SimulatedUnit unit;
  std::shared_ptr<GatedInstrument> gate;
  std::unique_ptr<server::ZYLHardwareServer> server;
  std::vector<std::unique_ptr<NetworkZYL7000Controller>> adapters;
  // What callbacks saw; members, so they outlive every adapter.
  MessageLog seen;
};

}  // namespace zyl::link::testing
