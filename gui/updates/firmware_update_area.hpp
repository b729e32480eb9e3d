#pragma once

#include <QLabel>
#include <QWidget>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "gui/shell/area.hpp"
#include "gui/shell/background_work.hpp"
#include "gui/shell/observable.hpp"
#include "gui/updates/update_window.hpp"
#include "link/protocol_words.hpp"
#include "update/update_upload.hpp"

namespace zyl::gui {

class FlatButton;

// Flashing new firmware into the synthesizer: the unit drives it through the
// shared state's "firmware" part. When it wants a file from this laptop, the
// laptop opens its picker, checks the HEX file, asks, packs and uploads it
// on a thread of its own, and announces the outcome once. Every window locks
// its controls while the unit is busy with the instrument. On the unit's own
// screen an "Update Firmware" button asks the unit for a file from the
// connected laptop.
class FirmwareUpdateArea : public Area {
 public:
  // The model named in the confirmation.
  static constexpr const char* FIRMWARE_MODEL = "ZYL-7220";

  explicit FirmwareUpdateArea(UpdateWindow window);
  ~FirmwareUpdateArea() override;

  // The unit's "Update Firmware" button and its status line.
  void build_into(QWidget* cell);
  // The laptop's line with the unit's phase and percentage.
  void build_progress_line_into(QWidget* cell);
  void refresh() override { refresh_firmware_button(); }
  void set_controls_enabled(bool enabled) override {
    (void)enabled;
    refresh_firmware_button();
  }

  // A reported state (the shared state's "firmware" part).
  void apply_firmware_state(const nlohmann::ordered_json& state);
  void open_firmware_file_picker(const std::string& picker_request_id);
  void cancel_firmware_picker_async(const std::string& picker_request_id);
  // The unit's button: ask for a file from the connected laptop.
  void request_firmware_file();
  void refresh_firmware_button();

  const nlohmann::ordered_json& firmware_state() const { return state_; }
  std::string phase() const;
  // The unit is busy with the instrument: every window stays locked.
  bool blocking() const;
  // The update buttons are disabled.
  bool active() const;
  // The phase of each state taken in, once the window has followed it.
  Observable<std::string> followed_phase{std::string(to_text(link::FirmwarePhase::idle))};
  const std::string& last_picker_request_id() const { return last_picker_request_id_; }
  FlatButton* button() const { return button_; }
  QLabel* status_label() const { return status_label_; }
  QLabel* progress_line() const { return progress_line_; }

 private:
  void picker_answered(const std::string& picker_request_id, const QString& path);
  void upload_firmware_file(const std::string& picker_request_id, update::CheckedFirmware checked);
  void firmware_upload_error(const std::string& error);
  void firmware_commit_uncertain(const std::string& error);
  bool laptop() const;

  UpdateWindow window_;
  nlohmann::ordered_json state_ = link::update_section(to_text(link::FirmwarePhase::idle), 0, "");
  std::string last_picker_request_id_;
  std::string last_terminal_notice_;
  FlatButton* button_ = nullptr;
  QLabel* status_label_ = nullptr;
  QLabel* progress_line_ = nullptr;
  // The dialogs' answers and the scheduled steps come back only while this
  // object lives.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  // The uploads and cancels.
  BackgroundWork work_;
};

}  // namespace zyl::gui
