/*
 * Keeps track of which client ids may change the unit and tells a hook about each change. labels_
 * and sessions_ gain and lose ids together under mutex_, and owner_id_ is one of those ids, or
 * empty when nobody holds control. Acquiring, releasing or ending a session edits this state first
 * and then calls changed_locked, so the hook gets the status as it stands afterwards. Methods
 * ending in _locked expect the caller to hold mutex_, which is not recursive, so code under the
 * lock must not call the public ones.
 */
#include "server/control_lock.hpp"

#include <stdexcept>

#include "link/error_kind.hpp"

namespace zyl::server {

using link::Json;

namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

ControlLock::ControlLock(Changed changed) : changed_(std::move(changed)) {}

Json ControlLock::acquire(int session, const std::string& client_id, const std::string& label) {
  std::lock_guard guard(mutex_);
  const auto bound = sessions_.find(client_id);
  // An id stays with the session that acquired it, even with multi-session on. The same session
  // may acquire again, which refreshes the label.
  if (bound != sessions_.end() && bound->second != session) {
    throw link::ControlledError("Control is held by another connection with this client id");
  }
  // With A as owner and multi-session off, B is refused here. With it on, B is added to the
  // holders and A stays owner.
  if (owner_id_ && !labels_.contains(client_id) && !multi_session_) {
    throw link::ControlledError("Unit is already controlled by " + owner_text_locked());
  }
  if (!owner_id_) {
    owner_id_ = client_id;
    owner_label_ = label;
  } else if (owner_id_ == client_id) {
    owner_label_ = label;
  }
  labels_[client_id] = label;
  sessions_[client_id] = session;
  // The acquiring session is left out of the push because it gets the same status as the return
  // value.
  changed_locked(session);
  return status_locked();
}

Json ControlLock::release(int session, const std::string& client_id) {
  std::lock_guard guard(mutex_);
  const auto bound = sessions_.find(client_id);
  if (bound != sessions_.end()) {
    // Only the connection that took control can give it back.
    if (bound->second != session) throw link::ControlledError("Control is held by another connection");
    sessions_.erase(bound);
    labels_.erase(client_id);
    // The id is erased before this call, or the promotion could pick the leaving client again.
    if (owner_id_ == client_id) promote_next_owner_locked();
    changed_locked(session);
  }
  return status_locked();
}

Json ControlLock::set_multi_session(int session, const std::string& client_id, bool enabled) {
  std::lock_guard guard(mutex_);
  // Any holder may switch the mode, not just the owner, and so may anyone while the unit has no
  // owner.
  if (owner_id_ && !labels_.contains(client_id)) {
    throw link::ControlledError("Unit is already controlled by " + owner_text_locked());
  }
  // Keeps the rule that there is at most one holder while multi-session is off.
  if (!enabled && labels_.size() > 1) {
    throw link::ConflictError("Multi-Session cannot be turned off while " + std::to_string(labels_.size()) +
                             " devices are connected.");
  }
  if (multi_session_ != enabled) {
    multi_session_ = enabled;
    changed_locked(session);
  }
  return status_locked();
}

bool ControlLock::session_ended(int session) {
  std::lock_guard guard(mutex_);
  bool owner_left = false;
  bool changed = false;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second != session) {
      ++it;
      continue;
    }
    labels_.erase(it->first);
    owner_left = owner_left || owner_id_ == it->first;
    it = sessions_.erase(it);
    changed = true;
  }
  // Promotion waits until the loop is done. If the ended session held "a" (the owner) and "b",
  // promoting inside the loop would hand control to "b", which is about to go as well.
  if (owner_left) promote_next_owner_locked();
  if (changed) changed_locked(0);
  return changed;
}

bool ControlLock::may_change(int session, bool unit_local) const {
  std::lock_guard guard(mutex_);
  if (!owner_id_ || multi_session_ || unit_local) return true;
  for (const auto& [client_id, holder] : sessions_) {
    if (holder == session) return true;
  }
  return false;
}

void ControlLock::require(int session, bool unit_local) const {
  if (may_change(session, unit_local)) return;
  // may_change locks and releases mutex_ itself, so it has to run before this guard is taken.
  std::lock_guard guard(mutex_);
  throw link::ControlledError("Unit is controlled by " + owner_text_locked());
}

Json ControlLock::status() const {
  std::lock_guard guard(mutex_);
  return status_locked();
}

ControlLock::Facts ControlLock::facts() const {
  std::lock_guard guard(mutex_);
  return facts_locked();
}

ControlHolders ControlLock::holders(const std::string& requester_id) const {
  std::lock_guard guard(mutex_);
  ControlHolders holders;
  holders.owner_id = owner_id_;
  if (owner_id_) {
    const auto owner = sessions_.find(*owner_id_);
    if (owner != sessions_.end()) holders.owner_session = owner->second;
  }
  const auto requester = sessions_.find(requester_id);
  if (requester != sessions_.end()) holders.requester_session = requester->second;
  holders.requester_holds_control = labels_.contains(requester_id);
  return holders;
}

Json ControlLock::status_locked() const {
  return Json{{"available", !owner_id_ || multi_session_},
              {"owner_id", optional_text(owner_id_)},
              {"owner_label", optional_text(owner_label_)},
              {"multi_session_enabled", multi_session_},
              {"controller_count", labels_.size()}};
}

ControlLock::Facts ControlLock::facts_locked() const { return Facts{multi_session_, labels_.size()}; }

void ControlLock::promote_next_owner_locked() {
  owner_id_.reset();
  owner_label_.reset();
  if (labels_.empty()) return;
  // The map is sorted by id as text, so "10" comes before "9".
  owner_id_ = labels_.begin()->first;
  owner_label_ = labels_.begin()->second;
}

void ControlLock::changed_locked(int except_session) {
  if (changed_) changed_(status_locked(), facts_locked(), except_session);
}

std::string ControlLock::owner_text_locked() const { return owner_label_.value_or("another client"); }

}  // namespace zyl::server
