/*
 * Builds and runs the Device page: its buttons, the dialog for the unit's name, and the requests
 * that change the name, spur mode and Multi-Session. A change travels from a button to a setter,
 * which runs the unit's call as a task and hands the resulting details to apply_device_info().
 * That method writes them into the shared UnitInfo observables, then brings the Multi-Session
 * button, the window title and the status line into step. Widgets are created by one of two
 * layouts chosen by the window's role, so methods that can run before build(), or under either
 * role, test the pointers first. The status line lives both as text in the window's state and as a
 * structured value here, and the two are compared before the line is changed.
 */
#include "gui/device/device_page.hpp"
#include "gui/shell/gui_log.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/about/sound_switch.hpp"
#include "gui/device/connection_lifecycle.hpp"
#include "gui/device/device_page_parts.hpp"
#include "gui/device/unit_info.hpp"
#include "gui/dialogs/dialogs.hpp"
#include "gui/frontpanel/navigation_builder.hpp"
#include "gui/shell/command_feedback.hpp"
#include "gui/shell/display_text.hpp"
#include "gui/shell/task_runner.hpp"
#include "gui/shell/window_context.hpp"
#include "gui/shell/event_loop.hpp"
#include "gui/shell/window_state.hpp"
#include "gui/widgets/touch_dropdown.hpp"
#include "instrument/parsing.hpp"
#include "link/json_members.hpp"

namespace zyl::gui {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

// The order is part of the exchange with the unit: the position in this table is what
// set_device_mode() sends and what device_mode_label() reads back. Moving an entry would make the
// shown text disagree with the mode sent.
const std::vector<std::string>& device_mode_options() {
  static const std::vector<std::string> options = {"Spur Mode: Normal", "Spur Mode: Low", "Spur Mode: Mixed",
                                                   "Spur Mode: Tri"};
  return options;
}

// An integer 2 or the text "2" gives "Spur Mode: Mixed"; 7, "-1", "low" and null all fall back to
// index 0, "Spur Mode: Normal".
std::string device_mode_label(const Json& mode) {
  long long index = 0;
  if (mode.is_number_integer()) {
    index = mode.get<long long>();
  } else if (mode.is_string()) {
    std::string text = mode.get<std::string>();
    bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // At most five digits reach std::stoll, so the largest value is 99999 and the conversion
    // cannot overflow. The range check below then turns it into 0.
    index = digits && text.size() < 6 ? std::stoll(text) : 0;
  }
  const auto& options = device_mode_options();
  if (index < 0 || index >= static_cast<long long>(options.size())) index = 0;
  return options[static_cast<std::size_t>(index)];
}

// "Spur Mode: Tri" gives 3. The unsupported text is not in the table and gives 0, the same as
// Normal, so set_device_mode() tests for it before asking for an index.
int device_mode_index(const std::string& text) {
  const auto& options = device_mode_options();
  auto it = std::find(options.begin(), options.end(), text);
  return it == options.end() ? 0 : static_cast<int>(it - options.begin());
}

// A number written with a fraction, such as 2.0, is not an integer to the JSON library and also
// gives 0.
int count_value(const Json& value) { return value.is_number_integer() ? value.get<int>() : 0; }

bool custom_name_fits_unit(const std::string& name) {
  // The name goes out unquoted inside one ASCII command line: a ';' starts
  // another command, a control character splits or corrupts the line, and a
  // character outside ASCII cannot be sent at all. White space of any kind
  // is collapsed to one blank by the unit's controller, so it may be typed.
  const std::string collapsed = instrument::collapse_white_space(name);
  // The empty name passes, because all_of holds for an empty range. The cast to unsigned char
  // makes the byte range test read the same whether or not char is signed: each byte of a UTF-8
  // character outside ASCII is 0x80 or above and fails.
  return std::all_of(collapsed.begin(), collapsed.end(), [](char c) {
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
      dropdown_(std::make_unique<TouchDropdown>(window)),
      picker_(window, state, lifecycle,
              UnitPicker::Hooks{[this](const DeviceStatus& status) { show_status(status); },
                                [this] {
                                  // Shows a text that is already in the window's state. status_ is
                                  // left as it was, so refresh_multi_session_button() will treat a
                                  // differing line as a message written elsewhere.
                                  if (status_label) status_label->setText(QString::fromStdString(state_.device_status_text));
                                },
                                [this] { refresh(); }}) {}

// The connected unit's record is refreshed first, then the buttons that depend on the connection.
void DevicePage::connection_changed() {
  picker_.refresh_connected_device_identity();
  picker_.refresh_device_connection_buttons();
  refresh_multi_session_button();
}

bool DevicePage::laptop() const { return window_.options().role == WindowRole::laptop; }

// The exemptions are taken as a copy, and the font size and sweep rule in it are overwritten by
// the other arguments. Both size directions expand, so the button fills its grid cell.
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

// The layout must come first, as it creates the widgets that the observer and refresh() write to.
// The closing refresh() shows a state that was set before the page existed.
void DevicePage::build(QFrame* page) {
  if (laptop()) {
    build_laptop_page(page);
  } else {
    build_unit_page(page);
  }
  // The button follows the observable, so code that changes the mode only sets info_.device_mode
  // and never touches the button itself.
  info_.device_mode.observe([this](const std::string& text) {
    if (device_mode_dropdown) device_mode_dropdown->setText(QString::fromStdString(text));
  });
  refresh();
}

void DevicePage::make_settings_buttons(QWidget* parent, int font_size) {
  device_name_button = make_button(parent, "Set Name", "device_name_button", [this] { open_custom_name_dialog(); },
                                   font_size, false);
  device_mode_dropdown = make_button(parent, QString::fromStdString(info_.device_mode.get()), "device_mode_dropdown",
                                     [this] {
                                       // The anchor is read from the member when the button is
                                       // pressed, by which time the assignment around this lambda
                                       // has been made.
                                       open_options(device_mode_dropdown, device_mode_options(),
                                                    [this](const std::string& text) { set_device_mode(text); });
                                     },
                                     font_size, false);
}

void DevicePage::make_reconnect_button(QWidget* parent, int font_size) {
  reconnect_zyl_button = make_button(parent, "Refresh ZYL Connection", "reconnect_zyl_button",
                                     [this] { lifecycle_.reconnect_hardware_from_gui(false); }, font_size, true,
                                     device_page_parts::refresh_exemptions());
}

// The list is copied into the function given to the drop-down, so the caller's vector need not
// live longer than this call.
void DevicePage::open_options(FlatButton* anchor, const std::vector<std::string>& options,
                              std::function<void(const std::string&)> chosen) {
  // The options of the moment; the choice goes to the page's own handler,
  // which sets the shown value.
  dropdown_->open(anchor, nullptr, [options] { return options; }, std::move(chosen));
}

void DevicePage::close_dropdowns() { dropdown_->close(); }

// The page that comes up makes no difference: an open list is closed on each call.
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
  // The laptop layout creates no such button, so the pointer can be null here.
  if (ip_config_button) nav.bind("IP Configuration", ip_config_button);
}

// The order follows the laptop layout from top to bottom and left to right. Buttons that the
// layout in use did not create are null and are left out, so callers such as
// set_controls_enabled() can use the result unchecked.
std::vector<QWidget*> DevicePage::navigation_entries() const {
  std::vector<QWidget*> entries;
  for (QWidget* w : std::initializer_list<QWidget*>{picker_.device_dropdown, picker_.device_search_button,
                                                     picker_.device_connect_button,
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
  picker_.refresh_device_connection_buttons();
}

void DevicePage::set_controls_enabled(bool enabled) {
  (void)enabled;
  // On the unit's own screen, or before the connect button exists, nothing is changed here.
  if (!laptop() || !picker_.device_connect_button) return;
  // The laptop's Device page stays usable: connecting is what it is for.
  for (QWidget* w : navigation_entries()) w->setEnabled(true);
  // The loop above enables everything, so these two calls must come after it: they switch off
  // again the buttons whose own rules forbid them at the moment.
  picker_.refresh_device_connection_buttons();
  refresh_multi_session_button();
}

// --- unit details ------------------------------------------------------------

void DevicePage::show_status(const DeviceStatus& status) {
  // The value and its text are stored together. refresh_multi_session_button() compares them later
  // to tell whether the line is still the one written here.
  status_ = status;
  state_.device_status_text = status.to_text();
  if (status_label) status_label->setText(QString::fromStdString(state_.device_status_text));
}

// The window title is set under either role, the status line only on the laptop. Without a
// connection or a known identity both stay as they are.
void DevicePage::show_connected_status(const std::string& name) {
  auto identity = window_.unit()->identity();
  if (!window_.state().connected || !identity) return;
  std::string unit = unit_text(identity->serial_number, name);
  window_.top_level()->setWindowTitle(QString::fromStdString(std::string(APP_WINDOW_TITLE) + " - " + unit));
  if (!laptop()) return;
  // A controller count of 0, as count_value() gives for an unreadable member, is raised to 1.
  show_status(DeviceStatus::connected(identity->serial_number, name, identity->firmware_version,
                                      trimmed(picker_.server_host.get()), std::max(1, info_.controller_count.get())));
}

// Takes in details from whichever call produced them; anything but a JSON object is ignored. The
// name is set on each call, while the mode, the Multi-Session flag and the counts keep their
// values when their member is absent.
void DevicePage::apply_device_info(const Json& details) {
  if (!details.is_object()) return;
  std::string name = trimmed(link::shown_text(details, "unit_name"));
  info_.device_custom_name.set(name);
  info_.device_custom_name_text.set(name.empty() ? "Custom name: --" : "Custom name: " + name);
  info_.show_identity(window_.unit()->identity());
  // Null and absent differ: null means that the unit has no spur mode and shows the unsupported
  // text, absent leaves the shown mode alone.
  if (auto it = details.find("spur_mode"); it != details.end())
    info_.device_mode.set(it->is_null() ? std::string(DEVICE_MODE_UNSUPPORTED) : device_mode_label(*it));
  if (auto enabled = link::optional_flag(details, "multi_session_enabled")) info_.multi_session_enabled.set(*enabled);
  if (auto it = details.find("controller_count"); it != details.end()) info_.controller_count.set(count_value(*it));
  if (auto it = details.find("remote_client_count"); it != details.end()) {
    info_.remote_client_count.set(count_value(*it));
  }
  refresh_multi_session_button();
  // Must follow the setting of controller_count, which goes into the status line built there.
  show_connected_status(name);
  refresh_multi_session_button();
  // The connected unit's entry carries the details it reported last.
  picker_.amend_connected_details(details);
}

// The unit's screen edits through the on-screen keyboard and sends only a changed name; the laptop
// opens a dialog whose Save sends in either case. Both end in set_custom_name().
void DevicePage::open_custom_name_dialog() {
  auto& w = window_;
  if (!w.state().connected) {
    w.dialogs().show_message("Not connected", "Connect to a device before setting a custom name.");
    return;
  }
  if (!laptop()) {
    // The keyboard edits a copy, so the name shown elsewhere changes only once the unit's reply
    // reaches apply_device_info(). The name at opening is kept to detect an unchanged entry.
    name_at_opening_ = trimmed(info_.device_custom_name.get());
    name_copy_.set(name_at_opening_);
    w.dialogs().open_text_keyboard(
        "Custom device name", name_copy_,
        [this] {
          std::string name = trimmed(name_copy_.get());
          if (name != name_at_opening_) set_custom_name(name);
        },
        w.panel_focus().activation_in_progress());
    return;
  }
  if (name_dialog) name_dialog->close();
  auto* dialog = new QDialog(w.top_level());
  // Closing also deletes the dialog with its children. The pointers kept to it are therefore
  // QPointers, which turn null by themselves.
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
  layout->addWidget(device_page_parts::make_label(dialog, "Set custom device name", helvetica(16, true)), 0, Qt::AlignHCenter);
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
  // The save button's spec is copied from this one, so both buttons work while a sweep runs.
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
  // open() returns at once, so the result arrives through the Save button or the Return key, not
  // here.
  dialog->open();
  entry->setFocus();
}

// Reached from both Save and Return. The text is read before close(), which gives the entry up for
// deletion.
void DevicePage::save_name_dialog() {
  if (!name_dialog || !name_entry) return;
  std::string name = trimmed(name_entry->text().toStdString());
  name_dialog->close();
  // Save always sends, changed or not.
  set_custom_name(name);
}

// The name is checked before a task starts, so one that the command line cannot carry is never
// sent.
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
        // The cast needs the exact JSON type that the task put into the std::any; another type
        // would throw std::bad_any_cast.
        apply_device_info(std::any_cast<const Json&>(result));
        window_.set_status("Device name updated");
      });
}

void DevicePage::set_device_mode(const std::string& text) {
  auto& w = window_;
  if (w.state().connected && info_.device_mode.get() == DEVICE_MODE_UNSUPPORTED) {
    // The unit said it has none: no mode is shown that it never confirmed.
    w.dialogs().show_message("Spur mode not supported", "This unit's firmware does not support spur mode.");
    return;
  }
  // The choice is shown before the unit replies. Without a connection it ends there; with one, the
  // details in the reply set the mode again if they carry it.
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
  // A negative count is treated as 0. With 3 the label reads "Multi-Session ON (3 devices
  // connected)"; with 0 or 1 no count is added.
  int n = std::max(0, info_.controller_count.get());
  // Multi-Session that is on cannot be switched while more than one device is connected;
  // toggle_multi_session() applies the same rule. A sweep, a software update, locked sweep
  // controls or a missing connection also disable the button.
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
    // Only the count changes. A line written elsewhere (a message of the
    // connection or of an update) is kept as it stands, with the count added.
    DeviceStatus status = state.device_status_text == status_.to_text()
                              ? status_
                              : DeviceStatus::message(state.device_status_text);
    // Going through show_status() makes status_ match the line again. If a message gets the count
    // 2 and the next call has 3, the texts compare equal, status_ is reused and the count is
    // replaced rather than added a second time.
    status.devices = n;
    show_status(status);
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
  // The target is fixed before the task starts, so the request, the details and the closing
  // message all agree even if the observable changes meanwhile.
  bool requested = !info_.multi_session_enabled.get();
  auto unit = w.unit();
  w.tasks().run(
      "change Multi-Session",
      [unit, requested]() -> std::any {
        unit->set_multi_session_enabled(requested);
        Json details = unit->get_device_info();
        // apply_device_info() drops anything but an object, so an unusable reply is replaced by an
        // empty one that can still carry the flag.
        if (!details.is_object()) details = Json::object();
        // The value just requested overrides the one in the details read back.
        details["multi_session_enabled"] = requested;
        return details;
      },
      [this, requested](const std::any& result) {
        apply_device_info(std::any_cast<const Json&>(result));
        window_.set_status(requested ? "Multi-Session enabled" : "Multi-Session disabled");
      });
}

// Defined here because the header only declares TouchDropdown, and the unique_ptr needs the
// complete type to delete it.
DevicePage::~DevicePage() = default;

}  // namespace zyl::gui
