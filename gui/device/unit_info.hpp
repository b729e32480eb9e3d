#pragma once

#include <optional>
#include <string>

#include "gui/shell/area.hpp"
#include "gui/shell/observable.hpp"
#include "gui/shell/unit_records.hpp"

namespace zyl::gui {

// The three identity lines of the Device Info texts.
struct IdentityTexts {
  std::string serial = "Serial: --";
  std::string firmware = "FW: --";
  std::string hardware = "HW: --";
};
// Without an identity the placeholders; with one "Serial: {serial}",
// "FW: {firmware}" and "HW: Rev {revision}", "--" standing for empty or
// absent values.
IdentityTexts identity_texts(const std::optional<DeviceIdentity>& identity);

// What the window knows about the connected unit beyond its state: the
// Device Info texts and counts. The Device pages show them.
class UnitInfo : public Area {
 public:
  void show_identity(const std::optional<DeviceIdentity>& identity);
  // Back to the texts of no unit (disconnect).
  void clear();

  Observable<std::string> device_serial_text{"Serial: --"};
  Observable<std::string> device_firmware_text{"FW: --"};
  Observable<std::string> device_hardware_text{"HW: --"};
  Observable<std::string> device_custom_name{""};
  Observable<std::string> device_custom_name_text{"Custom name: --"};
  Observable<std::string> unit_device_heading_text{"SN: --"};
  Observable<std::string> remote_clients_text{""};
  Observable<std::string> device_mode{"Spur Mode: Normal"};
  Observable<std::string> device_mode_text{"Device mode: --"};
  Observable<bool> multi_session_enabled{false};
  Observable<int> controller_count{0};
  Observable<int> remote_client_count{0};
};

}  // namespace zyl::gui
