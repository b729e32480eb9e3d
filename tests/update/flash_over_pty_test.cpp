// The flasher on the real termios port and the real clock, against the
// simulated bootloader served on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "instrument/posix_serial_port.hpp"
#include "sim/fake_clock.hpp"
#include "sim/instrument/pty_server.hpp"
#include "sim/instrument/simulated_instrument.hpp"
#include "sim/update/simulated_bootloader.hpp"
#include "update/firmware_updater.hpp"
#include "update/update_test_support.hpp"

namespace zyl::update {
namespace {

// The terminal's thread acts a moment after the host's write returns.
template <class Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(FlashOverPty, ProgramsARealImageOnARealClock) {
  auto bootloader = std::make_shared<sim::SimulatedBootloader>(instrument::system_clock());
  sim::PtyServer server(bootloader);
  const IntelHexImage image = parse_intel_hex(testing::real_firmware_hex());
  int last_percent = 0;

  ZYLFirmwareUpdater updater;  // termios port, system clock
  const FlashResult result =
      updater.flash(server.path(), image, [&](int percent, const std::string&) { last_percent = percent; });

  EXPECT_EQ(result.records, image.lines.size());
  EXPECT_EQ(result.bytes, image.byte_count);
  EXPECT_EQ(last_percent, 100);
  EXPECT_EQ(server.last_baud_rate(), 230400);
  std::vector<std::string> flashed;
  for (const auto& [index, line] : bootloader->records()) flashed.push_back(line);
  EXPECT_EQ(flashed, image.lines);
  // *BOOT may still be on its way through the terminal when flash() returns.
  EXPECT_TRUE(eventually([&] { return bootloader->booted(); }));
}

TEST(FlashOverPty, UnitRestartedIntoItsBootloaderTakesTheImageAndRunsAgain) {
  auto unit = std::make_shared<sim::SimulatedInstrument>(instrument::system_clock());
  sim::PtyServer server(unit);
  {
    // The caller's job: restart the application and let go of its port.
    instrument::PosixSerialPort application({server.path(), 115200, 0.2, 1.0});
    application.write("*RST\n");
    application.close();
  }
  ASSERT_TRUE(eventually([&] { return unit->in_bootloader(); }));

  const IntelHexImage image = parse_intel_hex(testing::hex_file_of_records(40));
  EXPECT_EQ(ZYLFirmwareUpdater().flash(server.path(), image).records, 40u);
  EXPECT_TRUE(eventually([&] { return !unit->in_bootloader(); }));
  EXPECT_EQ(unit->restarts(), 1);
}

TEST(FlashOverPty, MissingPortIsReportedWithTheSystemError) {
  // Real opens of a path that does not exist, but on a fake clock.
  auto clock = std::make_shared<sim::FakeClock>();
  ZYLFirmwareUpdater updater(instrument::posix_port_opener(), clock);
  try {
    updater.flash("/dev/zyl-no-such-port", parse_intel_hex(testing::hex_file_of_records(2)));
    ADD_FAILURE();
  } catch (const FirmwareUpdateError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Unable to open ZYL bootloader on /dev/zyl-no-such-port: ", 0), 0u)
        << error.what();
  }
  EXPECT_EQ(clock->sleeps().size(), 24u);
}

}  // namespace
}  // namespace zyl::update
