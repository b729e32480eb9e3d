#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "gui/device/device_status.hpp"
#include "gui/device/unit_picker.hpp"
#include "gui/shell/area.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/observable.hpp"
#include "gui/shell/style.hpp"
#include "link/discovery.hpp"

namespace zyl::gui {

class ConnectionLifecycle;
class SoundSwitch;
class TouchDropdown;
class UnitInfo;
class WindowContext;
struct WindowState;

// Spur mode texts of the drop-down, by index.
const std::vector<std::string>& device_mode_options();
// The drop-down's text for a unit whose firmware has no spur mode (the
// server's details carry it as null).
inline constexpr const char* DEVICE_MODE_UNSUPPORTED = "Spur Mode: Unsupported";
// The text of a spur mode (an integer, or a text of digits); anything else,
// and an index outside the table, gives the first.
std::string device_mode_label(const nlohmann::ordered_json& mode);
// The position of a text in the table; 0 for a text not in it.
int device_mode_index(const std::string& text);
// A count member as an integer: anything but an integer gives 0.
int count_value(const nlohmann::ordered_json& value);
// Whether the unit's command line can carry a custom name (UTF-8, trimmed):
// printable ASCII without ';'.
bool custom_name_fits_unit(const std::string& name);

// The DEVICE page in its two forms: on the laptop the unit picker (choose a
// unit, connect, disconnect; UnitPicker) with the unit's settings; on the
// unit's own screen its identity and settings. Also the unit's settings
// themselves (name, spur mode, multi-session) and the intake of the unit's
// details from any source.
class DevicePage : public Area {
 public:
  DevicePage(WindowContext& window, WindowState& state, ConnectionLifecycle& lifecycle, UnitInfo& info,
             SoundSwitch& sound);
  ~DevicePage() override;

  std::optional<Page> page() const override { return Page::device; }
  void build(QFrame* page) override;
  void refresh() override;
  void set_controls_enabled(bool enabled) override;
  std::vector<QWidget*> navigation_entries() const override;
  void describe_navigation(NavigationBuilder& nav) const override;
  void close_dropdowns() override;
  void page_shown(Page page) override;

  bool laptop() const;

  // --- unit details and settings
  void apply_device_info(const nlohmann::ordered_json& details);
  void open_custom_name_dialog();
  void set_custom_name(const std::string& name);
  // The spur-mode drop-down's selection.
  void set_device_mode(const std::string& text);
  void refresh_multi_session_button();
  void toggle_multi_session();

  // --- the laptop's unit selection and connection buttons
  UnitPicker& picker() { return picker_; }
  const UnitPicker& picker() const { return picker_; }
  // The connection changed: the connected unit's record, the connection
  // buttons and the Multi-Session button follow.
  void connection_changed();

  FlatButton* multi_session_button = nullptr;
  FlatButton* device_name_button = nullptr;
  FlatButton* device_mode_dropdown = nullptr;
  FlatButton* reconnect_zyl_button = nullptr;
  // Where the update controls go: "Update Software" on the laptop,
  // "Update Firmware" on the unit.
  QWidget* software_update_slot = nullptr;
  QWidget* firmware_update_slot = nullptr;
  // The laptop's line for the unit's firmware update.
  QWidget* firmware_progress_slot = nullptr;
  FlatButton* ip_config_button = nullptr;
  QLabel* status_label = nullptr;
  QPointer<QDialog> name_dialog;
  QPointer<QLineEdit> name_entry;
  // The drop-down of both lists (one open at a time).
  TouchDropdown& dropdown() const { return *dropdown_; }

 private:
  // The two layouts, each in a file of its own.
  void build_laptop_page(QFrame* page);
  void build_unit_page(QFrame* page);
  // "Set Name" and the spur-mode drop-down; "Refresh ZYL Connection".
  void make_settings_buttons(QWidget* parent, int font_size);
  void make_reconnect_button(QWidget* parent, int font_size);
  // `exemptions`: the lock exemptions of its spec (the font size and the
  // sweep rule come from the other arguments).
  FlatButton* make_button(QWidget* parent, const QString& text, const char* name, std::function<void()> command,
                          int font_size, bool allow_during_sweep, ButtonSpec exemptions = {});
  // Opens the touch drop-down of a list at its button (a second press closes).
  void open_options(FlatButton* anchor, const std::vector<std::string>& options,
                    std::function<void(const std::string&)> chosen);
  void show_connected_status(const std::string& name);
  // The status line, in the window's state and on the page.
  void show_status(const DeviceStatus& status);
  void save_name_dialog();

  WindowContext& window_;
  WindowState& state_;
  ConnectionLifecycle& lifecycle_;
  UnitInfo& info_;
  SoundSwitch& sound_;
  Observable<std::string> name_copy_{""};
  std::string name_at_opening_;
  std::unique_ptr<TouchDropdown> dropdown_;
  // The line last shown through show_status().
  DeviceStatus status_;
  // Last: its work stops before anything it reports to goes.
  UnitPicker picker_;
};

}  // namespace zyl::gui
