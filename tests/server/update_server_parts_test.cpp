// Parts of the server's update flows that the simulated unit does not reach:
// the external installer, the outcome left across a real reboot, and what
// clients see while the flasher owns the instrument.
#include <gtest/gtest.h>

#include <spdlog/sinks/null_sink.h>

#include <condition_variable>
#include <mutex>

#include "link/errors.hpp"
#include "link/link_test_support.hpp"
#include "link/network_client.hpp"
#include "link/network_hardware_adapter.hpp"
#include "sim/fake_clock.hpp"
#include "server/firmware_flasher.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"
#include "server/software_installer.hpp"
#include "tests/sim/update_test_support.hpp"
#include "tests/support/built_program.hpp"
#include "update/digest.hpp"
#include "update/update_upload.hpp"

using namespace zyl::server;

namespace zyl::sim {
namespace {

using link::Json;
using link::testing::eventually;

// The installer appends the package path to the given command. With sh -c, the word after the
// script becomes $0, so the path arrives as $1; the trailing "installer" in each row fills the $0
// place.
TEST(ExternalProgramInstaller, ExitStatusDecidesAndTheLastLineIsTheReason) {
  struct Case {
    std::vector<std::string> program;
    double timeout;
    bool installed;
    const char* message;
  };
  // The second row puts its reason on stderr after a line on stdout, so both streams have to be
  // collected for the last line to be found. With no output at all, the exit status stands in for
  // the reason.
  const Case cases[] = {
      {{"/bin/sh", "-c", "echo unpacking; exit 0", "installer"}, 10.0, true, "Software update installed"},
      {{"/bin/sh", "-c", "echo checking; echo Package signature is not trusted >&2; exit 3", "installer"}, 10.0, false,
       "Package signature is not trusted"},
      {{"/bin/sh", "-c", "exit 4", "installer"}, 10.0, false, "The software installer failed (exit status 4)"},
      {{"/bin/sh", "-c", "sleep 30", "installer"}, 0.3, false, "The software installer did not finish in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.back());
    ExternalProgramInstaller installer(c.program, c.timeout);
    // The scripts never open the package, so the file need not exist.
    const InstallOutcome outcome = installer.install("/tmp/package with blanks.zylupdate");
    EXPECT_EQ(outcome.installed, c.installed);
    EXPECT_EQ(outcome.message, c.message);
  }
  // The package path is one argument, whatever it holds.
  testing::TempFolder folder;
  const auto marker = folder.path() / "seen";
  // Here $0 is the marker file and $1 the package path. printf '%s' adds no newline, so the marker
  // holds exactly the bytes of the argument.
  ExternalProgramInstaller installer({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$0\"", marker.string()});
  // If the path were pasted into a command line for a shell, the part after the semicolon would
  // run and create the file that is checked for below.
  EXPECT_TRUE(installer.install("/tmp/a; touch /tmp/zyl-should-not-exist").installed);
  std::ifstream seen(marker);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(seen), {}), "/tmp/a; touch /tmp/zyl-should-not-exist");
  EXPECT_FALSE(std::filesystem::exists("/tmp/zyl-should-not-exist"));
}

TEST(ExternalProgramInstaller, AProgramThatCannotStartIsNamedWithTheReason) {
  if (zyl::testing::under_emulation()) {
    GTEST_SKIP() << "user-mode emulation runs posix_spawn's vfork as a fork, so a failed exec shows as exit "
                    "status 127 instead of an error from posix_spawn";
  }
  // A program that cannot be started is an ordinary failed outcome, not an exception, so install()
  // still returns a message for the user.
  ExternalProgramInstaller installer({"/nonexistent/zyl-updater"}, 10.0);
  const InstallOutcome outcome = installer.install("/tmp/package with blanks.zylupdate");
  EXPECT_FALSE(outcome.installed);
  EXPECT_EQ(outcome.message, "Cannot start /nonexistent/zyl-updater: No such file or directory");
}

// A flasher that waits for the test between its steps.
class SteppedFlasher final : public InstrumentFirmwareFlasher {
 public:
  // Each wait comes after a report, so once waiting_at(1) is true "preparing" has been reported,
  // and once waiting_at(2) is true so have "bootloader" and "flashing". The image is ignored.
  void flash(const update::IntelHexImage&, const FlashPhaseReport& report) override {
    report("preparing", 0, "Stopping");
    wait_for_step(1);
    report("bootloader", 8, "ZYL bootloader connected");
    report("flashing", 50, "Programming firmware record 2 of 3");
    wait_for_step(2);
    report("reconnecting", 100, "Firmware update complete; rebooting ZYL");
  }
  void recover() override {}
  // Steps are counted, not signalled once, so a step given before the flasher reaches its wait is
  // not lost.
  void step() {
    std::lock_guard guard(mutex_);
    ++step_;
    cv_.notify_all();
  }
  // True only while the flasher is held at that step. Tests poll it to know where the flash stands
  // before they act.
  bool waiting_at(int step) {
    std::lock_guard guard(mutex_);
    return waiting_ == step;
  }

 private:
  void wait_for_step(int step) {
    std::unique_lock guard(mutex_);
    // Set under the mutex that the wait below lets go of, so a test that sees this value knows the
    // flasher is already blocked.
    waiting_ = step;
    // The comparison is "at least", so spurious wakeups go back to waiting and steps already
    // granted pass straight through.
    cv_.wait(guard, [&] { return step_ >= step; });
    waiting_ = 0;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  int step_ = 0;
  int waiting_ = 0;
};

// A test calls start() first, since connect_adapter() needs the running server's port. The fixture
// owns the unit, the server and the adapters until TearDown.
struct ServerParts : ::testing::Test {
  void start(HardwareServerOptions options) {
    link::testing::require_loopback_only();
    quiet = std::make_shared<spdlog::logger>("quiet", std::make_shared<spdlog::sinks::null_sink_mt>());
    SimulatedUnitOptions unit_options;
    unit_options.clock = clock;
    unit_options.logger = quiet;
    unit = make_simulated_unit(unit_options);
    // Port 0 lets the system pick a free one, which connect_adapter() then asks the server for.
    // These settings replace whatever the test passed in.
    options.port = 0;
    options.discovery = false;
    options.logger = quiet;
    options.clock = clock;
    server = std::make_unique<ZYLHardwareServer>(unit.served, options);
    server->start();
  }
  void TearDown() override {
    // The adapters go first, so they are destroyed while their server is still running. The server
    // pointer is null if start() never got as far as creating it.
    adapters.clear();
    if (server) server->stop();
  }
  // The reference stays valid until TearDown even when more adapters are added: a growing vector
  // moves the owning pointers, not the controllers they point to.
  link::NetworkZYL7000Controller& connect_adapter() {
    auto client = std::make_shared<link::ZYLNetworkClient>("127.0.0.1", server->port(), 0.05, 15.0);
    adapters.push_back(std::make_unique<link::NetworkZYL7000Controller>(nullptr, "127.0.0.1", server->port(), client));
    adapters.back()->connect();
    return *adapters.back();
  }

  // The unit and the server are given this same clock, so both see the same time.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<spdlog::logger> quiet;
  SimulatedUnit unit;
  std::unique_ptr<ZYLHardwareServer> server;
  link::testing::MessageLog phases;  // outlives the adapters whose callbacks fill it
  std::vector<std::unique_ptr<link::NetworkZYL7000Controller>> adapters;
};

TEST_F(ServerParts, OutcomeLeftAcrossARebootIsReportedOnceAtStart) {
  testing::TempFolder folder;
  const auto status = folder.path() / "status.json";
  testing::write_file(status, R"({"phase": "FAILED", "message": "Restored the previous release"})");
  HardwareServerOptions options;
  options.software_status_file = status.string();
  // The status file has to be written before this call, because its outcome is taken up as the
  // server starts.
  start(options);
  const Json section = connect_adapter().get_shared_gui_state()["software_update"];
  // The file says "FAILED"; clients are given the phase in lower case.
  EXPECT_EQ(section["phase"], "failed");
  EXPECT_EQ(section["message"], "Restored the previous release");
  // With the file gone, a later start has no old outcome to report again.
  EXPECT_FALSE(std::filesystem::exists(status));
}

// The laptop uploads while the screen watches and tries commands. The stepped flasher holds the
// flash still at two points, so the checks between them do not depend on timing.
TEST_F(ServerParts, WhileTheFlasherOwnsTheInstrumentCommandsWaitForTheOutcome) {
  auto flasher = std::make_shared<SteppedFlasher>();
  HardwareServerOptions options;
  options.firmware_flasher = flasher;
  start(options);
  auto& laptop = connect_adapter();
  auto& screen = connect_adapter();
  // Registered before the file is requested, so that the "selecting" phase is logged as well.
  screen.add_shared_gui_state_callback([&](const Json& shared, std::int64_t) { phases(shared["firmware"]); });

  const auto firmware = update::prepare_firmware_bytes("fw.hex", testing::make_hex_file(3));
  // The upload has to present the id handed out by this request.
  const std::string picker = laptop.request_firmware_file()["firmware"]["picker_request_id"];
  update::FirmwareUploadOperations operations;
  operations.begin = [&](auto&&... a) { return laptop.begin_firmware_upload(a...); };
  operations.chunk = [&](auto&&... a) { return laptop.upload_firmware_chunk(a...); };
  operations.commit = [&](const std::string& id) { return laptop.commit_firmware_upload(id); };
  // The commit is answered with "queued" and does not wait for the flash, which is still to be
  // stepped through below.
  EXPECT_EQ(update::upload_firmware(operations, picker, firmware, update::NETWORK_CHUNK_BYTES)["firmware"]["phase"],
            "queued");

  // Without this wait the command below could arrive before the flasher has the instrument and be
  // carried out normally.
  ASSERT_TRUE(eventually([&] { return flasher->waiting_at(1); }));
  try {
    screen.set_rf_enabled(true);
    ADD_FAILURE() << "a command reached the instrument during the flash";
  } catch (const link::LinkRejectionError& error) {
    EXPECT_STREQ(error.what(), "Firmware update in progress");
  }
  EXPECT_EQ(screen.synchronize_core_state().rf_state, instrument::RFState::OFF) << "the last state, not a read";
  // A second update cannot be started while this one runs.
  EXPECT_THROW(screen.request_firmware_file(), link::LinkRejectionError);
  flasher->step();
  ASSERT_TRUE(eventually([&] { return flasher->waiting_at(2); }));
  flasher->step();
  // The flasher's last report is "reconnecting"; "complete" is set by the server after flash()
  // returns, so it has to be waited for.
  ASSERT_TRUE(eventually([&] {
    return server->shared_gui_state()["firmware"]["phase"] == "complete";
  }));
  EXPECT_EQ(screen.set_frequency_hz(2e9), 2e9) << "the instrument is served again";

  std::vector<std::string> seen;
  for (const auto& state : phases.all()) {
    const std::string phase = state.value("phase", "");
    // The same phase may arrive several times in a row, so repeats are folded and only the order
    // of the changes is compared.
    if (seen.empty() || seen.back() != phase) seen.push_back(phase);
  }
  // The first three phases belong to the upload, the next four are the flasher's own reports, and
  // the last is the server's.
  const std::vector<std::string> expected{"selecting", "uploading", "queued", "preparing", "bootloader",
                                          "flashing",  "reconnecting", "complete"};
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace zyl::sim
