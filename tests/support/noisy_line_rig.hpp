#pragma once

// The chassis server over a noisy serial line, in one process: the simulated
// synthesizer behind a line that loses, garbles, delays or precedes its
// answers, served on a pseudo-terminal, opened by the real serial port class
// and driven through the real controller and server. Random CW, power and RF
// commands go through the server as a client's requests; every value the
// server reports as confirmed is compared with what the module holds.
// The tests and the noisy-line benchmark share it.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "instrument/clock.hpp"
#include "instrument/posix_serial_port.hpp"
#include "instrument/zyl7000_controller.hpp"
#include "instrument/zyl_connection.hpp"
#include "link/json_line.hpp"
#include "sim/instrument/noisy_line.hpp"
#include "sim/instrument/pty_server.hpp"
#include "sim/instrument/simulated_instrument.hpp"
#include "server/controller_instrument.hpp"
#include "server/hardware_server.hpp"

namespace zyl::testing {

struct NoisyRunTally {
  int commands = 0;
  int confirmed = 0;        // replies the server gave as confirmed
  int confirmed_wrong = 0;  // ... holding a value the module does not hold
  int errors = 0;           // faults shown as errors
  int refused_while_lost = 0;  // of those, refused at once while the module was lost
  int losses = 0;      // runs of such refusals: the module lost, once each
  int recoveries = 0;  // ... each followed by a confirmed reply
  double seconds = 0.0;
  std::string first_wrong;  // what the first wrong value was
};

class NoisyLineRig {
 public:
  // `answer_timeout`: the serial read time-out (the product's is 3.5 s; tests
  // shorten it, with the faults' delay scaled alike).
  NoisyLineRig(sim::LineFaults faults, double answer_timeout, std::vector<double> reverify_delays)
      : clock_(instrument::system_clock()),
        quiet_(std::getenv("ZYL_NOISY_LOG")
                   ? std::make_shared<spdlog::logger>("noisy", std::make_shared<spdlog::sinks::stderr_sink_mt>())
                   : std::make_shared<spdlog::logger>("noisy", std::make_shared<spdlog::sinks::null_sink_mt>())),
        module_(std::make_shared<sim::SimulatedInstrument>(clock_)),
        line_(std::make_shared<sim::NoisyLine>(module_, clock_, faults)),
        pty_(line_) {
    auto opener = instrument::posix_port_opener();
    auto quick = [opener, answer_timeout](const instrument::SerialSettings& settings) {
      instrument::SerialSettings shortened = settings;
      shortened.read_timeout_seconds = answer_timeout;
      return opener(shortened);
    };
    auto connection = std::make_shared<instrument::ZYLConnection>(false, quiet_, quick, clock_);
    auto controller = std::make_shared<instrument::ZYL7000Controller>(connection, quiet_);
    served_ = std::make_shared<server::ControllerInstrument>(controller, pty_.path());
    server::HardwareServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.discovery = false;
    options.logger = quiet_;
    options.reverify_delays_seconds = std::move(reverify_delays);
    // The start-up verification must not fail on the noise.
    line_->set_faults({});
    server_ = std::make_unique<server::ZYLHardwareServer>(served_, options);
    server_->start();
    line_->set_faults(faults);
    session_ = server_->open_local_session("noisy-line script");
  }
  ~NoisyLineRig() {
    server_->stop();
    pty_.stop();
  }

  server::ZYLHardwareServer& server() { return *server_; }
  void set_pause_after_error(double seconds) { pause_after_error_ = seconds; }
  sim::NoisyLine& line() { return *line_; }
  sim::SimulatedInstrument& module() { return *module_; }

  link::Json request(const std::string& type, const link::Json& body = link::Json::object()) {
    link::Json message = body;
    message["type"] = type;
    message["id"] = std::to_string(++next_id_);
    return server_->handle_local_request(session_, message);
  }
  link::Json command(const std::string& name, const link::Json& params) {
    return request("command", link::Json{{"name", name}, {"params", params}});
  }

  // `count` random commands (CW frequency, power, RF, a state read), tallied.
  NoisyRunTally run(int count, std::uint32_t seed) {
    std::mt19937 random(seed);
    NoisyRunTally tally;
    bool lost = false;  // the last refusal said the module was lost
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      link::Json reply;
      switch (std::uniform_int_distribution<int>(0, 3)(random)) {
        case 0: {
          // Whole kilohertz across the band.
          const double hz = 1e3 * std::uniform_int_distribution<long>(20'000, 20'000'000)(random);
          reply = command("set_frequency_hz", {{"frequency_hz", hz}});
          break;
        }
        case 1:
          reply = command("set_power_dbm", {{"power_dbm", 0.25 * std::uniform_int_distribution<int>(-160, 40)(random)}});
          break;
        case 2:
          reply = command("set_rf_enabled", {{"enabled", std::uniform_int_distribution<int>(0, 1)(random) == 1}});
          break;
        default:
          reply = request("get_state");
          break;
      }
      ++tally.commands;
      if (!reply.value("ok", false)) {
        ++tally.errors;
        if (reply.value("error", "").rfind("A verified device connection is required", 0) == 0) {
          ++tally.refused_while_lost;
          if (!lost) ++tally.losses;
          lost = true;
        }
        // As a script would, it waits a little before its next command.
        std::this_thread::sleep_for(std::chrono::duration<double>(pause_after_error_));
        continue;
      }
      ++tally.confirmed;
      if (lost) ++tally.recoveries;
      lost = false;
      const std::string wrong = differs_from_module(reply["state"]);
      if (!wrong.empty()) {
        if (tally.confirmed_wrong++ == 0) tally.first_wrong = wrong;
      }
    }
    tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return tally;
  }

  // Seconds from now until a command goes through again (negative: not
  // within `limit`).
  double seconds_until_a_command_succeeds(double limit) {
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    while (elapsed() < limit) {
      if (command("set_power_dbm", {{"power_dbm", -5.0}}).value("ok", false)) return elapsed();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1.0;
  }

  // What a confirmed state says that the module does not hold; empty when
  // they agree. An output shown as unknown claims nothing.
  std::string differs_from_module(const link::Json& state) {
    if (!state.is_object()) return "no state in a confirmed reply";
    const auto held = module_->snapshot().settings;
    if (state.value("frequency_hz", -1.0) != held.frequency_hz) {
      return "frequency " + state["frequency_hz"].dump() + " Hz, module holds " + std::to_string(held.frequency_hz);
    }
    if (state.value("power_dbm", -1000.0) != held.power_dbm) {
      return "power " + state["power_dbm"].dump() + " dBm, module holds " + std::to_string(held.power_dbm);
    }
    const std::string rf = state.value("rf_state", "");
    if (rf != "unknown" && rf != (held.rf_on ? "on" : "off")) {
      return "RF " + rf + ", module holds " + (held.rf_on ? "on" : "off");
    }
    return {};
  }

 private:
  std::shared_ptr<instrument::Clock> clock_;
  std::shared_ptr<spdlog::logger> quiet_;
  std::shared_ptr<sim::SimulatedInstrument> module_;
  std::shared_ptr<sim::NoisyLine> line_;
  sim::PtyServer pty_;
  std::shared_ptr<server::ControllerInstrument> served_;
  std::unique_ptr<server::ZYLHardwareServer> server_;
  int session_ = 0;
  int next_id_ = 0;
  double pause_after_error_ = 0.1;
};

}  // namespace zyl::testing
