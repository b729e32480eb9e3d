/*
 * Checks the in-memory serial port and the hub that opens such ports by name. A scripted device
 * stands at the far end: it records what the port writes and supplies the bytes the port reads,
 * while a fake clock records the time-outs instead of waiting them out. The failure tests close,
 * vanish or unplug a port, then check that later use throws SerialPortError and that the count of
 * open ports stays right.
 */
#include "sim/instrument/simulated_port.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "sim/fake_clock.hpp"

namespace zyl::sim {
namespace {

using instrument::SerialPortError;
using instrument::SerialSettings;

// Records what it was sent and hands out whatever the test queued.
class ScriptedDevice : public SerialDevice {
 public:
  void receive(std::string_view bytes, int baud_rate) override {
    // The bytes are copied into a string of their own, since the view need not stay valid after
    // the call returns.
    received.emplace_back(std::string(bytes), baud_rate);
    output += reply_to_each_write;
  }
  // Hands over the queued bytes and leaves the queue empty, so each byte is delivered once.
  std::string take_output() override { return std::exchange(output, {}); }

  std::vector<std::pair<std::string, int>> received;
  std::string output;
  // Empty unless a test sets it, so by default a write queues no answer.
  std::string reply_to_each_write;
};

// Sets just the name and the speed; other fields, such as any time-out, keep the defaults of
// SerialSettings.
SerialSettings settings(std::string port = "/dev/ttySIM0", int baud = 115200) {
  SerialSettings s;
  s.port = std::move(port);
  s.baud_rate = baud;
  return s;
}

struct PortFixture : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
};

TEST_F(PortFixture, WritesReachTheDeviceAtTheOpenedSpeed) {
  // A speed other than the helper's default of 115200, so the check below proves that the opened
  // setting is passed on.
  SimulatedPort port(device, clock, settings("/dev/ttySIM0", 230400));
  port.write("*IDN?\n");
  ASSERT_EQ(device->received.size(), 1u);
  EXPECT_EQ(device->received[0].first, "*IDN?\n");
  EXPECT_EQ(device->received[0].second, 230400);
}

TEST_F(PortFixture, ReadsOneLineAtATimeAndWaitsOutTheTimeoutForAPartialLine) {
  SimulatedPort port(device, clock, settings());
  // One delivery holds two whole lines and a fragment. The port must split it, keep each line
  // ending as sent, and hold the rest for later reads.
  device->output = "ON\r\nOFF\n5.02";
  EXPECT_EQ(port.read_line(), "ON\r\n");
  EXPECT_EQ(port.read_line(), "OFF\n");
  EXPECT_TRUE(clock->sleeps().empty()) << "whole lines come back without waiting";
  EXPECT_EQ(port.read_line(), "5.02");
  // One wait of the full 3.5 s, after which the fragment is returned without a line ending; a
  // caller can tell a partial line by that.
  EXPECT_EQ(clock->sleeps(), std::vector<double>{3.5});
  // Nothing left: the read waits the time-out again and returns nothing.
  EXPECT_EQ(port.read_line(), "");
  EXPECT_EQ(clock->sleeps().size(), 2u);
}

TEST_F(PortFixture, DiscardDropsBufferedAndPendingOutput) {
  SimulatedPort port(device, clock, settings());
  device->output = "stale\nhalf";
  EXPECT_EQ(port.read_line(), "stale\n");  // "half" stays buffered
  device->output = "more\n";               // and this is still in the device
  // Both places must be emptied. If the buffer survived, the next read would begin with "half"; if
  // the device's output did, it would return "more\n" first.
  port.discard_input();
  device->output = "fresh\n";
  EXPECT_EQ(port.read_line(), "fresh\n");
}

TEST_F(PortFixture, CloseIsIdempotentAndLaterUseFails) {
  auto switches = std::make_shared<PortSwitches>();
  SimulatedPort port(device, clock, settings(), switches);
  EXPECT_EQ(switches->open_ports.load(), 1);
  port.close();
  // The second close must not lower the counter again, or the count below would be -1 instead of
  // 0.
  port.close();
  EXPECT_EQ(switches->open_ports.load(), 0);
  EXPECT_FALSE(port.is_open());
  EXPECT_THROW(port.write("X\n"), SerialPortError);
  EXPECT_THROW(port.read_line(), SerialPortError);
  EXPECT_THROW(port.discard_input(), SerialPortError);
}

TEST_F(PortFixture, AVanishedPortFailsFromItsNextOperationOn) {
  SimulatedPort port(device, clock, settings());
  port.write("A\n");
  port.vanish();
  // The loss shows as an exception from the operation itself, and the size check below proves that
  // "B\n" was stopped before the device.
  EXPECT_THROW(port.write("B\n"), SerialPortError);
  EXPECT_THROW(port.read_line(), SerialPortError);
  EXPECT_EQ(device->received.size(), 1u) << "nothing reaches the device after the port is gone";
  port.close();  // closing a vanished port still works
}

TEST_F(PortFixture, HubOpensRegisteredNamesOnlyAndCountsOpenPorts) {
  auto hub = std::make_shared<SimulatedPortHub>(clock);
  hub->add_port("/dev/ttySIM0", device);
  auto open = simulated_port_opener(hub);

  EXPECT_THROW(open(settings("/dev/ttyUSB9")), SerialPortError);
  // A refused name counts as a failed open and must not add to the open ports.
  EXPECT_EQ(hub->failed_opens(), 1);

  auto port = open(settings("/dev/ttySIM0"));
  EXPECT_EQ(hub->open_ports(), 1);
  port->write("X\n");
  EXPECT_EQ(device->received.at(0).second, 115200);
  port.reset();  // dropped without close: still counted as closed
  EXPECT_EQ(hub->open_ports(), 0);

  hub->remove_port("/dev/ttySIM0");
  EXPECT_THROW(open(settings("/dev/ttySIM0")), SerialPortError);
}

TEST_F(PortFixture, UnplugAfterCountsWritesAndReadsThenBlocksOpening) {
  auto hub = std::make_shared<SimulatedPortHub>(clock);
  hub->add_port("sim", device);
  device->reply_to_each_write = "OK\n";
  auto port = hub->opener()(settings("sim"));

  // The count covers reads and writes together: writing A is the first, reading OK the second, and
  // writing B the third, which fails.
  hub->unplug_after(3);
  port->write("A\n");
  EXPECT_EQ(port->read_line(), "OK\n");
  EXPECT_THROW(port->write("B\n"), SerialPortError);  // the third operation
  EXPECT_TRUE(hub->unplugged());
  EXPECT_THROW(port->read_line(), SerialPortError);
  // While unplugged, even a registered name cannot be opened, so a host cannot reconnect before
  // replug().
  EXPECT_THROW(hub->opener()(settings("sim")), SerialPortError);
  // The port still counts as open after the failure; closing it is what brings the count back to
  // 0.
  port->close();
  EXPECT_EQ(hub->open_ports(), 0);

  hub->replug();
  // Traffic resumes on a newly opened port, with the name still registered and no second
  // add_port() needed.
  auto again = hub->opener()(settings("sim"));
  again->write("C\n");
  EXPECT_EQ(again->read_line(), "OK\n");
}

TEST_F(PortFixture, SingleDeviceOpenerRefusesOtherNames) {
  auto open = simulated_port_opener("/dev/ttyZYL", device, clock);
  EXPECT_THROW(open(settings("/dev/ttyACM0")), SerialPortError);
  // The opened port is a temporary, destroyed at the end of this statement, so nothing has to
  // close it by hand.
  EXPECT_NO_THROW(open(settings("/dev/ttyZYL"))->write("A\n"));
}

}  // namespace
}  // namespace zyl::sim
