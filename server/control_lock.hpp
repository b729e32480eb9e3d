#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "link/json_line.hpp"
#include "server/update_host.hpp"

namespace zyl::server {

// The unit's control lock: which computer may change the unit. The first
// client to acquire it owns it; with multi-session on, others may hold it
// beside the owner. Each id is bound to the session that acquired it, and a
// session that ends gives back every id it held; when the owner goes, the
// next holder (by id) becomes the owner.
//
// Lock: mutex_, a leaf but for `Changed`: the hook runs with mutex_ held (so
// the clients hear of changes in the order they happened) and may take the
// shared GUI state's lock and the sessions' locks, nothing above them.
class ControlLock {
 public:
  // Session ids are the server's; 0 names no session.
  struct Facts {
    bool multi_session = false;
    std::size_t controller_count = 0;
  };
  // A change: the new status, to push to every client but `except_session`.
  using Changed = std::function<void(const link::Json& status, const Facts& facts, int except_session)>;

  explicit ControlLock(Changed changed = {});

  // Each returns the status afterwards; refusals throw std::runtime_error
  // with the text the client is shown.
  link::Json acquire(int session, const std::string& client_id, const std::string& label);
  // Releasing an id nobody holds is no change.
  link::Json release(int session, const std::string& client_id);
  link::Json set_multi_session(int session, const std::string& client_id, bool enabled);
  // Gives back every id the session held. True when that changed the lock.
  bool session_ended(int session);
  // Whether the session may change the unit now (the unit's own screen
  // always may, beside the computer in control).
  bool may_change(int session, bool unit_local) const;
  // Throws the refusal when it may not.
  void require(int session, bool unit_local) const;

  link::Json status() const;
  Facts facts() const;
  ControlHolders holders(const std::string& requester_id) const;

 private:
  link::Json status_locked() const;
  Facts facts_locked() const;
  // The owner left: the next holder, if any, owns the lock.
  void promote_next_owner_locked();
  void changed_locked(int except_session);
  std::string owner_text_locked() const;

  const Changed changed_;
  mutable std::mutex mutex_;
  std::optional<std::string> owner_id_;
  std::optional<std::string> owner_label_;
  std::map<std::string, std::string> labels_;  // every holder: client id -> label
  std::map<std::string, int> sessions_;        // every holder: client id -> session
  bool multi_session_ = false;
};

}  // namespace zyl::server
