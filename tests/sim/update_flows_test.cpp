// The server's update flows against the simulated unit in this process (on a
// fake clock), driven by the remote adapter or by the zylctl program: the
// failure rows, and what the instrument goes through.
#include <atomic>
#include <gtest/gtest.h>

#include <spdlog/sinks/null_sink.h>

#include <filesystem>

#include "link/link_test_support.hpp"
#include "link/errors.hpp"
#include "link/network_client.hpp"
#include "link/network_hardware_adapter.hpp"
#include "sim/fake_clock.hpp"
#include "server/firmware_flasher.hpp"
#include "server/firmware_update_service.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"
#include "sim/link/simulated_installer.hpp"
#include "sim/link/simulated_reboot.hpp"
#include "server/software_update_service.hpp"
#include "tests/sim/update_test_support.hpp"
#include "update/digest.hpp"
#include "update/update_upload.hpp"

using namespace zyl::server;

namespace zyl::sim {
namespace {

using link::Json;
using link::testing::eventually;
using link::testing::ProgramRun;

// Runs software and firmware updates from end to end against a real server and a simulated unit
// living in the same process. The fixture builds unit, installer and server on one shared fake
// clock. A test then drives an update through a network adapter or through zylctl, and checks
// three places: the client's reply or output, the phase and message in the server's shared state,
// and what reached the installer or the instrument. The faults are set directly on the server's
// services or on the instrument before the client starts. Adapters must be dropped before the
// server stops.
class UpdateFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unit has to exist before the options are filled in, because the server and the flasher
    // are both built on it.
    link::testing::require_loopback_only();
    quiet = std::make_shared<spdlog::logger>("quiet", std::make_shared<spdlog::sinks::null_sink_mt>());
    SimulatedUnitOptions unit_options;
    unit_options.clock = clock;
    unit_options.logger = quiet;
    unit = make_simulated_unit(unit_options);
    installer = std::make_shared<SimulatedInstaller>(2.0);
    HardwareServerOptions options;
    // Port 0 lets the system pick a free port, so clients must ask server->port() for the real one
    // once the server has started.
    options.port = 0;
    options.discovery = false;
    options.logger = quiet;
    options.clock = clock;
    // The flasher acts on the same unit that the server serves, so a flash shows up in
    // unit.instrument, where the tests count restarts and read records.
    options.firmware_flasher = make_simulated_unit_flasher(unit);
    options.software_installer = installer;
    options.reboot = simulated_reboot();
    // Staging lies inside the temporary folder, where staging_empty() can look for leftovers. The
    // fixture itself does not create it.
    options.software_staging_directory = (folder.path() / "staging").string();
    server = std::make_unique<ZYLHardwareServer>(unit.served, options);
    server->start();
  }
  void TearDown() override {
    // The clients go first, while the server is still running to see them leave.
    adapters.clear();
    server->stop();
  }

  // The reference stays valid when further adapters are connected, since the vector holds pointers
  // and only those move. It dangles after adapters.clear().
  link::NetworkZYL7000Controller& connect_adapter() {
    auto client = std::make_shared<link::ZYLNetworkClient>("127.0.0.1", server->port(), 0.05, 15.0);
    adapters.push_back(std::make_unique<link::NetworkZYL7000Controller>(nullptr, "127.0.0.1", server->port(), client));
    adapters.back()->connect();
    return *adapters.back();
  }

  // Defined beside the firmware tests that use it; it is a member so that it can reach the
  // fixture's unit and server.
  void expect_flash_failure(const BootloaderFaults& faults, const std::string& message);

  ProgramRun zylctl(const std::string& arguments) { return link::testing::run_zylctl(server->port(), arguments); }

  // A section without a phase reads as "", so a comparison fails with a readable value instead of
  // throwing.
  std::string phase(const char* section) const {
    return server->shared_gui_state()[section].value("phase", "");
  }
  std::string message(const char* section) const {
    return server->shared_gui_state()[section].value("message", "");
  }
  // A folder that was never created counts as empty. The existence check must come first, because
  // is_empty throws on a missing path.
  bool staging_empty() const {
    const auto staging = folder.path() / "staging";
    return !std::filesystem::exists(staging) || std::filesystem::is_empty(staging);
  }
  // Returns the full path, ready to be joined into a zylctl argument string.
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    const auto path = folder.path() / name;
    testing::write_file(path, bytes);
    return path;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<spdlog::logger> quiet;
  testing::TempFolder folder;
  SimulatedUnit unit;
  std::shared_ptr<SimulatedInstaller> installer;
  std::unique_ptr<ZYLHardwareServer> server;
  std::vector<std::unique_ptr<link::NetworkZYL7000Controller>> adapters;
};

// --- software ---------------------------------------------------------------

TEST_F(UpdateFlows, SoftwarePackageIsCheckedAndInstalledWhole) {
  // With 60000 bytes the first chunk ends at 24576 (40.96 %) and the second at 49152 (81.92 %).
  // The percentages are cut down, not rounded, hence 40 and 81 below.
  const std::string package = testing::make_package(60000);
  const ProgramRun run = zylctl("update-software --yes " + file("r1.zylupdate", package).string());
  EXPECT_EQ(run.status, 0) << run.out;
  // 24576-byte chunks: 40 %, 81 %, 100 %.
  EXPECT_NE(run.out.find("Uploading ZYL software (40%)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Uploading ZYL software (81%)"), std::string::npos) << run.out;
  // Comparing the whole list shows both that the bytes arrived intact and that they were installed
  // exactly once.
  EXPECT_EQ(installer->installed(), std::vector<std::string>{update::sha256_hex(package)});
  EXPECT_EQ(phase("software_update"), "complete");
  EXPECT_TRUE(staging_empty());
}

TEST_F(UpdateFlows, ShortAcknowledgementAbortsAndCancelsTheUploadOnTheUnit) {
  // Set before zylctl starts, so the fault is already in place when its upload begins.
  server->software_updates()->set_faults(SoftwareUpdateFaults{2});
  const ProgramRun run = zylctl("update-software --yes " + file("r1.zylupdate", testing::make_package(80000)).string());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("The unit did not acknowledge the complete software update chunk"), std::string::npos)
      << run.out;
  EXPECT_EQ(phase("software_update"), "canceled");
  EXPECT_TRUE(installer->installed().empty());
  EXPECT_TRUE(staging_empty());
}

TEST_F(UpdateFlows, DroppedConnectionMidUploadCancelsBothKindsOfUpload) {
  const std::string package = testing::make_package(60000);
  {
    // The reference lives in its own block because the adapter behind it is destroyed at the
    // block's end.
    auto& laptop = connect_adapter();
    const std::string upload = laptop.begin_software_update(laptop.prepare_software_update(), "r1.zylupdate",
                                                            static_cast<std::int64_t>(package.size()),
                                                            update::sha256_hex(package));
    // Offset and result count raw bytes, not base64 characters: 24576 bytes travel as 32768
    // characters, yet 24576 comes back.
    EXPECT_EQ(laptop.upload_software_update_chunk(upload, 0, update::encode_base64(package.substr(0, 24576))), 24576);
    adapters.clear();  // the link drops mid-upload
  }
  // The server learns of the drop on its own, some time after the client has gone, so the phase is
  // polled rather than read once.
  EXPECT_TRUE(eventually([&] { return phase("software_update") == "canceled"; })) << phase("software_update");
  EXPECT_TRUE(staging_empty());

  const auto firmware = update::prepare_firmware_bytes("fw.hex", testing::make_hex_file(40));
  {
    auto& laptop = connect_adapter();
    // A firmware upload must quote the picker request it answers, so the file request comes first
    // and its id is passed on.
    const Json reply = laptop.request_firmware_file();
    const std::string picker = reply["firmware"]["picker_request_id"];
    const std::string upload = laptop.begin_firmware_upload(
        picker, "fw.hex", static_cast<std::int64_t>(firmware.image.raw_size), firmware.raw_sha256,
        static_cast<std::int64_t>(firmware.compressed.size()), firmware.transfer_sha256, "zlib");
    laptop.upload_firmware_chunk(upload, 0, update::encode_base64(firmware.compressed.substr(0, 100)));
    adapters.clear();
  }
  EXPECT_TRUE(eventually([&] { return !server->firmware_updates()->busy(); }));
  // Unlike a software upload, which ends as "canceled", a dropped firmware upload returns to
  // "idle".
  EXPECT_EQ(phase("firmware"), "idle");
  EXPECT_TRUE(installer->installed().empty());
  EXPECT_EQ(unit.instrument->restarts(), 0) << "nothing was flashed";
}

TEST_F(UpdateFlows, DigestMismatchInstallsAndFlashesNothing) {
  auto& laptop = connect_adapter();
  const std::string package = testing::make_package(30000);
  // The declared size is right and only the digest is wrong, as it covers one extra byte. The
  // upload therefore runs to its end and the commit is what fails.
  const std::string upload = laptop.begin_software_update(laptop.prepare_software_update(), "r1.zylupdate",
                                                          static_cast<std::int64_t>(package.size()),
                                                          update::sha256_hex(package + "x"));
  laptop.upload_software_update_chunk(upload, 0, update::encode_base64(package));
  // A plain try block instead of EXPECT_THROW, so that the message text can be compared too.
  try {
    laptop.commit_software_update(upload);
    ADD_FAILURE() << "the commit was accepted";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Software update SHA-256 does not match");
  }
  EXPECT_EQ(phase("software_update"), "failed");
  EXPECT_TRUE(installer->installed().empty());
  EXPECT_TRUE(staging_empty());

  const auto firmware = update::prepare_firmware_bytes("fw.hex", testing::make_hex_file(40));
  const std::string picker = laptop.request_firmware_file()["firmware"]["picker_request_id"];
  // The digest of the raw file is correct here; the one for the compressed transfer belongs to
  // other bytes, so the transfer check alone has to refuse the commit.
  const std::string firmware_upload = laptop.begin_firmware_upload(
      picker, "fw.hex", static_cast<std::int64_t>(firmware.image.raw_size), firmware.raw_sha256,
      static_cast<std::int64_t>(firmware.compressed.size()), update::sha256_hex("other"), "zlib");
  laptop.upload_firmware_chunk(firmware_upload, 0, update::encode_base64(firmware.compressed));
  EXPECT_THROW(laptop.commit_firmware_upload(firmware_upload), link::LinkRejectionError);
  // The client cancels explicitly after the refused commit, and the phase is then expected to be
  // "idle", not "failed" as for software.
  laptop.cancel_firmware_upload(firmware_upload);
  EXPECT_EQ(phase("firmware"), "idle");
  EXPECT_EQ(unit.instrument->restarts(), 0);
}

// --- firmware -----------------------------------------------------------------

TEST_F(UpdateFlows, FirmwareFlashKeepsRfOffUntilAnOperatorSwitchesItOn) {
  // The unit's saved power-on state has RF on; it runs with RF on now.
  auto settings = unit.instrument->settings();
  settings.rf_on = true;
  unit.instrument->set_settings(settings);
  // Starts as true so that the check below also fails if *RST is never seen.
  std::atomic<bool> rf_on_at_restart = true;  // set on the server's flash thread
  unit.instrument->set_command_observer([&](const std::string& line, const InstrumentSnapshot& snapshot) {
    if (line == "*RST") rf_on_at_restart = snapshot.settings.rf_on;
  });
  const std::string hex = testing::make_hex_file(30);
  const ProgramRun run = zylctl("update-firmware --yes " + file("fw.hex", hex).string());
  // Stops the test here on failure, because the parsing below needs the outcome object in the
  // output.
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_FALSE(rf_on_at_restart);
  EXPECT_EQ(unit.instrument->restarts(), 1);
  EXPECT_FALSE(unit.instrument->in_bootloader());
  EXPECT_FALSE(unit.instrument->settings().rf_on) << "the restored power-on state may not bring RF back";
  // Takes the last outcome object and everything after it, skipping the progress text printed
  // before.
  const Json outcome = link::parse_message(run.out.substr(run.out.rfind("{\"outcome\"")));
  EXPECT_EQ(outcome["state"]["rf_state"], "off");
  EXPECT_EQ(phase("firmware"), "complete");
  // Every record the bootloader asked for is the file's, unchanged.
  const auto image = update::parse_intel_hex(hex);
  const auto records = unit.instrument->last_bootloader()->records();
  EXPECT_EQ(records.size(), image.lines.size());
  // Each record carries its index, so the comparison does not depend on the order in which the
  // bootloader asked for them. An index outside the file makes at() throw.
  for (const auto& [index, line] : records) EXPECT_EQ(line, image.lines.at(index));
}

// A bootloader that fails the update leaves the unit in it: the update ends
// in "failed" with the flasher's message and the server knows it lost the
// instrument.
void UpdateFlows::expect_flash_failure(const BootloaderFaults& faults, const std::string& message) {
  unit.instrument->set_bootloader_faults(faults);
  const ProgramRun run = zylctl("update-firmware --yes " + file("fw.hex", testing::make_hex_file(20)).string());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("Firmware update failed: " + message), std::string::npos) << run.out;
  EXPECT_EQ(phase("firmware"), "failed");
  // The parameter hides the fixture's method of the same name, hence this->.
  EXPECT_EQ(this->message("firmware"), message);
  EXPECT_FALSE(unit.instrument->last_bootloader()->confirmed());
  // The connection is made inside the checked expression, so an exception from connecting or from
  // setting the frequency satisfies it.
  EXPECT_THROW(connect_adapter().set_frequency_hz(2e9), std::exception);
}

TEST_F(UpdateFlows, BootloaderThatNeverAnswers) {
  BootloaderFaults faults;
  faults.silent = true;
  expect_flash_failure(faults, "ZYL bootloader did not enter firmware-load mode");
}

TEST_F(UpdateFlows, BootloaderThatRebootsBeforeConfirming) {
  BootloaderFaults faults;
  // This bootloader does answer at first, so the failure comes later than with the silent one and
  // has its own message.
  faults.reboot_after_records = 3;
  expect_flash_failure(faults, "ZYL bootloader rebooted before confirming the firmware image");
}

TEST_F(UpdateFlows, RefusedPickerIsCancelledOnTheUnit) {
  struct Case {
    const char* name;
    std::string arguments;
    const char* output;
  };
  const std::string hex = testing::make_hex_file(10);
  // Serves as standard input for the declined case, which leaves out --yes and so gets asked.
  file("no.txt", "n\n");
  // The first case has valid contents under a wrong extension. In the second, the bytes 00 00 00
  // 01 sum to 1, so the checksum should be FF, and FE is off by one. The third file is valid and
  // only the answer refuses it.
  const Case cases[] = {
      {"wrong extension", "update-firmware --yes " + file("fw.bin", hex).string(),
       "Select a firmware file with a .hex extension"},
      {"invalid file", "update-firmware --yes " + file("bad.hex", ":00000001FE\n").string(),
       "Intel HEX line 1 checksum is invalid"},
      {"declined", "update-firmware " + file("fw.hex", hex).string() + " < " + (folder.path() / "no.txt").string(),
       "Firmware update not started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = zylctl(c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find(c.output), std::string::npos) << run.out;
    EXPECT_EQ(phase("firmware"), "idle");
    EXPECT_EQ(message("firmware"), "Firmware file selection was cancelled");
    // The cases share one server, so each must release the picker before the next can ask for a
    // file.
    EXPECT_FALSE(server->firmware_updates()->busy()) << "the unit no longer waits for a file";
  }
  EXPECT_EQ(unit.instrument->restarts(), 0);
}

TEST_F(UpdateFlows, LostCommitReplyIsUncertainAndTheOutcomeArrivesLater) {
  server->firmware_updates()->set_faults(FirmwareUpdateFaults{true});
  const ProgramRun run = zylctl("update-firmware --yes " + file("fw.hex", testing::make_hex_file(25)).string());
  // The lost reply is no failure for zylctl: it reports the interruption, keeps following the
  // status and exits with 0 once the flash is complete.
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Firmware status confirmation interrupted: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("complete 100%"), std::string::npos) << run.out;
  // One restart shows that the uncertain commit did not lead to a second flash.
  EXPECT_EQ(unit.instrument->restarts(), 1);
}

TEST_F(UpdateFlows, ThePickerGoesToTheComputerInControl) {
  auto& laptop = connect_adapter();
  laptop.acquire_control("bench laptop");
  auto& screen = connect_adapter();  // the unit's own screen holds no control
  // The request comes from the screen, but the picker is addressed to the laptop because that
  // client holds control.
  const Json reply = screen.request_firmware_file();
  EXPECT_EQ(reply["firmware"]["phase"], "selecting");
  EXPECT_EQ(reply["firmware"]["target_client_id"], laptop.client_id());
  // Only the target answers or cancels it.
  EXPECT_THROW(screen.cancel_firmware_picker(reply["firmware"]["picker_request_id"]), link::LinkRejectionError);
  // The same id that was refused from the screen works here, so the refusal depended on who asked
  // and left the picker open.
  laptop.cancel_firmware_picker(reply["firmware"]["picker_request_id"]);
  EXPECT_EQ(phase("firmware"), "idle");
}

}  // namespace
}  // namespace zyl::sim
