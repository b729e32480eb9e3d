#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gui/shell/page.hpp"
#include "gui/shell/background_work.hpp"
#include "gui/shell/unit_controller.hpp"

namespace zyl::gui {

class SharedSection;
class WindowContext;
struct WindowState;

// What the sync hands to the rest of the window when another window changed
// something, and what it reads of the window. Each hook may be empty.
struct SharedStateHooks {
  // Link availability of the current adapter.
  std::function<bool()> link_available;
  std::function<Page()> current_page;
  // Shows a page without publishing it (the page guards still apply).
  std::function<void(Page)> show_page;
  std::function<void(bool)> take_buzzer_enabled;
  std::function<void(const nlohmann::ordered_json&)> take_device;
  std::function<void(const nlohmann::ordered_json&)> take_firmware;
  std::function<void(const nlohmann::ordered_json&)> take_software_update;
};

// Canonical text of a section: its JSON with the keys sorted, so two
// sections compare equal whatever order their members came in.
std::string canonical_section_text(const nlohmann::ordered_json& section);

// Keeps the settings every window of a unit shares in step: publishes this
// window's changes (a burst of writes settles for 75 ms first), pulls the
// server's state every 350 ms, takes in what another window changed, and
// never sends back what it has just taken in.
//
// The server calls run on short-lived worker threads; every field here is
// touched on the event loop thread only, the workers hand their results over
// through the event loop.
class SharedGuiSync {
 public:
  static constexpr int PUBLISH_DELAY_MS = 75;
  static constexpr int CHECK_INTERVAL_MS = 350;

  SharedGuiSync(WindowContext& window, WindowState& state, SharedStateHooks hooks);
  ~SharedGuiSync();
  SharedGuiSync(const SharedGuiSync&) = delete;
  SharedGuiSync& operator=(const SharedGuiSync&) = delete;

  // Sections are taken in and republished in the order registered.
  void register_section(SharedSection* section);
  // Starts the periodic check (once, at start-up).
  void start();
  // Stops the check and every scheduled publish; running workers are waited
  // for by the destructor.
  void stop();

  // An observed member of a section was written.
  void section_changed(const std::string& name);
  // Publishes a section now.
  void publish_section(const std::string& name);
  // Publishes single members of the "ui" section.
  void publish_ui(const nlohmann::ordered_json& updates);
  // Takes in a shared state; a revision not above the last seen one is
  // ignored entirely.
  void apply(const nlohmann::ordered_json& shared, long long revision);
  // The periodic check's body: pull, then republish what changed unseen.
  void check();

  // The connection steps empty it on connect and disconnect.
  void clear_pending_ui_updates() { pending_ui_ = nlohmann::ordered_json::object(); }
  const nlohmann::ordered_json& pending_ui_updates() const { return pending_ui_; }
  bool applying() const { return applying_; }
  bool update_in_flight() const { return update_in_flight_ > 0; }
  bool pull_in_flight() const { return pull_in_flight_; }
  std::string last_published_text(const std::string& name) const;
  // The firmware and software update progress last taken in, for the
  // update controls.
  const nlohmann::ordered_json& firmware_state() const { return firmware_state_; }
  const nlohmann::ordered_json& software_update_state() const { return software_update_state_; }
  // Hooks the update controls fill in when they are built.
  SharedStateHooks& hooks() { return hooks_; }

 private:
  SharedSection* section(const std::string& name) const;
  bool can_publish() const;
  void schedule_check();
  void take_ui(const nlohmann::ordered_json& ui);
  void note_revision(long long revision);

  WindowContext& window_;
  WindowState& state_;
  SharedStateHooks hooks_;
  std::vector<SharedSection*> sections_;
  std::map<std::string, std::string> last_published_;
  std::map<std::string, int> scheduled_publish_;
  nlohmann::ordered_json pending_ui_ = nlohmann::ordered_json::object();
  nlohmann::ordered_json firmware_state_ = nlohmann::ordered_json::object();
  nlohmann::ordered_json software_update_state_ = nlohmann::ordered_json::object();
  bool applying_ = false;
  int update_in_flight_ = 0;
  bool pull_in_flight_ = false;
  // Publishes sent so far; a pull that saw this change under way is dropped.
  unsigned publishes_started_ = 0;
  int check_timer_ = 0;
  bool running_ = false;
  // The reads and publishes; their steps come back only while this object
  // lives.
  BackgroundWork work_;
};

}  // namespace zyl::gui
