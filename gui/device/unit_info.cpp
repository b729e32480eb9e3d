/*
 * Turns a unit's optional identity into display texts and sets the observables with them. Both
 * show_identity() and clear() go through identity_texts(), so the identity placeholders come from
 * the defaults of IdentityTexts.
 */
#include "gui/device/unit_info.hpp"

namespace zyl::gui {

namespace {

std::string or_dashes(const std::string& value) { return value.empty() ? "--" : value; }

}  // namespace

IdentityTexts identity_texts(const std::optional<DeviceIdentity>& identity) {
  IdentityTexts texts;
  if (!identity) return texts;
  texts.serial = "Serial: " + or_dashes(identity->serial_number);
  texts.firmware = "FW: " + or_dashes(identity->firmware_version);
  // Presence decides here: a revision of 0 gives "HW: Rev 0", an absent one "HW: Rev --".
  texts.hardware =
      "HW: Rev " + (identity->hardware_revision ? std::to_string(*identity->hardware_revision) : std::string("--"));
  return texts;
}

void UnitInfo::show_identity(const std::optional<DeviceIdentity>& identity) {
  auto texts = identity_texts(identity);
  device_serial_text.set(texts.serial);
  device_firmware_text.set(texts.firmware);
  device_hardware_text.set(texts.hardware);
}

void UnitInfo::clear() {
  show_identity(std::nullopt);
  device_custom_name_text.set("Custom name: --");
  multi_session_enabled.set(false);
  controller_count.set(0);
  remote_client_count.set(0);
}

}  // namespace zyl::gui
