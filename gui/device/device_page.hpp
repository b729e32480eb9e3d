#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/area.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/observable.hpp"

namespace zyl::gui {

class ConnectionLifecycle;
class SoundSwitch;
class UnitInfo;
class WindowContext;
struct WindowState;

// Spur mode texts of the drop-down, by index.
const std::vector<std::string>& device_mode_options();
// The text of a spur mode (an integer, or a text of digits); anything else,
// and an index outside the table, gives the first.
std::string device_mode_label(const nlohmann::ordered_json& mode);
// The position of a text in the table; 0 for a text not in it.
int device_mode_index(const std::string& text);
// A count member as an integer: anything but an integer gives 0.
int count_value(const nlohmann::ordered_json& value);

// The DEVICE page in its two forms: on the laptop the unit's connection
// (choose a unit, connect, disconnect) with the unit's settings; on the
// unit's own screen its identity and settings. Also the unit's settings
// themselves (name, spur mode, multi-session) and the intake of the unit's
// details from any source.
class DevicePage : public Area {
 public:
  DevicePage(WindowContext& window, WindowState& state, ConnectionLifecycle& lifecycle, UnitInfo& info,
             SoundSwitch& sound);

  std::string page_name() const override { return "DEVICE"; }
  void build(QFrame* page) override;
  void refresh() override;
  void set_controls_enabled(bool enabled) override;
  std::vector<QWidget*> navigation_entries() const override;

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
  void refresh_device_connection_buttons();
  // The records the unit drop-down offers, by option text; the first is
  // selected. Empty: "No ZYL servers found".
  void show_devices(const std::vector<std::pair<std::string, nlohmann::ordered_json>>& options);
  void device_selection_changed(const std::optional<std::string>& label = std::nullopt);
  std::optional<nlohmann::ordered_json> selected_device() const;
  // A disconnect gives the selected unit a fresh control map.
  void release_selected_device();

  // The Device page of the unit opens the IP settings through this.
  std::function<void()> open_ip_config;
  // "Refresh" (a search) and "Update Software" are filled by their own work.
  std::function<void()> start_device_discovery;
  std::function<void()> open_software_update;

  Observable<std::string> server_host{""};
  Observable<std::string> server_port{""};
  Observable<std::string> device_selection{"Search for devices"};
  std::vector<std::string> device_dropdown_options{"Search for devices"};
  std::vector<std::pair<std::string, nlohmann::ordered_json>> device_option_map;

  FlatButton* device_connect_button = nullptr;
  FlatButton* device_search_button = nullptr;
  FlatButton* device_dropdown = nullptr;
  FlatButton* multi_session_button = nullptr;
  FlatButton* device_name_button = nullptr;
  FlatButton* device_mode_dropdown = nullptr;
  FlatButton* reconnect_zyl_button = nullptr;
  FlatButton* software_update_button = nullptr;
  FlatButton* ip_config_button = nullptr;
  QLabel* status_label = nullptr;
  QPointer<QDialog> name_dialog;
  QPointer<QLineEdit> name_entry;
  QPointer<QMenu> open_menu;

 private:
  void build_laptop_page(QFrame* page);
  void build_unit_page(QFrame* page);
  FlatButton* make_button(QWidget* parent, const QString& text, const char* name, std::function<void()> command,
                          int font_size, bool allow_during_sweep);
  // The placeholder list of a drop-down: its options under the button.
  void open_options(FlatButton* anchor, const std::vector<std::string>& options,
                    std::function<void(const std::string&)> chosen);
  // "ZYL-9220T S/N {serial}" and the custom name in brackets.
  std::string unit_text(const std::string& name) const;
  void show_connected_status(const std::string& name);
  void save_name_dialog();

  WindowContext& window_;
  WindowState& state_;
  ConnectionLifecycle& lifecycle_;
  UnitInfo& info_;
  SoundSwitch& sound_;
  Observable<std::string> name_copy_{""};
  std::string name_at_opening_;
};

}  // namespace zyl::gui
