/*
 * Checks how answer text becomes values: numbers, revisions and enumeration members are parsed
 * from strings, and frequency and power limits are looked up in the model tables. Nothing here
 * opens a port or a file, and the tests share no state. capabilities_for joins the static tables
 * with power limits chosen by the test, and the Capabilities tests run their lookups on the
 * result. Many refusals are compared by exact message, so rewording an error means changing these
 * tests too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "instrument/errors.hpp"
#include "instrument/parsing.hpp"
#include "instrument/records.hpp"

namespace zyl::instrument {
namespace {

// A number starts at a digit with an optional sign directly before it, so ".5" reads as 5 and
// "-x7" as 7. It ends at a dot or exponent without digits right after it: "1.e5" and "1e" both
// give 1. Values beyond the range of double become infinity or zero, not an error.
TEST(ExtractNumber, FindsTheFirstNumberAndIgnoresUnits) {
  const std::pair<const char*, double> cases[] = {
      {"1000000000HZ", 1000000000.0},
      {"-10.00dBm", -10.0},
      {"Rev 6", 6.0},
      {"2.5E+3", 2500.0},
      {"+5", 5.0},
      {".5", 5.0},
      {"1.e5", 1.0},
      {"1e", 1.0},
      {"3e-2x", 0.03},
      {"-x7", 7.0},
      {"temp=-3.25C then 9", -3.25},
      {"  42  ", 42.0},
      {"1e999", std::numeric_limits<double>::infinity()},
      {"-1e999", -std::numeric_limits<double>::infinity()},
      {"1e-999", 0.0},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       0.0},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(extract_number(text), expected) << text;
}

TEST(ExtractNumber, FailsWithTheAnswerQuoted) {
  for (const char* text : {"OFF", "", "-", "+.e", "[BADCOMMAND]"}) {
    try {
      extract_number(text);
      ADD_FAILURE() << text;
    } catch (const CommunicationError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("No numeric value in response: '") + text + "'");
    }
  }
}

// A line that is not a number with its unit (a stray status line read in
// place of the answer, noise on the line) must never yield a value.
TEST(NumericAnswer, TakesOnlyANumberWithItsUnit) {
  const std::pair<const char*, double> good[] = {
      {"1000000000HZ", 1e9}, {"-10.00dBm", -10.0}, {" 2.5 GHZ ", 2.5}, {"40", 40.0},
      {"+5", 5.0},           {"2.5E+3", 2500.0},    {"90.0DEG", 90.0},
  };
  for (const auto& [text, expected] : good) EXPECT_EQ(numeric_answer(text), expected) << text;

  // Each of these holds digits that extract_number would accept. The literal with the replacement
  // character is split because its last hex escape would otherwise swallow the zeros that follow.
  const char* malformed[] = {"#PLL relock 12", "temp=-3.25C then 9", "12 13", "1000000000HZ#", ".5",
                             "1000\xef\xbf\xbd" "000HZ", "Rev 6", "5,02", "-x7"};
  for (const char* text : malformed) {
    try {
      numeric_answer(text);
      ADD_FAILURE() << text;
    } catch (const CommunicationError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("Malformed numeric response: ", 0), 0u) << error.what();
    }
  }
  try {
    numeric_answer("OFF");
    ADD_FAILURE();
  } catch (const CommunicationError& error) {
    EXPECT_EQ(std::string(error.what()), "No numeric value in response: 'OFF'");
  }
}

// Rounding comes before the sign check, so -0.4 becomes 0 and passes while -1 is refused. Ties go
// to the even neighbour: 6.5 gives 6, 7.5 gives 8. A text without a number is a communication
// error; an unusable number, infinity included, means an unsupported device.
TEST(ParseRevision, RoundsHalfToEvenAndRefusesNegatives) {
  EXPECT_EQ(parse_revision("Rev 6"), 6);
  EXPECT_EQ(parse_revision("Rev 6.5"), 6);
  EXPECT_EQ(parse_revision("Rev 7.5"), 8);
  EXPECT_EQ(parse_revision("Rev -0.4"), 0);
  EXPECT_THROW(parse_revision("Rev ?"), CommunicationError);
  for (const char* text : {"Rev -1", "Rev 1e999"}) {
    try {
      parse_revision(text);
      ADD_FAILURE() << text;
    } catch (const UnsupportedDeviceError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("Invalid hardware revision: '") + text + "'");
    }
  }
}

TEST(TextHelpers, StripUpperAndAsciiDecoding) {
  EXPECT_EQ(strip(" \t ON\r\n"), "ON");
  EXPECT_EQ(strip("\x1f" "a b\x0b"), "a b");
  EXPECT_EQ(strip("   "), "");
  EXPECT_EQ(upper("scan1"), "SCAN1");
  EXPECT_EQ(decode_ascii("A\xff" "B"), "A\xEF\xBF\xBD" "B");
  EXPECT_TRUE(is_ascii("OUTP:STAT ON"));
  EXPECT_FALSE(is_ascii("caf\xC3\xA9"));
  EXPECT_EQ(round_to_integer(2.5, "2.5"), 2);
  EXPECT_EQ(round_to_integer(-3.5, "-3.5"), -4);
  // 1e300 is finite but fits no integer type, so it is refused like infinity instead of being
  // converted.
  EXPECT_THROW(round_to_integer(1e300, "1e300"), CommunicationError);
  EXPECT_THROW(round_to_integer(std::numeric_limits<double>::infinity(), "x"), CommunicationError);
}

TEST(Enumerations, TextValuesNamesAndOrder) {
  // The texts do not follow the enumerator names: "OFF" means the external 100 MHz reference and
  // "EXT" the 10 MHz one. Matching is case-sensitive, and an unknown text gives nullopt.
  EXPECT_EQ(from_text<ReferenceMode>("OFF"), ReferenceMode::EXTERNAL_100_MHZ);
  EXPECT_EQ(from_text<ReferenceMode>("EXT"), ReferenceMode::EXTERNAL_10_MHZ);
  EXPECT_EQ(from_text<ReferenceMode>("off"), std::nullopt);
  EXPECT_EQ(to_text(ConnectionState::VERIFIED), "verified");
  EXPECT_EQ(to_text(SweepState::CONFIGURED), "configured");
  EXPECT_EQ(to_text(RFState::UNKNOWN), "unknown");
  EXPECT_EQ(to_text(SweepTriggerMode::EXTERNAL_STEP_DWELL), "External Single Step [dwell]");
  EXPECT_EQ(from_name<SweepTriggerMode>("BUS_INF"), SweepTriggerMode::BUS_INF);
  const auto modes = members<ReferenceMode>();
  std::vector<std::string> values;
  for (auto mode : modes) values.emplace_back(to_text(mode));
  EXPECT_EQ(values, (std::vector<std::string>{"AUTO", "INT", "EXT", "OFF", "FREE"}));
  for (auto mode : members<SweepTriggerMode>()) EXPECT_EQ(from_text<SweepTriggerMode>(to_text(mode)), mode);
}

// Takes the lowest frequency from the first band and the highest from a separate table. Both
// lookups use at(), which throws for an unknown model. The power arguments take the place of the
// limits a live unit reports.
DeviceCapabilities capabilities_for(const std::string& model, double min_power = -45, double max_power = 15) {
  const auto& profile = MODEL_PROFILES.at(model);
  DeviceCapabilities caps;
  caps.model = model;
  caps.minimum_frequency_hz = profile.bands.front().minimum_hz;
  caps.maximum_frequency_hz = MODEL_MAX_FREQUENCY_HZ.at(model);
  caps.queried_minimum_power_dbm = min_power;
  caps.queried_maximum_power_dbm = max_power;
  caps.bands = profile.bands;
  return caps;
}

TEST(Capabilities, BandLookupHonoursTheOneHertzGaps) {
  const auto caps = capabilities_for("ZYL-7220");
  // Addresses are compared because the lookup returns a reference into caps.bands, not a copy, so
  // the result must not outlive caps.
  EXPECT_EQ(&caps.band_for_frequency(6000000000.0), &caps.bands[0]);
  EXPECT_EQ(&caps.band_for_frequency(6000000001.0), &caps.bands[1]);
  EXPECT_EQ(&caps.band_for_frequency(10000000.0), &caps.bands[0]);
  EXPECT_EQ(&caps.band_for_frequency(24500000000.0), &caps.bands[2]);
  // Bands end and start on whole hertz, so 6000000000.5 lies in none. The message keeps six
  // significant digits, hence 9999999 appears as 1e+07.
  const std::pair<double, const char*> misses[] = {
      {6000000000.5, "No characterized power band covers 6e+09 Hz"},
      {9999999.0, "No characterized power band covers 1e+07 Hz"},
      {24500000001.0, "No characterized power band covers 2.45e+10 Hz"},
      {std::nan(""), "No characterized power band covers nan Hz"},
  };
  for (const auto& [frequency, message] : misses) {
    try {
      caps.band_for_frequency(frequency);
      ADD_FAILURE() << message;
    } catch (const InvalidFrequencyError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

TEST(Capabilities, PowerLimitsNarrowTheBandByTheLiveLimits) {
  // The higher minimum and the lower maximum win: at 20 GHz the band floor of -26 beats a live
  // -45, but a live -20 beats the floor.
  EXPECT_EQ(capabilities_for("ZYL-7220").power_limits_for_frequency(20e9), std::make_pair(-26.0, 15.0));
  EXPECT_EQ(capabilities_for("ZYL-7220", -20).power_limits_for_frequency(20e9), std::make_pair(-20.0, 15.0));
  EXPECT_EQ(capabilities_for("ZYL-7420", -45, 10).power_limits_for_frequency(30e9), std::make_pair(-15.0, 10.0));
  try {
    // A live maximum of -30 lies below the band floor of -26. No range is left, which is an error
    // and not a reversed pair.
    capabilities_for("ZYL-7220", -45, -30).power_limits_for_frequency(20e9);
    ADD_FAILURE();
  } catch (const InvalidPowerError& error) {
    EXPECT_STREQ(error.what(), "Device power-limit data is contradictory");
  }
  EXPECT_THROW(capabilities_for("ZYL-7220").power_limits_for_frequency(6000000000.5), InvalidFrequencyError);
}

TEST(ModelTables, ProfilesAndDefaults) {
  ASSERT_EQ(MODEL_PROFILES.size(), 2u);
  for (const auto& [name, profile] : MODEL_PROFILES) {
    EXPECT_EQ(profile.model, name);
    EXPECT_EQ(profile.phase_minimum_hz, 150000000);
    // Starts at 1 because each band is compared with the one before it. The 1 Hz step is the gap
    // that the band lookup test probes.
    for (std::size_t i = 1; i < profile.bands.size(); ++i)
      EXPECT_EQ(profile.bands[i].minimum_hz, profile.bands[i - 1].maximum_hz + 1) << name;
  }
  EXPECT_EQ(MODEL_PROFILES.at("ZYL-7420").minimum_revision, 8);
  const DeviceCapabilities caps;
  EXPECT_EQ(caps.supported_reference_modes, (std::vector<std::string>{"AUTO", "INT", "EXT", "OFF", "FREE"}));
  EXPECT_EQ(caps.maximum_list_points, 100);
  EXPECT_EQ(DRY_RUN_RESPONSES.at("*IDN?"), "Oltrana,ZYL-7220,4455,V8.41");
  EXPECT_EQ(DRY_RUN_RESPONSES.count("*UNITNAME?"), 0u);
}

// EXPECT_THROW also accepts types derived from the one named, so these lines check the inheritance
// that lets a caller catch a family by its base.
TEST(ErrorFamily, KindsDeriveAsDocumented) {
  EXPECT_THROW(throw CommandTimeoutError("t"), CommunicationError);
  EXPECT_THROW(throw BadCommandError("b"), CommunicationError);
  EXPECT_THROW(throw CommandVerificationError("v"), ZYLError);
  EXPECT_THROW(throw UnsafeStateError("u"), std::runtime_error);
}

}  // namespace
}  // namespace zyl::instrument
