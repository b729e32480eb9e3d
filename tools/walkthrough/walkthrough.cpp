// zyl-walkthrough: drives the direct controller against the simulated
// synthesizer, served on a pseudo-terminal so that every command travels the
// real serial path (termios at 115200 8N1), and prints each result the unit
// confirmed. Exits 0 when every step succeeded, 1 with the error otherwise.
#include <CLI/CLI.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "instrument/errors.hpp"
#include "instrument/formatting.hpp"
#include "instrument/posix_serial_port.hpp"
#include "instrument/zyl7000_controller.hpp"
#include "instrument/zyl_connection.hpp"
#include "sim/instrument/pty_server.hpp"
#include "sim/instrument/simulated_instrument.hpp"

namespace {

using namespace zyl;
using instrument::format_g;

// Divides before formatting, so 2.4e9 Hz is formatted from the value 2400.
std::string mhz(double hz) { return format_g(hz / 1e6) + " MHz"; }

// The unit is appended only to a value that is present; an empty optional gives plain "unknown".
// The choice between the branches must be made at compile time, because the numeric branch's cast
// to double would not compile for a string.
template <class T>
std::string or_unknown(const std::optional<T>& value, const std::string& unit = "") {
  if (!value) return "unknown";
  if constexpr (std::is_same_v<T, std::string>) {
    return *value + unit;
  } else {
    return format_g(static_cast<double>(*value)) + unit;
  }
}

// Flushes after each line, since standard output is block buffered when it goes to a pipe or file.
// The progress then appears as the steps happen and keeps its place among the exchanges --scpi
// logs to standard error.
void line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

void print_state(const std::string& title, const instrument::DeviceState& s) {
  line(title + ": " + mhz(s.frequency_hz) + ", " + format_g(s.power_dbm) + " dBm, RF " +
       std::string(instrument::to_text(s.rf_state)) + ", sweep " + std::string(instrument::to_text(s.sweep_state)));
  // The degree sign is written as its two UTF-8 bytes, and the literal is split before the C: a
  // hex escape takes in every hex digit that follows, so "\xB0C" would be read as one oversized
  // character.
  line("  reference " + or_unknown(s.reference_mode) + " (" + or_unknown(s.reference_status) + "), temperature " +
       or_unknown(s.temperature_c, " \xC2\xB0" "C") + ", supply " + or_unknown(s.supply_voltage_v, " V"));
}

// The defaults make a complete run without arguments. The frequency and power serve the CW steps
// only; the sweep has its own fixed range and takes just the dwell from here.
struct Options {
  bool scpi = false;
  std::string model = "ZYL-7220";
  double frequency_hz = 2.4e9;
  double power_dbm = -5.0;
  double dwell_ms = 100.0;
  double temperature_c = 40.0;
};

void walk_through(const Options& options) {
  // Any model other than ZYL-7420 gets the 7220 identity; the option check in main lets only these
  // two names through.
  auto identity = options.model == "ZYL-7420" ? sim::SimulatedIdentity::zyl7420() : sim::SimulatedIdentity::zyl7220();
  auto unit = std::make_shared<sim::SimulatedInstrument>(instrument::system_clock(), identity);
  unit->set_temperature_c(options.temperature_c);
  // Declared before the connection and the controller, so it is destroyed after them: the
  // pseudo-terminal stays served for as long as either could still use it.
  sim::PtyServer server(unit);

  std::shared_ptr<spdlog::logger> logger;
  if (options.scpi) {
    logger = spdlog::stderr_color_st("walkthrough");
    logger->set_level(spdlog::level::info);
  } else {
    // A logger without sinks at level off, so the connection and the controller are handed a real
    // logger in both cases and need no separate quiet path here.
    logger = std::make_shared<spdlog::logger>("walkthrough");
    logger->set_level(spdlog::level::off);
  }
  auto connection = std::make_shared<instrument::ZYLConnection>(false, logger, instrument::posix_port_opener());
  instrument::ZYL7000Controller controller(connection, logger);

  line("Simulated " + identity.model + " on " + server.path() + " (115200 baud, 8N1)");

  // Connect: identity and live limits.
  auto id = controller.connect(server.path());
  line("Connected: " + id.brand + " " + id.model + ", serial " + id.serial_number + ", firmware " +
       id.firmware_version + ", hardware revision " +
       (id.hardware_revision ? std::to_string(*id.hardware_revision) : std::string("unknown")) +
       (id.calibration_date ? ", calibrated " + *id.calibration_date : ""));
  // The result is dereferenced directly, so this must stay after connect, which is where the
  // limits are obtained.
  auto caps = *controller.capabilities();
  line("Limits: " + mhz(static_cast<double>(caps.minimum_frequency_hz)) + " to " +
       mhz(static_cast<double>(caps.maximum_frequency_hz)) + ", " + format_g(caps.queried_minimum_power_dbm) +
       " to " + format_g(caps.queried_maximum_power_dbm) + " dBm");

  // Read the state the unit kept; nothing is written.
  print_state("State", controller.initialize_safe_startup());

  // CW settings, each confirmed by a readback.
  line("Frequency confirmed: " + mhz(controller.set_frequency_hz(options.frequency_hz)));
  line("Power confirmed: " + format_g(controller.set_power_dbm(options.power_dbm)) + " dBm");

  // RF on (after the safety checks) and off again.
  line("RF confirmed " + std::string(instrument::to_text(controller.set_rf_enabled(true))));
  line("RF confirmed " + std::string(instrument::to_text(controller.set_rf_enabled(false))));

  // A single frequency sweep, followed to its end.
  auto sweep = controller.configure_frequency_sweep(1e9, 2e9, 100e6, options.dwell_ms, false, true);
  // Prints the sweep the controller returned rather than the arguments passed in. From 1 GHz to 2
  // GHz in 100 MHz steps, counting both ends, there are 11 points.
  line("Sweep configured: " + mhz(sweep.start_hz) + " to " + mhz(sweep.stop_hz) + ", step " + mhz(sweep.step_hz) +
       ", " + std::to_string(sweep.points) + " points, dwell " + format_g(sweep.dwell_ms) + " ms, direction " +
       sweep.direction + ", " + (sweep.continuous ? "continuous" : "single") +
       (sweep.rf_off_at_end ? ", RF off at the end" : ", RF kept on at the end"));
  controller.start_frequency_sweep(true);
  line("Sweep started with RF on");

  // The nominal sweep time plus ten seconds of slack: 11 points at 100 ms make 1.1 s, so the limit
  // is 11.1 s from now. The steady clock keeps it unaffected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(sweep.points * options.dwell_ms / 1000.0 + 10.0);
  std::optional<std::int64_t> last_index;
  for (;;) {
    auto [index, rf] = controller.read_sweep_activity();
    // An absent index prints nothing, and a repeated one is printed once. Since last_index starts
    // out empty, the first index seen is always reported. Indexes count from zero, so index 0
    // prints as "point 1 of 11". A point that passes between two polls is not listed.
    if (index && index != last_index) {
      line("  point " + std::to_string(*index + 1) + " of " + std::to_string(sweep.points) + ", RF " +
           std::string(instrument::to_text(rf)));
      last_index = index;
    }
    auto state = controller.synchronize_core_state();
    // The end is tested before the deadline, so a sweep found finished on a late pass still counts
    // as finished.
    if (state.sweep_state == instrument::SweepState::OFF) {
      // RF was read before the sweep mode in that pass; read both once more
      // now that the run is over.
      state = controller.synchronize_core_state();
      line("Sweep finished: sweep " + std::string(instrument::to_text(state.sweep_state)) + ", RF " +
           std::string(instrument::to_text(state.rf_state)));
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) throw instrument::ZYLError("The sweep did not end in time");
  }

  // Leave the unit safe and let go of the port.
  auto shutdown = controller.disconnect(true);
  // The result may be empty, so it is tested before its fields are read; an empty one is reported
  // as not confirmed for both the sweep and RF.
  line(std::string("Disconnected: sweep off ") + (shutdown && shutdown->confirmed_sweep_off ? "confirmed" : "NOT confirmed") +
       ", RF off " + (shutdown && shutdown->confirmed_rf_off ? "confirmed" : "NOT confirmed"));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"Walks the direct controller through connect, CW settings, RF and a sweep against the simulated "
               "synthesizer on a pseudo-terminal."};
  app.add_flag("--scpi", options.scpi, "Show every command exchange on standard error");
  app.add_option("--model", options.model, "Simulated model")->check(CLI::IsMember({"ZYL-7220", "ZYL-7420"}));
  app.add_option("--frequency-hz", options.frequency_hz, "CW frequency to set");
  app.add_option("--power-dbm", options.power_dbm, "CW power to set");
  app.add_option("--dwell-ms", options.dwell_ms, "Dwell per sweep point");
  app.add_option("--temperature", options.temperature_c,
                 "Internal temperature the simulated unit reports (70 or more refuses RF)");
  // The macro returns from main by itself for --help and for bad arguments, with the parser's own
  // exit status, so nothing is simulated in those cases.
  CLI11_PARSE(app, argc, argv);
  try {
    walk_through(options);
  } catch (const std::exception& error) {
    // Errors go to standard error, apart from the results, and the closing line below is reached
    // only when walk_through returned normally.
    std::fprintf(stderr, "zyl-walkthrough: %s\n", error.what());
    return 1;
  }
  line("Walkthrough complete");
  return 0;
}
