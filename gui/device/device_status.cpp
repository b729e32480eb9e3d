/*
 * Turns what is known about the unit into the one line the Device page shows. The factory
 * functions set a kind and the fields that go with it, leaving the others at their defaults.
 * to_text() then picks the wording by kind, so a new kind needs both a factory and a case there.
 */
#include "gui/device/device_status.hpp"

#include <utility>

#include "gui/shell/display_text.hpp"
#include "link/discovery.hpp"

namespace zyl::gui {

DeviceStatus DeviceStatus::message(std::string text) { return {.kind = Kind::message, .text = std::move(text)}; }

DeviceStatus DeviceStatus::searching() { return {.kind = Kind::searching}; }

DeviceStatus DeviceStatus::search_finished(std::size_t found) { return {.kind = Kind::search_finished, .found = found}; }

DeviceStatus DeviceStatus::selected_usb(std::string serial) {
  return {.kind = Kind::selected_usb, .serial = std::move(serial)};
}

DeviceStatus DeviceStatus::selected_lan(std::string serial, std::string host) {
  return {.kind = Kind::selected_lan, .serial = std::move(serial), .host = std::move(host)};
}

DeviceStatus DeviceStatus::offline() { return {.kind = Kind::offline}; }

DeviceStatus DeviceStatus::in_use(std::string serial, std::string owner) {
  return {.kind = Kind::in_use, .serial = std::move(serial), .owner = std::move(owner)};
}

DeviceStatus DeviceStatus::connected(std::string serial, std::string name, std::string firmware, std::string host,
                                     long long devices) {
  return {.kind = Kind::connected,
          .serial = std::move(serial),
          .name = std::move(name),
          .firmware = std::move(firmware),
          .host = std::move(host),
          .devices = devices};
}

std::string DeviceStatus::to_text() const {
  std::string line;
  switch (kind) {
    case Kind::message:
      line = text;
      break;
    case Kind::searching:
      line = link::SEARCHING_TEXT;
      break;
    case Kind::search_finished:
      line = link::discovery_status_text(found);
      break;
    case Kind::selected_usb:
      line = "Selected " + unit_text(serial) + " over USB-B";
      break;
    case Kind::selected_lan:
      line = "Selected " + unit_text(serial) + " at " + host;
      break;
    case Kind::offline:
      line = "Offline";
      break;
    case Kind::in_use:
      line = unit_text(serial) + " is already connected by " + owner + ".";
      break;
    case Kind::connected:
      // An empty firmware version shows as "--", so the line keeps its shape when the unit has not
      // given one.
      line = "Connected to " + unit_text(serial, name) + " FW " + (firmware.empty() ? "--" : firmware) + " at " + host;
      break;
  }
  // The count is added whatever the kind, but the factories other than connected() leave it at 1,
  // which adds nothing. With devices = 3 the line ends in " (3 devices connected)"; a count of 1,
  // 0 or less leaves it as it is.
  if (devices > 1) line += " (" + std::to_string(devices) + " devices connected)";
  return line;
}

}  // namespace zyl::gui
