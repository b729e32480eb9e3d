/*
 * Lays out the Device page for the unit's own screen in two columns, with the identity panel above
 * the IP button on the left and the settings stacked on the right. The identity labels are bound
 * to the observable texts of UnitInfo, so they change without a rebuild. The buttons and the
 * update slot are stored in the page's members, and the ones that must not be used during a sweep
 * or an update are registered with the window.
 */
#include "gui/device/device_page.hpp"

#include <QGridLayout>
#include <QVBoxLayout>

#include "gui/about/sound_switch.hpp"
#include "gui/device/connection_lifecycle.hpp"
#include "gui/device/device_page_parts.hpp"
#include "gui/device/unit_info.hpp"
#include "gui/shell/window_context.hpp"
#include "gui/shell/window_state.hpp"

namespace zyl::gui {

using namespace device_page_parts;

// The unit's own Device page: its identity and the IP configuration on the
// left, its settings on the right.
void DevicePage::build_unit_page(QFrame* page) {
  auto& w = window_;
  auto* grid = new QGridLayout(page);
  grid->setContentsMargins(14, 8, 14, 8);
  grid->setSpacing(8);
  // The columns share the width 5 to 7, so 1200 pixels split into about 500 and 700 as long as the
  // contents fit.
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
  // Qt draws a plain box frame in the WindowText colour, so this colours the border. The labels
  // inside keep their own colour, because make_label() sets it on each of them.
  pal.setColor(QPalette::WindowText, QColor(BORDER_COLOR));
  panel->setPalette(pal);
  auto* info = new QGridLayout(panel);
  info->setContentsMargins(10, 4, 10, 4);
  auto* heading = make_label(panel, "Device Info", helvetica(15, true));
  heading->setMinimumHeight(42);
  info->addWidget(heading, 0, 0);
  int row = 1;
  // The loop goes over pointers, so each label observes the original text and not a copy. The
  // heading has row 0, so the four texts take rows 1 to 4.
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
  // The button stays allowed during a sweep, but a software update is a separate lock and is
  // registered here.
  w.track_software_update_locked({ip_config_button});
  left_grid->addWidget(ip_config_button, 1, 0);
  grid->addWidget(left, 0, 0);

  auto* right = new QWidget(page);
  auto* right_grid = new QGridLayout(right);
  right_grid->setContentsMargins(0, 0, 0, 0);
  right_grid->setSpacing(8);
  // This call and the next have to come before the loop below, which reads the button members.
  make_settings_buttons(right, 14);
  make_reconnect_button(right, 13);
  auto* sound = sound_.build_button(right, 14);
  sound->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // "Update Firmware" and its status line are the update area's.
  firmware_update_slot = new QWidget(right);
  firmware_update_slot->setObjectName("firmware_update_cell");
  firmware_update_slot->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  int r = 0;
  // The order of this list is the order on the screen from top to bottom, and equal stretches
  // share the height evenly.
  for (QWidget* b : std::initializer_list<QWidget*>{device_name_button, device_mode_dropdown, reconnect_zyl_button, sound,
                                                    firmware_update_slot}) {
    right_grid->addWidget(b, r, 0);
    right_grid->setRowStretch(r, 1);
    ++r;
  }
  w.track_sweep_locked({device_name_button, device_mode_dropdown});
  grid->addWidget(right, 0, 1);
}

}  // namespace zyl::gui
