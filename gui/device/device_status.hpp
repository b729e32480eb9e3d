#pragma once

#include <cstddef>
#include <string>

namespace zyl::gui {

// The Device page's status line: what the window knows about finding,
// choosing and reaching a unit. Built as a value and turned into its text in
// one place, so a change of one part (the count of connected windows) never
// has to pick the line apart.
struct DeviceStatus {
  enum class Kind {
    message,          // `text` as it stands
    searching,        // a search runs
    search_finished,  // `found` units listed
    selected_usb,     // the unit `serial` chosen over USB-B
    selected_lan,     // the unit `serial` chosen at `host`
    offline,          // the chosen unit did not answer
    in_use,           // the chosen unit is held by `owner`
    connected,        // connected to `serial` (custom `name`) with `firmware` at `host`
  };

  Kind kind = Kind::message;
  std::string text{};
  std::string serial{};
  std::string name{};
  std::string firmware{};
  std::string host{};
  std::string owner{};
  std::size_t found = 0;
  // Windows that control the unit; more than one is added to the line.
  long long devices = 1;

  static DeviceStatus message(std::string text);
  static DeviceStatus searching();
  static DeviceStatus search_finished(std::size_t found);
  static DeviceStatus selected_usb(std::string serial);
  static DeviceStatus selected_lan(std::string serial, std::string host);
  static DeviceStatus offline();
  static DeviceStatus in_use(std::string serial, std::string owner);
  static DeviceStatus connected(std::string serial, std::string name, std::string firmware, std::string host,
                                long long devices);

  std::string to_text() const;
};

}  // namespace zyl::gui
