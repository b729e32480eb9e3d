#include "gui/shared_state/shared_gui_sync.hpp"
#include "gui/shell/gui_log.hpp"

#include <algorithm>

#include "gui/shell/event_loop.hpp"
#include "gui/shell/shared_section.hpp"
#include "gui/shell/task_runner.hpp"
#include "gui/shell/window_context.hpp"
#include "gui/shell/window_state.hpp"
#include "link/json_members.hpp"

namespace zyl::gui {

namespace {

using Json = nlohmann::ordered_json;

// Status shown when another window's change of a section was taken in.
const std::map<std::string, std::string> SYNCED_STATUS = {{"sweep", "Sweep setup synced"}};

}  // namespace

std::string canonical_section_text(const Json& section) {
  // nlohmann::json keeps its keys sorted.
  return nlohmann::json::parse(section.dump()).dump();
}

SharedGuiSync::SharedGuiSync(WindowContext& window, WindowState& state, SharedStateHooks hooks)
    : window_(window), state_(state), hooks_(std::move(hooks)), work_(window.loop()) {}

SharedGuiSync::~SharedGuiSync() {
  stop();
  work_.stop();
}

void SharedGuiSync::register_section(SharedSection* section) {
  if (section) sections_.push_back(section);
}

SharedSection* SharedGuiSync::section(const std::string& name) const {
  for (auto* s : sections_) {
    if (s->section_name() == name) return s;
  }
  return nullptr;
}

std::string SharedGuiSync::last_published_text(const std::string& name) const {
  auto it = last_published_.find(name);
  return it == last_published_.end() ? std::string() : it->second;
}

void SharedGuiSync::start() {
  if (running_) return;
  running_ = true;
  schedule_check();
}

void SharedGuiSync::stop() {
  running_ = false;
  if (check_timer_) window_.loop().cancel(check_timer_);
  check_timer_ = 0;
  for (auto& [name, id] : scheduled_publish_) window_.loop().cancel(id);
  scheduled_publish_.clear();
}

void SharedGuiSync::schedule_check() {
  check_timer_ = window_.loop().after(CHECK_INTERVAL_MS, [this] {
    check_timer_ = 0;
    check();
    if (running_) schedule_check();
  });
}

bool SharedGuiSync::can_publish() const {
  return !applying_ && state_.shared_gui_ready && hooks_.link_available && hooks_.link_available();
}

void SharedGuiSync::note_revision(long long revision) {
  // A reply can come back after a newer state has been taken in; the last
  // seen revision never goes back.
  if (revision > state_.last_seen_shared_gui_revision) state_.last_seen_shared_gui_revision = revision;
}

// --- publishing ----------------------------------------------------------------

void SharedGuiSync::section_changed(const std::string& name) {
  if (applying_ || !state_.shared_gui_ready) return;
  auto it = scheduled_publish_.find(name);
  if (it != scheduled_publish_.end()) window_.loop().cancel(it->second);
  // A burst of writes gives one publish.
  scheduled_publish_[name] = window_.loop().after(PUBLISH_DELAY_MS, [this, name] {
    scheduled_publish_.erase(name);
    publish_section(name);
  });
}

void SharedGuiSync::publish_section(const std::string& name) {
  auto it = scheduled_publish_.find(name);
  if (it != scheduled_publish_.end()) {
    window_.loop().cancel(it->second);
    scheduled_publish_.erase(it);
  }
  SharedSection* s = section(name);
  if (!s || !can_publish()) return;
  Json current = s->current_section();
  // Remembered before sending: a failed publish is not repeated by the check;
  // the next change publishes again.
  last_published_[name] = canonical_section_text(current);
  Json updates = Json::object();
  updates[name] = current;
  auto unit = window_.unit();
  ++update_in_flight_;
  ++publishes_started_;
  work_.spawn([this, unit, updates]() -> std::function<void()> {
    try {
      long long revision = unit->update_shared_gui_state(updates).revision;
      return [this, revision] {
        --update_in_flight_;
        note_revision(revision);
      };
    } catch (...) {
      log_failure("Publishing the shared state");
      return [this] { --update_in_flight_; };
    }
  });
}

void SharedGuiSync::publish_ui(const Json& updates) {
  if (!updates.is_object() || updates.empty() || !can_publish()) return;
  for (auto& [key, value] : updates.items()) pending_ui_[key] = value;
  auto unit = window_.unit();
  ++update_in_flight_;
  ++publishes_started_;
  work_.spawn([this, unit, updates]() -> std::function<void()> {
    try {
      auto [reply, revision] = unit->update_shared_gui_state(Json{{"ui", updates}});
      return [this, reply, revision, updates] {
        --update_in_flight_;
        note_revision(revision);
        const Json* ui = reply.is_object() && reply.contains("ui") && reply["ui"].is_object() ? &reply["ui"] : nullptr;
        for (auto& [key, value] : updates.items()) {
          if (ui && ui->contains(key) && (*ui)[key] == value) pending_ui_.erase(key);
        }
      };
    } catch (...) {
      log_failure("Publishing a shared page or sound change");
      return [this, updates] {
        --update_in_flight_;
        for (auto& [key, value] : updates.items()) {
          if (pending_ui_.contains(key) && pending_ui_[key] == value) pending_ui_.erase(key);
        }
      };
    }
  });
}

// --- the periodic check --------------------------------------------------------

void SharedGuiSync::check() {
  bool available = hooks_.link_available && hooks_.link_available();
  if (available && state_.shared_gui_ready && !pull_in_flight_ && update_in_flight_ == 0) {
    pull_in_flight_ = true;
    auto unit = window_.unit();
    const unsigned publishes_before = publishes_started_;
    work_.spawn([this, unit, publishes_before]() -> std::function<void()> {
      try {
        auto [shared, revision] = unit->get_shared_gui_state();
        return [this, unit, shared, revision, publishes_before] {
          pull_in_flight_ = false;
          // A pull of an adapter replaced meanwhile says nothing about this
          // unit. A publish that went out while the pull was under way may
          // postdate what the pull read, and the pull's answer may be taken
          // in before the publish's: that answer is dropped, the next check
          // pulls again.
          if (unit != window_.unit() || publishes_started_ != publishes_before) return;
          if (revision > state_.last_seen_shared_gui_revision) apply(shared, revision);
        };
      } catch (...) {
        log_failure("Reading the shared state", std::current_exception(), spdlog::level::debug);
        return [this] { pull_in_flight_ = false; };
      }
    });
  }
  // What changed without an observed write (a list edited in place) is
  // published here; a running sweep keeps its setup to itself.
  if (available && !applying_ && !window_.confirmed().sweeping.get()) {
    for (auto* s : sections_) {
      std::string name = s->section_name();
      if (canonical_section_text(s->current_section()) != last_published_text(name)) publish_section(name);
    }
  }
}

// --- taking in -----------------------------------------------------------------

void SharedGuiSync::apply(const Json& shared, long long revision) {
  if (revision <= state_.last_seen_shared_gui_revision) return;
  state_.last_seen_shared_gui_revision = revision;
  if (!shared.is_object()) return;

  auto map_of = [&shared](const char* name) -> const Json* {
    auto it = shared.find(name);
    return it != shared.end() && it->is_object() ? &*it : nullptr;
  };
  if (auto* firmware = map_of("firmware")) {
    firmware_state_ = *firmware;
    if (hooks_.take_firmware) hooks_.take_firmware(*firmware);
  }
  if (auto* update = map_of("software_update")) {
    software_update_state_ = *update;
    if (hooks_.take_software_update) hooks_.take_software_update(*update);
  }
  if (auto* device = map_of("device"); device && hooks_.take_device) hooks_.take_device(*device);
  if (auto* ui = map_of("ui")) take_ui(*ui);

  for (auto* s : sections_) {
    std::string name = s->section_name();
    const Json* members = map_of(name.c_str());
    if (!members) continue;
    std::string before = canonical_section_text(s->current_section());
    bool changed = false;
    applying_ = true;
    try {
      changed = s->take_section(*members, window_.limits());
    } catch (...) {
      // A malformed section leaves what was already written; the rest of
      // the state still counts.
      log_failure("Taking the shared section '" + name + "'");
      changed = true;
    }
    applying_ = false;
    std::string after = canonical_section_text(s->current_section());
    // What was taken in counts as published: the check does not send it back.
    last_published_[name] = after;
    if (changed) window_.refresh();
    auto status = SYNCED_STATUS.find(name);
    if (status != SYNCED_STATUS.end() && after != before && state_.connected && !window_.tasks().busy()) {
      window_.set_status(status->second);
    }
  }
}

void SharedGuiSync::take_ui(const Json& ui) {
  std::string page = link::optional_text(ui, "current_page").value_or("");
  // This window's own page change wins until the server confirms it.
  if (pending_ui_.contains("current_page")) {
    if (pending_ui_["current_page"] == page) {
      pending_ui_.erase("current_page");
    } else {
      page.clear();
    }
  }
  auto shown = page_from_text(page);
  if (shown && hooks_.current_page && hooks_.current_page() != *shown && hooks_.show_page) {
    hooks_.show_page(*shown);
  }
  if (auto enabled = link::optional_flag(ui, "buzzer_enabled"); enabled && hooks_.take_buzzer_enabled) {
    hooks_.take_buzzer_enabled(*enabled);
  }
}

}  // namespace zyl::gui
