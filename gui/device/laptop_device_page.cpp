/*
 * Lays out the laptop's form of the Device page as one column of rows, from the search for a unit
 * down to the status line. The buttons are stored in the page and its UnitPicker, whose refresh
 * methods later set their texts and enabled states, and each press is passed on to the picker, the
 * connection lifecycle or the page's own setters. Two empty slots are left for the update
 * controls. DevicePage::build() calls this once the page's members exist and refreshes the page
 * afterwards, so initial texts here may be provisional.
 */
#include "gui/device/device_page.hpp"

#include <QGridLayout>
#include <QVBoxLayout>

#include "gui/about/sound_switch.hpp"
#include "gui/device/connection_lifecycle.hpp"
#include "gui/device/device_page_parts.hpp"
#include "gui/shell/window_context.hpp"
#include "gui/shell/window_state.hpp"

namespace zyl::gui {

using namespace device_page_parts;

// The laptop's Device page: finding a unit and connecting to it above the unit's
// settings, the status line last.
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

  // Makes a row and returns its frame, the parent for the buttons, with its grid. Each row has
  // stretch 1 in the column, so the rows share the spare height equally while the labels keep
  // their own. With 0 columns no width is shared out and the caller sets the stretches.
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
  // The lambdas below run long after this function returns. Capturing this reference is sound
  // because it names the member picker_, which lives as long as the page.
  auto& picker = picker_;
  picker.device_dropdown = make_button(search, QString::fromStdString(picker.finder().selection.get()), "device_dropdown",
                                       [this, &picker] {
                                         // The list is fetched at each press, so it holds the
                                         // units known at that moment.
                                         open_options(picker.device_dropdown, picker.finder().option_texts(),
                                                      [&picker](const std::string& text) { picker.choose(text); });
                                       },
                                       12, false);
  picker.finder().selection.observe([&picker](const std::string& text) {
    if (picker.device_dropdown) picker.device_dropdown->setText(QString::fromStdString(text));
  });
  picker.device_search_button = make_button(search, "Refresh", "device_search_button",
                                            [&picker] { picker.start_device_discovery(); }, 12, false);
  search_grid->addWidget(picker.device_dropdown, 0, 0);
  // With stretches 4 and 1 the drop-down gets about four fifths of the row's width.
  search_grid->setColumnStretch(0, 4);
  search_grid->addWidget(picker.device_search_button, 0, 1);
  search_grid->setColumnStretch(1, 1);
  // No sweep lock of their own: a sweep runs only while connected, and
  // while connected both are off anyway (the connection buttons' rule).

  auto [connect, connect_grid] = row(2);
  // Stays usable during a sweep and, through updates_pass(), during an update.
  picker.device_connect_button = make_button(connect, "Connect", "device_connect_button",
                                             [this] { lifecycle_.toggle_device_connection(); }, 12, true,
                                             updates_pass());
  // The text is only a start value; refresh_multi_session_button() replaces it at the end of
  // build().
  multi_session_button = make_button(connect, "Multi-Session OFF", "multi_session_button",
                                     [this] { toggle_multi_session(); }, 12, false);
  connect_grid->addWidget(picker.device_connect_button, 0, 0);
  connect_grid->addWidget(multi_session_button, 0, 1);
  w.track_sweep_locked({multi_session_button});

  auto [settings, settings_grid] = row(3);
  make_settings_buttons(settings, 12);
  // This button does not come from make_button(), so it needs its size policy set here to fill its
  // cell like its neighbours.
  auto* sound = sound_.build_button(settings, 12);
  sound->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  settings_grid->addWidget(device_name_button, 0, 0);
  settings_grid->addWidget(device_mode_dropdown, 0, 1);
  settings_grid->addWidget(sound, 0, 2);
  // Registered only after make_settings_buttons() has filled both pointers.
  w.track_sweep_locked({device_name_button, device_mode_dropdown});

  auto [actions, actions_grid] = row(2);
  make_reconnect_button(actions, 12);
  // "Update Software" and its progress bar are the update area's.
  software_update_slot = new QWidget(actions);
  software_update_slot->setObjectName("software_update_cell");
  software_update_slot->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  actions_grid->addWidget(reconnect_zyl_button, 0, 0);
  actions_grid->addWidget(software_update_slot, 0, 1);

  // The unit's firmware update as the unit's screen shows it (the update area's).
  firmware_progress_slot = new QWidget(page);
  firmware_progress_slot->setObjectName("firmware_progress_cell");
  column->addWidget(firmware_progress_slot);

  // Starts with the text already in the window's state, as a status may have been set while
  // status_label was still null and the writers skipped it.
  status_label = make_label(page, QString::fromStdString(w.state().device_status_text), helvetica(13, true));
  status_label->setObjectName("device_status_label");
  column->addWidget(status_label);
}

}  // namespace zyl::gui
