#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/clock.hpp"
#include "sim/serial_device.hpp"
#include "sim/update/simulated_bootloader.hpp"

namespace zyl::sim {

class SimulatedBootloader;

// Who the simulated unit says it is, and the live limits it reports.
struct SimulatedIdentity {
  std::string maker = "Oltrana";
  std::string model = "ZYL-7220";
  std::string serial_number = "4455";
  std::string firmware_version = "V8.41";
  std::string revision = "Rev 6";  // the *REV? answer as sent
  std::optional<std::string> calibration_date = "260624";  // none: *DATE? is rejected
  double minimum_frequency_hz = 20e6;
  double maximum_frequency_hz = 22e9;
  double minimum_power_dbm = -45.0;
  double maximum_power_dbm = 15.0;

  static SimulatedIdentity zyl7220();
  static SimulatedIdentity zyl7420();
};

// Firmware features that older units lack; a missing one answers every
// command of its own with "[BADCOMMAND]".
struct SimulatedFeatures {
  bool unit_name = true;
  bool spur_mode = true;
  bool buzzer = true;
  bool state_save = true;
};

// Which external reference inputs carry a signal.
enum class ExternalReference { NONE, TEN_MHZ, HUNDRED_MHZ, BOTH };

// Everything the unit's commands set, as its power-on state holds it.
struct SimulatedSettings {
  double frequency_hz = 1e9;
  double power_dbm = -10.0;
  bool rf_on = false;
  bool phase_mode_on = false;
  double phase_degrees = 0.0;
  std::string reference_mode = "AUTO";  // AUTO, INT, EXT, OFF (100 MHz direct), FREE
  std::string sweep_mode = "OFF";       // OFF, SCAN, LIST
  double sweep_start_hz = 1e9;
  double sweep_stop_hz = 2e9;
  long sweep_points = 101;
  double sweep_dwell_ms = 100.0;
  bool sweep_continuous = false;
  std::string list_direction = "UP";
  bool external_trigger = false;  // TRIG:SWEEP (external) or TRIG:OFF (internal or bus)
  int step_mode = 0;              // 0 whole run, 1 one step per trigger, 2 one step, infinite dwell
  bool rf_off_at_sweep_end = true;
  std::vector<double> list_hz;
  std::string unit_name = "ZYL Synthesizer";
  int spur_mode = 0;
  bool buzzer_on = true;
};

// One command line as the application received it, with the time on the
// unit's clock.
struct ReceivedCommand {
  double time = 0.0;
  std::string line;
  std::string reply;  // the answer line sent back, without its line feed; empty if none
};

// What the unit is doing at one moment, as a test may want to judge it.
struct InstrumentSnapshot {
  SimulatedSettings settings;
  double temperature_c = 0.0;
  double supply_voltage_v = 0.0;
  std::string reference_status;
  bool oven_cold = false;
  bool sweep_running = false;
  long sweep_index = 0;
};

// A stateful stand-in for the ZYL-7000 synthesizer module on its serial
// line. Lines end with a line feed (a carriage return is tolerated); every
// answer is one line ending with a line feed. Writes take effect and read
// back in the unit's own format and resolution, not as an echo of the text
// sent: frequencies (CW, sweep start and stop, list entries) are kept at the
// nearest whole hertz and answered as integers ("4221503051HZ"), power at
// the nearest hundredth of a dB with two decimals ("-44.70dBm"), so a
// request off that grid fails the controller's verification as it would on
// a unit. Started sweeps run on the injected clock. Conditions (reference
// inputs, oven, temperature, supply) and faults are switched by tests. The
// application speaks only at 115200 baud; after *RST the unit is in its
// bootloader, which speaks only at 230400, until the bootloader boots it.
//
// Thread-safe: one mutex guards everything.
class SimulatedInstrument final : public SerialDevice {
 public:
  static constexpr int APPLICATION_BAUD_RATE = 115200;
  static constexpr int BOOTLOADER_BAUD_RATE = 230400;

  explicit SimulatedInstrument(std::shared_ptr<instrument::Clock> clock,
                               SimulatedIdentity identity = {},
                               SimulatedFeatures features = {});
  ~SimulatedInstrument() override;

  void receive(std::string_view bytes, int baud_rate) override;
  std::string take_output() override;

  // --- conditions -------------------------------------------------------
  void set_identity(SimulatedIdentity identity);
  void set_features(SimulatedFeatures features);
  void set_external_reference(ExternalReference inputs);
  // The reference oven stays cold for this long from now (0: warm).
  void set_oven_warm_up(double seconds);
  // Time a reference takes to lock after a mode or input change.
  void set_reference_lock_time(double seconds);
  void set_temperature_c(double celsius);
  void set_supply_voltage_v(double volts);
  // Replaces the present settings (and what *SAVESTATE would restore).
  void set_settings(const SimulatedSettings& settings);
  // A pulse on the external trigger input.
  void external_trigger();

  // --- fault switches -----------------------------------------------------
  // Say nothing at all, to queries included (the host times out).
  void set_unresponsive(bool unresponsive);
  // Answer "[BADCOMMAND]" to a command and leave it without effect. The
  // command is named by its header as sent, e.g. "PHASE:MODE?", "FREQ:CW",
  // "SYSREF STATUS?".
  void reject_command(const std::string& header);
  // Accept a write silently but change nothing.
  void ignore_write(const std::string& header);
  // Store power rounded to the power step of the band at the CW frequency.
  void set_round_power_to_step(bool round);
  // Leave RF off on OUTP:STAT ON unless the reference mode is AUTO.
  void set_refuse_rf_unless_auto_reference(bool refuse);
  // Clears every fault switch above.
  void clear_faults();

  // --- observation --------------------------------------------------------
  // Called for every command line, before the unit acts on it, with the
  // unit's state at that moment. Runs under the unit's lock: it must not call
  // back into the unit.
  using CommandObserver = std::function<void(const std::string& line, const InstrumentSnapshot&)>;
  void set_command_observer(CommandObserver observer);
  InstrumentSnapshot snapshot();
  // Every command line received by the application, as sent (trimmed).
  std::vector<std::string> commands() const;
  std::vector<ReceivedCommand> received() const;
  // The record from entry `first` on, and its length.
  std::vector<ReceivedCommand> received_since(std::size_t first) const;
  std::size_t received_count() const;
  bool ever_received(std::string_view line) const;
  void clear_commands();
  // These three bring a running sweep up to the present first.
  SimulatedSettings settings();
  long sweep_index();
  bool sweep_running();
  std::string reference_status() const;
  bool in_bootloader() const;
  int restarts() const;
  // Faults of every bootloader the unit starts from now on.
  void set_bootloader_faults(const BootloaderFaults& faults);
  // The bootloader of the last restart, running or done (none before any).
  std::shared_ptr<const SimulatedBootloader> last_bootloader() const;

 private:
  struct Sweep {
    bool running = false;
    double started_at = 0.0;  // whole-run mode: when the run began
    long index = 0;
  };

  void handle_line(const std::string& line);   // mutex_ held
  std::string answer(const std::string& line);  // mutex_ held; empty: no answer
  void advance(double now);                     // mutex_ held
  long sweep_point_count() const;
  void start_or_trigger_sweep(double now);
  void end_sweep();
  std::string status_locked(double now) const;
  bool oven_cold(double now) const;
  double power_step_at(double frequency_hz) const;
  InstrumentSnapshot snapshot_locked(double now);
  void restart_into_bootloader();
  void collect_bootloader_output();

  std::shared_ptr<instrument::Clock> clock_;
  mutable std::mutex mutex_;
  SimulatedIdentity identity_;
  SimulatedFeatures features_;
  SimulatedSettings settings_;
  SimulatedSettings saved_;
  Sweep sweep_;
  ExternalReference inputs_ = ExternalReference::NONE;
  double oven_warm_at_ = 0.0;
  double reference_lock_time_ = 0.0;
  double reference_changed_at_ = 0.0;
  double temperature_c_ = 40.0;
  double supply_voltage_v_ = 5.02;

  bool unresponsive_ = false;
  std::set<std::string> rejected_;
  std::set<std::string> ignored_;
  bool round_power_ = false;
  bool refuse_rf_unless_auto_ = false;

  std::string input_;
  std::string output_;
  std::vector<ReceivedCommand> commands_;
  CommandObserver observer_;
  std::shared_ptr<SimulatedBootloader> bootloader_;
  std::shared_ptr<SimulatedBootloader> last_bootloader_;
  BootloaderFaults bootloader_faults_;
  int restarts_ = 0;
};

std::string to_text(ExternalReference inputs);
ExternalReference external_reference_from_text(std::string_view text);

}  // namespace zyl::sim
