// Reference clock selection and status, safe start-up, safe shutdown and
// disconnecting.
#include <algorithm>

#include <fmt/format.h>

#include "instrument/constants.hpp"
#include "instrument/controller_detail.hpp"
#include "instrument/formatting.hpp"
#include "instrument/parsing.hpp"
#include "instrument/zyl7000_controller.hpp"

namespace zyl::instrument {

// Turns the instrument's reference mode and status words into a ReferenceInfo, changes the
// reference clock, and handles start-up, shutdown and disconnecting. A reference change follows
// one path: write SYSREF, let it settle, read the mode back, poll the health until it locks or
// times out, then store the outcome in the shared DeviceState through edit_state. When an external
// reference fails to lock, set_reference_mode goes back to auto-detect before it throws. Shutdown
// reports a communication failure in its result instead of throwing, so disconnect can go on to
// close the link.
std::optional<std::string> expected_reference_status(ReferenceMode mode) {
  if (mode == ReferenceMode::EXTERNAL_10_MHZ) return "EXTLOCK";
  if (mode == ReferenceMode::EXTERNAL_100_MHZ) return "DIRECT100";
  return std::nullopt;
}

// The active source follows the selected mode, while the lock state follows the status word alone.
// With mode EXT and status INTLOCK, for example, the active source is "None" although the lock
// state is "Locked". Empty texts are shown as UNKNOWN, but the local copies stay empty and so
// match none of the words compared below.
ReferenceInfo build_reference_info(std::string_view mode_text, std::string_view status_text,
                                   std::optional<bool> oven_cold) {
  const std::string mode = upper(strip(mode_text));
  const std::string status = upper(strip(status_text));
  ReferenceInfo info;
  info.selected_mode = mode.empty() ? "UNKNOWN" : mode;
  info.status = status.empty() ? "UNKNOWN" : status;

  // Used when the mode does not name one source, as with AUTO or an empty mode: the status alone
  // then tells which source is in use.
  const auto source_by_status = [&]() -> std::string {
    if (status == "INTLOCK") return "Internal Reference";
    if (status == "EXTLOCK") return "External 10 MHz";
    if (status == "DIRECT100") return "External 100 MHz";
    if (status == "FREE") return "Free Running";
    return "None";
  };
  if (mode == "INT")
    info.active_source = status == "INTLOCK" ? "Internal Reference" : "None";
  else if (mode == "EXT")
    info.active_source = status == "EXTLOCK" ? "External 10 MHz" : "None";
  else if (mode == "OFF")
    info.active_source = status == "DIRECT100" ? "External 100 MHz" : "None";
  else if (mode == "FREE")
    info.active_source = status == "FREE" ? "Free Running" : "None";
  else
    info.active_source = source_by_status();

  if (status == "EXTLOCK") info.detected_sources = {"External 10 MHz"};
  if (status == "DIRECT100") info.detected_sources = {"External 100 MHz"};
  // A conflict lists both inputs here, yet both availability flags below stay false, because each
  // of them needs its own exact lock status.
  if (status == "CONFLICT") info.detected_sources = {"External 10 MHz", "External 100 MHz"};

  if (status == "FREE" || status == "EXTLOCK" || status == "INTLOCK" || status == "DIRECT100")
    info.lock_state = "Locked";
  else if (status == "MALFUNC" || status == "MISSING" || status == "CONFLICT" || status == "OVENCOLD" ||
           status == "UNLOCKED")
    info.lock_state = "Unlocked";
  else
    info.lock_state = "Unknown";

  info.oven_cold = oven_cold;
  info.external_10_available = status == "EXTLOCK";
  info.external_100_available = status == "DIRECT100";
  info.conflict = status == "CONFLICT";
  return info;
}

// ---- Reference health and lock waits -------------------------------------------------------

ZYL7000Controller::Health ZYL7000Controller::read_reference_health() {
  Health health;
  health.status = query_word("SYSREF STATUS?");
  const auto cold = optional_query("SYSREF COLD?");
  // The flag has three states: "1" and "0" set it, and a missing or different answer leaves it
  // unset, meaning not known.
  if (cold && *cold == "1") health.oven_cold = true;
  if (cold && *cold == "0") health.oven_cold = false;
  return health;
}

// Returns the last health read on timeout instead of throwing, so the caller must compare the
// status itself. The deadline is tested after the read, which guarantees at least one query and
// one more after the final sleep.
ZYL7000Controller::Health ZYL7000Controller::wait_for_reference_lock(const std::string& expected_status) {
  const auto& clock = connection_->clock();
  const double deadline = clock->monotonic() + REFERENCE_LOCK_TIMEOUT_SECONDS;
  for (;;) {
    Health health = read_reference_health();
    if (health.status == expected_status) return health;
    if (clock->monotonic() >= deadline) return health;
    clock->sleep(REFERENCE_LOCK_POLL_SECONDS);
  }
}

// Same polling and timeout behaviour as wait_for_reference_lock, but any status that
// reference_locked accepts ends the wait. Callers must test the returned status again, since a
// timeout looks like a normal return.
ZYL7000Controller::Health ZYL7000Controller::wait_for_any_reference_lock() {
  const auto& clock = connection_->clock();
  const double deadline = clock->monotonic() + REFERENCE_LOCK_TIMEOUT_SECONDS;
  for (;;) {
    Health health = read_reference_health();
    if (reference_locked(health.status)) return health;
    if (clock->monotonic() >= deadline) return health;
    clock->sleep(REFERENCE_LOCK_POLL_SECONDS);
  }
}

// Leaves reference_mode alone; callers store the mode separately once its readback is known.
void ZYL7000Controller::store_reference_health(const Health& health) {
  edit_state([&](DeviceState& state) {
    state.reference_status = health.status;
    state.reference_oven_cold = health.oven_cold;
  });
}

// State is edited after both the mode readback and the lock check pass, so a failure here does not
// record AUTO. set_reference_mode calls this before throwing its own error; an exception from here
// therefore reaches the caller in place of that error.
std::pair<std::string, std::optional<bool>> ZYL7000Controller::force_auto_reference() {
  connection_->write("SYSREF AUTO");
  connection_->clock()->sleep(REFERENCE_MODE_SETTLE_SECONDS);
  const std::string confirmed = query_word("SYSREF?");
  if (confirmed != "AUTO")
    throw CommandVerificationError("Reference auto-detect readback " + quote_repr(confirmed) +
                                   " does not confirm AUTO");
  const Health health = wait_for_any_reference_lock();
  if (!reference_locked(health.status))
    throw UnsafeStateError("Auto Detect reference did not find a usable reference; status is " + health.status);
  edit_state([&](DeviceState& state) { state.reference_mode = "AUTO"; });
  store_reference_health(health);
  return {health.status, health.oven_cold};
}

// Stricter than the auto variant: INTLOCK is the one accepted status, so a lock on some other
// source counts as failure.
std::pair<std::string, std::optional<bool>> ZYL7000Controller::force_internal_reference() {
  connection_->write("SYSREF INT");
  connection_->clock()->sleep(REFERENCE_MODE_SETTLE_SECONDS);
  const std::string confirmed = query_word("SYSREF?");
  if (confirmed != "INT")
    throw CommandVerificationError("Reference fallback readback " + quote_repr(confirmed) + " does not confirm INT");
  const Health health = wait_for_reference_lock("INTLOCK");
  if (health.status != "INTLOCK")
    throw UnsafeStateError("Internal Reference fallback did not lock; status is " + health.status);
  edit_state([&](DeviceState& state) { state.reference_mode = "INT"; });
  store_reference_health(health);
  return {health.status, health.oven_cold};
}

// Asks the instrument directly and does not store the answers, unlike reference_info_from_state,
// which works from state already held.
ReferenceInfo ZYL7000Controller::query_reference_info() {
  const std::string mode = query_word("SYSREF?");
  const Health health = read_reference_health();
  return build_reference_info(mode, health.status, health.oven_cold);
}

// ---- Selecting a reference ----------------------------------------------------------------------

ReferenceResult ZYL7000Controller::set_reference_mode(const ReferenceModeArg& mode) {
  // The argument holds either the enum or text. Text is upper-cased before the lookup, so letter
  // case does not matter, but it is not trimmed.
  std::optional<ReferenceMode> resolved;
  if (const auto* member = std::get_if<ReferenceMode>(&mode.value()))
    resolved = *member;
  else
    resolved = from_text<ReferenceMode>(upper(std::get<std::string>(mode.value())));
  if (!resolved) throw UnsafeStateError("Unsupported reference mode; expected one of: " + detail::joined_values<ReferenceMode>());
  const ReferenceMode requested = *resolved;
  const std::string value(to_text(requested));

  require_verified();
  if (!has_state()) throw UnsafeStateError("Device state must be synchronized before changing reference mode");
  const RFState rf = parse_rf_state(ask("OUTP:STAT?"));
  const SweepState sweep = parse_sweep_state(optional_query("SWE:MODE?"));
  // The fresh readings are stored before the sweep test, so a refused change still leaves
  // up-to-date RF and sweep states behind.
  edit_state([&](DeviceState& state) {
    state.rf_state = rf;
    state.sweep_state = sweep;
  });
  // UNKNOWN is refused along with the active states; the change needs a positive OFF.
  if (sweep != SweepState::OFF)
    throw UnsafeStateError("Reference mode cannot be changed unless sweep is confirmed OFF");
  const DeviceCapabilities capabilities = require_capabilities();
  const auto& supported = capabilities.supported_reference_modes;
  if (std::find(supported.begin(), supported.end(), value) == supported.end())
    throw UnsafeStateError("Reference mode " + value + " is unsupported by this device");

  ReferenceInfo current = query_reference_info();
  if (requested == ReferenceMode::EXTERNAL_10_MHZ && current.status != "EXTLOCK") {
    // Auto Detect shows whether an external 10 MHz input is present. If the
    // selection is then refused, the instrument stays in Auto Detect.
    connection_->write("SYSREF AUTO");
    connection_->clock()->sleep(REFERENCE_MODE_SETTLE_SECONDS);
    const std::string auto_readback = query_word("SYSREF?");
    if (auto_readback != "AUTO")
      throw CommandVerificationError("Reference probe readback " + quote_repr(auto_readback) +
                                     " does not confirm AUTO");
    const Health probed = wait_for_any_reference_lock();
    // The literal "AUTO" is correct here because the readback was checked just above. The selected
    // source is thus derived from the probed status.
    current = build_reference_info("AUTO", probed.status, probed.oven_cold);
  }
  if (requested == ReferenceMode::EXTERNAL_10_MHZ && current.status != "EXTLOCK")
    throw UnsafeStateError("External 10 MHz reference is not detected");
  // Auto-detect stays available as the way out of a conflict. An external 10 MHz request has
  // already been refused above, since CONFLICT is not EXTLOCK.
  if (current.status == "CONFLICT" && requested != ReferenceMode::AUTO_DETECT)
    throw UnsafeStateError("Multiple external references are detected; use Auto Detect or remove one input");

  connection_->write("SYSREF " + value);
  connection_->clock()->sleep(requested == ReferenceMode::EXTERNAL_100_MHZ ? REFERENCE_100_MODE_SETTLE_SECONDS
                                                                           : REFERENCE_MODE_SETTLE_SECONDS);
  const std::string confirmed_text = query_word("SYSREF?");
  // Stores what the instrument reported, not what was asked for, and does so before the comparison
  // so that a mismatch is visible in the state.
  edit_state([&](DeviceState& state) { state.reference_mode = confirmed_text; });
  if (confirmed_text != value) {
    // The 100 MHz selection is sent as OFF. If it is not confirmed, the instrument is moved to
    // auto-detect; the other modes throw without changing the reference again.
    if (requested == ReferenceMode::EXTERNAL_100_MHZ) {
      const auto [fallback_status, fallback_cold] = force_auto_reference();
      throw CommandVerificationError("External 100 MHz mode readback " + quote_repr(confirmed_text) +
                                     " does not confirm OFF. Reverted to Auto Detect (status " + fallback_status +
                                     ").");
    }
    throw CommandVerificationError("Reference-mode readback " + quote_repr(confirmed_text) +
                                   " does not match requested mode " + quote_repr(value));
  }

  const auto expected = expected_reference_status(requested);
  Health health;
  // Three cases: auto-detect waits for any lock, a mode with no required status is read once, and
  // an external mode waits for its own status. In the first two, the status is returned in the
  // result without being enforced.
  if (requested == ReferenceMode::AUTO_DETECT) {
    health = wait_for_any_reference_lock();
  } else if (!expected) {
    health = read_reference_health();
  } else {
    // This is a second pause of the same length as the one after the write, so polling for
    // DIRECT100 starts after two settle periods.
    if (requested == ReferenceMode::EXTERNAL_100_MHZ) connection_->clock()->sleep(REFERENCE_100_MODE_SETTLE_SECONDS);
    health = wait_for_reference_lock(*expected);
  }
  // Stored before the check below, so the failed status is on record even if the fallback throws.
  // A successful fallback overwrites it.
  store_reference_health(health);

  if (expected && health.status != *expected) {
    logger_->warn("Reference mode {} did not lock as {}; readback status={}. Reverting to auto detect.", value,
                  *expected, health.status);
    const auto [fallback_status, fallback_cold] = force_auto_reference();
    throw UnsafeStateError("External reference was not detected or locked (status " + health.status +
                           "). Reverted to Auto Detect (status " + fallback_status + ").");
  }
  logger_->info("Reference mode confirmed {}; status={} oven_cold={}", value, health.status,
                bool_text(health.oven_cold));
  return ReferenceResult{requested, health.status, health.oven_cold, false};
}

// A state passed in wins over the stored one, and nothing is sent to the instrument. With neither
// present, the empty texts give UNKNOWN mode and status, source "None" and lock state "Unknown".
ReferenceInfo ZYL7000Controller::reference_info_from_state(const std::optional<DeviceState>& given) const {
  const std::optional<DeviceState> source = given ? given : state();
  if (!source) return build_reference_info("", "", std::nullopt);
  return build_reference_info(source->reference_mode.value_or(""), source->reference_status.value_or(""),
                              source->reference_oven_cold);
}

// ---- Start-up, shutdown, disconnect -------------------------------------------------------------------

DeviceState ZYL7000Controller::initialize_safe_startup() {
  require_verified();
  // The instrument's saved power-on state is respected, RF included.
  logger_->info("Synchronizing startup state from saved hardware state; no RF/reference changes sent");
  return synchronize_state();
}

// Each sent flag is set after its write returns, so a failed result shows how far the sequence
// got. If ABORT fails, for example, sweep_mode_off_sent is true and the later flags keep their
// initial values. The confirmed flags come from the readback, not from the writes.
ShutdownResult ZYL7000Controller::attempt_safe_shutdown() {
  // A shutdown cut short must never leave a stale "off" behind.
  edit_state([](DeviceState& state) {
    state.rf_state = RFState::UNKNOWN;
    state.sweep_state = SweepState::UNKNOWN;
  });
  ShutdownResult result;
  try {
    connection_->write("SWE:MODE OFF");
    result.sweep_mode_off_sent = true;
    connection_->write("ABORT");
    result.abort_sent = true;
    connection_->write("SWE:RESET");
    result.sweep_reset_sent = true;
    connection_->write("OUTP:STAT OFF");
    result.rf_off_sent = true;
    const SweepState sweep = parse_sweep_state(ask("SWE:MODE?"));
    const RFState rf = parse_rf_state(ask("OUTP:STAT?"));
    edit_state([&](DeviceState& state) {
      state.sweep_state = sweep;
      state.rf_state = rf;
    });
    result.confirmed_sweep_off = sweep == SweepState::OFF;
    result.confirmed_rf_off = rf == RFState::OFF;
    return result;
  } catch (const CommunicationError& error) {
    // The fault is recorded and handed back in the result instead of being thrown, so callers must
    // look at error and the confirmed flags.
    on_communication_fault(error);
    result.confirmed_sweep_off = false;
    result.confirmed_rf_off = false;
    result.error = error.what();
    return result;
  }
}

std::optional<ShutdownResult> ZYL7000Controller::disconnect(bool attempt_safe_shutdown) {
  std::optional<ShutdownResult> result;
  // The parameter hides the method of the same name, hence this->. An empty result means no
  // shutdown was attempted, which differs from one that was attempted and failed.
  if (attempt_safe_shutdown && connection_->available()) result = this->attempt_safe_shutdown();
  connection_->disconnect();
  connection_state_ = ConnectionState::DISCONNECTED;
  return result;
}

}  // namespace zyl::instrument
