#include "instrument/quantities.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace zyl::instrument {
namespace {

// The double a keypad entry becomes: the nearest one to the typed text.
double typed(const std::string& text) {
  double value = 0.0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  EXPECT_EQ(result.ec, std::errc{}) << text;
  return value;
}

// A number of hundredths as the decimal text an operator would type.
std::string hundredths_text(long hundredths) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s%ld.%02ld", hundredths < 0 ? "-" : "", std::labs(hundredths) / 100,
                std::labs(hundredths) % 100);
  return buffer;
}

TEST(Quantities, MegahertzBecomeTheWholeHertzTyped) {
  struct Case {
    const char* mhz;
    double hz;
  };
  for (auto [mhz, hz] : std::initializer_list<Case>{
           {"4221.503051", 4221503051.0},
           {"16439.412443", 16439412443.0},
           {"16474.544948", 16474544948.0},
           {"10", 10000000.0},
           {"20", 20000000.0},
           {"42000", 42000000000.0},
           {"22000", 22000000000.0},
           {"0.000001", 1.0},
           {"0.00001", 10.0},
           {"2450.123456", 2450123456.0},
           {"999.9999995", 1000000000.0},  // half a hertz goes up
           {"1000.0000004", 1000000000.0},
           {"1000.0000005", 1000000001.0},
           {"0", 0.0},
           {"-1.5", -1500000.0},
       }) {
    EXPECT_EQ(mhz_to_hz(typed(mhz)), hz) << mhz;
  }
  // What went wrong before: the binary product is not the number typed.
  EXPECT_NE(4221.503051 * 1e6, 4221503051.0);
  EXPECT_EQ(mhz_to_hz(std::vector<double>{4221.503051, 16439.412443}),
            (std::vector<double>{4221503051.0, 16439412443.0}));
}

TEST(Quantities, NonFiniteValuesPassThroughForTheControllerToRefuse) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(mhz_to_hz(inf), inf);
  EXPECT_EQ(mhz_to_hz(-inf), -inf);
  EXPECT_TRUE(std::isnan(mhz_to_hz(std::nan(""))));
  EXPECT_TRUE(std::isnan(power_to_send_dbm(std::nan(""), 0.0)));
  EXPECT_EQ(mhz_to_hz(1e305), inf) << "beyond the largest double";
  EXPECT_THROW(scaled_decimal_round(1.0, -1, 0), std::invalid_argument);
}

// Random six-decimal MHz entries across 10 MHz to 42 GHz: each becomes its
// own whole hertz, reads back for display as the same MHz value, and stays
// put on the whole-hertz grid; a value plus a six-decimal step (a press of
// "+") becomes the sum of their hertz.
TEST(Quantities, EverySixDecimalEntryRoundTripsThroughWholeHertz) {
  std::mt19937_64 rng(20261215);
  std::uniform_int_distribution<long long> hertz(10'000'000LL, 42'000'000'000LL);
  std::uniform_int_distribution<long long> step_hertz(1LL, 2'000'000'000LL);
  const auto as_mhz = [](long long hz) {
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%06lld", hz / 1000000, hz % 1000000);
    return typed(text);
  };
  int naive_failures = 0;
  for (int i = 0; i < 100000; ++i) {
    const long long hz = hertz(rng);
    const double mhz = as_mhz(hz);
    ASSERT_EQ(mhz_to_hz(mhz), static_cast<double>(hz)) << hz;
    ASSERT_EQ(hz_to_mhz(static_cast<double>(hz)), mhz) << hz;
    ASSERT_EQ(mhz_on_whole_hz(mhz), mhz) << hz;
    const long long step = step_hertz(rng);
    ASSERT_EQ(mhz_to_hz(mhz + as_mhz(step)), static_cast<double>(hz + step)) << hz << " + " << step;
    if (mhz * 1e6 != static_cast<double>(hz)) ++naive_failures;
  }
  EXPECT_GT(naive_failures, 1000) << "the sample must hold values that the plain product gets wrong";
}

TEST(Quantities, MegahertzOffTheGridMoveToTheNearestHertz) {
  struct Case {
    double mhz;
    const char* expected;
  };
  for (auto [mhz, expected] : std::initializer_list<Case>{
           {4221.5030509999995, "4221.503051"},  // what 4221503050.9999995 Hz / 1e6 gives
           {1000.0 + 0.1 + 0.2, "1000.3"},
           {2450.1234564, "2450.123456"},
           {2450.1234565, "2450.123457"},
           {0.0000004, "0"},
       }) {
    EXPECT_EQ(mhz_on_whole_hz(mhz), typed(expected)) << expected;
  }
}

TEST(Quantities, PowerWithCorrectionIsTheDecimalSumWithinTheProductLimits) {
  struct Case {
    double level;
    double correction;
    const char* sent;
  };
  for (auto [level, correction, sent] : std::initializer_list<Case>{
           {-44.8, 0.1, "-44.7"},  // the binary sum is -44.699999999999996
           {10.0, 2.0, "12"},
           {-10.3, 0.0, "-10.3"},
           {14.0, 2.0, "15"},          // clamped, not 16
           {-44.0, -2.0, "-45"},
           {20.0, -10.0, "10"},        // only what is sent is held within the limits
           {-60.0, 20.0, "-40"},
           {0.07, 0.01, "0.08"},
           {10.125, 0.0, "10.13"},     // a third decimal rounds half away from zero
           {-10.125, 0.0, "-10.13"},
           {-0.004, 0.0, "0"},
       }) {
    EXPECT_EQ(power_to_send_dbm(level, correction), typed(sent)) << level << " + " << correction;
  }
  EXPECT_NE(-44.8 + 0.1, -44.7);
}

TEST(Quantities, TheOperatorsLevelIsTheConfirmedPowerLessTheCorrection) {
  EXPECT_EQ(operator_power_dbm(12.0, 2.0), 10.0);
  EXPECT_EQ(operator_power_dbm(-44.7, 0.1), -44.8);  // binary: -44.800000000000004
  EXPECT_EQ(operator_power_dbm(15.0, -2.0), 17.0) << "shown as it is, not clamped";
  EXPECT_EQ(operator_power_dbm(-10.25, 0.0), -10.25);
}

// Random keypad levels and corrections across their ranges: what is sent is
// the exact two-decimal sum (clamped), and the level shown from that
// confirmed power is the level the operator asked for.
TEST(Quantities, RandomLevelAndCorrectionPairsSendTheDecimalSum) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<long> level_hundredths(-4500, 1500);
  std::uniform_int_distribution<long> correction_hundredths(-2000, 2000);
  int naive_failures = 0;
  for (int i = 0; i < 100000; ++i) {
    const long l = level_hundredths(rng);
    const long c = correction_hundredths(rng);
    const double level = typed(hundredths_text(l));
    const double correction = typed(hundredths_text(c));
    const long sum = std::clamp(l + c, -4500L, 1500L);
    const double sent = power_to_send_dbm(level, correction);
    ASSERT_EQ(sent, typed(hundredths_text(sum))) << hundredths_text(l) << " + " << hundredths_text(c);
    if (sum == l + c) {
      ASSERT_EQ(operator_power_dbm(sent, correction), level) << hundredths_text(l) << " + " << hundredths_text(c);
      if (level + correction != sent) ++naive_failures;
    }
  }
  EXPECT_GT(naive_failures, 1000) << "the sample must hold pairs that the plain sum gets wrong";
}

}  // namespace
}  // namespace zyl::instrument
