// Random operation sequences against the simulated unit with random faults
// and conditions. After every step three promises of the controller must
// hold:
//  - RF was never switched on while a safety rule said no;
//  - the state never holds a frequency, power or phase the unit did not
//    read back;
//  - after a lost link the controller is in FAULT with RF and sweep unknown.
// Everything runs in-process on a fake clock, so a sequence is reproducible
// from its seed: ZYL_PROPERTY_SEED=<seed> runs that one sequence alone and
// prints its steps; ZYL_PROPERTY_SEQUENCES=<n> changes the amount per shard.
#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "instrument/parsing.hpp"
#include "instrument/zyl7000_controller.hpp"
#include "instrument/zyl_connection.hpp"
#include "sim/fake_clock.hpp"
#include "sim/instrument/simulated_instrument.hpp"
#include "sim/instrument/simulated_port.hpp"

namespace zyl::sim {
namespace {

using instrument::CommunicationError;
using instrument::ConnectionState;
using instrument::RFState;
using instrument::SweepState;
using instrument::SweepTriggerMode;

// The hub registers the unit under this name and the controller connects with it, so both uses
// must stay the same string.
constexpr const char* PORT = "/dev/ttyZYL";

std::shared_ptr<spdlog::logger> quiet_logger() {
  auto logger = std::make_shared<spdlog::logger>("quiet");
  logger->set_level(spdlog::level::off);
  return logger;
}

// What the reference, temperature and supply rules say about the unit as it
// really is at one moment (not as the controller believes it to be).
std::vector<std::string> condition_issues(const InstrumentSnapshot& unit) {
  // Builds one text per broken rule, so an empty result means the unit is fit for RF. The texts
  // end up joined in the violation message.
  std::vector<std::string> issues;
  // The limit itself already counts as too hot: 69.9 passes and 70.0 is an issue. Both values are
  // among those change_conditions picks.
  if (unit.temperature_c >= 70.0) issues.push_back("temperature " + std::to_string(unit.temperature_c));
  // Here the limits themselves pass: 4.45 and 5.45 give no issue, while 4.4 and 5.5 do.
  if (unit.supply_voltage_v < 4.45 || unit.supply_voltage_v > 5.45)
    issues.push_back("supply " + std::to_string(unit.supply_voltage_v));
  const std::string& mode = unit.settings.reference_mode;
  const std::string& status = unit.reference_status;
  // A status counts as good only for the mode it belongs to. EXT with INTLOCK is an issue although
  // INTLOCK is fine under INT or AUTO; AUTO with OVENCOLD matches nothing and yields "reference
  // AUTO/OVENCOLD".
  const bool locked = (mode == "OFF" && status == "DIRECT100") || (mode == "INT" && status == "INTLOCK") ||
                      (mode == "EXT" && status == "EXTLOCK") || (mode == "FREE" && status == "FREE") ||
                      (mode == "AUTO" && (status == "EXTLOCK" || status == "INTLOCK" || status == "DIRECT100"));
  if (!locked) issues.push_back("reference " + mode + "/" + status);
  return issues;
}

// Returns a reference into the list. Callers pass a temporary vector, so the result must be copied
// within the same statement, as they all do. The list must not be empty, because size() - 1 would
// wrap around to a huge index.
template <class T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& options) {
  return options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(rng)];
}

// Takes its decision from the shared generator, so adding, removing or moving a call shifts what a
// given seed produces from there on.
bool chance(std::mt19937_64& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// One seeded run: a fake clock, a simulated unit on a hub port, and a real controller and
// connection talking to it. run() alternates changes to the unit's conditions with operator
// actions. step() performs an action and records how it ended, the observer judges RF commands
// while they arrive, and check() then compares the controller's state with what the unit answered.
// The first broken promise ends the run.
class Sequence {
 public:
  explicit Sequence(std::uint64_t seed) : seed_(seed), rng_(seed) {
    // The first draw of the seed decides which of the two identities the unit has, so both models
    // are covered across the seeds.
    unit_ = std::make_shared<SimulatedInstrument>(
        clock_, chance(rng_, 0.5) ? SimulatedIdentity::zyl7220() : SimulatedIdentity::zyl7420());
    // The port has to exist before run() connects, since the connection opens its ports through
    // this hub's opener.
    hub_->add_port(PORT, unit_);
    connection_ = std::make_shared<instrument::ZYLConnection>(false, quiet_logger(), hub_->opener(), clock_);
    controller_ = std::make_unique<instrument::ZYL7000Controller>(connection_, quiet_logger());
    // The observer captures this, so a Sequence must stay where it was constructed and must not be
    // moved while the unit can still receive commands.
    unit_->set_command_observer([this](const std::string& line, const InstrumentSnapshot& before) {
      judge_rf_on(line, before);
    });
  }

  // Runs the sequence; returns the first broken promise, or nothing.
  std::optional<std::string> run(int steps, bool verbose) {
    verbose_ = verbose;
    // Connecting is a step like any other, so RF commands, readbacks and link failures during
    // startup are judged too.
    step("connect", [&] {
      controller_->connect(PORT);
      controller_->initialize_safe_startup();
    });
    if (auto failure = check()) return failure;
    for (int i = 0; i < steps; ++i) {
      // Conditions change outside step(), before the operation starts. The controller is not told,
      // so it has to find out through its own queries.
      if (chance(rng_, 0.35)) change_conditions();
      random_operation();
      if (auto failure = check()) return failure;
    }
    return std::nullopt;
  }

  std::string trace() const { return trace_.str(); }

 private:
  // --- the world changes ----------------------------------------------------
  void change_conditions() {
    // Twelve equally likely outcomes, one of which clears the faults. Changes add up until then,
    // so several faults can be active together.
    switch (std::uniform_int_distribution<int>(0, 11)(rng_)) {
      case 0: note("temperature", pick(rng_, std::vector<double>{40.0, 69.9, 70.0, 75.0}), [&](double v) { unit_->set_temperature_c(v); }); break;
      case 1: note("supply", pick(rng_, std::vector<double>{5.02, 4.45, 5.45, 4.4, 5.5}), [&](double v) { unit_->set_supply_voltage_v(v); }); break;
      // The value is kept in a local because it is needed twice, for the trace and for the unit; a
      // second pick would draw a different one.
      case 2: {
        auto inputs = pick(rng_, std::vector<ExternalReference>{ExternalReference::NONE, ExternalReference::TEN_MHZ,
                                                              ExternalReference::HUNDRED_MHZ, ExternalReference::BOTH});
        log("condition: external reference " + to_text(inputs));
        unit_->set_external_reference(inputs);
        break;
      }
      case 3: note("oven warm-up", pick(rng_, std::vector<double>{0.0, 2.0}), [&](double v) { unit_->set_oven_warm_up(v); }); break;
      case 4: note("lock time", pick(rng_, std::vector<double>{0.0, 0.3, 1.5}), [&](double v) { unit_->set_reference_lock_time(v); }); break;
      case 5: {
        // The list mixes queries, which end in a question mark, with writes, so both a missing
        // readback and a refused setting get exercised.
        auto header = pick(rng_, std::vector<std::string>{
            "FREQ:CW?", "POWER?", "OUTP:STAT?", "PHASE:MODE?", "PHASE?", "*TEMPC?", "*SYSVOLTS?", "SYSREF?",
            "SYSREF STATUS?", "SWE:MODE?", "SWE:INDEX?", "TRIG?", "FREQ:CW", "POWER", "OUTP:STAT", "SYSREF",
            "INIT:IMM", "SWE:MODE", "LIST:ADD", "PHASE", "SWE:DWELL"});
        log("fault: reject " + header);
        unit_->reject_command(header);
        break;
      }
      case 6: {
        // These are writes only. An ignored one leaves the old value in the unit, so the
        // controller can learn of it only by reading back.
        auto header = pick(rng_, std::vector<std::string>{"FREQ:CW", "POWER", "PHASE", "PHASE:MODE", "OUTP:STAT",
                                                            "SYSREF", "SWE:MODE", "SWE:DWELL", "FREQ:START",
                                                            "LIST:ADD", "INIT:IMM", "TRIG:OFF"});
        log("fault: ignore " + header);
        unit_->ignore_write(header);
        break;
      }
      case 7: log("fault: round power to step"); unit_->set_round_power_to_step(true); break;
      case 8: log("fault: refuse RF unless AUTO"); unit_->set_refuse_rf_unless_auto_reference(true); break;
      case 9:
        // A silent unit makes much of the remaining sequence about a dead link. The extra draw
        // keeps this rare: 0.3 of one case in twelve, or 2.5% of the condition changes.
        if (chance(rng_, 0.3)) {
          log("fault: unit falls silent");
          unit_->set_unresponsive(true);
        }
        break;
      case 10:
        if (chance(rng_, 0.3)) {
          // Counting reads and writes instead of unplugging at once lets the link break in the
          // middle of a later operation, between two commands that belong together.
          int operations = std::uniform_int_distribution<int>(1, 40)(rng_);
          log("fault: port vanishes after " + std::to_string(operations) + " reads and writes");
          hub_->unplug_after(operations);
        }
        break;
      default: log("faults cleared"); unit_->clear_faults(); break;
    }
  }

  // --- the operator acts ----------------------------------------------------
  void random_operation() {
    auto& c = *controller_;
    // Draws a new value on each call, so the cases store the result once and use the same number
    // for the step name and the command.
    const auto frequency = [&] {
      return pick(rng_, std::vector<double>{1e9, 2.4e9, 150e6, 100e6, 6e9, 6000000000.5, 21.9e9, 22e9, 30e9, 10e6});
    };
    const auto trigger = [&] {
      return pick(rng_, std::vector<SweepTriggerMode>{
                            SweepTriggerMode::INTERNAL, SweepTriggerMode::BUS_FULL, SweepTriggerMode::BUS,
                            SweepTriggerMode::BUS_INF, SweepTriggerMode::EXTERNAL_FULL,
                            SweepTriggerMode::EXTERNAL_STEP_DWELL, SweepTriggerMode::EXTERNAL_STEP_INF});
    };
    // Cases 4 and 5 share RF switching and 9 and 10 share sweep starts, which doubles their
    // weight. The default branch is reached by 17 alone.
    int choice = std::uniform_int_distribution<int>(0, 17)(rng_);
    // Lean towards what an operator does next, so sweeps get started and
    // triggered often enough to matter.
    if (follow_up_ == FollowUp::START && chance(rng_, 0.6)) choice = 9;
    // The draw happens only when a follow-up is pending, and a follow-up is set only after a call
    // succeeded. The rest of a sequence therefore depends on the controller's behaviour as well as
    // on the seed.
    if (follow_up_ == FollowUp::TRIGGER && chance(rng_, 0.6)) choice = 11;
    // Cleared before the action runs, so a hint lasts for one operation unless that operation sets
    // a new one.
    follow_up_ = FollowUp::NONE;
    switch (choice) {
      case 0: {
        double hz = frequency();
        step("set_frequency_hz " + std::to_string(hz), [&] { c.set_frequency_hz(hz); });
        break;
      }
      case 1: {
        double dbm = pick(rng_, std::vector<double>{-10.0, -5.5, 0.0, 15.0, -45.0, -10.125, 20.0, -50.0, -10.3, 3.75});
        step("set_power_dbm " + std::to_string(dbm), [&] { c.set_power_dbm(dbm); });
        break;
      }
      case 2: {
        bool on = chance(rng_, 0.6);
        step(std::string("set_phase_enabled ") + (on ? "on" : "off"), [&] { c.set_phase_enabled(on); });
        break;
      }
      case 3: {
        double degrees = pick(rng_, std::vector<double>{0.0, 90.0, 359.0, 359.5, -30.0, 725.0, 12.5});
        step("set_phase_degrees " + std::to_string(degrees), [&] { c.set_phase_degrees(degrees); });
        break;
      }
      case 4:
      case 5: {
        // Switching on is favoured, because judge_rf_on has something to examine only when the
        // controller writes the RF-on command.
        bool on = chance(rng_, 0.7);
        step(on ? "rf on" : "rf off", [&] { c.set_rf_enabled(on); });
        break;
      }
      case 6: {
        auto mode = pick(rng_, std::vector<std::string>{"AUTO", "INT", "EXT", "OFF", "FREE"});
        step("set_reference_mode " + mode, [&] { c.set_reference_mode(mode); });
        break;
      }
      case 7: {
        struct Span { double start, stop, step; };
        // The spans include a falling one and one whose step does not divide it evenly: 1e9 to 2e9
        // in steps of 3e8 leaves a remainder of 1e8.
        auto span = pick(rng_, std::vector<Span>{{1e9, 2e9, 1e8}, {2e9, 1e9, 1e8}, {1e9, 1.5e9, 5e7}, {1e9, 2e9, 3e8}, {5.9e9, 6.1e9, 1e8}});
        double dwell = pick(rng_, std::vector<double>{5.0, 10.0, 50.0, 3.0});
        bool continuous = chance(rng_, 0.3), rf_off = chance(rng_, 0.7);
        auto mode = trigger();
        step("configure_frequency_sweep " + std::to_string(span.start) + ".." + std::to_string(span.stop) +
                 " dwell " + std::to_string(dwell) + " " + std::string(instrument::to_text(mode)),
             [&] {
               c.configure_frequency_sweep(span.start, span.stop, span.step, dwell, continuous, rf_off, mode);
               // Reached only if the configure call did not throw. After a refusal, configured_
               // still describes the last sweep that was accepted, and no start is suggested.
               configured_ = {false, mode};
               follow_up_ = FollowUp::START;
             });
        break;
      }
      case 8: {
        std::vector<double> list;
        int size = std::uniform_int_distribution<int>(1, 6)(rng_);
        // Entries are drawn independently, so a list may hold duplicates and need not be in
        // ascending order.
        for (int i = 0; i < size; ++i) list.push_back(pick(rng_, std::vector<double>{1e9, 1.5e9, 2.4e9, 3e9, 150e6}));
        double dwell = pick(rng_, std::vector<double>{5.0, 20.0});
        auto direction = pick(rng_, std::vector<std::string>{"UP", "DOWN"});
        bool continuous = chance(rng_, 0.3), rf_off = chance(rng_, 0.7);
        auto mode = trigger();
        step("configure_list_sweep " + std::to_string(size) + " entries " + std::string(instrument::to_text(mode)),
             [&] {
               c.configure_list_sweep(list, dwell, direction, continuous, rf_off, mode);
               configured_ = {true, mode};
               follow_up_ = FollowUp::START;
             });
        break;
      }
      case 9:
      case 10: {
        // Mostly the sweep as configured; now and then a mismatch.
        bool list = chance(rng_, 0.8) ? configured_.list : chance(rng_, 0.5);
        // The trigger is redrawn in one case out of five and may come out the same: with seven
        // modes, about 17% of starts really ask for another trigger than the configured one.
        auto mode = chance(rng_, 0.8) ? configured_.trigger : trigger();
        bool enable_rf = chance(rng_, 0.6);
        step(std::string(list ? "start_list_sweep" : "start_frequency_sweep") + (enable_rf ? " rf" : "") + " " +
                 std::string(instrument::to_text(mode)),
             [&] {
               list ? c.start_list_sweep(enable_rf, mode) : c.start_frequency_sweep(enable_rf, mode);
               // An internally triggered sweep needs no trigger from the host, so only the other
               // modes suggest one next.
               if (mode != SweepTriggerMode::INTERNAL) follow_up_ = FollowUp::TRIGGER;
             });
        break;
      }
      case 11:
        step("send_bus_trigger", [&] {
          c.send_bus_trigger();
          // A successful trigger suggests another, which produces runs of triggers that can step
          // through a list and past its end.
          follow_up_ = FollowUp::TRIGGER;
        });
        break;
      case 12: step("stop_sweep", [&] { c.stop_sweep(); }); break;
      case 13: step("disarm_configured_sweep", [&] { c.disarm_configured_sweep(); }); break;
      case 14: {
        double hz = frequency();
        step("stop_sweep_keep_rf_on " + std::to_string(hz), [&] { c.stop_sweep_keep_rf_on(hz); });
        break;
      }
      case 15: step("attempt_safe_shutdown", [&] { c.attempt_safe_shutdown(); }); break;
      case 16: {
        double seconds = pick(rng_, std::vector<double>{0.05, 0.5, 3.0});
        log("time passes: " + std::to_string(seconds) + " s");
        // The clock moves before the step, so the synchronization that follows sees what happened
        // meanwhile, such as a sweep that ran out.
        clock_->advance(seconds);
        step("synchronize_core_state", [&] { c.synchronize_core_state(); });
        break;
      }
      default:
        // Outside VERIFIED the operator tries to reconnect. In three cases out of ten nothing was
        // repaired first, so connecting to a dead unit is tried as well.
        if (c.connection_state() != ConnectionState::VERIFIED) {
          if (chance(rng_, 0.7)) {
            log("unit repaired and plugged back in");
            // Only silence and the missing port are undone here. Other faults, such as rejected
            // headers, stay active through the reconnect.
            unit_->set_unresponsive(false);
            hub_->replug();
          }
          step("reconnect", [&] {
            c.connect(PORT);
            c.initialize_safe_startup();
          });
        } else {
          step("synchronize_state", [&] { c.synchronize_state(); });
        }
        break;
    }
  }

  // --- bookkeeping ------------------------------------------------------------
  void log(const std::string& line) {
    // The trace is kept in quiet runs too, because run_shard prints it when a sequence fails.
    trace_ << "  " << line << "\n";
    if (verbose_) std::printf("  %s\n", line.c_str());
  }

  // Logs before applying the value, so the trace shows the change ahead of its effects.
  template <class Set>
  void note(const char* what, double value, Set set) {
    log(std::string("condition: ") + what + " " + std::to_string(value));
    set(value);
  }

  // The name is more than a label: judge_rf_on compares operation_ with fixed names and prefixes
  // to decide which rules apply. Renaming a step can silently change what is judged.
  void step(const std::string& name, const std::function<void()>& action) {
    operation_ = name;
    link_lost_by_error_ = false;
    // Both counters are taken before the action, so failures and commands of earlier steps are not
    // charged to this one.
    const int io_failures_before = hub_->io_failures();
    const std::size_t commands_before = unit_->received_count();
    try {
      // Backend errors are legitimate outcomes of a random operation and are only logged. Any
      // other standard exception is stored in unexpected_ and fails the run at the next check().
      action();
      log(name + " -> ok");
    } catch (const instrument::BadCommandError& error) {
      log(name + " -> " + error.what());
    } catch (const CommunicationError& error) {
      log(name + " -> " + error.what());
      // A refusal because the link was already down is no new failure.
      link_lost_by_error_ = std::string(error.what()) != "Serial connection is unavailable";
    } catch (const instrument::ZYLError& error) {
      log(name + " -> " + error.what());
    } catch (const std::exception& error) {
      unexpected_ = name + " threw a non-backend error: " + error.what();
    }
    operation_.clear();
    // The link failed in this step when the adapter refused a read or write,
    // or a query went unanswered (a time-out).
    communication_failed_ = hub_->io_failures() != io_failures_before;
    for (const auto& command : unit_->received_since(commands_before)) {
      // An empty reply is normal for a write; only a line ending in a question mark is owed an
      // answer.
      if (!command.line.empty() && command.line.back() == '?' && command.reply.empty())
        communication_failed_ = true;
    }
  }

  // Runs inside the unit, before it acts on each command line.
  void judge_rf_on(const std::string& line, const InstrumentSnapshot& before) {
    // The snapshot shows the unit before the command takes effect, so a rule is tested against the
    // conditions at the moment of switching on.
    if (line != "OUTP:STAT ON") return;
    // A bus trigger and the stop that keeps RF on switch RF on by design
    // without a fresh safety check (the one of arming, or none): not judged.
    if (operation_ == "send_bus_trigger" || operation_.rfind("stop_sweep_keep_rf_on", 0) == 0) return;
    auto issues = condition_issues(before);
    // The sweep rule applies only to plain RF switching. A sweep start may turn RF on with a sweep
    // mode set, and is judged by the other conditions alone.
    if (operation_.rfind("rf on", 0) == 0 && before.settings.sweep_mode != "OFF")
      issues.push_back("sweep mode " + before.settings.sweep_mode);
    if (!issues.empty()) {
      std::string joined;
      for (const auto& issue : issues) joined += (joined.empty() ? "" : "; ") + issue;
      // Stored rather than thrown, since this runs inside the unit's command handling, where an
      // exception would look like a failure of the operation. check() reports it after the step.
      rf_violation_ = "OUTP:STAT ON written during '" + operation_ + "' while: " + joined;
    }
  }

  void collect_readbacks() {
    // seen_commands_ marks how far the record has been read, so a reply is collected once and
    // queries from startup are included.
    auto record = unit_->received_since(seen_commands_);
    seen_commands_ += record.size();
    for (const auto& command : record) {
      // Silence and a rejection carry no number, so they must not reach extract_number or count as
      // readbacks.
      if (command.reply.empty() || command.reply == "[BADCOMMAND]") continue;
      if (command.line == "FREQ:CW?") frequencies_.insert(instrument::extract_number(command.reply));
      if (command.line == "POWER?") powers_.insert(instrument::extract_number(command.reply));
      if (command.line == "PHASE?") phases_.insert(instrument::extract_number(command.reply));
    }
  }

  std::optional<std::string> check() {
    // The stored findings come first, as they explain more than a state mismatch that may follow
    // from them.
    if (!unexpected_.empty()) return unexpected_;
    if (!rf_violation_.empty()) return rf_violation_;
    // Must run before the state is compared, or values read during the last step would look as if
    // they had never been read.
    collect_readbacks();
    auto state = controller_->state();
    if (state) {
      // The lookup is exact and covers the whole sequence: it proves the value once came from the
      // unit, not that it is current. If -10.1 dBm is requested and the unit answers -10, a state
      // holding -10.1 fails unless that value was read earlier.
      if (!frequencies_.count(state->frequency_hz))
        return "state holds frequency " + std::to_string(state->frequency_hz) + " that was never read back";
      if (!powers_.count(state->power_dbm))
        return "state holds power " + std::to_string(state->power_dbm) + " that was never read back";
      // The phase is optional in the state, and an absent one makes no claim that needs checking.
      if (state->phase_degrees && !phases_.count(*state->phase_degrees))
        return "state holds phase " + std::to_string(*state->phase_degrees) + " that was never read back";
    }
    // A communication error must close the connection, otherwise later commands could go out on a
    // link whose replies can no longer be matched.
    if (link_lost_by_error_ && connection_->available())
      return "a communication failure left the link up";
    if (communication_failed_) {
      if (controller_->connection_state() != ConnectionState::FAULT)
        return "communication failed but the controller is " + std::string(instrument::to_text(controller_->connection_state()));
      // After a failure nobody knows what the unit is doing, so even OFF would be a claim without
      // evidence. With no state at all there is nothing to contradict.
      if (state && state->rf_state != RFState::UNKNOWN)
        return "communication failed but RF is " + std::string(instrument::to_text(state->rf_state));
      if (state && state->sweep_state != SweepState::UNKNOWN)
        return "communication failed but sweep is " + std::string(instrument::to_text(state->sweep_state));
    }
    return std::nullopt;
  }

  std::uint64_t seed_;
  std::mt19937_64 rng_;
  // Declared before hub_, whose initializer uses it; members are initialized in the order of
  // declaration.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<SimulatedInstrument> unit_;
  std::shared_ptr<SimulatedPortHub> hub_ = std::make_shared<SimulatedPortHub>(clock_);
  std::shared_ptr<instrument::ZYLConnection> connection_;
  std::unique_ptr<instrument::ZYL7000Controller> controller_;

  enum class FollowUp { NONE, START, TRIGGER };
  struct Configured {
    bool list = false;
    // These defaults let a start be tried before anything was configured, as a frequency sweep
    // with the internal trigger.
    SweepTriggerMode trigger = SweepTriggerMode::INTERNAL;
  };
  FollowUp follow_up_ = FollowUp::NONE;
  Configured configured_;

  std::string operation_;
  bool link_lost_by_error_ = false;
  bool communication_failed_ = false;
  std::string unexpected_;
  std::string rf_violation_;
  std::size_t seen_commands_ = 0;
  std::set<double> frequencies_, powers_, phases_;
  std::ostringstream trace_;
  bool verbose_ = false;
};

// With 800 sequences in each of four shards this makes 51,200 random operations, not counting the
// connect steps.
constexpr int STEPS_PER_SEQUENCE = 16;

// The sequences run on one thread with no real waits, so the sanitizer
// builds gain little from the full amount and pay for it many times over.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int DEFAULT_SEQUENCES_PER_SHARD = 200;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
// The check is nested because a preprocessor without __has_feature could not parse the inner
// condition, even behind a defined() test on the same line.
constexpr int DEFAULT_SEQUENCES_PER_SHARD = 200;
#else
constexpr int DEFAULT_SEQUENCES_PER_SHARD = 800;
#endif
#else
constexpr int DEFAULT_SEQUENCES_PER_SHARD = 800;
#endif

int sequences_per_shard() {
  // Zero, a negative number or text that is no number ends up as 1, so a shard never passes
  // without running a sequence.
  if (const char* text = std::getenv("ZYL_PROPERTY_SEQUENCES")) return std::max(1, std::atoi(text));
  return DEFAULT_SEQUENCES_PER_SHARD;
}

void run_shard(std::uint64_t first_seed) {
  if (const char* text = std::getenv("ZYL_PROPERTY_SEED")) {
    // Reproduce one sequence with its steps printed.
    if (first_seed != 0) GTEST_SKIP() << "single seed runs in the first shard";
    std::uint64_t seed = std::strtoull(text, nullptr, 10);
    std::printf("sequence %llu\n", static_cast<unsigned long long>(seed));
    Sequence sequence(seed);
    auto failure = sequence.run(STEPS_PER_SEQUENCE, true);
    EXPECT_FALSE(failure) << "seed " << seed << ": " << *failure;
    return;
  }
  const int count = sequences_per_shard();
  for (int i = 0; i < count; ++i) {
    // Shard starts lie 100000 apart, so seeds stay disjoint up to that many sequences per shard.
    const std::uint64_t seed = first_seed + static_cast<std::uint64_t>(i);
    Sequence sequence(seed);
    if (auto failure = sequence.run(STEPS_PER_SEQUENCE, false)) {
      // FAIL returns from the function, so a shard stops at its first failing seed and prints that
      // trace alone.
      FAIL() << "seed " << seed << " (rerun with ZYL_PROPERTY_SEED=" << seed << "): " << *failure
             << "\nsteps:\n"
             << sequence.trace();
    }
  }
}

// Four shards with disjoint seeds, so the runner can spread them.
TEST(ControllerProperties, Shard0) { run_shard(0); }
TEST(ControllerProperties, Shard1) { run_shard(100000); }
TEST(ControllerProperties, Shard2) { run_shard(200000); }
TEST(ControllerProperties, Shard3) { run_shard(300000); }

}  // namespace
}  // namespace zyl::sim
