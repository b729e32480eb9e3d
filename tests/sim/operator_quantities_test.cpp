// What an operator types reaches the simulated unit as the unit holds it and
// is confirmed; the binary products and sums it replaced are refused by the
// controller's exact verification, as on a real unit. The controller itself
// sends every request as given.
#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <cstdio>
#include <random>

#include "instrument/errors.hpp"
#include "instrument/quantities.hpp"
#include "instrument/zyl7000_controller.hpp"
#include "instrument/zyl_connection.hpp"
#include "sim/fake_clock.hpp"
#include "sim/instrument/simulated_instrument.hpp"
#include "sim/instrument/simulated_port.hpp"

namespace zyl::sim {
namespace {

using instrument::CommandVerificationError;
using instrument::hz_to_mhz;
using instrument::mhz_to_hz;
using instrument::operator_power_dbm;
using instrument::power_to_send_dbm;

std::shared_ptr<spdlog::logger> quiet_logger() {
  auto logger = std::make_shared<spdlog::logger>("quiet");
  logger->set_level(spdlog::level::off);
  return logger;
}

// Parameter: the model, "ZYL-7220" or "ZYL-7420".
struct OperatorQuantities : ::testing::TestWithParam<std::string> {
  static SimulatedIdentity identity() {
    return GetParam() == "ZYL-7420" ? SimulatedIdentity::zyl7420() : SimulatedIdentity::zyl7220();
  }
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<SimulatedInstrument> unit = std::make_shared<SimulatedInstrument>(clock, identity());
  std::shared_ptr<instrument::ZYLConnection> connection = std::make_shared<instrument::ZYLConnection>(
      false, quiet_logger(), simulated_port_opener("/dev/ttyZYL", unit, clock), clock);
  instrument::ZYL7000Controller controller{connection, quiet_logger()};

  void SetUp() override {
    controller.connect("/dev/ttyZYL");
    controller.synchronize_state();
  }
  std::string verification_error_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const CommandVerificationError& error) {
      return error.what();
    }
    return "(no verification error)";
  }
  // Six-decimal MHz values across the unit's verified range, as typed.
  std::vector<double> random_megahertz(std::uint64_t seed, int count) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<long long> hertz(static_cast<long long>(identity().minimum_frequency_hz),
                                                   static_cast<long long>(identity().maximum_frequency_hz));
    std::vector<double> values;
    for (int i = 0; i < count; ++i) {
      const long long hz = hertz(rng);
      char text[40];
      std::snprintf(text, sizeof text, "%lld.%06lld", hz / 1000000, hz % 1000000);
      values.push_back(std::stod(text));
    }
    return values;
  }
};

TEST_P(OperatorQuantities, AFractionalRequestIsSentAsGivenAndFailsVerification) {
  const double before = controller.state()->frequency_hz;
  const double product = 4221.503051 * 1e6;  // 4221503050.9999995
  EXPECT_EQ(verification_error_of([&] { controller.set_frequency_hz(product); }),
            "Frequency readback 4.2215e+09 Hz does not match requested value 4.2215e+09 Hz");
  EXPECT_TRUE(unit->ever_received("FREQ:CW 4221503050.999999523163Hz")) << "the controller rounds nothing";
  EXPECT_EQ(unit->settings().frequency_hz, 4221503051.0) << "the unit holds its own whole hertz";
  EXPECT_EQ(controller.state()->frequency_hz, before) << "an unconfirmed value is never stored";

  // The same for a request given as text, and for power off the unit's grid.
  EXPECT_NE(verification_error_of([&] { controller.set_frequency_hz("2400000000.25"); }),
            "(no verification error)");
  EXPECT_TRUE(unit->ever_received("FREQ:CW 2400000000.25Hz"));
  EXPECT_EQ(verification_error_of([&] { controller.set_power_dbm(-44.8 + 0.1); }),
            "Power readback -44.7 dBm does not match requested value -44.7 dBm");
  EXPECT_TRUE(unit->ever_received("POWER -44.7dBm")) << "six significant digits on the line, yet refused";
}

TEST_P(OperatorQuantities, TypedMegahertzAreConfirmedAndTheRawProductsRefused) {
  std::vector<double> typed{4221.503051, 16439.412443, 16474.544948};
  for (double mhz : random_megahertz(18, 150)) typed.push_back(mhz);
  int refused = 0;
  for (double mhz : typed) {
    const double hz = mhz_to_hz(mhz);
    ASSERT_EQ(controller.set_frequency_hz(hz), hz) << mhz;
    ASSERT_EQ(hz_to_mhz(controller.state()->frequency_hz), mhz) << "shown as typed: " << mhz;
    if (mhz * 1e6 != hz) {
      ASSERT_NE(verification_error_of([&] { controller.set_frequency_hz(mhz * 1e6); }), "(no verification error)")
          << mhz;
      ++refused;
    }
  }
  EXPECT_GT(refused, 0) << "the sample must hold values that the plain product gets wrong";
}

TEST_P(OperatorQuantities, LevelsWithACorrectionAreConfirmedAndShownAsTheOperatorsLevel) {
  struct Pair {
    double level;
    double correction;
  };
  std::vector<Pair> pairs{{-44.8, 0.1}, {10.0, 2.0}, {-10.3, 0.0}, {14.0, 2.0}, {-20.0, -20.0}};
  std::mt19937_64 rng(44);
  std::uniform_int_distribution<int> level(-4500, 1500);
  std::uniform_int_distribution<int> correction(-2000, 2000);
  for (int i = 0; i < 150; ++i) pairs.push_back({level(rng) / 100.0, correction(rng) / 100.0});
  int refused = 0;
  for (auto [level_dbm, correction_db] : pairs) {
    const double sent = power_to_send_dbm(level_dbm, correction_db);
    ASSERT_EQ(controller.set_power_dbm(sent), sent) << level_dbm << " + " << correction_db;
    const bool clamped = instrument::round_power_db(level_dbm + correction_db) != sent;
    if (!clamped) {
      ASSERT_EQ(operator_power_dbm(controller.state()->power_dbm, correction_db), level_dbm)
          << level_dbm << " + " << correction_db;
    }
    const double raw = std::clamp(level_dbm + correction_db, -45.0, 15.0);
    if (raw == sent) continue;  // clamped, or a sum without binary noise
    ASSERT_NE(verification_error_of([&] { controller.set_power_dbm(raw); }), "(no verification error)")
        << level_dbm << " + " << correction_db;
    ++refused;
  }
  EXPECT_GT(refused, 0);
}

// Three presses of "+" with a 0.25 dB step on a level of 10 dBm with a 2 dB
// correction: each step starts from the level shown, so the unit ends at
// 12.75 dBm, not 10 + 3 x (0.25 + 2).
TEST_P(OperatorQuantities, PowerStepsMoveTheOperatorsLevelNotTheCorrection) {
  const double correction = 2.0;
  EXPECT_EQ(controller.set_power_dbm(power_to_send_dbm(10.0, correction)), 12.0);
  for (int press = 0; press < 3; ++press) {
    const double shown = operator_power_dbm(controller.state()->power_dbm, correction);
    controller.set_power_dbm(power_to_send_dbm(shown + 0.25, correction));
  }
  EXPECT_EQ(unit->settings().power_dbm, 12.75);
  EXPECT_EQ(operator_power_dbm(controller.state()->power_dbm, correction), 10.75);
}

TEST_P(OperatorQuantities, SweepAndListFrequenciesGoOutAsWholeHertz) {
  // 4221.503051 to 16439.412443 MHz in four steps of 3054.477348 MHz.
  const auto sweep = controller.configure_frequency_sweep(mhz_to_hz(4221.503051), mhz_to_hz(16439.412443),
                                                          mhz_to_hz(3054.477348), 20);
  EXPECT_EQ(sweep.points, 5);
  EXPECT_EQ(unit->settings().sweep_start_hz, 4221503051.0);
  EXPECT_EQ(unit->settings().sweep_stop_hz, 16439412443.0);
  controller.disarm_configured_sweep();

  // The raw products: their span is no whole number of steps any more ...
  EXPECT_THROW(controller.configure_frequency_sweep(4221.503051 * 1e6, 16439.412443 * 1e6, 3054.477348 * 1e6, 20),
               instrument::InvalidSweepError);
  // ... and where it still is, the unit keeps whole hertz and the readback
  // refuses the fraction.
  const double raw_start = 4221.503051 * 1e6;
  const std::string refused =
      verification_error_of([&] { controller.configure_frequency_sweep(raw_start, raw_start + 4e6, 1e6, 20); });
  EXPECT_EQ(refused.rfind("Sweep configuration readback mismatch: FREQ:START? returned 4.2215e+09 Hz", 0), 0u)
      << refused;
  controller.disarm_configured_sweep();

  const std::vector<double> list_mhz{4221.503051, 16439.412443, 16474.544948};
  controller.configure_list_sweep(mhz_to_hz(list_mhz), 20);
  EXPECT_EQ(unit->settings().list_hz, (std::vector<double>{4221503051.0, 16439412443.0, 16474544948.0}));
}

INSTANTIATE_TEST_SUITE_P(BothModels, OperatorQuantities,
                         ::testing::Values("ZYL-7220", "ZYL-7420"),
                         [](const auto& info) { return info.param == "ZYL-7220" ? "ZYL7220" : "ZYL7420"; });

}  // namespace
}  // namespace zyl::sim
