#include "gui/device/device_page.hpp"
#include "gui/shell/gui_log.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/about/sound_switch.hpp"
#include "gui/device/connection_lifecycle.hpp"
#include "gui/device/unit_info.hpp"
#include "gui/dialogs/dialogs.hpp"
#include "gui/frontpanel/navigation_builder.hpp"
#include "gui/shell/command_feedback.hpp"
#include "gui/shell/plain_label.hpp"
#include "gui/shell/task_runner.hpp"
#include "gui/shell/window_context.hpp"
#include "gui/shell/event_loop.hpp"
#include "gui/shell/window_state.hpp"
#include "gui/widgets/touch_dropdown.hpp"
#include "link/json_members.hpp"

namespace zyl::gui {

namespace {

using Json = nlohmann::ordered_json;

std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font) {
  auto* label = new PlainLabel(text, parent);
  label->setFont(font);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, QColor(TEXT_COLOR));
  label->setPalette(pal);
  return label;
}

// A label that follows an observable text.
QLabel* bound_label(QWidget* parent, const Observable<std::string>& text, const QFont& font) {
  auto* label = make_label(parent, QString::fromStdString(text.get()), font);
  QPointer<QLabel> guard(label);
  text.observe([guard](const std::string& value) {
    if (guard) guard->setText(QString::fromStdString(value));
  });
  return label;
}

bool is_usb(const Json& record) {
  auto it = record.find("transport");
  return it != record.end() && it->is_string() && QString::fromStdString(it->get<std::string>()).toLower() == "usb";
}

bool record_available(const Json& record) {
  auto control = record.find("control");
  if (control == record.end() || !control->is_object()) return true;
  auto available = control->find("available");
  return available == control->end() || !available->is_boolean() || available->get<bool>();
}

std::string text_of(const Json& record, const char* key, const std::string& fallback = "--") {
  const std::string text = trimmed(link::optional_text(record, key).value_or(""));
  return text.empty() ? fallback : text;
}

}  // namespace

const std::vector<std::string>& device_mode_options() {
  static const std::vector<std::string> options = {"Spur Mode: Normal", "Spur Mode: Low", "Spur Mode: Mixed",
                                                   "Spur Mode: Tri"};
  return options;
}

std::string device_mode_label(const Json& mode) {
  long long index = 0;
  if (mode.is_number_integer()) {
    index = mode.get<long long>();
  } else if (mode.is_string()) {
    std::string text = mode.get<std::string>();
    bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    index = digits && text.size() < 6 ? std::stoll(text) : 0;
  }
  const auto& options = device_mode_options();
  if (index < 0 || index >= static_cast<long long>(options.size())) index = 0;
  return options[static_cast<std::size_t>(index)];
}

int device_mode_index(const std::string& text) {
  const auto& options = device_mode_options();
  auto it = std::find(options.begin(), options.end(), text);
  return it == options.end() ? 0 : static_cast<int>(it - options.begin());
}

int count_value(const Json& value) { return value.is_number_integer() ? value.get<int>() : 0; }

bool custom_name_fits_unit(const std::string& name) {
  // The name goes out unquoted inside one ASCII command line: a ';' starts
  // another command, a control character splits or corrupts the line, and a
  // character outside ASCII cannot be sent at all.
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F && c != ';';
  });
}

DevicePage::DevicePage(WindowContext& window, WindowState& state, ConnectionLifecycle& lifecycle, UnitInfo& info,
                       SoundSwitch& sound)
    : window_(window),
      state_(state),
      lifecycle_(lifecycle),
      info_(info),
      sound_(sound),
      dropdown_(std::make_unique<TouchDropdown>(window)) {
  server_host.set(window.options().server_host);
  server_port.set(std::to_string(window.options().server_port));
}

bool DevicePage::laptop() const { return window_.options().role == WindowRole::laptop; }

namespace {

// Connecting works while the unit installs software: it is how the window
// finds the unit again after its reboot.
ButtonSpec updates_pass() {
  ButtonSpec spec;
  spec.allowed_during_software_update = true;
  return spec;
}

ButtonSpec always_usable() {
  ButtonSpec spec;
  spec.always_enabled = true;
  return spec;
}

// "Refresh ZYL Connection" is the way back from any state.
ButtonSpec refresh_exemptions() {
  ButtonSpec spec = updates_pass();
  spec.always_enabled = true;
  return spec;
}

}  // namespace

FlatButton* DevicePage::make_button(QWidget* parent, const QString& text, const char* name,
                                    std::function<void()> command, int font_size, bool allow_during_sweep,
                                    ButtonSpec exemptions) {
  ButtonSpec spec = exemptions;
  spec.font_size = font_size;
  spec.allow_during_active_sweep = allow_during_sweep;
  auto* b = window_.button(parent, text, std::move(command), spec);
  b->setObjectName(name);
  b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  return b;
}

void DevicePage::build(QFrame* page) {
  if (laptop()) {
    build_laptop_page(page);
  } else {
    build_unit_page(page);
  }
  refresh();
}

void DevicePage::build_laptop_page(QFrame* page) {
  auto& w = window_;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(34, 18, 34, 18);
  column->setSpacing(8);
  column->addWidget(make_label(page, "Device Connection", helvetica(20, true)));
  auto* hint = make_label(page, "Search for available ZYL units, select one, then connect.", helvetica(12));
  hint->setWordWrap(true);
  hint->setMaximumWidth(720);
  column->addWidget(hint);

  auto row = [page, column](int columns) {
    auto* frame = new QWidget(page);
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(8);
    for (int c = 0; c < columns; ++c) grid->setColumnStretch(c, 1);
    column->addWidget(frame, 1);
    return std::pair{frame, grid};
  };

  // Search row: the drop-down takes the spare width.
  auto [search, search_grid] = row(0);
  device_dropdown = make_button(search, QString::fromStdString(device_selection.get()), "device_dropdown",
                                [this] {
                                  open_options(device_dropdown, device_dropdown_options,
                                               [this](const std::string& text) {
                                                 device_selection.set(text);
                                                 device_selection_changed(text);
                                               });
                                },
                                12, false);
  device_selection.observe([this](const std::string& text) {
    if (device_dropdown) device_dropdown->setText(QString::fromStdString(text));
  });
  device_search_button = make_button(search, "Refresh", "device_search_button", [this] { start_device_discovery(); },
                                     12, false);
  search_grid->addWidget(device_dropdown, 0, 0);
  search_grid->setColumnStretch(0, 4);
  search_grid->addWidget(device_search_button, 0, 1);
  search_grid->setColumnStretch(1, 1);
  // No sweep lock of their own: a sweep runs only while connected, and
  // while connected both are off anyway (the connection buttons' rule).

  auto [connect, connect_grid] = row(2);
  device_connect_button = make_button(connect, "Connect", "device_connect_button",
                                      [this] { lifecycle_.toggle_device_connection(); }, 12, true, updates_pass());
  multi_session_button = make_button(connect, "Multi-Session OFF", "multi_session_button",
                                     [this] { toggle_multi_session(); }, 12, false);
  connect_grid->addWidget(device_connect_button, 0, 0);
  connect_grid->addWidget(multi_session_button, 0, 1);
  w.track_sweep_locked({multi_session_button});

  auto [settings, settings_grid] = row(3);
  device_name_button = make_button(settings, "Set Name", "device_name_button", [this] { open_custom_name_dialog(); },
                                   12, false);
  device_mode_dropdown = make_button(settings, QString::fromStdString(info_.device_mode.get()), "device_mode_dropdown",
                                     [this] {
                                       open_options(device_mode_dropdown, device_mode_options(),
                                                    [this](const std::string& text) { set_device_mode(text); });
                                     },
                                     12, false);
  auto* sound = sound_.build_button(settings, 12);
  sound->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  settings_grid->addWidget(device_name_button, 0, 0);
  settings_grid->addWidget(device_mode_dropdown, 0, 1);
  settings_grid->addWidget(sound, 0, 2);
  w.track_sweep_locked({device_name_button, device_mode_dropdown});

  auto [actions, actions_grid] = row(2);
  reconnect_zyl_button = make_button(actions, "Refresh ZYL Connection", "reconnect_zyl_button",
                                     [this] { lifecycle_.reconnect_hardware_from_gui(false); }, 12, true,
                                     refresh_exemptions());
  // "Update Software" and its progress bar are the update area's.
  software_update_slot = new QWidget(actions);
  software_update_slot->setObjectName("software_update_cell");
  software_update_slot->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  actions_grid->addWidget(reconnect_zyl_button, 0, 0);
  actions_grid->addWidget(software_update_slot, 0, 1);

  status_label = make_label(page, QString::fromStdString(w.state().device_status_text), helvetica(13, true));
  status_label->setObjectName("device_status_label");
  column->addWidget(status_label);

  info_.device_mode.observe([this](const std::string& text) {
    if (device_mode_dropdown) device_mode_dropdown->setText(QString::fromStdString(text));
  });
}

void DevicePage::build_unit_page(QFrame* page) {
  auto& w = window_;
  auto* grid = new QGridLayout(page);
  grid->setContentsMargins(14, 8, 14, 8);
  grid->setSpacing(8);
  grid->setColumnStretch(0, 5);
  grid->setColumnStretch(1, 7);

  auto* left = new QWidget(page);
  auto* left_grid = new QGridLayout(left);
  left_grid->setContentsMargins(0, 0, 0, 0);
  left_grid->setSpacing(8);
  left_grid->setRowStretch(0, 4);
  left_grid->setRowStretch(1, 1);
  auto* panel = new QFrame(left);
  panel->setObjectName("device_info_panel");
  panel->setFrameShape(QFrame::Box);
  panel->setLineWidth(1);
  QPalette pal = panel->palette();
  pal.setColor(QPalette::WindowText, QColor(BORDER_COLOR));
  panel->setPalette(pal);
  auto* info = new QGridLayout(panel);
  info->setContentsMargins(10, 4, 10, 4);
  auto* heading = make_label(panel, "Device Info", helvetica(15, true));
  heading->setMinimumHeight(42);
  info->addWidget(heading, 0, 0);
  int row = 1;
  for (auto* text : {&info_.device_serial_text, &info_.device_firmware_text, &info_.device_hardware_text,
                     &info_.device_custom_name_text}) {
    auto* label = bound_label(panel, *text, helvetica(11, true));
    label->setWordWrap(true);
    label->setMaximumWidth(280);
    info->addWidget(label, row, 0);
    info->setRowStretch(row, 1);
    ++row;
  }
  left_grid->addWidget(panel, 0, 0);
  ip_config_button = make_button(left, "IP Configuration", "ip_config_button",
                                 [this] { window_.open_ip_configuration(); },
                                 14, true, always_usable());
  w.track_software_update_locked({ip_config_button});
  left_grid->addWidget(ip_config_button, 1, 0);
  grid->addWidget(left, 0, 0);

  auto* right = new QWidget(page);
  auto* right_grid = new QGridLayout(right);
  right_grid->setContentsMargins(0, 0, 0, 0);
  right_grid->setSpacing(8);
  device_name_button = make_button(right, "Set Name", "device_name_button", [this] { open_custom_name_dialog(); },
                                   14, false);
  device_mode_dropdown = make_button(right, QString::fromStdString(info_.device_mode.get()), "device_mode_dropdown",
                                     [this] {
                                       open_options(device_mode_dropdown, device_mode_options(),
                                                    [this](const std::string& text) { set_device_mode(text); });
                                     },
                                     14, false);
  reconnect_zyl_button = make_button(right, "Refresh ZYL Connection", "reconnect_zyl_button",
                                     [this] { lifecycle_.reconnect_hardware_from_gui(false); }, 13, true,
                                     refresh_exemptions());
  auto* sound = sound_.build_button(right, 14);
  sound->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // "Update Firmware" and its status line are the update area's.
  firmware_update_slot = new QWidget(right);
  firmware_update_slot->setObjectName("firmware_update_cell");
  firmware_update_slot->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  int r = 0;
  for (QWidget* b : std::initializer_list<QWidget*>{device_name_button, device_mode_dropdown, reconnect_zyl_button, sound,
                                                    firmware_update_slot}) {
    right_grid->addWidget(b, r, 0);
    right_grid->setRowStretch(r, 1);
    ++r;
  }
  w.track_sweep_locked({device_name_button, device_mode_dropdown});
  grid->addWidget(right, 0, 1);

  info_.device_mode.observe([this](const std::string& text) {
    if (device_mode_dropdown) device_mode_dropdown->setText(QString::fromStdString(text));
  });
}

void DevicePage::open_options(FlatButton* anchor, const std::vector<std::string>& options,
                              std::function<void(const std::string&)> chosen) {
  // The options of the moment; the choice goes to the page's own handler,
  // which sets the shown value.
  dropdown_->open(anchor, nullptr, [options] { return options; }, std::move(chosen));
}

void DevicePage::close_dropdowns() { dropdown_->close(); }

void DevicePage::page_shown(Page page) {
  (void)page;
  dropdown_->close();
}

void DevicePage::describe_navigation(NavigationBuilder& nav) const {
  // Enter presses each as a touch would; the drop-down's options are chosen
  // by touch.
  nav.bind("Set custom name", device_name_button);
  nav.bind("Spur mode", device_mode_dropdown);
  nav.bind("Refresh ZYL Connection", reconnect_zyl_button);
  nav.bind("Sound", sound_.sound_toggle_button);
  if (ip_config_button) nav.bind("IP Configuration", ip_config_button);
}

std::vector<QWidget*> DevicePage::navigation_entries() const {
  std::vector<QWidget*> entries;
  for (QWidget* w : std::initializer_list<QWidget*>{device_dropdown, device_search_button, device_connect_button,
                                                     multi_session_button, device_name_button, device_mode_dropdown,
                                                     sound_.sound_toggle_button, reconnect_zyl_button,
                                                     ip_config_button}) {
    if (w) entries.push_back(w);
  }
  return entries;
}

void DevicePage::refresh() {
  if (status_label) status_label->setText(QString::fromStdString(window_.state().device_status_text));
  refresh_multi_session_button();
  refresh_device_connection_buttons();
}

void DevicePage::set_controls_enabled(bool enabled) {
  (void)enabled;
  if (!laptop() || !device_connect_button) return;
  // The laptop's Device page stays usable: connecting is what it is for.
  for (QWidget* w : navigation_entries()) w->setEnabled(true);
  refresh_device_connection_buttons();
  refresh_multi_session_button();
}

// --- unit details ------------------------------------------------------------

std::string DevicePage::unit_text(const std::string& name) const {
  auto identity = window_.unit()->identity();
  std::string serial = identity ? identity->serial_number : std::string();
  std::string unit = std::string(DISPLAY_PRODUCT_NAME) + " S/N " + serial;
  return name.empty() ? unit : unit + " (" + name + ")";
}

void DevicePage::show_connected_status(const std::string& name) {
  auto identity = window_.unit()->identity();
  if (!window_.state().connected || !identity) return;
  std::string unit = unit_text(name);
  window_.top_level()->setWindowTitle(QString::fromStdString(std::string(APP_WINDOW_TITLE) + " - " + unit));
  if (!laptop()) return;
  std::string firmware = identity->firmware_version.empty() ? "--" : identity->firmware_version;
  int n = std::max(1, info_.controller_count.get());
  std::string count = n > 1 ? " (" + std::to_string(n) + " devices connected)" : std::string();
  state_.device_status_text = "Connected to " + unit + " FW " + firmware + " at " + trimmed(server_host.get()) + count;
  if (status_label) status_label->setText(QString::fromStdString(window_.state().device_status_text));
}

void DevicePage::apply_device_info(const Json& details) {
  if (!details.is_object()) return;
  std::string name = trimmed(link::shown_text(details, "unit_name"));
  info_.device_custom_name.set(name);
  info_.device_custom_name_text.set(name.empty() ? "Custom name: --" : "Custom name: " + name);
  info_.show_identity(window_.unit()->identity());
  if (auto it = details.find("spur_mode"); it != details.end()) info_.device_mode.set(device_mode_label(*it));
  if (auto enabled = link::optional_flag(details, "multi_session_enabled")) info_.multi_session_enabled.set(*enabled);
  if (auto it = details.find("controller_count"); it != details.end()) info_.controller_count.set(count_value(*it));
  if (auto it = details.find("remote_client_count"); it != details.end()) {
    info_.remote_client_count.set(count_value(*it));
  }
  refresh_multi_session_button();
  show_connected_status(name);
  refresh_multi_session_button();
  // The connected unit's entry carries the details it reported last.
  if (laptop() && state_.connected && !discovered_devices.empty()) {
    for (auto& record : discovered_devices) {
      if (!is_current_connected_device(record)) continue;
      if (!record["device"].is_object()) record["device"] = Json::object();
      for (auto& [key, value] : details.items()) record["device"][key] = value;
    }
    show_discovered_devices(discovered_devices, false);
  }
}

void DevicePage::open_custom_name_dialog() {
  auto& w = window_;
  if (!w.state().connected) {
    w.dialogs().show_message("Not connected", "Connect to a device before setting a custom name.");
    return;
  }
  if (!laptop()) {
    name_at_opening_ = trimmed(info_.device_custom_name.get());
    name_copy_.set(name_at_opening_);
    w.dialogs().open_text_keyboard("Custom device name", name_copy_, [this] {
      std::string name = trimmed(name_copy_.get());
      if (name != name_at_opening_) set_custom_name(name);
    });
    return;
  }
  if (name_dialog) name_dialog->close();
  auto* dialog = new QDialog(w.top_level());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName("custom_name_dialog");
  dialog->setWindowTitle("Set custom name");
  dialog->setFixedSize(520, 230);
  dialog->move(w.top_level()->pos() + QPoint(140, 100));
  dialog->setModal(true);
  dialog->setAutoFillBackground(true);
  QPalette pal = dialog->palette();
  pal.setColor(QPalette::Window, QColor(BAR_BG));
  dialog->setPalette(pal);
  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(make_label(dialog, "Set custom device name", helvetica(16, true)), 0, Qt::AlignHCenter);
  auto* entry = new QLineEdit(QString::fromStdString(info_.device_custom_name.get()), dialog);
  entry->setObjectName("custom_name_entry");
  entry->setFont(helvetica(19, true));
  entry->setAlignment(Qt::AlignCenter);
  entry->setCursorPosition(entry->text().size());
  layout->addWidget(entry);
  auto* buttons = new QWidget(dialog);
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  ButtonSpec cancel_spec;
  cancel_spec.bg = CANCEL_BUTTON_BG;
  cancel_spec.fg = "white";
  cancel_spec.font_size = 14;
  cancel_spec.allow_during_active_sweep = true;
  ButtonSpec save_spec = cancel_spec;
  save_spec.bg = ON_COLOR;
  QPointer<QDialog> guard(dialog);
  auto* cancel = w.button(buttons, "Cancel", [guard] {
    if (guard) guard->close();
  }, cancel_spec);
  auto* save = w.button(buttons, "Save", [this] { save_name_dialog(); }, save_spec);
  // Return belongs to the entry alone: no button of the dialog is its default.
  cancel->setAutoDefault(false);
  save->setAutoDefault(false);
  row->addWidget(cancel, 1);
  row->addWidget(save, 1);
  layout->addWidget(buttons);
  QObject::connect(entry, &QLineEdit::returnPressed, dialog, [this] { save_name_dialog(); });
  name_dialog = dialog;
  name_entry = entry;
  dialog->open();
  entry->setFocus();
}

void DevicePage::save_name_dialog() {
  if (!name_dialog || !name_entry) return;
  std::string name = trimmed(name_entry->text().toStdString());
  name_dialog->close();
  // Save always sends, changed or not.
  set_custom_name(name);
}

void DevicePage::set_custom_name(const std::string& name) {
  auto& w = window_;
  if (!custom_name_fits_unit(name)) {
    w.dialogs().show_message("Invalid custom name",
                             "Custom name may not contain ';', control characters or characters outside ASCII.");
    return;
  }
  auto unit = w.unit();
  w.tasks().run(
      "set custom device name", [unit, name]() -> std::any { return unit->set_unit_name(name); },
      [this](const std::any& result) {
        apply_device_info(std::any_cast<const Json&>(result));
        window_.set_status("Device name updated");
      });
}

void DevicePage::set_device_mode(const std::string& text) {
  auto& w = window_;
  info_.device_mode.set(text);
  if (!w.state().connected) return;
  int index = device_mode_index(text);
  auto unit = w.unit();
  w.tasks().run(
      "set device mode", [unit, index]() -> std::any { return unit->set_spur_mode(index); },
      [this](const std::any& result) {
        apply_device_info(std::any_cast<const Json&>(result));
        window_.set_status("Device mode updated");
      });
}

void DevicePage::refresh_multi_session_button() {
  if (!multi_session_button) return;
  const auto& state = window_.state();
  bool enabled = info_.multi_session_enabled.get();
  int n = std::max(0, info_.controller_count.get());
  bool disabled = (state.connected && enabled && n > 1) ||
                  (state.connected && window_.confirmed().sweeping.get()) || !state.connected ||
                  state.software_update_in_progress || window_.sweep_controls_locked();
  std::string text = enabled ? "Multi-Session ON" : "Multi-Session OFF";
  if (n > 1) text += " (" + std::to_string(n) + " devices connected)";
  multi_session_button->setText(QString::fromStdString(text));
  multi_session_button->set_background(enabled ? ON_COLOR : CONTROL_BG);
  multi_session_button->setEnabled(!disabled);
  QString fg = disabled ? DISABLED_TEXT_COLOR : TEXT_COLOR;
  multi_session_button->set_text_colors(fg, fg, DISABLED_TEXT_COLOR);
  if (state.connected && n > 1) {
    // Only an earlier count is replaced: the unit's name in brackets and
    // what follows it stay.
    std::string line = state.device_status_text;
    auto open = line.rfind(" (");
    if (open != std::string::npos && line.size() > 19 && line.compare(line.size() - 19, 19, " devices connected)") == 0) {
      line.erase(open);
    }
    state_.device_status_text = line + " (" + std::to_string(n) + " devices connected)";
    if (status_label) status_label->setText(QString::fromStdString(state.device_status_text));
  }
}

void DevicePage::toggle_multi_session() {
  auto& w = window_;
  if (!w.state().connected) {
    w.dialogs().show_message("Not connected", "Connect to a device before changing Multi-Session.");
    return;
  }
  int n = info_.controller_count.get();
  if (info_.multi_session_enabled.get() && n > 1) {
    w.dialogs().show_message("Multi-Session locked", QString::fromStdString("Multi-Session cannot be turned off while " +
                                                                            std::to_string(n) + " devices are connected."));
    return;
  }
  bool requested = !info_.multi_session_enabled.get();
  auto unit = w.unit();
  w.tasks().run(
      "change Multi-Session",
      [unit, requested]() -> std::any {
        unit->set_multi_session_enabled(requested);
        Json details = unit->get_device_info();
        if (!details.is_object()) details = Json::object();
        details["multi_session_enabled"] = requested;
        return details;
      },
      [this, requested](const std::any& result) {
        apply_device_info(std::any_cast<const Json&>(result));
        window_.set_status(requested ? "Multi-Session enabled" : "Multi-Session disabled");
      });
}

// --- the laptop's unit selection ---------------------------------------------------

std::optional<Json> DevicePage::selected_device() const {
  for (const auto& [text, record] : device_option_map) {
    if (text == device_selection.get()) return record;
  }
  return std::nullopt;
}

void DevicePage::release_selected_device() {
  for (auto& [text, record] : device_option_map) {
    if (text != device_selection.get()) continue;
    record["control"] = Json{{"available", true}, {"owner_id", nullptr}, {"owner_label", nullptr},
                             {"multi_session_enabled", false}};
  }
}

void DevicePage::device_selection_changed(const std::optional<std::string>& label) {
  if (state_.connected) return;
  std::string text = label.value_or(device_selection.get());
  std::optional<Json> record;
  for (const auto& [option, r] : device_option_map) {
    if (option == text) record = r;
  }
  if (!record) {
    refresh_device_connection_buttons();
    return;
  }
  std::string serial = text_of(*record, "serial");
  if (is_usb(*record)) {
    refresh_device_connection_buttons();
    state_.device_status_text = "Selected ZYL-9220T S/N " + serial + " over USB-B";
    refresh();
    return;
  }
  std::string host = text_of(*record, "host", "");
  server_host.set(host);
  if (auto port = link::optional_integer(*record, "port")) server_port.set(std::to_string(*port));
  if (record_available(*record)) {
    state_.device_status_text = "Selected ZYL-9220T S/N " + serial + " at " + host;
  } else {
    std::string owner = link::clean_owner_label(link::device_control(*record).value("owner_label", Json()));
    if (QString::fromStdString(owner).toLower() == "offline") {
      state_.device_status_text = "Offline";
    } else {
      state_.device_status_text = "ZYL-9220T S/N " + serial + " is already connected by " + owner + ".";
    }
  }
  schedule_selected_device_availability_check();
  refresh();
}

void DevicePage::refresh_device_connection_buttons() {
  if (!device_connect_button) return;
  const auto& state = window_.state();
  bool connected = state.connected;
  for (auto* b : {device_search_button, device_dropdown}) {
    b->setEnabled(!connected && !(b == device_search_button && discovery_running));
    QString fg = connected ? DISABLED_TEXT_COLOR : TEXT_COLOR;
    b->set_text_colors(fg, fg, DISABLED_TEXT_COLOR);
  }
  auto selected = selected_device();
  auto look = [this](const char* text, bool enabled, const char* bg, const char* fg) {
    device_connect_button->setText(text);
    device_connect_button->setEnabled(enabled);
    device_connect_button->set_background(bg);
    // A running connect keeps its busy look until it ends.
    if (!window_.feedback().busy(device_connect_button)) device_connect_button->set_text_colors(fg, fg, DISABLED_TEXT_COLOR);
  };
  if (state.software_update_in_progress) {
    look(connected ? "Disconnect" : "Connect", false, CONTROL_BG, DISABLED_TEXT_COLOR);
  } else if (connected) {
    look("Disconnect", true, OFF_COLOR, TEXT_COLOR);
  } else if (selected && is_usb(*selected)) {
    look("Connect", true, ON_COLOR, TEXT_COLOR);
  } else if (selected && record_available(*selected)) {
    look("Connect", true, ON_COLOR, TEXT_COLOR);
  } else {
    look("Connect", false, CONTROL_BG, DISABLED_TEXT_COLOR);
  }
}

// --- discovery on the laptop --------------------------------------------------

DevicePage::~DevicePage() {
  alive_->store(false);
  discovery_.reset();
  if (availability_worker_.joinable()) availability_worker_.join();
}

void DevicePage::start_timers() {
  auto& loop = window_.loop();
  loop.after(350, [this] { start_device_discovery(); });
  loop.after(2500, [this] { schedule_selected_device_availability_check(); });
}

bool DevicePage::is_current_connected_device(const link::DiscoveredDevice& device) const {
  if (!state_.connected) return false;
  return link::device_key(device) ==
         link::current_server_key(lifecycle_.connected_device_key(), server_host.get(), server_port.get());
}

void DevicePage::start_device_discovery() {
  auto& w = window_;
  if (state_.connected) {
    w.dialogs().show_message("Already connected", "Disconnect from the current unit before searching for another device.");
    return;
  }
  if (discovery_running) return;
  discovery_running = true;
  discovered_devices.clear();
  device_option_map.clear();
  device_dropdown_options = {link::SEARCHING_TEXT};
  device_selection.set(link::SEARCHING_TEXT);
  if (laptop()) state_.device_status_text = link::SEARCHING_TEXT;
  if (device_search_button) device_search_button->setEnabled(false);
  refresh();
  if (!discovery_) {
    EventLoop* loop = &w.loop();
    auto alive = alive_;
    link::DiscoveryCallbacks callbacks;
    callbacks.on_progress = [this, loop, alive](std::vector<link::DiscoveredDevice> found) {
      loop->post([this, alive, found = std::move(found)] {
        if (alive->load() && discovery_running) show_discovered_devices(found, true);
      });
    };
    callbacks.on_finished = [this, loop, alive](std::vector<link::DiscoveredDevice> found) {
      loop->post([this, alive, found = std::move(found)] {
        if (alive->load()) finish_device_discovery(found);
      });
    };
    discovery_ = std::make_unique<link::DeviceDiscovery>(discovery_options, std::move(callbacks));
  }
  link::DiscoveryRequest request;
  request.port = link::discovery_port(server_port.get());
  request.server_host = server_host.get();
  if (!discovery_->start(request)) discovery_running = false;
}

void DevicePage::show_discovered_devices(const std::vector<link::DiscoveredDevice>& devices, bool searching) {
  if (devices.empty()) {
    std::string text = searching ? link::SEARCHING_TEXT : link::NO_SERVERS_TEXT;
    device_dropdown_options = {text};
    device_option_map.clear();
    device_selection.set(text);
    refresh_device_connection_buttons();
    return;
  }
  auto options = link::device_options(devices, [this](const link::DiscoveredDevice& d) {
    return is_current_connected_device(d);
  });
  device_dropdown_options.clear();
  device_option_map.clear();
  for (const auto& option : options) {
    device_dropdown_options.push_back(option.text);
    device_option_map.emplace_back(option.text, option.device);
  }
  if (state_.connected) {
    for (const auto& option : options) {
      if (is_current_connected_device(option.device)) {
        device_selection.set(option.text);
        break;
      }
    }
    refresh_device_connection_buttons();
    return;
  }
  if (searching) {
    device_selection.set(link::searching_selection_text(options.size()));
    refresh_device_connection_buttons();
    return;
  }
  // The final list: its first entry, whatever was picked meanwhile.
  device_selection.set(options.front().text);
  device_selection_changed(options.front().text);
}

void DevicePage::finish_device_discovery(const std::vector<link::DiscoveredDevice>& found) {
  discovery_running = false;
  discovered_devices = found;
  show_discovered_devices(found, false);
  if (device_search_button) device_search_button->setEnabled(true);
  refresh_device_connection_buttons();
  if (laptop() && !state_.connected) state_.device_status_text = link::discovery_status_text(found.size());
  if (status_label) status_label->setText(QString::fromStdString(state_.device_status_text));
  schedule_selected_device_availability_check();
}

void DevicePage::refresh_connected_device_identity() {
  if (!state_.connected || discovered_devices.empty()) return;
  auto identity = window_.unit()->identity();
  if (!identity) return;
  for (auto& record : discovered_devices) {
    if (!is_current_connected_device(record)) continue;
    if (!identity->serial_number.empty()) record["serial"] = identity->serial_number;
    if (!identity->model.empty()) record["model"] = identity->model;
  }
  show_discovered_devices(discovered_devices, false);
}

void DevicePage::schedule_selected_device_availability_check() {
  if (!laptop()) return;
  auto& loop = window_.loop();
  if (availability_after_id_) loop.cancel(availability_after_id_);
  availability_after_id_ = loop.after(2000, [this] {
    availability_after_id_ = 0;
    check_discovered_device_availability();
  });
}

void DevicePage::check_discovered_device_availability() {
  bool idle = !state_.connected && !discovery_running && !discovered_devices.empty() &&
              !device_availability_refresh_in_flight.load();
  if (idle) {
    if (availability_worker_.joinable()) availability_worker_.join();
    device_availability_refresh_in_flight = true;
    auto copy = discovered_devices;
    auto probe = discovery_options.probe;
    EventLoop* loop = &window_.loop();
    auto alive = alive_;
    availability_worker_ = std::thread([this, copy, probe, loop, alive] {
      std::vector<link::DiscoveredDevice> updated;
      try {
        updated = link::reprobe_devices(copy, probe);
      } catch (...) {
        log_failure("Re-probing the discovered units");
        updated.clear();
      }
      device_availability_refresh_in_flight = false;
      if (!alive->load() || updated.empty()) return;
      loop->post([this, alive, updated] {
        if (alive->load()) refresh_discovered_device_availability(updated);
      });
    });
  }
  schedule_selected_device_availability_check();
}

void DevicePage::refresh_discovered_device_availability(const std::vector<link::DiscoveredDevice>& updated) {
  if (state_.connected || updated.empty()) return;
  std::optional<link::DeviceKey> remembered;
  if (auto selected = selected_device()) remembered = link::device_key(*selected);
  discovered_devices = updated;
  auto options = link::device_options(updated, [this](const link::DiscoveredDevice& d) {
    return is_current_connected_device(d);
  });
  device_dropdown_options.clear();
  device_option_map.clear();
  for (const auto& option : options) {
    device_dropdown_options.push_back(option.text);
    device_option_map.emplace_back(option.text, option.device);
  }
  std::string chosen = options.front().text;
  for (const auto& option : options) {
    if (remembered && link::device_key(option.device) == *remembered) {
      chosen = option.text;
      break;
    }
  }
  device_selection.set(chosen);
  device_selection_changed(chosen);
}

}  // namespace zyl::gui
