#include "server/unit_owner.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "instrument/parsing.hpp"
#include "link/clock_wait.hpp"
#include "link/error_kind.hpp"
#include "link/json_members.hpp"
#include "link/protocol_words.hpp"
#include "link/record_json.hpp"

namespace zyl::server {

using link::Json;

namespace {

// What the controller says when it has no verified module.
constexpr std::string_view NOT_VERIFIED = "A verified device connection is required";

// Waits `seconds` on the clock unless `done` holds first. On the system clock
// in one wait, so an idle unit polling every few seconds does not wake every
// few milliseconds; on any other clock in short slices, so that moving the
// clock moves the wait on.
template <class Predicate>
void wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, instrument::Clock& clock,
             double seconds, Predicate done) {
  if (dynamic_cast<instrument::SystemClock*>(&clock)) {
    cv.wait_for(lock, std::chrono::duration<double>(seconds), done);
  } else {
    link::wait_on_clock(cv, lock, clock, seconds, done);
  }
}

// Longest a read waits for the writes received before it: a command ends by
// its own serial time-outs long before this; the bound only keeps a read from
// hanging on a fault.
constexpr double WRITE_WAIT_SECONDS = 60.0;

}  // namespace

UnitOwner::UnitOwner(std::shared_ptr<ServedInstrument> instrument, UnitOwnerOptions options,
                     std::shared_ptr<instrument::Clock> clock, std::shared_ptr<spdlog::logger> logger, Hooks hooks)
    : instrument_(std::move(instrument)),
      options_(std::move(options)),
      clock_(std::move(clock)),
      logger_(std::move(logger)),
      hooks_(std::move(hooks)) {}

UnitOwner::~UnitOwner() { stop(); }

bool UnitOwner::connect() {
  std::lock_guard hold(instrument_mutex_);
  try {
    instrument_->connect();
    const auto identity = instrument_->identity();
    const auto capabilities = instrument_->capabilities();
    const auto state = instrument_->read_state();
    const auto name = instrument_->unit_name();
    const auto spur = instrument_->spur_mode();
    std::lock_guard guard(mutex_);
    identity_ = identity;
    capabilities_ = capabilities;
    state_ = state;
    state_time_ = clock_->monotonic();
    state_revision_ = 1;
    available_ = true;
    unavailable_reason_.clear();
    unit_name_ = name && !name->empty() ? *name : options_.unit_name;
    spur_mode_ = spur;
    unit_facts_locked();
    return true;
  } catch (const std::exception& error) {
    // A module left in its bootloader by a cut-short flash answers as the
    // bootloader or not at all: the unit must still be reachable to flash it.
    std::lock_guard guard(mutex_);
    state_.reset();
    state_revision_ = 0;
    available_ = false;
    unavailable_reason_ = error.what();
    unit_name_ = options_.unit_name;
    spur_mode_.reset();
    unit_facts_locked();
    logger_->error("Instrument unavailable: {}", unavailable_reason_);
    return false;
  }
}

void UnitOwner::start() {
  {
    std::lock_guard guard(mutex_);
    running_ = true;
  }
  if (options_.state_poll_seconds > 0) poll_thread_ = std::thread([this] { poll_loop(); });
  if (!options_.reverify_delays_seconds.empty()) reverify_thread_ = std::thread([this] { reverify_loop(); });
}

void UnitOwner::stop() {
  {
    std::lock_guard guard(mutex_);
    running_ = false;
    wake_.notify_all();
  }
  for (auto* thread : {&poll_thread_, &reverify_thread_}) {
    if (thread->joinable()) thread->join();
  }
}

// ------------------------------------------------------------- operations

Json UnitOwner::run_command(int session, const Json& request) {
  const std::string name = link::required_text_member(request, "name");
  Json params = request.value("params", Json::object());
  if (params.is_null()) params = Json::object();
  if (!params.is_object()) throw link::BadRequestError("Command parameters must be a map");
  using link::CommandName;
  const auto word = link::from_text<CommandName>(name);
  const bool reconnect = word == CommandName::reconnect_hardware;
  const bool names_unit = word == CommandName::set_unit_name;
  // Commands whose reply is the device section (the unit's name and spur mode).
  const bool device_reply =
      word == CommandName::get_device_info || names_unit || word == CommandName::set_spur_mode;

  // A write takes its place among the writes before any read after it can
  // look at the state, and gives it up however it ends.
  struct PendingWrite {
    UnitOwner* owner = nullptr;
    std::uint64_t ticket = 0;
    ~PendingWrite() {
      if (!owner) return;
      {
        std::lock_guard guard(owner->mutex_);
        owner->writes_pending_.erase(ticket);
      }
      owner->write_ended_.notify_all();
    }
  } pending;
  if (link::command_changes_unit(name)) {
    std::lock_guard guard(mutex_);
    pending.owner = this;
    pending.ticket = ++writes_received_;
    writes_pending_.insert(pending.ticket);
  }

  CommandOutcome outcome;
  std::optional<instrument::DeviceIdentity> identity;
  std::optional<instrument::DeviceCapabilities> capabilities;
  std::optional<std::string> unit_name;
  std::optional<std::optional<int>> spur_mode;  // outer: read by this command; inner: none without spur mode
  {
    std::lock_guard hold(instrument_mutex_);
    try {
      outcome = instrument_->run(name, params);
    } catch (const std::exception& error) {
      {
        // The write may have reached the module though its readback failed:
        // the last confirmed state is not to be handed out again unread.
        std::lock_guard guard(mutex_);
        state_time_ = -std::numeric_limits<double>::infinity();
      }
      fail_operation(error);
    }
    // Stops and the safe shutdown report a failed link inside their result.
    lose_if_link_lost("");
    if (reconnect) {
      identity = instrument_->identity();
      capabilities = instrument_->capabilities();
    }
    if (device_reply || reconnect) {
      unit_name = instrument_->unit_name();
      spur_mode = instrument_->spur_mode();
    }
  }

  std::lock_guard guard(mutex_);
  if (reconnect) {
    identity_ = identity;
    capabilities_ = capabilities;
    available_ = true;
    unavailable_reason_.clear();
    reverify_due_ = false;
    outcome.result = Json{{"identity", identity ? link::to_json(*identity) : Json(nullptr)},
                          {"capabilities", capabilities ? link::to_json(*capabilities) : Json(nullptr)}};
    hooks_.push(link::encode_line(hooks_.hello(identity_, capabilities_)), session);
  }
  // A name the instrument confirmed empty clears the custom name.
  if (unit_name && (!unit_name->empty() || names_unit)) unit_name_ = *unit_name;
  if (names_unit && !unit_name) {
    // The instrument keeps no name of its own: the server keeps it, and a
    // name of blanks clears it.
    unit_name_ = instrument::strip(link::text_member(params, "unit_name"));
    if (unit_name_.empty()) unit_name_ = instrument::strip(link::text_member(params, "name"));
  }
  if (spur_mode) spur_mode_ = *spur_mode;
  unit_facts_locked();
  if (device_reply) {
    outcome.result = hooks_.device();
  }
  hooks_.refresh_device(0);
  if (outcome.state) {
    // A command reads back only what it touched. While a sweep runs the rest
    // of the unit moves on its own, so a command's state does not count as
    // a new read: "get_state" keeps to its stated age.
    const double read_at = state_time_;
    record_state_locked(*outcome.state, session);
    if (outcome.state->sweep_state == instrument::SweepState::ON) state_time_ = read_at;
  }
  return Json{{"state", state_ ? link::to_json(*state_) : Json(nullptr)},
              {"state_revision", state_revision_},
              {"result", outcome.result}};
}

Json UnitOwner::read_state_reply(bool force) {
  std::uint64_t reads_before = 0;
  const auto fresh = [&] {
    return !force && state_ && clock_->monotonic() - state_time_ < options_.state_max_age_seconds;
  };
  {
    std::unique_lock lock(mutex_);
    // The writes received before this read end first; each leaves the state
    // it confirmed, so the read then sees them.
    const std::uint64_t received = writes_received_;
    link::wait_on_clock(write_ended_, lock, *clock_, WRITE_WAIT_SECONDS, [&] {
      return writes_pending_.empty() || *writes_pending_.begin() > received;
    });
    if (fresh()) return state_reply_locked();
    reads_before = full_reads_;
  }
  std::lock_guard hold(instrument_mutex_);
  {
    // Someone else may have read it while this request waited. A forced
    // read is served by one that began after the request arrived (the one
    // in progress then ended at reads_before + 1), so a crowd asking for
    // fresh state shares reads instead of queueing one each.
    std::lock_guard guard(mutex_);
    if (fresh() || (force && state_ && full_reads_ >= reads_before + 2)) return state_reply_locked();
  }
  instrument::DeviceState state;
  try {
    state = instrument_->read_state();
    if (state.sweep_state == instrument::SweepState::ON) {
      // The core read leaves out where a running sweep is; without this the
      // index would stay at what the sweep's start read.
      auto activity = instrument_->run(std::string(link::to_text(link::CommandName::read_sweep_activity)), Json::object());
      if (activity.state) state = *activity.state;
    }
  } catch (const std::exception& error) {
    fail_operation(error);
  }
  std::lock_guard guard(mutex_);
  ++full_reads_;
  record_state_locked(state, 0);
  return state_reply_locked();
}

std::size_t UnitOwner::writes_pending() const {
  std::lock_guard guard(mutex_);
  return writes_pending_.size();
}

Json UnitOwner::state_reply() const {
  std::lock_guard guard(mutex_);
  return state_reply_locked();
}

void UnitOwner::require_available() const {
  std::lock_guard guard(mutex_);
  if (!available_) throw link::NotVerifiedError(std::string(NOT_VERIFIED) + ": " + unavailable_reason_);
}

void UnitOwner::with_instrument(const std::function<void(ServedInstrument&)>& work) {
  std::lock_guard hold(instrument_mutex_);
  work(*instrument_);
}

void UnitOwner::instrument_restored() {
  std::optional<instrument::DeviceIdentity> identity;
  std::optional<instrument::DeviceCapabilities> capabilities;
  instrument::DeviceState state;
  std::optional<std::string> name;
  std::optional<int> spur;
  {
    std::lock_guard hold(instrument_mutex_);
    identity = instrument_->identity();
    capabilities = instrument_->capabilities();
    state = instrument_->read_state();
    name = instrument_->unit_name();
    spur = instrument_->spur_mode();
  }
  std::lock_guard guard(mutex_);
  instrument_back_locked(identity, capabilities, state, name, spur);
}

bool UnitOwner::available() const {
  std::lock_guard guard(mutex_);
  return available_;
}

UnitOwner::Known UnitOwner::known() const {
  std::lock_guard guard(mutex_);
  return Known{identity_, capabilities_, state_, state_revision_, available_};
}

std::optional<std::string> UnitOwner::hardware_error_line() const {
  std::lock_guard guard(mutex_);
  if (available_) return std::nullopt;
  return link::encode_line(hardware_error_locked());
}

// ------------------------------------------------------------------ loss

void UnitOwner::fail_operation(const std::exception& error) {
  // A refusal for want of a verified module always says why.
  if (lose_if_link_lost(error.what()) && error.what() == NOT_VERIFIED) {
    std::lock_guard guard(mutex_);
    throw link::NotVerifiedError(std::string(NOT_VERIFIED) + ": " + unavailable_reason_);
  }
  throw;
}

bool UnitOwner::lose_if_link_lost(const std::string& error) {
  const auto reason = instrument_->lost_link();
  if (!reason) return false;
  if (!reason->empty()) {
    lose(*reason);
  } else {
    lose(!error.empty() ? error : std::string("Serial communication is unavailable"));
  }
  return true;
}

void UnitOwner::lose(const std::string& error, bool reverify) {
  std::lock_guard guard(mutex_);
  if (!available_) return;
  available_ = false;
  unavailable_reason_ = link::utf8_replace_invalid(error);
  if (state_ && (state_->rf_state != instrument::RFState::UNKNOWN ||
                 state_->sweep_state != instrument::SweepState::UNKNOWN)) {
    // The output can no longer be vouched for: a cached read (the USB pull)
    // must not hand out the last confirmed one.
    state_->rf_state = instrument::RFState::UNKNOWN;
    state_->sweep_state = instrument::SweepState::UNKNOWN;
    ++state_revision_;
  }
  reverify_due_ = reverify && !options_.reverify_delays_seconds.empty();
  logger_->error("Instrument link lost: {}", error);
  hooks_.push(link::encode_line(hardware_error_locked()), 0);
  wake_.notify_all();
}

void UnitOwner::instrument_back_locked(const std::optional<instrument::DeviceIdentity>& identity,
                                       const std::optional<instrument::DeviceCapabilities>& capabilities,
                                       const instrument::DeviceState& state, const std::optional<std::string>& name,
                                       std::optional<int> spur) {
  identity_ = identity;
  capabilities_ = capabilities;
  available_ = true;
  unavailable_reason_.clear();
  reverify_due_ = false;
  if (name && !name->empty()) unit_name_ = *name;
  spur_mode_ = spur;
  unit_facts_locked();
  // The hello tells every client the module is back (with its identity,
  // which a flash changes).
  hooks_.push(link::encode_line(hooks_.hello(identity_, capabilities_)), 0);
  hooks_.refresh_device(0);
  // Every client marked the output unknown at the loss: the confirmed state
  // goes out even when it did not change.
  state_time_ = clock_->monotonic();
  publish_state_locked(state, 0);
}

void UnitOwner::reverify_loop() {
  const auto& delays = options_.reverify_delays_seconds;
  std::unique_lock hold(mutex_);
  while (running_) {
    wake_.wait(hold, [&] { return !running_ || reverify_due_; });
    if (!running_) return;
    for (std::size_t attempt = 0; running_; ++attempt) {
      const double delay = delays[std::min(attempt, delays.size() - 1)];
      link::wait_on_clock(wake_, hold, *clock_, delay, [&] { return !running_ || !reverify_due_; });
      if (!running_ || !reverify_due_) break;
      hold.unlock();
      const bool back = reverify();
      hold.lock();
      if (back) break;
    }
  }
}

bool UnitOwner::reverify() {
  std::lock_guard hold(instrument_mutex_);
  {
    std::lock_guard guard(mutex_);
    if (available_ || !reverify_due_) return true;
  }
  // The module belongs to the flasher until the flash's outcome is out.
  if (hooks_.instrument_busy && hooks_.instrument_busy()) return false;
  std::optional<instrument::DeviceIdentity> identity;
  std::optional<instrument::DeviceCapabilities> capabilities;
  instrument::DeviceState state;
  std::optional<std::string> name;
  std::optional<int> spur;
  try {
    // A fresh port and the full identity check, as at start; nothing is
    // written to the module, so its output stays as it is.
    instrument_->close();
    instrument_->connect();
    identity = instrument_->identity();
    capabilities = instrument_->capabilities();
    // Every read is one more answer the line may spoil: the full read that
    // verifying ends with is enough.
    const auto read = instrument_->state_after_connect();
    state = read ? *read : instrument_->read_state();
    name = instrument_->unit_name();
    spur = instrument_->spur_mode();
  } catch (const std::exception& error) {
    // A module that stays away would fill the log: say so once a minute.
    std::lock_guard guard(mutex_);
    const double now = clock_->monotonic();
    if (now - last_reverify_warning_ >= 60.0) {
      last_reverify_warning_ = now;
      logger_->warn("Instrument still unavailable: {}; trying again", error.what());
    }
    return false;
  }
  std::lock_guard guard(mutex_);
  last_reverify_warning_ = -1e18;
  logger_->info("Instrument verified again: {} S/N {}", identity ? identity->model : std::string("instrument"),
                identity ? identity->serial_number : std::string("--"));
  instrument_back_locked(identity, capabilities, state, name, spur);
  return true;
}

void UnitOwner::poll_loop() {
  for (;;) {
    {
      std::unique_lock hold(mutex_);
      wait_on(wake_, hold, *clock_, options_.state_poll_seconds, [this] { return !running_; });
      if (!running_) return;
      if (!available_) continue;
    }
    try {
      read_state_reply(true);
    } catch (const std::exception&) {
      // A lost link has been reported inside; a refused read waits for the next turn.
    }
  }
}

// ------------------------------------------------------------ state helpers

void UnitOwner::record_state_locked(const instrument::DeviceState& state, int except) {
  state_time_ = clock_->monotonic();
  if (state_ && *state_ == state) return;
  publish_state_locked(state, except);
}

void UnitOwner::publish_state_locked(const instrument::DeviceState& state, int except) {
  state_ = state;
  ++state_revision_;
  hooks_.push(
      link::encode_line(Json{{"type", "state"}, {"state", link::to_json(state)}, {"state_revision", state_revision_}}),
      except);
}

Json UnitOwner::state_reply_locked() const {
  Json reply{{"state", state_ ? link::to_json(*state_) : Json(nullptr)}, {"state_revision", state_revision_}};
  Json shared = hooks_.shared_reply();
  for (auto& [key, value] : shared.items()) reply[key] = std::move(value);
  return reply;
}

Json UnitOwner::hardware_error_locked() const {
  return Json{{"type", "hardware_error"}, {"error", unavailable_reason_}};
}

void UnitOwner::unit_facts_locked() { hooks_.unit_facts(unit_name_, spur_mode_); }

}  // namespace zyl::server
