/*
 * Checks the pigpio client connection against a fake daemon that it reaches by address, as it
 * would the real one. One test drives an I2C chip through open, write, read and close; the next
 * follows pin reports from the daemon through a pipe into the report parser. The last checks the
 * policy that keeps connections on the local machine.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "frontpanel/burst_decoder.hpp"
#include "frontpanel/pigpio_connection.hpp"
#include "frontpanel/keypad_codes.hpp"
#include "frontpanel_test_support.hpp"
#include "sim/frontpanel/fake_pigpio_daemon.hpp"
#include "sim/frontpanel/fake_tca8418.hpp"

namespace zyl::frontpanel {
namespace {

// The real client library against the fake daemon: the protocol both sides
// must agree on.
TEST(PigpioDaemon, I2CRegisterAccessReachesTheDevice) {
  sim::FakePigpioDaemon daemon;
  auto chip = std::make_shared<sim::FakeTca8418>();
  daemon.add_i2c_device(1, 0x34, chip);
  PigpiodConnection pi(daemon.address());
  ASSERT_TRUE(pi.connected());

  EXPECT_LT(pi.i2c_open(1, 0x35, 0), 0) << "no device there";
  const int handle = pi.i2c_open(1, 0x34, 0);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(pi.i2c_write_byte_data(handle, REG_GPIO_INT_EN3, 0x03), 0);
  EXPECT_EQ(chip->register_value(REG_GPIO_INT_EN3), 0x03);
  // 0x81 is the press bit 0x80 with key number 1. Reading the register takes the event out of the
  // queue, so the second read gives 0 for empty.
  chip->press(1);
  EXPECT_EQ(pi.i2c_read_byte_data(handle, REG_KEY_EVENT_A), 0x81);
  EXPECT_EQ(pi.i2c_read_byte_data(handle, REG_KEY_EVENT_A), 0);
  chip->fail_reads(REG_INT_STAT, -83);
  EXPECT_EQ(pi.i2c_read_byte_data(handle, REG_INT_STAT), -83) << "device errors come back as they are";
  EXPECT_EQ(pi.i2c_close(handle), 0);
  EXPECT_LT(pi.i2c_read_byte_data(handle, REG_INT_STAT), 0) << "closed handle";
  pi.stop();
  EXPECT_TRUE(testing::eventually([&] { return daemon.live_connections() == 0; }));
}

TEST(PigpioDaemon, NotificationsArriveOnThePipeAsReports) {
  sim::FakePigpioDaemon daemon;
  PigpiodConnection pi(daemon.address());
  ASSERT_TRUE(pi.connected());
  const int handle = pi.notify_open();
  ASSERT_GE(handle, 0);
  // Opened without blocking, so a report that never comes makes the read fail at once instead of
  // hanging the test.
  const int fd = ::open(daemon.notify_pipe_path(handle).c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  daemon.send_report(100, 0x4);  // not begun yet: nothing is written
  // The mask 0x0C is 0x4 | 0x8, so the first report was held back only because the handle had not
  // begun.
  ASSERT_EQ(pi.notify_begin(handle, 0x0C), 0);
  daemon.send_report(200, 0x8);

  uint8_t bytes[64];
  // The buffer has room for five reports, so 12 bytes prove that exactly one was written.
  ASSERT_EQ(::read(fd, bytes, sizeof bytes), 12);
  const auto report = NotificationReport::parse(std::span<const uint8_t, 12>(bytes, 12));
  EXPECT_EQ(report.tick, 200u);
  EXPECT_EQ(report.level, 0x8u);
  EXPECT_EQ(report.flags, 0);

  EXPECT_EQ(pi.notify_pause(handle), 0);
  EXPECT_EQ(pi.notify_close(handle), 0);
  EXPECT_EQ(daemon.open_notify_handles(), 0);
  ::close(fd);
}

TEST(PigpioDaemon, LoopbackOnlyModeRefusesOtherHostsBeforeConnecting) {
  ASSERT_STREQ(std::getenv("ZYL_LOOPBACK_ONLY"), "1");
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {{"127.0.0.1", true}, {"127.8.9.10", true}, {"localhost", true}, {"::1", true},
                        {"192.0.2.1", false}, {"192.168.7.2", false}, {"10.0.0.1", false}, {"unit.example", false}, {"128.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(host_allowed_by_loopback_policy(c.host), c.allowed) << c.host;

  // A documentation address: should the guard ever fail, nothing real is reached.
  PigpiodConnection pi({"192.0.2.1", "8888"});
  EXPECT_FALSE(pi.connected());
}

}  // namespace
}  // namespace zyl::frontpanel
