#pragma once

#include <QPointer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "gui/shell/area.hpp"
#include "gui/shell/background_work.hpp"
#include "gui/updates/update_window.hpp"
#include "link/protocol_words.hpp"

namespace zyl::gui {

class FlatButton;
class SoftwareUpdateProgress;

// Installing a new software release on the unit's Pi. The laptop picks a
// package, checks its header, asks, and uploads it on a thread of its own;
// then every window follows the unit's reported phases (locking the
// interface meanwhile) while the unit installs and reboots, and the laptop
// reconnects by itself when the unit is back.
class SoftwareUpdateArea : public Area {
 public:
  explicit SoftwareUpdateArea(UpdateWindow window);
  ~SoftwareUpdateArea() override;

  // The laptop's "Update Software" button and the progress canvas in its place.
  void build_into(QWidget* cell);
  void refresh() override { refresh_software_update_button(); }
  void set_controls_enabled(bool enabled) override {
    (void)enabled;
    refresh_software_update_button();
  }

  // "Update Software": choose, check and confirm a package, then upload it.
  void select_software_update();
  // A reported state (the shared state's "software_update" part).
  void apply_software_update_state(const nlohmann::ordered_json& state);
  void refresh_software_update_button();

  // A firmware update is active (the button is disabled meanwhile).
  std::function<bool()> firmware_active;

  const nlohmann::ordered_json& software_update_state() const { return state_; }
  bool upload_running() const { return upload_running_; }
  FlatButton* button() const { return button_; }
  SoftwareUpdateProgress* progress() const { return progress_; }

 private:
  void upload_confirmed(const std::string& package_name, std::string package, const std::string& release);
  void report_progress(int percent, const std::string& message);
  void upload_accepted(const nlohmann::ordered_json& reply, const std::string& release);
  void upload_failed(const std::string& error, const std::string& release);
  void set_status_texts(const std::string& status, const std::string& device_status);

  UpdateWindow window_;
  nlohmann::ordered_json state_ = link::update_section(to_text(link::SoftwarePhase::idle), 0, "");
  FlatButton* button_ = nullptr;
  SoftwareUpdateProgress* progress_ = nullptr;
  bool upload_running_ = false;
  // The dialogs' answers come back only while this object lives.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  // The upload.
  BackgroundWork work_;
};

}  // namespace zyl::gui
