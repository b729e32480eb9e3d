// Feeds arbitrary instrument answers to the controller's read paths. Every
// query gets the next line of the input as its answer ("!T" reads as a
// time-out, "!E" as a port error, an exhausted input as time-outs). Nothing
// may crash, and the only errors allowed out are the backend's own kinds and
// the invalid-argument refusal of malformed commands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "instrument/zyl7000_controller.hpp"
#include "sim/fake_clock.hpp"

namespace {

using namespace zyl::instrument;

// The answers of one fuzz run, used up in order. The position lives here and not in the port, so
// it outlasts any single port.
struct Script {
  std::vector<std::string> answers;
  std::size_t next = 0;
};

class ScriptedPort final : public SerialPort {
 public:
  explicit ScriptedPort(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  // Chooses the reply at the moment of writing; read_line() merely hands it out. Clearing first
  // keeps an unread answer from being taken for the reply to a later command.
  void write(std::string_view bytes) override {
    reply_.clear();
    // A query is known by a question mark just before a single terminator byte: in "X?\n" the size
    // is 3 and index 1 holds the mark.
    if (bytes.size() < 2 || bytes[bytes.size() - 2] != '?') return;  // writes get no answer
    if (script_->next >= script_->answers.size()) return;           // time-out
    // The position advances before the special answers are checked, so an error or time-out uses
    // up its line and a repeated query gets the next one.
    const std::string& answer = script_->answers[script_->next++];
    if (answer == "!E") throw SerialPortError("Input/output error");
    if (answer == "!T") return;
    reply_ = answer + "\n";
  }
  // An empty string plays the time-out; a blank answer line still arrives as "\n", so the two stay
  // distinct.
  std::string read_line() override { return std::move(reply_); }
  void discard_input() override {}
  void close() override {}

 private:
  std::shared_ptr<Script> script_;
  std::string reply_;
};

// Each operation gets its own guard, so an expected error ends that operation alone and the next
// one starts from whatever state it left. Aborting makes the fuzzer record the input as a crash.
template <class Operation>
void guarded(Operation&& operation) {
  try {
    operation();
  } catch (const ZYLError&) {
  } catch (const std::invalid_argument&) {
  } catch (...) {
    std::abort();  // any other kind of failure is a bug
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The logger is the one object kept between runs; script, clock, connection and controller are
  // built afresh, so no answers or controller state carry over from an earlier input.
  static const auto logger = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());

  auto script = std::make_shared<Script>();
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      script->answers.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  // The piece after the last newline counts too: "A\nB" gives two answers, "A\n" gives "A" and an
  // empty one, and empty input gives a single empty answer.
  script->answers.push_back(current);

  auto clock = std::make_shared<zyl::sim::FakeClock>();
  // Every port this factory makes shares the same script, so a reopened port carries on at the
  // next answer instead of starting over.
  auto connection = std::make_shared<ZYLConnection>(
      false, logger,
      [script](const SerialSettings&) -> std::unique_ptr<SerialPort> { return std::make_unique<ScriptedPort>(script); },
      clock);
  ZYL7000Controller controller(connection, logger);

  // The calls run in a fixed order on one controller, so the number of answers an early call
  // consumes decides which lines the later ones see. A failed connect does not end the run: the
  // remaining calls are then tried in that state too.
  guarded([&] { controller.connect(std::string("/dev/ttyFUZZ")); });
  guarded([&] { controller.initialize_safe_startup(); });
  guarded([&] { controller.synchronize_core_state(); });
  guarded([&] { controller.synchronize_reference_state(); });
  guarded([&] { controller.read_sweep_index(); });
  guarded([&] { controller.read_sweep_activity(); });
  guarded([&] { controller.get_unit_name(); });
  guarded([&] { controller.set_unit_name("Bench 1"); });
  guarded([&] { controller.get_spur_mode(); });
  guarded([&] { controller.set_spur_mode(2); });
  guarded([&] { controller.get_buzzer_enabled(); });
  guarded([&] { controller.set_buzzer_enabled(true); });
  guarded([&] { controller.set_frequency_hz(2.5e9); });
  guarded([&] { controller.set_power_dbm(-3.5); });
  guarded([&] { controller.set_phase_enabled(true); });
  guarded([&] { controller.set_phase_degrees(90); });
  guarded([&] { controller.set_rf_enabled(true); });
  guarded([&] { controller.set_rf_enabled(false); });
  guarded([&] { controller.configure_frequency_sweep(1e9, 2e9, 10e6, 20, false, true, "Bus Trigger"); });
  guarded([&] { controller.start_frequency_sweep(false, "Bus Trigger"); });
  guarded([&] { controller.send_bus_trigger(); });
  guarded([&] { controller.disarm_configured_sweep(); });
  guarded([&] { controller.configure_list_sweep(std::vector<double>{1e9, 1.5e9, 2e9}, 20); });
  guarded([&] { controller.start_list_sweep(true); });
  guarded([&] { controller.stop_sweep_keep_rf_on(1.2e9); });
  guarded([&] { controller.set_reference_mode(ReferenceMode::EXTERNAL_10_MHZ); });
  guarded([&] { controller.set_reference_mode("OFF"); });
  guarded([&] { (void)controller.reference_info_from_state(); });
  guarded([&] { (void)controller.rf_safety_issues(); });
  guarded([&] { (void)controller.sweep_start_safety_issues("LIST"); });
  // Shutdown and disconnect come last so that they meet whatever state the earlier successes and
  // failures left behind.
  guarded([&] { controller.attempt_safe_shutdown(); });
  guarded([&] { controller.disconnect(true); });
  return 0;
}
