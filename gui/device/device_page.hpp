#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <atomic>
#include <memory>
#include <thread>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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

// The DEVICE page in its two forms: on the laptop the unit's connection
// (choose a unit, connect, disconnect) with the unit's settings; on the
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
  void refresh_device_connection_buttons();
  // Laptop start-up: the first search after 350 ms, the availability checks
  // from 2500 ms on.
  void start_timers();
  // "Refresh": a search for units on the LAN and USB.
  void start_device_discovery();
  void show_discovered_devices(const std::vector<link::DiscoveredDevice>& devices, bool searching);
  void finish_device_discovery(const std::vector<link::DiscoveredDevice>& found);
  bool is_current_connected_device(const link::DiscoveredDevice& device) const;
  // The connected unit's record follows its identity.
  void refresh_connected_device_identity();
  // The listed units are probed again every 2 s while not connected.
  void schedule_selected_device_availability_check();
  void check_discovered_device_availability();
  void refresh_discovered_device_availability(const std::vector<link::DiscoveredDevice>& updated);
  void device_selection_changed(const std::optional<std::string>& label = std::nullopt);
  std::optional<nlohmann::ordered_json> selected_device() const;
  // A disconnect gives the selected unit a fresh control map.
  void release_selected_device();

  // How searches and re-probes reach the network (tests narrow them).
  link::DiscoveryOptions discovery_options;

  bool discovery_running = false;
  std::vector<link::DiscoveredDevice> discovered_devices;
  std::atomic<bool> device_availability_refresh_in_flight{false};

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
  // Where the update controls go: "Update Software" on the laptop,
  // "Update Firmware" on the unit.
  QWidget* software_update_slot = nullptr;
  QWidget* firmware_update_slot = nullptr;
  FlatButton* ip_config_button = nullptr;
  QLabel* status_label = nullptr;
  QPointer<QDialog> name_dialog;
  QPointer<QLineEdit> name_entry;
  // The drop-down of both lists (one open at a time).
  TouchDropdown& dropdown() const { return *dropdown_; }

 private:
  void build_laptop_page(QFrame* page);
  void build_unit_page(QFrame* page);
  // `exemptions`: the lock exemptions of its spec (the font size and the
  // sweep rule come from the other arguments).
  FlatButton* make_button(QWidget* parent, const QString& text, const char* name, std::function<void()> command,
                          int font_size, bool allow_during_sweep, ButtonSpec exemptions = {});
  // Opens the touch drop-down of a list at its button (a second press closes).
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
  std::unique_ptr<TouchDropdown> dropdown_;
  std::unique_ptr<link::DeviceDiscovery> discovery_;
  int availability_after_id_ = 0;
  std::thread availability_worker_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace zyl::gui
