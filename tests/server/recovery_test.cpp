// A unit whose synthesizer was left in its bootloader can always be flashed
// again: a fresh server serves without the module, says why, refuses what
// needs it and flashes it back; and a stop requested during a flash waits for
// the flash instead of cutting it short.
#include <gtest/gtest.h>

#include <spdlog/sinks/null_sink.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>

#include "link/errors.hpp"
#include "link/link_test_support.hpp"
#include "link/network_client.hpp"
#include "link/network_hardware_adapter.hpp"
#include "sim/fake_clock.hpp"
#include "sim/instrument/pty_server.hpp"
#include "sim/instrument/simulated_instrument.hpp"
#include "sim/instrument/simulated_port.hpp"
#include "server/firmware_flasher.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"
#include "tests/support/simulated_server.hpp"
#include "tests/sim/update_test_support.hpp"
#include "tests/support/server_process.hpp"
#include "update/firmware_updater.hpp"
#include "update/intel_hex.hpp"
#include "update/update_upload.hpp"

using namespace zyl::server;

namespace zyl::sim {
namespace {

using link::Json;
using link::testing::eventually;
using link::testing::MessageLog;
using link::testing::ProgramRun;
using namespace std::chrono_literals;

const std::string REQUIRED = "A verified device connection is required: ";
const std::string STOPPING = "The unit's server is stopping; no update can start now";

using testing::answer;
using testing::command;

// The module restarts into its bootloader as at the start of a flash.
void restart_into_bootloader(SimulatedInstrument& instrument) {
  instrument.receive("*RST\r", SimulatedInstrument::APPLICATION_BAUD_RATE);
}

// The server's messages up to the first lost connection.
std::vector<Json> until_disconnected(const std::vector<Json>& messages) {
  std::vector<Json> out;
  for (const auto& message : messages) {
    const std::string type = message.value("type", "");
    if (type == "client_disconnected") break;
    if (type != "client_connected") out.push_back(message);
  }
  return out;
}

// What a client sees first from a server without its module: the hello
// (with the identity as far as it is known, so it can connect), then the
// reason. Returns the reason.
std::string expect_unavailable_greeting(const MessageLog& log, const std::string& model = "") {
  EXPECT_TRUE(eventually([&] { return until_disconnected(log.all()).size() >= 2; }));
  const auto messages = until_disconnected(log.all());
  if (messages.size() < 2) return "";
  EXPECT_EQ(messages[0].value("type", ""), "hello");
  EXPECT_TRUE(messages[0]["identity"].is_object());
  EXPECT_EQ(messages[0]["identity"].value("model", "?"), model);
  if (model.empty()) {
    EXPECT_TRUE(messages[0]["capabilities"].is_null());
  }
  EXPECT_EQ(messages[1].value("type", ""), "hardware_error");
  const std::string reason = messages[1].value("error", "");
  EXPECT_FALSE(reason.empty());
  return reason;
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    link::testing::require_loopback_only();
    quiet = std::make_shared<spdlog::logger>("quiet", std::make_shared<spdlog::sinks::null_sink_mt>());
    SimulatedUnitOptions unit_options;
    unit_options.clock = clock;
    unit_options.logger = quiet;
    unit = make_simulated_unit(unit_options);
  }
  void TearDown() override {
    adapters.clear();
    for (auto& client : clients) client->stop();
    if (server) server->stop();
  }

  void start_server(std::shared_ptr<InstrumentFirmwareFlasher> flasher) {
    HardwareServerOptions options;
    options.port = 0;
    options.discovery = false;
    options.logger = quiet;
    options.clock = clock;
    options.firmware_flasher = std::move(flasher);
    server = std::make_unique<ZYLHardwareServer>(unit.served, options);
    server->start();
  }

  // A bare client that keeps every message the server sends it.
  link::ZYLNetworkClient& watch(MessageLog& log) {
    clients.push_back(std::make_unique<link::ZYLNetworkClient>("127.0.0.1", server->port(), 0.05, 15.0));
    clients.back()->add_callback([&log](const Json& message) { log(message); });
    clients.back()->start();
    return *clients.back();
  }

  link::NetworkZYL7000Controller& connect_adapter() {
    auto client = std::make_shared<link::ZYLNetworkClient>("127.0.0.1", server->port(), 0.05, 15.0);
    adapters.push_back(std::make_unique<link::NetworkZYL7000Controller>(nullptr, "127.0.0.1", server->port(), client));
    adapters.back()->connect();
    return *adapters.back();
  }

  std::string firmware_phase() const { return server->shared_gui_state()["firmware"].value("phase", ""); }

  std::filesystem::path firmware_file(unsigned records) {
    const auto path = folder.path() / "release.hex";
    testing::write_file(path, testing::make_hex_file(records));
    return path;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<spdlog::logger> quiet;
  testing::TempFolder folder;
  SimulatedUnit unit;
  std::unique_ptr<ZYLHardwareServer> server;
  MessageLog log, later_log;  // outlive the clients whose callbacks fill them
  std::vector<std::unique_ptr<link::ZYLNetworkClient>> clients;
  std::vector<std::unique_ptr<link::NetworkZYL7000Controller>> adapters;
};

struct LeftInBootloader {
  const char* name;
  // Leaves the unit's module in its bootloader, with the unit's clock.
  std::function<void(SimulatedUnit&)> leave;
};

void PrintTo(const LeftInBootloader& left, std::ostream* out) { *out << left.name; }

class RecoveryFromBootloader : public Recovery, public ::testing::WithParamInterface<LeftInBootloader> {};

TEST_P(RecoveryFromBootloader, AFreshServerServesWithoutTheModuleAndFlashesItBack) {
  GetParam().leave(unit);
  ASSERT_TRUE(unit.instrument->in_bootloader());
  const int restarts = unit.instrument->restarts();

  ASSERT_NO_THROW(start_server(make_simulated_unit_flasher(unit)));
  auto& watcher = watch(log);
  const std::string reason = expect_unavailable_greeting(log);

  // What needs the module is refused with the reason; a reconnection is
  // tried (and fails while the module still sits in its bootloader).
  EXPECT_EQ(answer(watcher, "command", command("set_rf_enabled", {{"enabled", true}})), REQUIRED + reason);
  EXPECT_EQ(answer(watcher, "get_state"), REQUIRED + reason);
  const std::string reconnect = answer(watcher, "command", command("reconnect_hardware"));
  EXPECT_NE(reconnect, "ok");
  EXPECT_EQ(reconnect.rfind(REQUIRED, 0), std::string::npos) << reconnect;
  EXPECT_EQ(answer(watcher, "get_shared_gui_state"), "ok");

  const ProgramRun run =
      link::testing::run_zylctl(server->port(), "update-firmware --yes --timeout 60 " + firmware_file(30).string());
  ASSERT_EQ(run.status, 0) << run.out;
  const Json outcome = link::parse_message(run.out.substr(run.out.rfind("{\"outcome\"")));
  EXPECT_EQ(outcome["state"]["rf_state"], "off");
  EXPECT_EQ(outcome["firmware_version"], "V8.41");

  // Loaded from the bootloader it was in, without another restart.
  EXPECT_EQ(unit.instrument->restarts(), restarts);
  EXPECT_FALSE(unit.instrument->in_bootloader());
  EXPECT_TRUE(unit.instrument->last_bootloader()->booted());
  EXPECT_EQ(firmware_phase(), "complete");

  // Every client hears of the module: a hello with its identity, then its state.
  ASSERT_TRUE(eventually([&] {
    const auto messages = until_disconnected(log.all());
    bool hello = false;
    for (const auto& message : messages) {
      if (message.value("type", "") == "hello" && message["identity"].value("model", "") == "ZYL-7220") hello = true;
      if (hello && message.value("type", "") == "state") return true;
    }
    return false;
  }));
  EXPECT_EQ(answer(watcher, "command", command("set_frequency_hz", {{"frequency_hz", 2e9}})), "ok");
  EXPECT_EQ(unit.instrument->settings().frequency_hz, 2e9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryFromBootloader,
    ::testing::Values(
        LeftInBootloader{"Restarted", [](SimulatedUnit& u) { restart_into_bootloader(*u.instrument); }},
        LeftInBootloader{"CutShortPartWayThroughTheRecords",
                         [](SimulatedUnit& u) {
                           restart_into_bootloader(*u.instrument);
                           update::ZYLFirmwareUpdater updater(simulated_port_opener(u.hub), u.clock);
                           const auto image = update::parse_intel_hex(testing::make_hex_file(40));
                           // The flashing process went away part way through.
                           EXPECT_THROW(updater.flash(SimulatedUnit::PORT_NAME, image,
                                                      [](int percent, const std::string&) {
                                                        if (percent > 40) throw std::runtime_error("power lost");
                                                      }),
                                        std::runtime_error);
                           const auto bootloader = u.instrument->last_bootloader();
                           EXPECT_FALSE(bootloader->records().empty());
                           EXPECT_FALSE(bootloader->confirmed());
                         }}),
    [](const ::testing::TestParamInfo<LeftInBootloader>& info) { return std::string(info.param.name); });

TEST_F(Recovery, AFlashThatFailedIsRepeatedThroughTheSameServer) {
  start_server(make_simulated_unit_flasher(unit));
  auto& watcher = watch(log);
  ASSERT_TRUE(eventually([&] { return log.count("hello") == 1; }));
  BootloaderFaults faults;
  faults.reboot_after_records = 5;  // the bootloader restarts once, part way through
  unit.instrument->set_bootloader_faults(faults);

  const ProgramRun failed =
      link::testing::run_zylctl(server->port(), "update-firmware --yes --timeout 60 " + firmware_file(30).string());
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("ZYL bootloader rebooted before confirming the firmware image"), std::string::npos)
      << failed.out;
  ASSERT_TRUE(unit.instrument->in_bootloader());
  ASSERT_TRUE(eventually([&] { return log.count("hardware_error") == 1; }));
  const std::string reason = log.of_type("hardware_error")[0].value("error", "");
  EXPECT_EQ(answer(watcher, "command", command("set_rf_enabled", {{"enabled", true}})), REQUIRED + reason);

  // A client that comes now still learns which unit this is (it can find
  // and connect to it), then why its module is unavailable.
  watch(later_log);
  EXPECT_EQ(expect_unavailable_greeting(later_log, "ZYL-7220"), reason);

  const ProgramRun repeated =
      link::testing::run_zylctl(server->port(), "update-firmware --yes --timeout 60 " + firmware_file(30).string());
  ASSERT_EQ(repeated.status, 0) << repeated.out;
  EXPECT_EQ(unit.instrument->restarts(), 1) << "the second load started from the bootloader it was in";
  EXPECT_FALSE(unit.instrument->in_bootloader());
  EXPECT_EQ(answer(watcher, "command", command("set_frequency_hz", {{"frequency_hz", 3e9}})), "ok");
}

// A flasher that holds the flash until the test lets it finish.
class HeldFlasher final : public InstrumentFirmwareFlasher {
 public:
  void flash(const update::IntelHexImage&, const FlashPhaseReport& report) override {
    report("flashing", 50, "Programming firmware record 2 of 3");
    std::unique_lock hold(mutex_);
    holding_ = true;
    cv_.wait(hold, [&] { return released_; });
    holding_ = false;
  }
  void recover() override {}
  bool holding() {
    std::lock_guard hold(mutex_);
    return holding_;
  }
  void release() {
    std::lock_guard hold(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool released_ = false;
};

TEST_F(Recovery, StopDuringAFlashWaitsForItAndRefusesNewCommits) {
  auto flasher = std::make_shared<HeldFlasher>();
  // However the test ends, the flash ends too, or the server never stops.
  const std::shared_ptr<void> release_at_end(nullptr, [flasher](void*) { flasher->release(); });
  start_server(flasher);
  auto& watcher = watch(log);
  ASSERT_TRUE(eventually([&] { return log.count("hello") == 1; }));
  auto& laptop = connect_adapter();
  const auto firmware = update::prepare_firmware_bytes("fw.hex", testing::make_hex_file(3));
  const std::string picker = laptop.request_firmware_file()["firmware"]["picker_request_id"];
  update::upload_firmware(update::firmware_upload_operations(laptop), picker, firmware, update::NETWORK_CHUNK_BYTES);
  ASSERT_TRUE(eventually([&] { return flasher->holding(); }));

  // The watcher's own id: the laptop's would be refused on another connection.
  const Json bogus{{"client_id", link::random_uuid_hex()}, {"upload_id", "0123456789abcdef0123456789abcdef"}};
  EXPECT_EQ(answer(watcher, "firmware_upload_commit", bogus), "Firmware upload session was not found");
  auto stopping = std::async(std::launch::async, [&] { server->stop(); });
  // Once stopping, no commit of either kind is taken.
  ASSERT_TRUE(eventually([&] { return answer(watcher, "firmware_upload_commit", bogus) == STOPPING; }));
  EXPECT_EQ(answer(watcher, "software_update_commit", bogus), STOPPING);
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout) << "the stop cut the flash short";
  EXPECT_TRUE(watcher.connected());

  flasher->release();
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready);
  // The server has closed the connections; the watcher's reader sees that a
  // moment later, after every message sent before it.
  EXPECT_TRUE(eventually([&] { return !watcher.connected(); }));
  // The clients heard of the outcome before their connections closed.
  bool complete = false;
  for (const auto& message : until_disconnected(log.all())) {
    if (message.value("type", "") == "shared_gui_state" &&
        message["shared_gui_state"]["firmware"].value("phase", "") == "complete") {
      complete = true;
    }
  }
  EXPECT_TRUE(complete);
}

// systemd kills the server when its stop time-out runs out: that must not
// happen to a flash that is still within the flasher's own bounds.
TEST(RecoveryService, StopTimeOutOfTheChassisServiceCoversTheLongestFlash) {
  std::ifstream unit_file(std::string(ZYL_SOURCE_DIR) + "/packaging/systemd/zyl-server.service");
  const std::string text(std::istreambuf_iterator<char>(unit_file), {});
  std::smatch match;
  ASSERT_TRUE(std::regex_search(text, match, std::regex(R"(\nTimeoutStopSec=(\d+)(min|s)?\n)")));
  const double seconds = std::stod(match[1]) * (match[2] == "min" ? 60.0 : 1.0);
  const double longest = longest_flash_seconds(ControllerFlasherOptions{});
  EXPECT_GT(longest, update::ZYLFirmwareUpdater::loading_deadline_seconds(1000000)) << "the loading deadline is in it";
  EXPECT_GE(seconds, longest + 30.0) << "room to close the connections after the flash";
}

// The same across processes: the chassis server on a pseudo-terminal whose
// module was left in its bootloader starts, serves, and flashes it back.
TEST(RecoveryAcrossProcesses, ChassisServerOverAModuleInItsBootloaderFlashesItBack) {
  link::testing::require_loopback_only();
  auto instrument = std::make_shared<SimulatedInstrument>(instrument::system_clock());
  restart_into_bootloader(*instrument);
  PtyServer pty(instrument);
  zyl::testing::ServerProcess process({"--serial", pty.path(), "--poll", "0"}, false, "zyl-server");
  ASSERT_GT(process.port(), 0) << "the server did not start over the module in its bootloader";

  MessageLog log;
  link::ZYLNetworkClient watcher("127.0.0.1", process.port(), 0.05, 15.0);
  watcher.add_callback([&log](const Json& message) { log(message); });
  watcher.start();
  const std::string reason = expect_unavailable_greeting(log);
  EXPECT_EQ(answer(watcher, "command", command("set_power_dbm", {{"power_dbm", -5.0}})), REQUIRED + reason);

  testing::TempFolder folder;
  testing::write_file(folder.path() / "release.hex", testing::make_hex_file(30, 5));
  const ProgramRun run = link::testing::run_zylctl(
      process.port(), "update-firmware --yes --timeout 120 " + (folder.path() / "release.hex").string());
  ASSERT_EQ(run.status, 0) << run.out;
  const auto outcome = link::parse_message(run.out.substr(run.out.rfind("{\"outcome\"")));
  EXPECT_EQ(outcome["outcome"], "complete");
  EXPECT_EQ(outcome["state"]["rf_state"], "off");
  EXPECT_EQ(instrument->restarts(), 1) << "loaded from the bootloader it was in";
  EXPECT_FALSE(instrument->in_bootloader());
  EXPECT_EQ(answer(watcher, "command", command("set_power_dbm", {{"power_dbm", -5.0}})), "ok");
  watcher.stop();
}

}  // namespace
}  // namespace zyl::sim
