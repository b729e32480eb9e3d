/*
 * Turns the unit finder's results and the user's choice into address fields, status messages and
 * button states. A chosen text is looked up as a JSON record in the finder, and that record
 * decides between the USB path, which only reports the unit, and the LAN path, which also fills in
 * host and port. Those two fields in turn feed the next search request and the test for which
 * listed unit is the connected one. Most paths branch on the window's connected flag: a choice or
 * a new search is refused while connected, and record amendments are refused while not.
 */
#include "gui/device/unit_picker.hpp"

#include <QString>

#include "gui/device/connection_lifecycle.hpp"
#include "gui/dialogs/dialogs.hpp"
#include "gui/shell/command_feedback.hpp"
#include "gui/shell/constants.hpp"
#include "gui/shell/display_text.hpp"
#include "gui/shell/event_loop.hpp"
#include "gui/shell/window_context.hpp"
#include "gui/shell/window_state.hpp"
#include "link/json_members.hpp"

namespace zyl::gui {

namespace {

using Json = nlohmann::ordered_json;

// A record whose transport is missing or not a string counts as a network unit; the comparison
// ignores case, so "USB" matches too.
bool is_usb(const Json& record) {
  auto it = record.find("transport");
  return it != record.end() && it->is_string() && QString::fromStdString(it->get<std::string>()).toLower() == "usb";
}

// Only an explicit boolean false makes a unit unavailable. A record without a control object, or
// with a non-boolean such as "available": 0, counts as available.
bool record_available(const Json& record) {
  auto control = record.find("control");
  if (control == record.end() || !control->is_object()) return true;
  auto available = control->find("available");
  return available == control->end() || !available->is_boolean() || available->get<bool>();
}

// The fallback also replaces text that is empty after trimming, so a serial of two spaces shows as
// "--".
std::string text_of(const Json& record, const char* key, const std::string& fallback = "--") {
  const std::string text = trimmed(link::optional_text(record, key).value_or(""));
  return text.empty() ? fallback : text;
}

}  // namespace

// The finder's hooks are filled by position, so their order here must match the declaration of
// UnitFinder::Hooks. They call back into this object, which is why finder_ is the last member to
// be built.
UnitPicker::UnitPicker(WindowContext& window, const WindowState& state, const ConnectionLifecycle& lifecycle,
                       Hooks hooks)
    : window_(window),
      state_(state),
      lifecycle_(lifecycle),
      hooks_(std::move(hooks)),
      finder_(window.loop(), UnitFinder::Hooks{
                                 [this] { return state_.connected; },
                                 [this](const link::DiscoveredDevice& d) { return is_current_connected_device(d); },
                                 [this] { refresh_device_connection_buttons(); },
                                 [this](const std::string& text) { device_selection_changed(text); },
                                 [this](const UnitFinder::Devices& found) { discovery_finished(found); },
                             }) {
  server_host.set(window.options().server_host);
  server_port.set(std::to_string(window.options().server_port));
}

bool UnitPicker::laptop() const { return window_.options().role == WindowRole::laptop; }

// The selection is set first because the button refresh reads it back through the finder.
void UnitPicker::choose(const std::string& label) {
  finder_.selection.set(label);
  device_selection_changed(label);
}

// Merges by top-level key: a key in details replaces the whole old value, nested objects included,
// and keys it lacks stay as they were.
void UnitPicker::amend_connected_details(const Json& details) {
  if (!laptop() || !state_.connected) return;
  finder_.amend_connected([&details](link::DiscoveredDevice& record) {
    if (!record["device"].is_object()) record["device"] = Json::object();
    for (auto& [key, value] : details.items()) record["device"][key] = value;
  });
}

// --- the laptop's unit selection ---------------------------------------------------

std::optional<Json> UnitPicker::selected_device() const { return finder_.selected(); }

void UnitPicker::release_selected_device() { finder_.release_selected(); }

void UnitPicker::device_selection_changed(const std::optional<std::string>& label) {
  if (state_.connected) return;
  std::optional<Json> record = finder_.record_of(label.value_or(finder_.selection.get()));
  // A text with no record behind it, such as the search prompt, leaves the address fields and the
  // status line alone.
  if (!record) {
    refresh_device_connection_buttons();
    return;
  }
  std::string serial = text_of(*record, "serial");
  // Returns before the address fields are touched, so they keep the last network address while a
  // USB unit is selected.
  if (is_usb(*record)) {
    refresh_device_connection_buttons();
    hooks_.show_status(DeviceStatus::selected_usb(serial));
    hooks_.refresh();
    return;
  }
  // The empty fallback keeps the placeholder "--" out of the host field; a record without a host
  // blanks it.
  std::string host = text_of(*record, "host", "");
  server_host.set(host);
  // Without a port in the record, the field keeps its previous value.
  if (auto port = link::optional_integer(*record, "port")) server_port.set(std::to_string(*port));
  if (record_available(*record)) {
    hooks_.show_status(DeviceStatus::selected_lan(serial, host));
  } else {
    std::string owner = link::clean_owner_label(link::device_control(*record).value("owner_label", Json()));
    // An unreachable unit is told from one in use by its owner label alone, in any case of
    // letters.
    if (QString::fromStdString(owner).toLower() == "offline") {
      hooks_.show_status(DeviceStatus::offline());
    } else {
      hooks_.show_status(DeviceStatus::in_use(serial, owner));
    }
  }
  schedule_selected_device_availability_check();
  hooks_.refresh();
}

void UnitPicker::refresh_device_connection_buttons() {
  if (!device_connect_button) return;
  const auto& state = window_.state();
  bool connected = state.connected;
  for (auto* b : {device_search_button, device_dropdown}) {
    // A running search disables only the search button; the drop-down stays usable for the interim
    // list.
    b->setEnabled(!connected && !(b == device_search_button && finder_.running()));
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
  // The order of the cases matters. A software update comes first, so the button is disabled even
  // while connected, though its label still follows the connection. USB comes before the
  // availability test, so a USB record with "available": false can still be connected.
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

void UnitPicker::start_timers() {
  auto& loop = window_.loop();
  loop.after(350, [this] { start_device_discovery(); });
  loop.after(2500, [this] { schedule_selected_device_availability_check(); });
}

bool UnitPicker::is_current_connected_device(const link::DiscoveredDevice& device) const {
  if (!state_.connected) return false;
  return link::device_key(device) ==
         link::current_server_key(lifecycle_.connected_device_key(), server_host.get(), server_port.get());
}

void UnitPicker::start_device_discovery() {
  if (state_.connected) {
    window_.dialogs().show_message("Already connected",
                                   "Disconnect from the current unit before searching for another device.");
    return;
  }
  link::DiscoveryRequest request;
  request.port = link::discovery_port(server_port.get());
  request.server_host = server_host.get();
  // A refused start means a search is already running, so its status and buttons are left as they
  // are.
  if (!finder_.start(request)) return;
  if (laptop()) hooks_.show_status(DeviceStatus::searching());
  if (device_search_button) device_search_button->setEnabled(false);
  hooks_.refresh();
}

void UnitPicker::discovery_finished(const UnitFinder::Devices& found) {
  // The refresh must come after this: it disables the button again if a connection was made during
  // the search.
  if (device_search_button) device_search_button->setEnabled(true);
  refresh_device_connection_buttons();
  if (laptop() && !state_.connected) hooks_.show_status(DeviceStatus::search_finished(found.size()));
  hooks_.redraw_status();
  schedule_selected_device_availability_check();
}

void UnitPicker::refresh_connected_device_identity() {
  if (!state_.connected || finder_.devices().empty()) return;
  auto identity = window_.unit()->identity();
  if (!identity) return;
  finder_.amend_connected([&identity](link::DiscoveredDevice& record) {
    // Empty identity values are skipped so that they don't wipe out what the search found.
    if (!identity->serial_number.empty()) record["serial"] = identity->serial_number;
    if (!identity->model.empty()) record["model"] = identity->model;
  });
}

void UnitPicker::schedule_selected_device_availability_check() {
  // Does nothing in other window roles, so callers need not check the role first.
  if (laptop()) finder_.schedule_availability_check();
}

}  // namespace zyl::gui
