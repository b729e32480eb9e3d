// The same out-of-range value gets the same answer on every road to the
// unit: the controller itself, the remote adapter (the window's road),
// zylctl, and SCPI. The controller decides; the roads only carry its answer.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "instrument/errors.hpp"
#include "instrument/limits.hpp"
#include "server/scpi_session.hpp"
#include "tests/support/server_fixture.hpp"

namespace zyl::server {
namespace {

using link::Json;
using link::testing::run_zylctl;

// What a road made of a request: refused, or the unit's setting after it.
struct Outcome {
  bool refused = false;
  double setting = 0.0;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return o.refused ? out << "refused" : out << "set to " << o.setting;
}

enum class Setting { frequency, power, phase };

class LimitsAgreement : public link::testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    scpi_session_id = server->open_local_session("SCPI 127.0.0.2", link::testing::ipv4("127.0.0.2"));
    const int id = scpi_session_id;
    scpi = std::make_unique<scpi::ScpiSession>(
        [this, id](const Json& request) { return server->handle_local_request(id, request); }, "SCPI 127.0.0.2",
        "limits-agreement");
  }

  // The same start for every road: 2 GHz, -10 dBm, phase control on at 0.
  void baseline() {
    auto& controller = *unit.controller;
    controller.set_frequency_hz(2e9);
    controller.set_power_dbm(-10.0);
    controller.set_phase_enabled(true);
    controller.set_phase_degrees(0.0);
  }

  double setting(Setting which) {
    const auto settings = unit.instrument->snapshot().settings;
    switch (which) {
      case Setting::frequency: return settings.frequency_hz;
      case Setting::power: return settings.power_dbm;
      case Setting::phase: return settings.phase_degrees;
    }
    return NAN;
  }

  // Runs `apply` from the baseline; a refusal must leave the setting alone.
  Outcome outcome(Setting which, const std::function<bool()>& apply) {
    baseline();
    const double before = setting(which);
    const bool accepted = apply();
    if (!accepted) {
      EXPECT_EQ(setting(which), before) << "a refusal changed the unit";
      return {true, before};
    }
    return {false, setting(which)};
  }

  // The controller and the remote adapter offer the same operations; false
  // when the unit refused.
  template <typename Unit>
  static bool set(Unit& target, Setting which, double value) {
    try {
      switch (which) {
        case Setting::frequency: target.set_frequency_hz(value); break;
        case Setting::power: target.set_power_dbm(value); break;
        case Setting::phase: target.set_phase_degrees(value); break;
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  int scpi_session_id = 0;
  std::unique_ptr<scpi::ScpiSession> scpi;
};

TEST_F(LimitsAgreement, EveryRoadGivesTheControllersAnswerForTheSameValue) {
  auto& adapter = connect_adapter();
  struct Case {
    Setting setting;
    double value;
    const char* text;        // as zylctl and SCPI take it
    const char* scpi_header;
    Outcome expected;
    const char* scpi_error;  // the start of the entry SCPI queues; "" for none
  };
  const Case cases[] = {
      // CW frequency and power: set to the nearest limit, which SCPI reports.
      {Setting::frequency, 30e9, "30e9", "FREQ", {false, 22e9},
       "-222,\"Data out of range;frequency 30000000000 Hz is outside 20000000-22000000000 Hz; set to 22000000000 Hz"},
      {Setting::frequency, 1e6, "1e6", "FREQ", {false, 20e6}, "-222,\"Data out of range;frequency 1000000 Hz"},
      {Setting::frequency, 1e30, "1e30", "FREQ", {false, 22e9}, "-222,\"Data out of range;frequency 1e+30 Hz"},
      {Setting::frequency, 22e9, "22e9", "FREQ", {false, 22e9}, ""},
      {Setting::power, 20.0, "20", "POW", {false, 15.0},
       "-222,\"Data out of range;power 20 dBm is outside -45-15 dBm; set to 15 dBm\""},
      {Setting::power, -60.0, "-60", "POW", {false, -45.0}, "-222,\"Data out of range;power -60 dBm"},
      {Setting::power, 15.0, "15", "POW", {false, 15.0}, ""},
      {Setting::power, -45.0, "-45", "POW", {false, -45.0}, ""},
      // A phase angle is wrapped into a turn (the same setting, no report),
      // and what is left above 359 is refused.
      {Setting::phase, 400.0, "400", "PHAS", {false, 40.0}, ""},
      {Setting::phase, -30.0, "-30", "PHAS", {false, 330.0}, ""},
      {Setting::phase, 359.5, "359.5", "PHAS", {true, 0.0}, "-222,\"Data out of range;Phase must be between 0 and 359"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome direct = outcome(c.setting, [&] { return set(*unit.controller, c.setting, c.value); });
    EXPECT_EQ(direct, c.expected);
    const Outcome remote = outcome(c.setting, [&] { return set(adapter, c.setting, c.value); });
    EXPECT_EQ(remote, direct) << "remote adapter";

    const char* command = c.setting == Setting::frequency ? "set-frequency"
                          : c.setting == Setting::power   ? "set-power"
                                                          : "set-phase";
    const Outcome tool = outcome(c.setting, [&] {
      const auto run = run_zylctl(server->port(), std::string(command) + " " + c.text);
      return run.status == 0;
    });
    EXPECT_EQ(tool, direct) << "zylctl";

    std::string entry;
    const Outcome over_scpi = outcome(c.setting, [&] {
      scpi->execute_line("*CLS");
      scpi->execute_line(std::string(c.scpi_header) + " " + c.text);
      entry = scpi->execute_line("SYST:ERR?").at(0);
      // Refused is what left the unit alone with an error queued.
      return entry.rfind("0,", 0) == 0 || entry.find("set to") != std::string::npos;
    });
    EXPECT_EQ(over_scpi, direct) << "SCPI";
    if (*c.scpi_error) {
      EXPECT_EQ(entry.rfind(c.scpi_error, 0), 0u) << entry;
    } else {
      EXPECT_EQ(entry, "0,\"No error\"");
    }
  }
}

}  // namespace
}  // namespace zyl::server
