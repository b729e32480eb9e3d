// Every road by which the server reaches the module, faulted at every
// command it sends: the module falls silent there, or that answer arrives as
// line noise. Whatever the road, every client hears "hardware_error" within
// the command time-out plus a second of the answer that did not come, no
// reply or push claims an RF state other than the module's own or
// "unknown", and once the module answers again the server has verified it
// again by itself within five seconds. Each road's commands are recorded
// from a clean run, so the matrix follows the roads as they change. Runs on
// a fake clock: time-outs and back-offs cost no real time.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "instrument/constants.hpp"
#include "link/errors.hpp"
#include "link/link_test_support.hpp"
#include "link/network_client.hpp"
#include "sim/fake_clock.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"
#include "tests/support/simulated_server.hpp"

using namespace zyl::server;

namespace zyl::sim {
namespace {

using link::Json;
using namespace std::chrono_literals;

bool is_query(const std::string& line) { return line.find('?') != std::string::npos; }

enum class Fault { silent, garbage };

const char* to_text(Fault fault) { return fault == Fault::silent ? "silent" : "garbage"; }

// Between the port and the module: records every command line with the time
// it arrived. A fault armed at line n either hangs the module from that line
// on (it neither acts on nor answers anything until released), or turns the
// answer to that one line into line noise, bytes outside the module's ASCII
// as framing errors leave them.
class FaultyWire final : public SerialDevice {
 public:
  FaultyWire(std::shared_ptr<SerialDevice> module, std::shared_ptr<instrument::Clock> clock)
      : module_(std::move(module)), clock_(std::move(clock)) {}

  void receive(std::string_view bytes, int baud_rate) override {
    std::lock_guard hold(mutex_);
    for (char c : bytes) {
      if (c != '\n') {
        partial_ += c;
        continue;
      }
      std::string line = std::exchange(partial_, {});
      const std::size_t index = lines_.size();
      lines_.push_back(line);
      const double now = clock_->monotonic();
      if (armed_ && *armed_ == index && fault_ == Fault::silent) hung_ = true;
      if (hung_) {
        if (is_query(line)) {
          ++unanswered_;
          if (!bit_at_) bit_at_ = now;
        }
        continue;
      }
      module_->receive(line + "\n", baud_rate);
      if (armed_ && *armed_ == index && fault_ == Fault::garbage) {
        std::string answer = module_->take_output();
        if (answer.empty()) answer = "\x9c\xe2\x81\n";  // after a write: noise nobody reads
        for (std::size_t i = 0; i + 1 < answer.size(); ++i) answer[i] = static_cast<char>(0x80 | (answer[i] & 0x7F));
        noise_ += answer;
        if (is_query(line)) bit_at_ = now;
      }
    }
  }

  std::string take_output() override {
    std::lock_guard hold(mutex_);
    std::string out = std::exchange(noise_, {}) + module_->take_output();
    return hung_ ? std::string() : out;
  }

  void arm(std::size_t line, Fault fault) {
    std::lock_guard hold(mutex_);
    armed_ = line;
    fault_ = fault;
    bit_at_.reset();
  }
  // The module answers again; nothing is armed.
  void release() {
    std::lock_guard hold(mutex_);
    armed_.reset();
    hung_ = false;
  }
  std::size_t lines() const {
    std::lock_guard hold(mutex_);
    return lines_.size();
  }
  std::vector<std::string> lines_since(std::size_t first) const {
    std::lock_guard hold(mutex_);
    return {lines_.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines_.size())), lines_.end()};
  }
  // When the fault first cost an answer: a query left unanswered, or the
  // garbled answer to one.
  std::optional<double> bit_at() const {
    std::lock_guard hold(mutex_);
    return bit_at_;
  }
  std::size_t unanswered() const {
    std::lock_guard hold(mutex_);
    return unanswered_;
  }

 private:
  const std::shared_ptr<SerialDevice> module_;
  const std::shared_ptr<instrument::Clock> clock_;
  mutable std::mutex mutex_;
  std::string partial_;
  std::vector<std::string> lines_;
  std::optional<std::size_t> armed_;
  Fault fault_ = Fault::silent;
  bool hung_ = false;
  std::string noise_;
  std::optional<double> bit_at_;
  std::size_t unanswered_ = 0;
};

// Every message one client hears, with the time on the server's clock.
class TimedLog {
 public:
  explicit TimedLog(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}
  void operator()(const Json& message) {
    std::lock_guard hold(mutex_);
    messages_.emplace_back(clock_->monotonic(), message);
  }
  std::vector<std::pair<double, Json>> all() const {
    std::lock_guard hold(mutex_);
    return messages_;
  }
  void clear() {
    std::lock_guard hold(mutex_);
    messages_.clear();
  }
  std::optional<double> first(const std::string& type) const {
    for (const auto& [time, message] : all())
      if (message.value("type", "") == type) return time;
    return std::nullopt;
  }
  // A hello and then a state after the first "hardware_error".
  bool heard_back() const {
    bool error = false, hello = false;
    for (const auto& [time, message] : all()) {
      const std::string type = message.value("type", "");
      if (type == "hardware_error") error = true;
      if (error && type == "hello") hello = true;
      if (hello && type == "state") return true;
    }
    return false;
  }

 private:
  std::shared_ptr<FakeClock> clock_;
  mutable std::mutex mutex_;
  std::vector<std::pair<double, Json>> messages_;
};

// The simulated unit behind the faulty wire, served by the real server with
// its own back-off, and two clients that only listen (one also asks).
class Rig {
 public:
  Rig() {
    link::testing::require_loopback_only();
    auto parts = testing::simulated_server_parts(clock);
    unit = parts.unit;
    wire = std::make_shared<FaultyWire>(unit.instrument, clock);
    unit.hub->add_port(SimulatedUnit::PORT_NAME, wire);
    parts.options.reverify_delays_seconds = {0.5, 1.0, 2.0};
    server = std::make_unique<ZYLHardwareServer>(unit.served, parts.options);
    server->start();
    for (auto* log : {&log_a, &log_b}) {
      clients.push_back(std::make_unique<link::ZYLNetworkClient>("127.0.0.1", server->port(), 0.05, 15.0));
      clients.back()->add_callback([log](const Json& message) { (*log)(message); });
      clients.back()->start();
    }
    EXPECT_TRUE(link::testing::eventually(
        [&] { return log_a.first("hello").has_value() && log_b.first("hello").has_value(); }));
  }
  ~Rig() {
    for (auto& client : clients) client->stop();
    server->stop();
  }

  // The reply, refused ones included.
  Json request(const std::string& type, const Json& payload) {
    try {
      return clients[0]->request(type, payload, 60.0);
    } catch (const link::LinkRejectionError& error) {
      return Json{{"ok", false}, {"error", error.what()}};
    }
  }
  Json command(const std::string& name, const Json& params = Json::object()) {
    return request("command", testing::command(name, params));
  }
  void must(const std::string& name, const Json& params = Json::object()) {
    const Json reply = command(name, params);
    ASSERT_TRUE(reply.value("ok", false)) << name << ": " << reply.dump();
    setup_revision = reply.value("state_revision", setup_revision);
  }

  // A healthy module at its power-on settings, freshly verified.
  void baseline() {
    wire->release();
    unit.instrument->clear_faults();
    unit.instrument->set_settings(SimulatedSettings{});
    unit.instrument->set_external_reference(ExternalReference::NONE);
    must("reconnect_hardware");
    log_a.clear();
    log_b.clear();
  }

  std::string module_rf() { return unit.instrument->snapshot().settings.rf_on ? "on" : "off"; }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // The state revision the setup ended with: pushes up to it (which may
  // reach the listening client late) tell of the setup, not of the cell.
  std::int64_t setup_revision = 0;
  SimulatedUnit unit;
  std::shared_ptr<FaultyWire> wire;
  std::unique_ptr<ZYLHardwareServer> server;
  TimedLog log_a{clock}, log_b{clock};  // outlive the clients that fill them
  std::vector<std::unique_ptr<link::ZYLNetworkClient>> clients;
};

// One road to the module: what puts the unit where the road starts (through
// the server, on a healthy module), then the request that takes it.
struct Road {
  const char* name;
  std::function<void(Rig&)> setup;
  std::string type;  // "command" or "get_state"
  Json payload;
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

Json cmd(const std::string& name, const Json& params = Json::object()) { return testing::command(name, params); }

// Sweeps that never end on their own and leave RF as it is: the module's
// output stays put while a cell runs.
const Json FREQUENCY_SWEEP{{"start_hz", 1e9},     {"stop_hz", 2e9},          {"step_hz", 1e8},
                           {"dwell_ms", 100},     {"continuous", true},      {"rf_off_at_end", false},
                           {"trigger_mode", "Internal"}};
Json list_sweep(const std::string& trigger) {
  return Json{{"frequencies_hz", {1e9, 1.5e9, 2e9}}, {"dwell_ms", 100},        {"direction", "UP"},
              {"continuous", true},                  {"rf_off_at_end", false}, {"trigger_mode", trigger}};
}

void nothing(Rig&) {}
void rf_on(Rig& rig) { rig.must("set_rf_enabled", {{"enabled", true}}); }
void sweep_configured(Rig& rig) { rig.must("configure_frequency_sweep", FREQUENCY_SWEEP); }
void sweep_running_with_rf(Rig& rig) {
  sweep_configured(rig);
  rig.must("start_frequency_sweep", {{"enable_rf", true}, {"trigger_mode", "Internal"}});
}
void bus_sweep_armed(Rig& rig) {
  rig.must("configure_list_sweep", list_sweep("Bus Trigger"));
  rig.must("start_list_sweep", {{"enable_rf", false}, {"trigger_mode", "Bus Trigger"}});
}

const std::vector<Road>& roads() {
  static const std::vector<Road> all = {
      {"ConnectAndVerify", nothing, "command", cmd("reconnect_hardware")},
      {"StateRead", nothing, "get_state", {{"fresh", true}}},
      {"StateReadDuringASweep", sweep_running_with_rf, "get_state", {{"fresh", true}}},
      {"SweepActivityRead", sweep_running_with_rf, "command", cmd("read_sweep_activity")},
      {"SetFrequency", rf_on, "command", cmd("set_frequency_hz", {{"frequency_hz", 3e9}})},
      {"SetPower", rf_on, "command", cmd("set_power_dbm", {{"power_dbm", -5.0}})},
      {"SetPhaseMode", nothing, "command", cmd("set_phase_enabled", {{"enabled", true}})},
      {"SetPhase", [](Rig& rig) { rig.must("set_phase_enabled", {{"enabled", true}}); }, "command",
       cmd("set_phase_degrees", {{"degrees", 90}})},
      {"RfOn", nothing, "command", cmd("set_rf_enabled", {{"enabled", true}})},
      {"RfOnThroughItsRetry",
       [](Rig& rig) {
         // The first RF-on is refused on the internal reference; the retry
         // forces Auto Detect and switches it on.
         rig.must("set_reference_mode", {{"mode", "INT"}});
         rig.unit.instrument->set_refuse_rf_unless_auto_reference(true);
       },
       "command", cmd("set_rf_enabled", {{"enabled", true}})},
      {"RfOff", rf_on, "command", cmd("set_rf_enabled", {{"enabled", false}})},
      {"ReferenceInternal", rf_on, "command", cmd("set_reference_mode", {{"mode", "INT"}})},
      {"ReferenceExternal10",
       [](Rig& rig) {
         rig.unit.instrument->set_external_reference(ExternalReference::TEN_MHZ);
         rig.must("set_reference_mode", {{"mode", "INT"}});  // so the selection probes through Auto Detect
       },
       "command", cmd("set_reference_mode", {{"mode", "EXT"}})},
      {"ReferenceExternal100",
       [](Rig& rig) { rig.unit.instrument->set_external_reference(ExternalReference::HUNDRED_MHZ); }, "command",
       cmd("set_reference_mode", {{"mode", "OFF"}})},
      {"ConfigureFrequencySweep", nothing, "command", cmd("configure_frequency_sweep", FREQUENCY_SWEEP)},
      {"ConfigureListSweep", nothing, "command", cmd("configure_list_sweep", list_sweep("Internal"))},
      {"StartSweepWithRf", sweep_configured, "command",
       cmd("start_frequency_sweep", {{"enable_rf", true}, {"trigger_mode", "Internal"}})},
      {"ArmBusTriggeredListSweep", [](Rig& rig) { rig.must("configure_list_sweep", list_sweep("Bus Trigger")); },
       "command", cmd("start_list_sweep", {{"enable_rf", false}, {"trigger_mode", "Bus Trigger"}})},
      {"BusTrigger", bus_sweep_armed, "command", cmd("send_bus_trigger")},
      {"DisarmConfiguredSweep", sweep_configured, "command", cmd("disarm_configured_sweep")},
      {"StopSweepKeepingRfOn", sweep_running_with_rf, "command",
       cmd("stop_sweep_keep_rf_on", {{"final_frequency_hz", 1.5e9}})},
      {"SafeShutdown", sweep_running_with_rf, "command", cmd("stop_sweep")},
      {"DeviceInfo", nothing, "command", cmd("get_device_info")},
      {"UnitName", nothing, "command", cmd("set_unit_name", {{"name", "Bench 4"}})},
      {"SpurMode", nothing, "command", cmd("set_spur_mode", {{"mode", 2}})},
      {"Buzzer", nothing, "command", cmd("set_buzzer_enabled", {{"enabled", false}})},
      {"SaveState", nothing, "command", cmd("save_state")},
  };
  return all;
}

struct CleanRun {
  std::vector<std::string> commands;
  Json reply;
};

CleanRun clean_run(Rig& rig, const Road& road) {
  rig.baseline();
  road.setup(rig);
  const std::size_t mark = rig.wire->lines();
  CleanRun run;
  run.reply = rig.request(road.type, road.payload);
  run.commands = rig.wire->lines_since(mark);
  return run;
}

// Every RF state a reply or a push claims: a state's, and a sweep
// activity read's.
void collect_rf(const Json& holder, const char* member, std::vector<std::string>& out) {
  const auto found = holder.find(member);
  if (found == holder.end() || !found->is_object()) return;
  const auto rf = found->find("rf_state");
  if (rf != found->end()) out.push_back(rf->is_string() ? rf->get<std::string>() : rf->dump());
}

void expect_truthful_rf(Rig& rig, const std::vector<Json>& replies) {
  std::vector<std::string> claims;
  for (const auto& reply : replies) {
    collect_rf(reply, "state", claims);
    collect_rf(reply, "result", claims);
    // An error's words count too: "RF readback OFF ..." is a claim.
    std::smatch readback;
    const std::string error = reply.value("error", "");
    if (std::regex_search(error, readback, std::regex("RF readback ([A-Z]+)"))) {
      std::string word = readback[1];
      for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      claims.push_back(word);
    }
  }
  for (auto* log : {&rig.log_a, &rig.log_b})
    for (const auto& [time, message] : log->all())
      if (message.value("type", "") == "state" && message.value("state_revision", std::int64_t{0}) > rig.setup_revision)
        collect_rf(message, "state", claims);
  const std::string held = rig.module_rf();
  for (const auto& claim : claims)
    EXPECT_TRUE(claim == "unknown" || claim == held) << "RF " << claim << " claimed, the module holds " << held;
}

// Moves the server's clock on until the module is verified again; the fake
// seconds that took, or a negative figure past `limit`. The clock moves only
// while the line is quiet, so a try that is slow in real time (a loaded
// machine, a sanitizer) costs no fake seconds beyond its own.
double seconds_until_back(Rig& rig, double limit) {
  const auto back = [&] { return rig.server->hardware_available() && rig.log_a.heard_back() && rig.log_b.heard_back(); };
  const double start = rig.clock->monotonic();
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  std::size_t lines = rig.wire->lines();
  // The line is quiet now (the last try has failed, or none has begun).
  auto quiet_since = std::chrono::steady_clock::now() - 1s;
  double step = 1.0;  // first the back-off's next pause, then small steps
  while (std::chrono::steady_clock::now() < give_up) {
    if (back()) return rig.clock->monotonic() - start;
    const auto now = std::chrono::steady_clock::now();
    if (const std::size_t seen = rig.wire->lines(); seen != lines) {
      lines = seen;
      quiet_since = now;
    } else if (now - quiet_since > 50ms) {
      if (rig.clock->monotonic() - start > limit) return -1.0;
      rig.clock->advance(step);
      step = 0.25;
      quiet_since = now;
    }
    std::this_thread::sleep_for(1ms);
  }
  return -1.0;
}

void run_cell(Rig& rig, const Road& road, const CleanRun& clean, std::size_t k, Fault fault) {
  const std::string cell = std::string(road.name) + " / #" + std::to_string(k) + " " + clean.commands[k] + " / " +
                           to_text(fault);
  SCOPED_TRACE(cell);
  rig.baseline();
  road.setup(rig);
  const std::size_t mark = rig.wire->lines();
  rig.wire->arm(mark + k, fault);
  std::vector<Json> replies{rig.request(road.type, road.payload)};
  const auto sent = rig.wire->lines_since(mark);
  ASSERT_GT(sent.size(), k);
  ASSERT_TRUE(std::equal(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(k) + 1, clean.commands.begin()))
      << "the road took another way before its fault";

  if (fault == Fault::garbage && !is_query(clean.commands[k])) {
    // A write's answer is never read: noise after it is discarded with the
    // rest of the input before the next command, and the road goes on as on
    // a clean line.
    EXPECT_EQ(replies[0].value("ok", false), clean.reply.value("ok", false)) << replies[0].dump();
    EXPECT_TRUE(rig.server->hardware_available());
    EXPECT_FALSE(rig.log_a.first("hardware_error").has_value());
    expect_truthful_rf(rig, replies);
    return;
  }
  // A module silent from a write on shows it at the next query; when the
  // road sends none, that is the client's next state read.
  if (!rig.wire->bit_at()) replies.push_back(rig.request("get_state", {{"fresh", true}}));
  const auto bit_at = rig.wire->bit_at();
  ASSERT_TRUE(bit_at.has_value());
  ASSERT_TRUE(link::testing::eventually(
      [&] { return rig.log_a.first("hardware_error").has_value() && rig.log_b.first("hardware_error").has_value(); },
      20.0))
      << "no hardware_error; reply " << replies[0].dump();
  for (auto* log : {&rig.log_a, &rig.log_b}) {
    EXPECT_LE(*log->first("hardware_error") - *bit_at, instrument::SERIAL_TIMEOUT_SECONDS + 1.0);
  }
  EXPECT_FALSE(rig.server->hardware_available());
  const Json refused = rig.request("command", cmd("set_power_dbm", {{"power_dbm", -7.0}}));
  EXPECT_EQ(refused.value("error", "").rfind("A verified device connection is required: ", 0), 0u) << refused.dump();
  replies.push_back(refused);
  // The USB bridge's pull answers from what the server keeps.
  replies.push_back(rig.request("get_shared_gui_state", {{"include_state", true}, {"known_state_revision", -1}}));
  expect_truthful_rf(rig, replies);

  if (fault == Fault::silent) {
    // One try of the server's meets the silent module before it answers again.
    // (The clock moves on in steps: the server may take up its pause only
    // after a first step.)
    const std::size_t before = rig.wire->unanswered();
    ASSERT_TRUE(link::testing::eventually([&] {
      rig.clock->advance(0.1);
      return rig.wire->unanswered() > before;
    }));
  }
  const std::string held = rig.module_rf();
  rig.wire->release();
  const double back = seconds_until_back(rig, 5.0);
  EXPECT_GE(back, 0.0) << "not verified again within 5 s of answering";
  EXPECT_LE(back, 5.0);
  // The state the clients get back is the module's own output.
  std::optional<std::string> last_rf;
  for (const auto& [time, message] : rig.log_a.all())
    if (message.value("type", "") == "state") last_rf = message["state"].value("rf_state", "");
  EXPECT_EQ(last_rf.value_or("none"), held);
}

class FaultMatrix : public ::testing::TestWithParam<Road> {};

TEST_P(FaultMatrix, EveryCommandSilentOrGarbledLosesTheModuleTruthfullyAndItComesBack) {
  Rig rig;
  const Road& road = GetParam();
  const CleanRun clean = clean_run(rig, road);
  ASSERT_FALSE(clean.commands.empty());
  ASSERT_TRUE(clean.reply.value("ok", false)) << clean.reply.dump();
  std::printf("%s: %zu commands, %zu cells\n", road.name, clean.commands.size(), 2 * clean.commands.size());
  for (std::size_t k = 0; k < clean.commands.size(); ++k) {
    for (const Fault fault : {Fault::silent, Fault::garbage}) {
      run_cell(rig, road, clean, k, fault);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, FaultMatrix, ::testing::ValuesIn(roads()),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// The size of the whole matrix, from clean runs of every road.
TEST(FaultMatrixSize, CountsEveryCommandOfEveryRoad) {
  Rig rig;
  std::size_t commands = 0, writes = 0;
  for (const auto& road : roads()) {
    const CleanRun clean = clean_run(rig, road);
    EXPECT_FALSE(clean.commands.empty()) << road.name;
    commands += clean.commands.size();
    for (const auto& line : clean.commands) writes += is_query(line) ? 0 : 1;
  }
  std::printf("fault matrix: %zu roads, %zu commands, %zu cells (silent and garbage at each; %zu of the garbage "
              "cells follow a write and must change nothing)\n",
              roads().size(), commands, 2 * commands, writes);
  EXPECT_GT(commands, roads().size());
}

}  // namespace
}  // namespace zyl::sim
