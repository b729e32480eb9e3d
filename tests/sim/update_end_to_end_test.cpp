// Updates across processes on loopback: zylctl drives zyl-sim-server, which
// serves the simulated unit in its own process, or (with --serial) the
// simulated instrument that this test serves behind a pseudo-terminal, over
// the real serial path at the application's and the bootloader's speeds.
#include <gtest/gtest.h>

#include <string>

#include "link/link_test_support.hpp"
#include "sim/instrument/pty_server.hpp"
#include "sim/instrument/simulated_instrument.hpp"
#include "tests/sim/update_test_support.hpp"
#include "tests/support/server_process.hpp"
#include "update/intel_hex.hpp"

namespace zyl::sim {
namespace {

using link::testing::ProgramRun;
using zyl::testing::ServerProcess;

// The instrument lives in this process and the server in another, so the test can compare what the
// bootloader itself recorded with the file, instead of relying on what zylctl prints.
TEST(UpdateEndToEnd, FirmwareFromZylctlThroughTheServerIntoTheBootloaderBehindAPseudoTerminal) {
  link::testing::require_loopback_only();
  auto instrument = std::make_shared<SimulatedInstrument>(instrument::system_clock());
  PtyServer pty(instrument);
  ServerProcess server({"--serial", pty.path(), "--poll", "0"});
  ASSERT_GT(server.port(), 0) << "the server did not start on " << pty.path();

  testing::TempFolder folder;
  const std::string hex = testing::make_hex_file(120, 11);
  // The same text goes to zylctl as a file and through the parser below, so the expected records
  // come from the very bytes that were sent.
  testing::write_file(folder.path() / "release.hex", hex);
  const ProgramRun run =
      link::testing::run_zylctl(server.port(), "update-firmware --yes --timeout 120 " + (folder.path() / "release.hex").string());
  ASSERT_EQ(run.status, 0) << run.out;

  const auto image = update::parse_intel_hex(hex);
  const auto bootloader = instrument->last_bootloader();
  // Stops the test here, since the checks below go through this pointer.
  ASSERT_TRUE(bootloader);
  EXPECT_EQ(bootloader->announced_bytes(), image.byte_count);
  // Every record the bootloader asked for arrived as the file has it, and
  // *BOOT came last.
  const auto records = bootloader->records();
  for (const std::size_t index : bootloader->requests()) {
    ASSERT_TRUE(records.contains(index)) << index;
    EXPECT_EQ(records.at(index), image.lines.at(index)) << index;
  }
  // The loop covers only the indexes that were asked for, so a bootloader that stopped asking
  // halfway would pass it. The count closes that gap: it needs as many records as the file has
  // lines.
  EXPECT_EQ(records.size(), image.lines.size());
  EXPECT_EQ(bootloader->checksum_errors(), 0u);
  EXPECT_EQ(bootloader->commands().back(), "*BOOT");
  EXPECT_TRUE(bootloader->booted());
  EXPECT_EQ(instrument->restarts(), 1);
  EXPECT_FALSE(instrument->in_bootloader());

  // The controller came back and read the state again; zylctl shows it.
  const auto outcome = link::parse_message(run.out.substr(run.out.rfind("{\"outcome\"")));
  // Progress lines come before the result, so the JSON was cut from the last {"outcome" in the
  // output. Without one, rfind returns npos and substr throws, which fails the test.
  EXPECT_EQ(outcome["outcome"], "complete");
  EXPECT_EQ(outcome["state"]["rf_state"], "off");
  EXPECT_EQ(outcome["firmware_version"], "V8.41");
  const ProgramRun state = link::testing::run_zylctl(server.port(), "state");
  // A second zylctl run asks the same server, which must therefore still answer after the update
  // it carried out.
  EXPECT_EQ(state.status, 0) << state.out;
  EXPECT_GT(instrument->received_count(), 0u);
  EXPECT_TRUE(instrument->ever_received("*IDN?"));
}

TEST(UpdateEndToEnd, SoftwarePackageInstalledAcrossASimulatedReboot) {
  link::testing::require_loopback_only();
  testing::TempFolder folder;
  const auto staging = folder.path() / "staging";
  ServerProcess server({"--simulated-reboot-seconds", "1", "--software-staging", staging.string(), "--poll", "0"});
  ASSERT_GT(server.port(), 0);
  testing::write_file(folder.path() / "r2.zylupdate", testing::make_package(200000, "2026.12.2"));
  const ProgramRun run =
      link::testing::run_zylctl(server.port(), "update-software --yes --timeout 120 " + (folder.path() / "r2.zylupdate").string());
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("The unit is away"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("The unit is back"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("complete 100%: Software update installed"), std::string::npos) << run.out;
  // is_empty throws for a path that does not exist, so this also requires that the staging folder
  // was made and is still in place.
  EXPECT_TRUE(std::filesystem::is_empty(staging)) << "the staged package is gone";
}

TEST(UpdateEndToEnd, SoftwareFailureReportedByTheUnitEndsWithItsMessage) {
  link::testing::require_loopback_only();
  testing::TempFolder folder;
  ServerProcess server({"--simulated-install-failure", "Package signature is not trusted", "--poll", "0"});
  ASSERT_GT(server.port(), 0);
  testing::write_file(folder.path() / "r3.zylupdate", testing::make_package(1000));
  const ProgramRun run =
      link::testing::run_zylctl(server.port(), "update-software --yes --timeout 120 " + (folder.path() / "r3.zylupdate").string());
  // The reason given to the server on its command line must come out of zylctl word for word,
  // together with a failing exit status.
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("Software update failed: Package signature is not trusted"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace zyl::sim
