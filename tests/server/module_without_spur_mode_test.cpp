// A module whose firmware has no spur mode (it rejects SPURMODE? and
// SPURMODE) is served like any other: only spur mode reads as unsupported,
// and setting it is refused with the reason, before anything is sent.
#include <gtest/gtest.h>

#include "instrument/enums.hpp"
#include "link/errors.hpp"
#include "tests/support/server_fixture.hpp"

namespace zyl::link {
namespace {

using instrument::RFState;
using instrument::SweepState;
using testing::run_zylctl;

class ModuleWithoutSpurMode : public testing::ServerFixture {
 protected:
  void SetUp() override {
    testing::require_loopback_only();
    sim::SimulatedUnitOptions options;
    options.clock = clock;
    options.logger = quiet;
    options.features.spur_mode = false;
    unit = sim::make_simulated_unit(options);
    gate = std::make_shared<testing::GatedInstrument>(unit.served);
    start_server(0);
  }

  std::string refusal_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const LinkRejectionError& error) {
      return error.what();
    }
    return "(accepted)";
  }
};

TEST_F(ModuleWithoutSpurMode, IsServedAndOnlySpurModeReadsAsUnsupported) {
  ASSERT_TRUE(server->hardware_available());
  // The greeting carries no mode the module never confirmed.
  testing::PeerConnection raw(TcpStream::connect("127.0.0.1", server->port(), 5.0));
  const Json hello = parse_message(raw.read_raw_line());
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["identity"]["serial_number"], "4455");
  ASSERT_TRUE(hello["device"].contains("spur_mode"));
  EXPECT_EQ(hello["device"]["spur_mode"], nullptr);

  auto& adapter = connect_adapter();
  EXPECT_EQ(adapter.identity()->model, "ZYL-7220");
  EXPECT_EQ(adapter.synchronize_core_state().rf_state, RFState::OFF);
  EXPECT_EQ(adapter.set_frequency_hz(2.5e9), 2.5e9);
  EXPECT_EQ(adapter.set_power_dbm(-3.5), -3.5);
  EXPECT_EQ(adapter.set_rf_enabled(true), RFState::ON);
  EXPECT_TRUE(unit.instrument->snapshot().settings.rf_on);
  EXPECT_EQ(adapter.set_rf_enabled(false), RFState::OFF);
  EXPECT_FALSE(unit.instrument->snapshot().settings.rf_on);
  EXPECT_EQ(adapter.set_reference_mode(instrument::ReferenceMode::INTERNAL).reference_mode, "INT");
  adapter.configure_frequency_sweep(1e9, 2e9, 10e6, 20);
  EXPECT_EQ(adapter.start_frequency_sweep(false), SweepState::ON);
  EXPECT_TRUE(adapter.stop_sweep().confirmed_sweep_off);

  const Json info = adapter.get_device_info();
  EXPECT_EQ(info["unit_name"], "ZYL Synthesizer");
  ASSERT_TRUE(info.contains("spur_mode"));
  EXPECT_EQ(info["spur_mode"], nullptr);
  EXPECT_EQ(adapter.shared_gui_state()["device"]["spur_mode"], nullptr);
  EXPECT_EQ(adapter.set_unit_name("Bench 3")["unit_name"], "Bench 3");

  // Setting it is refused with the reason, and the module hears nothing of it.
  unit.instrument->clear_commands();
  EXPECT_EQ(refusal_of([&] { adapter.set_spur_mode(2); }), "Device mode is not supported by this firmware");
  for (const auto& line : unit.instrument->commands()) EXPECT_EQ(line.rfind("SPURMODE", 0), std::string::npos) << line;
  // A refusal is no loss: the module stays served.
  EXPECT_TRUE(server->hardware_available());
  EXPECT_TRUE(adapter.connection()->available);
  EXPECT_EQ(adapter.set_frequency_hz(3e9), 3e9);
}

TEST_F(ModuleWithoutSpurMode, ZylctlDeviceInfoShowsNoMode) {
  const auto run = run_zylctl(server->port(), "device-info");
  ASSERT_EQ(run.status, 0) << run.out;
  const Json shown = parse_message(run.out);
  EXPECT_EQ(shown["identity"]["serial_number"], "4455");
  ASSERT_TRUE(shown["device"].contains("spur_mode")) << run.out;
  EXPECT_EQ(shown["device"]["spur_mode"], nullptr) << run.out;
}

// Firmware that gains spur mode (a flash, another module) is read afresh:
// the refusal lasts only as long as the module says it has none.
TEST_F(ModuleWithoutSpurMode, AModeAppearsOnceTheModuleReportsOne) {
  auto& adapter = connect_adapter();
  unit.instrument->set_features(sim::SimulatedFeatures{});
  EXPECT_EQ(adapter.get_device_info()["spur_mode"], 0);
  EXPECT_EQ(adapter.set_spur_mode(2)["spur_mode"], 2);
  EXPECT_EQ(unit.instrument->snapshot().settings.spur_mode, 2);

  // And back: the mode the older firmware cannot confirm is no longer shown.
  sim::SimulatedFeatures older;
  older.spur_mode = false;
  unit.instrument->set_features(older);
  EXPECT_EQ(adapter.get_device_info()["spur_mode"], nullptr);
  EXPECT_EQ(refusal_of([&] { adapter.set_spur_mode(1); }), "Device mode is not supported by this firmware");
}

}  // namespace
}  // namespace zyl::link
