// A firmware update the way the server runs it: *RST over the application's
// link, then the flasher on the same line at the bootloader's speed, then the
// restarted application.
#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "instrument/posix_serial_port.hpp"
#include "instrument/zyl_connection.hpp"
#include "sim/fake_clock.hpp"
#include "sim/instrument/pty_server.hpp"
#include "sim/instrument/simulated_instrument.hpp"
#include "sim/instrument/simulated_port.hpp"
#include "update/firmware_updater.hpp"
#include "update/intel_hex.hpp"

namespace zyl::sim {
namespace {

std::shared_ptr<spdlog::logger> quiet_logger() {
  auto logger = std::make_shared<spdlog::logger>("quiet");
  logger->set_level(spdlog::level::off);
  return logger;
}

// One Intel HEX data record of `count` bytes at `address`, checksum included.
std::string data_record(unsigned address, unsigned count) {
  // The address bytes are added separately and the record type 00 adds nothing. The record at 16
  // with 16 bytes starts from 0x10 + 0x00 + 0x10 = 0x20. The address must fit in 16 bits, as its
  // field has four digits.
  unsigned sum = count + (address >> 8) + (address & 0xFF);
  std::string line(":");
  char hex[16];
  std::snprintf(hex, sizeof hex, "%02X%04X00", count, address);
  line += hex;
  for (unsigned i = 0; i < count; ++i) {
    // The pattern depends on the address, so the records differ: the one at 16 starts 10, 17, 1E.
    unsigned byte = (address + i * 7) & 0xFF;
    sum += byte;
    std::snprintf(hex, sizeof hex, "%02X", byte);
    line += hex;
  }
  // Two's complement of the low byte of the sum. Record 0 sums to 16 + 840 = 0x358, so its
  // checksum is 0x100 - 0x58 = 0xA8. The outer mask turns 0x100 into 00 when the low byte is zero;
  // without it three digits would be printed.
  std::snprintf(hex, sizeof hex, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  return line + hex;
}

update::IntelHexImage small_image() {
  std::string file;
  // Records at 0, 16 and so on to 80 give 96 bytes without a gap.
  for (unsigned record = 0; record < 6; ++record) file += data_record(record * 16, 16) + "\n";
  file += ":00000001FF\n";
  return update::parse_intel_hex(file);
}

// The pseudo-terminal's thread acts a moment after the host's write returns.
template <class Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for a condition that came true during the final sleep.
  return predicate();
}

// Changes the power in a copy of the settings and writes the whole copy back, so the other
// settings keep their values.
void set_saved_power(SimulatedInstrument& unit, double dbm) {
  auto settings = unit.settings();
  settings.power_dbm = dbm;
  unit.set_settings(settings);
}

TEST(FirmwareHandover, FlashingOverThePseudoTerminalRestartsTheApplication) {
  auto unit = std::make_shared<SimulatedInstrument>(instrument::system_clock());
  set_saved_power(*unit, 3.0);
  PtyServer server(unit);
  instrument::ZYLConnection connection(false, quiet_logger(), instrument::posix_port_opener());

  connection.connect(server.path());
  connection.write("POWER -7dBm");  // not saved: lost in the restart
  connection.write("*RST");
  connection.disconnect();
  // *RST is handled on the server's thread, so the flasher must not start until the bootloader is
  // seen running.
  ASSERT_TRUE(eventually([&] { return unit->in_bootloader(); }));

  update::ZYLFirmwareUpdater updater(instrument::posix_port_opener());
  auto image = small_image();
  auto result = updater.flash(server.path(), image);
  EXPECT_EQ(result.records, image.lines.size());
  EXPECT_EQ(result.bytes, image.byte_count);
  // Read before the connection opens the line again, since that may set another speed.
  EXPECT_EQ(server.last_baud_rate(), 230400);

  // *BOOT is the flasher's last word.
  ASSERT_TRUE(eventually([&] { return !unit->in_bootloader(); }));

  connection.connect(server.path());
  EXPECT_EQ(connection.query("*IDN?"), "Oltrana,ZYL-7220,4455,V8.41");
  EXPECT_EQ(connection.query("POWER?"), "3.00dBm") << "the saved power-on state returns";
  connection.disconnect();
}

TEST(FirmwareHandover, TheBootloaderHearsOnlyItsOwnSpeedAndTheApplicationNone) {
  auto clock = std::make_shared<FakeClock>();
  auto unit = std::make_shared<SimulatedInstrument>(clock);
  auto hub = std::make_shared<SimulatedPortHub>(clock);
  hub->add_port("/dev/ttyZYL", unit);

  instrument::ZYLConnection connection(false, quiet_logger(), hub->opener(), clock);
  connection.connect("/dev/ttyZYL");
  connection.write("*RST");
  EXPECT_THROW(connection.query("*IDN?"), instrument::CommandTimeoutError)
      << "the application is gone while the bootloader runs";

  instrument::SerialSettings slow{"/dev/ttyZYL", 115200, 0.2, 2.0};
  auto port = hub->opener()(slow);
  port->write("*BOOTMODE\r");
  EXPECT_EQ(port->read_line(), "") << "bytes at 115200 are noise to the bootloader";
  port->close();

  update::ZYLFirmwareUpdater updater(hub->opener(), clock);
  updater.flash("/dev/ttyZYL", small_image());
  EXPECT_FALSE(unit->in_bootloader());
  // Only the *RST above counts: the flasher loads from the bootloader it finds, and leaving it
  // adds no restart.
  EXPECT_EQ(unit->restarts(), 1);
  // This includes the connection's own port, though the test never disconnected it.
  EXPECT_EQ(hub->open_ports(), 0);

  connection.connect("/dev/ttyZYL");
  // No power was set in this test, so the unit comes back with its initial level.
  EXPECT_EQ(connection.query("POWER?"), "-10.00dBm");
}

}  // namespace
}  // namespace zyl::sim
