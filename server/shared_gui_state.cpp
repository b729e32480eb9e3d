/*
 * Keeps one JSON object of named sections and turns a change into a new revision and a pushed line
 * that carries the whole object. Client updates are merged member by member in update(), while
 * server sections are replaced whole, the device section being rebuilt from stored facts and
 * compared first. The helpers ending in _locked expect mutex_ to be held; it is not recursive, so
 * they must not call the public methods.
 */
#include "server/shared_gui_state.hpp"

#include <algorithm>
#include <stdexcept>

#include "link/error_kind.hpp"
#include "server/shared_state_rules.hpp"

namespace zyl::server {

using link::Json;

SharedGuiState::SharedGuiState(Hooks hooks) : hooks_(std::move(hooks)) {}

void SharedGuiState::reset() {
  std::lock_guard guard(mutex_);
  // The unit's and the control facts survive a reset, so those set earlier show in the new device
  // section. Nothing is pushed here.
  shared_ = Json{{"sweep", Json::object()},
                 {"cw", Json::object()},
                 {"ui", Json::object()},
                 {"device", device_locked()},
                 {"firmware", Json{{"phase", "idle"}, {"progress", 0}, {"message", ""}}},
                 {"software_update", Json{{"phase", "idle"}, {"progress", 0}, {"message", ""}}}};
  revision_ = 1;
}

void SharedGuiState::set_quietly(const std::string& section, const Json& value) {
  std::lock_guard guard(mutex_);
  shared_[section] = value;
}

void SharedGuiState::publish(const std::string& section, const Json& value) {
  std::lock_guard guard(mutex_);
  shared_[section] = value;
  // No comparison with the old value: publishing an equal section still raises the revision.
  bump_locked(0);
}

Json SharedGuiState::update(const Json& updates, int except) {
  // Everything is checked before anything is stored: a refused update
  // leaves the shared state as it was.
  check_shared_updates(updates);
  std::lock_guard guard(mutex_);
  // The size is known only after merging, so the merge works on a copy that can be thrown away.
  Json next = shared_;
  bool changed = false;
  for (const auto& [section, members] : updates.items()) {
    // The server alone writes the unit's details and the update progress.
    if (section == "device" || section == "firmware" || section == "software_update") continue;
    Json& target = next[section];
    if (!target.is_object()) target = Json::object();
    for (const auto& [key, value] : members.items()) {
      // Members not named in the update stay, and resending a stored value changes nothing, so it
      // causes no push.
      if (!target.contains(key) || target[key] != value) {
        target[key] = value;
        changed = true;
      }
    }
  }
  if (changed) {
    // The limit covers the whole encoded state, server sections included, not just this update.
    if (link::encode_json(next).size() > MAX_SHARED_STATE_BYTES) {
      throw link::OutOfRangeError("Shared state would grow beyond " + std::to_string(MAX_SHARED_STATE_BYTES) + " bytes");
    }
    shared_ = std::move(next);
    bump_locked(except);
  }
  return Json{{"shared_gui_state", shared_}, {"shared_gui_revision", revision_}};
}

Json SharedGuiState::reply() const {
  std::lock_guard guard(mutex_);
  return Json{{"shared_gui_state", shared_}, {"shared_gui_revision", revision_}};
}

Json SharedGuiState::snapshot() const {
  std::lock_guard guard(mutex_);
  return shared_;
}

std::int64_t SharedGuiState::revision() const {
  std::lock_guard guard(mutex_);
  return revision_;
}

Json SharedGuiState::device(std::size_t leave_out) const {
  std::lock_guard guard(mutex_);
  // Built from the facts, so it can be ahead of the stored section until the next refresh.
  return device_locked(leave_out);
}

void SharedGuiState::set_unit_facts(const std::string& unit_name, std::optional<int> spur_mode) {
  std::lock_guard guard(mutex_);
  unit_name_ = unit_name;
  spur_mode_ = spur_mode;
}

void SharedGuiState::set_control_facts(const ControlLock::Facts& facts, int except) {
  std::lock_guard guard(mutex_);
  control_ = facts;
  refresh_device_locked(except);
}

void SharedGuiState::refresh_device(int except) {
  std::lock_guard guard(mutex_);
  refresh_device_locked(except);
}

Json SharedGuiState::device_locked(std::size_t leave_out) const {
  const std::size_t sessions = hooks_.session_count();
  return Json{{"unit_name", unit_name_},
              {"spur_mode", spur_mode_ ? Json(*spur_mode_) : Json(nullptr)},
              {"multi_session_enabled", control_.multi_session},
              {"controller_count", control_.controller_count},
              {"remote_client_count", sessions - std::min(sessions, leave_out)}};
}

void SharedGuiState::refresh_device_locked(int except) {
  Json device = device_locked();
  if (shared_.contains("device") && shared_["device"] == device) return;
  shared_["device"] = std::move(device);
  bump_locked(except);
}

void SharedGuiState::bump_locked(int except) {
  ++revision_;
  // Pushed with mutex_ still held, so lines reach the hook in revision order.
  hooks_.push(link::encode_line(
                  Json{{"type", "shared_gui_state"}, {"shared_gui_state", shared_}, {"shared_gui_revision", revision_}}),
              except);
}

}  // namespace zyl::server
