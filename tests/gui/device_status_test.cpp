// The Device page's status line, kind by kind.
#include <gtest/gtest.h>

#include "gui/device/device_status.hpp"

namespace zyl::gui {
namespace {

// Each row pairs a status with the exact line expected from to_text(). The connected rows also pin
// when the count appears: 0 and 1 devices add nothing, while 2 adds "(2 devices connected)".
TEST(DeviceStatusTest, TextsOfEveryKind) {
  DeviceStatus with_count = DeviceStatus::message("Connected - could not sync device state (timed out)");
  // Set directly on the field, since message() is given only the text. to_text() must then append
  // "(3 devices connected)" after the brackets already there.
  with_count.devices = 3;
  const struct {
    DeviceStatus status;
    std::string text;
  } cases[] = {
      {DeviceStatus::message("Not connected"), "Not connected"},
      {DeviceStatus::searching(), "Searching for ZYL units..."},
      {DeviceStatus::search_finished(0), "No ZYL servers found. Check LAN cable and Pi server."},
      {DeviceStatus::search_finished(2), "Found 2 ZYL server(s). Select one, then press Connect."},
      {DeviceStatus::selected_usb("SN 3420E"), "Selected ZYL-9220T S/N SN 3420E over USB-B"},
      {DeviceStatus::selected_lan("100236", "127.0.0.2"), "Selected ZYL-9220T S/N 100236 at 127.0.0.2"},
      {DeviceStatus::offline(), "Offline"},
      {DeviceStatus::in_use("SN-7", "bench-pc"), "ZYL-9220T S/N SN-7 is already connected by bench-pc."},
      {DeviceStatus::connected("100236", "", "V8.41", "127.0.0.1", 1),
       "Connected to ZYL-9220T S/N 100236 FW V8.41 at 127.0.0.1"},
      {DeviceStatus::connected("100236", "Bench A", "", "127.0.0.1", 0),
       "Connected to ZYL-9220T S/N 100236 (Bench A) FW -- at 127.0.0.1"},
      {DeviceStatus::connected("100236", "Bench A", "V8.41", "127.0.0.1", 2),
       "Connected to ZYL-9220T S/N 100236 (Bench A) FW V8.41 at 127.0.0.1 (2 devices connected)"},
      // A line from elsewhere keeps its own brackets and gains the count.
      {with_count, "Connected - could not sync device state (timed out) (3 devices connected)"},
  };
  // EXPECT rather than ASSERT, so one wrong text does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.status.to_text(), c.text);
}

// The name has brackets of its own, so cutting the text at a bracket to swap the count could
// damage "(Lab (north))".
TEST(DeviceStatusTest, ACountChangeReplacesTheCountOnly) {
  DeviceStatus status = DeviceStatus::connected("1", "Lab (north)", "V1", "127.0.0.1", 2);
  // Changing the field from 2 to 4 is enough, because to_text() is called afterwards and must show
  // the new count once, with no trace of the old one.
  status.devices = 4;
  EXPECT_EQ(status.to_text(), "Connected to ZYL-9220T S/N 1 (Lab (north)) FW V1 at 127.0.0.1 (4 devices connected)");
}

}  // namespace
}  // namespace zyl::gui
