// The exact decimal, the unit table and the product's limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "instrument/constants.hpp"
#include "instrument/decimal.hpp"
#include "instrument/limits.hpp"
#include "instrument/records.hpp"
#include "instrument/units.hpp"

namespace zyl::instrument {
namespace {

// A refused text marks the test as failed but does not stop it, so a further mismatch on the same
// line may just follow from the refusal.
Decimal dec(const char* text) {
  const auto parsed = Decimal::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value;
}

// The error is compared for every row, the value only where `plain` is given. A row with nullptr
// and `none`, such as 9.9e299, therefore checks just that the text is accepted, without spelling
// out 300 digits.
TEST(Decimal, ParsesWhatATextHoldsExactly) {
  struct Case {
    const char* text;
    const char* plain;  // to_string of the value; nullptr: refused
    DecimalParseError error = DecimalParseError::none;
  };
  // The magnitude counts from the first significant digit: 9.9e299 has 300 digits before the point
  // and passes, 1e300 has 301. On the small side 1e-301 is 0.1e-300, the last one accepted, and
  // 1e-302 is one step too far.
  const Case cases[] = {
      {"0", "0"},
      {"-0.000", "0"},
      {"+12", "12"},
      {"1500.000001", "1500.000001"},
      {".5", "0.5"},
      {"5.", "5"},
      {"-10.250", "-10.25"},
      {"2.5E+3", "2500"},
      {"25e-1", "2.5"},
      {"1E9", "1000000000"},
      {"0.1e1", "1"},
      {"000042", "42"},
      {"0e999999", "0"},  // zero with any exponent
      // Magnitudes (digits before the point) up to 300 either way.
      {"9.9e299", nullptr, DecimalParseError::none},
      {"1e300", nullptr, DecimalParseError::exponent_too_large},
      {"1e-301", nullptr, DecimalParseError::none},
      {"1e-302", nullptr, DecimalParseError::exponent_too_large},
      {"", nullptr, DecimalParseError::not_a_number},
      {"-", nullptr, DecimalParseError::not_a_number},
      {".", nullptr, DecimalParseError::not_a_number},
      {"1e", nullptr, DecimalParseError::not_a_number},
      {"1e+", nullptr, DecimalParseError::not_a_number},
      {"1.2.3", nullptr, DecimalParseError::not_a_number},
      {" 1", nullptr, DecimalParseError::not_a_number},
      {"1HZ", nullptr, DecimalParseError::not_a_number},
      {"inf", nullptr, DecimalParseError::not_a_number},
      {"0x10", nullptr, DecimalParseError::not_a_number},
  };
  for (const auto& c : cases) {
    const auto parsed = Decimal::parse(c.text);
    EXPECT_EQ(parsed.error, c.error) << c.text;
    // to_string gives one plain form per value, without plus sign, exponent, padding zeros or a
    // sign on zero, so this also checks how values are normalised.
    if (c.plain) EXPECT_EQ(parsed.value.to_string(), c.plain) << c.text;
  }
  // 64 significant digits pass, 65 do not; zeros on either side do not count.
  const std::string sixty_four(64, '7');
  EXPECT_TRUE(Decimal::parse("000." + sixty_four + "000"));
  EXPECT_EQ(Decimal::parse(sixty_four + "7").error, DecimalParseError::too_many_digits);
  // This text breaks both limits, digits and magnitude; the digit count is the one that must be
  // reported.
  EXPECT_EQ(Decimal::parse(std::string(100000, '9')).error, DecimalParseError::too_many_digits);
  // Limits can be tightened for a single call: five digits against four allowed.
  EXPECT_EQ(Decimal::parse("12345", DecimalParseLimits{4, 300}).error, DecimalParseError::too_many_digits);
}

// from_double takes the shortest decimal that reads back as the same double, so 0.1 becomes
// exactly 0.1 and not the long binary fraction stored for it. Sums of converted values then come
// out as a person would write them.
TEST(Decimal, DoublesAreTheirShortestText) {
  EXPECT_EQ(Decimal::from_double(0.1), dec("0.1"));
  EXPECT_EQ(Decimal::from_double(4221.503051).scaled(6), dec("4221503051"));
  EXPECT_EQ(Decimal::from_double(-44.8) + Decimal::from_double(0.1), dec("-44.7"));
  // Negative zero loses its sign and equals the default-constructed Decimal, which is zero.
  EXPECT_EQ(Decimal::from_double(-0.0), Decimal{});
  EXPECT_EQ(Decimal::from_double(42e9).to_int64(), 42000000000);
  // The smallest subnormal and the largest finite double both survive the round trip. Infinity and
  // NaN have no decimal form and throw.
  EXPECT_EQ(Decimal::from_double(5e-324).to_double(), 5e-324);
  EXPECT_EQ(Decimal::from_double(std::numeric_limits<double>::max()).to_double(), std::numeric_limits<double>::max());
  EXPECT_THROW(Decimal::from_double(std::numeric_limits<double>::infinity()), std::invalid_argument);
  EXPECT_THROW(Decimal::from_double(std::nan("")), std::invalid_argument);
}

TEST(Decimal, ConvertsBackToTheNearestDoubleAndWholeNumbers) {
  EXPECT_EQ(dec("4221.503051").to_double(), 4221.503051);
  // The magnitude limit of 300 applies to parsing, not to scaled(): 1e299 moved by 100 places is
  // 1e399, which no double holds, so it becomes an infinity with the right sign. In the other
  // direction 1e-399 becomes 0.0.
  EXPECT_EQ(dec("1e299").scaled(100).to_double(), HUGE_VAL);
  EXPECT_EQ(dec("-1e299").scaled(100).to_double(), -HUGE_VAL);
  EXPECT_EQ(dec("1e-299").scaled(-100).to_double(), 0.0);
  // to_int64 gives a value just when the number is whole and fits. 1.5 has none, but moved nine
  // places it is 1500000000.
  EXPECT_EQ(dec("1.5").scaled(9).to_int64(), 1500000000);
  EXPECT_EQ(dec("1.5").to_int64(), std::nullopt);
  EXPECT_EQ(dec("9223372036854775807").to_int64(), std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further than the positive one, so this value must convert
  // although its absolute value, tested next, must not.
  EXPECT_EQ(dec("-9223372036854775808").to_int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(dec("9223372036854775808").to_int64(), std::nullopt);
  EXPECT_EQ(dec("1e30").to_int64(), std::nullopt);
  // Wholeness is a matter of the value, not of the text: 2.5e3 is 2500.
  EXPECT_TRUE(dec("2.5e3").is_whole());
  EXPECT_FALSE(dec("2.5").is_whole());
  EXPECT_EQ(dec("0.001").to_string(), "0.001");
  EXPECT_EQ(dec("-1.5e-7").to_string(), "-0.00000015");
  EXPECT_EQ(dec("1.5e10").to_string(), "15000000000");
}

TEST(Decimal, RoundsToDecimalsAndToAResolution) {
  using R = Decimal::Rounding;
  struct Case {
    const char* value;
    long decimals;
    R rounding;
    const char* expected;
  };
  // The ties tell the modes apart: 10.125 goes to 10.13 away from zero but to 10.12 with
  // half_even, since 2 is even. Negative decimals round left of the point, so 1250 at -2 is a tie
  // between 1200 and 1300. Asking for more decimals than the value has leaves it alone, as with
  // 7.25 at 5.
  const Case by_decimals[] = {
      {"10.125", 2, R::half_away_from_zero, "10.13"},  {"-10.125", 2, R::half_away_from_zero, "-10.13"},
      {"10.125", 2, R::half_even, "10.12"},            {"10.135", 2, R::half_even, "10.14"},
      {"10.129", 2, R::toward_zero, "10.12"},          {"-10.129", 2, R::toward_zero, "-10.12"},
      {"4221.5030505", 6, R::half_away_from_zero, "4221.503051"},
      {"0.4", 0, R::half_away_from_zero, "0"},        {"-0.5", 0, R::half_away_from_zero, "-1"},
      {"9.995", 2, R::half_away_from_zero, "10"},      {"1234", -2, R::half_away_from_zero, "1200"},
      {"1250", -2, R::half_even, "1200"},              {"7.25", 5, R::half_even, "7.25"},
  };
  for (const auto& c : by_decimals) EXPECT_EQ(dec(c.value).rounded(c.decimals, c.rounding), dec(c.expected)) << c.value;

  // Rounding to a resolution counts steps: -10.3 / 0.25 is 41.2 steps, so 41 steps or -10.25.
  // -10.375 is 41.5 steps, and both tie rules choose 42, or -10.5. Toward zero, 14.9 is 59.6 steps
  // cut to 59, or 14.75.
  const Case by_step[] = {
      // the value, the step as "decimals" unused; resolutions below
      {"-10.3", 0, R::half_away_from_zero, "-10.25"}, {"-10.375", 0, R::half_away_from_zero, "-10.5"},
      {"-10.375", 0, R::half_even, "-10.5"},          {"14.9", 0, R::toward_zero, "14.75"},
      {"15", 0, R::half_away_from_zero, "15"},
  };
  for (const auto& c : by_step) EXPECT_EQ(dec(c.value).rounded_to(dec("0.25"), c.rounding), dec(c.expected)) << c.value;
  EXPECT_EQ(dec("1000000000.4").rounded_to(dec("1")), dec("1000000000"));
  // This pins the default rounding: 1234.5 steps become 1235 with ties away from zero, while
  // half_even would give 12340.
  EXPECT_EQ(dec("12345").rounded_to(dec("10")), dec("12350"));
  // A resolution must be above zero; zero and negative steps throw instead of returning the value
  // unrounded.
  EXPECT_THROW(dec("1").rounded_to(Decimal{}), std::invalid_argument);
  EXPECT_THROW(dec("1").rounded_to(dec("-0.5")), std::invalid_argument);
}

TEST(Decimal, ComparesExactlyAtTheLimits) {
  // Values the product takes at its ends, against their neighbours.
  EXPECT_LT(dec("14.99"), dec("15"));
  // As a double this text would be exactly 15, so a range check done in doubles could not see that
  // it lies above the maximum.
  EXPECT_GT(dec("15.0000000000000000000001"), dec("15"));
  EXPECT_EQ(dec("15.000"), dec("15"));
  EXPECT_LT(dec("-45.0000000001"), dec("-45"));
  EXPECT_GT(dec("-44.9999999999"), dec("-45"));
  EXPECT_LT(dec("41999999999.999999"), dec("42e9"));
  EXPECT_GT(dec("42000000000.000001"), dec("42e9"));
  EXPECT_LT(dec("9999999.999999"), dec("10e6"));
  EXPECT_LT(dec("359"), dec("359.5"));
  // Magnitudes far apart, and signs.
  EXPECT_LT(dec("1e-299"), dec("1e299"));
  // Among negative values the larger magnitude is the smaller number, so the order of magnitudes
  // has to be reversed.
  EXPECT_LT(dec("-1e299"), dec("-1e-299"));
  EXPECT_LT(dec("-1e-299"), Decimal{});
  EXPECT_GT(dec("1e-299"), Decimal{});
  // Comparing leading digits alone would put 99 above 100; the magnitude has to be compared first.
  EXPECT_LT(dec("99"), dec("100"));
  EXPECT_GT(dec("-99"), dec("-100"));
}

TEST(Decimal, DividesAndAddsWithoutBinaryError) {
  // Sweep point counts: span / step, exactly.
  const Decimal span = (Decimal::from_double(1000000000.3) - Decimal::from_double(1e9)).abs();
  // In doubles the span would be about 0.29999995, and dividing by 0.1 and cutting off would give
  // 2 steps instead of 3.
  const auto q = span.divided_by(Decimal::from_double(0.1));
  EXPECT_EQ(q.whole, 3);
  EXPECT_TRUE(q.exact);
  const auto uneven = dec("1e9").divided_by(dec("3e8"));
  EXPECT_EQ(uneven.whole, 3);
  EXPECT_FALSE(uneven.exact);
  // The whole part is cut toward zero: -3.5 gives -3, not -4.
  EXPECT_EQ(dec("-7").divided_by(dec("2")).whole, -3);
  EXPECT_THROW(dec("1").divided_by(Decimal{}), std::domain_error);
  EXPECT_EQ(dec("0.1") + dec("0.2"), dec("0.3"));
  EXPECT_EQ(dec("0.3") - dec("0.1"), dec("0.2"));
  EXPECT_EQ(dec("1.5") * dec("-0.2"), dec("-0.3"));
  EXPECT_EQ(-dec("2"), dec("-2"));
}

TEST(Units, TheTableGivesMultipliersSuffixesAndDisplayTexts) {
  // Each row must sit at the position of its enumerator's value, so that a unit can serve as its
  // own index. A unit added to the enum and the table in different places fails here.
  for (std::size_t i = 0; i < UNITS.size(); ++i) EXPECT_EQ(static_cast<std::size_t>(UNITS[i].unit), i);
  EXPECT_EQ(unit_exponent(Unit::ghz), 9);
  EXPECT_EQ(unit_exponent(Unit::us), -6);
  EXPECT_EQ(display_text(Unit::mhz), "MHz");
  EXPECT_EQ(display_text(Unit::deg), "\u00b0");
  EXPECT_EQ(unit_from_scpi_suffix("khz"), Unit::khz);
  // Suffixes match without regard to case, so "Ms" is milliseconds and not a mega prefix.
  EXPECT_EQ(unit_from_scpi_suffix("Ms"), Unit::ms);
  EXPECT_EQ(unit_from_scpi_suffix("DB"), std::nullopt);  // SCPI takes no dB suffix
  EXPECT_EQ(unit_from_scpi_suffix(""), std::nullopt);
  EXPECT_EQ(unit_from_scpi_suffix("XHZ"), std::nullopt);
  // Conversion moves the decimal point by the difference of the exponents: GHz to MHz is 9 - 6 = 3
  // places, so 1.5 becomes 1500. Units of different quantities have no such difference, and
  // converting hertz to seconds throws.
  EXPECT_EQ(convert(dec("1.5"), Unit::ghz, Unit::mhz), dec("1500"));
  EXPECT_EQ(convert(dec("250"), Unit::us, Unit::ms), dec("0.25"));
  EXPECT_THROW(convert(dec("1"), Unit::hz, Unit::s), std::invalid_argument);
}

TEST(Units, QuantitiesParseWithTheirSuffixes) {
  struct Case {
    const char* text;
    Quantity quantity;
    Unit implied;
    const char* base;  // nullptr: refused
  };
  // The implied unit counts just when the text has no suffix: "1500" with MHz implied is 1.5e9 Hz,
  // while "1500 MHZ" keeps its own unit. Space before a suffix is fine, but "1 " has no suffix
  // after it and is refused. "1DBM" names a known unit of the wrong quantity. Results are in the
  // base unit.
  const Case cases[] = {
      {"1.5GHz", Quantity::frequency, Unit::hz, "1500000000"},
      {"1500 MHZ", Quantity::frequency, Unit::hz, "1500000000"},
      {"4221.503051MHz", Quantity::frequency, Unit::hz, "4221503051"},
      {"2.5e3kHz", Quantity::frequency, Unit::hz, "2500000"},
      {"1e9", Quantity::frequency, Unit::hz, "1000000000"},
      {"1500", Quantity::frequency, Unit::mhz, "1500000000"},
      {"10ms", Quantity::time, Unit::s, "0.01"},
      {"250 us", Quantity::time, Unit::ms, "0.00025"},
      {"0.5", Quantity::time, Unit::ms, "0.0005"},
      {"-10.25dBm", Quantity::power, Unit::dbm, "-10.25"},
      {"90 deg", Quantity::phase, Unit::deg, "90"},
      {"1DBM", Quantity::frequency, Unit::hz, nullptr},
      {"1XHZ", Quantity::frequency, Unit::hz, nullptr},
      {"1 ", Quantity::frequency, Unit::hz, nullptr},
      {"GHZ", Quantity::frequency, Unit::hz, nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_quantity(c.text, c.quantity, c.implied);
    EXPECT_EQ(static_cast<bool>(parsed), c.base != nullptr) << c.text;
    // Checking `parsed` as well keeps a wrongly refused text from adding a second, misleading
    // failure about its value.
    if (c.base && parsed) EXPECT_EQ(parsed.value, dec(c.base)) << c.text;
  }
}

TEST(Limits, OneBookHoldsTheProductsRangesAndTheirRules) {
  // The names the controller and the records use read the book.
  EXPECT_EQ(PRODUCT_MIN_POWER_DBM, limits::POWER_DBM.minimum);
  EXPECT_EQ(PRODUCT_MAX_POWER_DBM, limits::POWER_DBM.maximum);
  EXPECT_EQ(MIN_SWEEP_DWELL_MS, 5);
  EXPECT_EQ(MAX_SWEEP_DWELL_MS, 10000);
  EXPECT_EQ(MAX_SWEEP_POINTS, 100000);
  EXPECT_EQ(MAX_LIST_POINTS, 100);
  EXPECT_EQ(DeviceCapabilities{}.maximum_sweep_points, MAX_SWEEP_POINTS);

  struct Case {
    const Limit& limit;
    double requested;
    double applied;
  };
  // Each limit has its own rule for a value out of range. Power is clamped to its nearest end,
  // phase wraps by whole turns (725 - 720 = 5, -30 + 360 = 330), and the dwell time comes back as
  // it was asked for.
  const Case cases[] = {
      {limits::POWER_DBM, 20.0, 15.0},       {limits::POWER_DBM, -60.0, -45.0},
      {limits::POWER_DBM, -10.25, -10.25},   {limits::PHASE_DEGREES, -30.0, 330.0},
      {limits::PHASE_DEGREES, 725.0, 5.0},   {limits::PHASE_DEGREES, 360.0, 0.0},
      {limits::PHASE_DEGREES, -0.0, 0.0},    {limits::PHASE_DEGREES, 359.5, 359.5},  // then refused
      {limits::SWEEP_DWELL_MS, 1.0, 1.0},    // refused by the range check, not moved
  };
  for (const auto& c : cases) {
    const double applied = c.limit.apply(c.requested);
    EXPECT_EQ(applied, c.applied) << c.requested;
    // 0.0 and -0.0 compare equal, so the sign needs its own check.
    EXPECT_EQ(std::signbit(applied), std::signbit(c.applied)) << c.requested;  // no negative zero
  }
  EXPECT_FALSE(limits::PHASE_DEGREES.contains(359.5));
  EXPECT_TRUE(limits::PHASE_DEGREES.contains(359.0));
  // Comparisons with NaN are false, so a check written as "not below and not above" would let it
  // in.
  EXPECT_FALSE(limits::POWER_DBM.contains(std::nan("")));
}

TEST(Limits, FrequencyRangesPerModelAndPerUnit) {
  const auto narrow = limits::frequency_hz_for_model("ZYL-7220");
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->minimum, 10e6);
  EXPECT_EQ(narrow->maximum, 22e9);  // the cap, below the profile's last band
  const auto wide = limits::frequency_hz_for_model("ZYL-7420");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->minimum, 100e6);
  EXPECT_EQ(wide->maximum, 42e9);
  EXPECT_FALSE(limits::frequency_hz_for_model("ZYL-9999"));

  DeviceCapabilities caps;
  caps.model = "ZYL-7220";
  caps.minimum_frequency_hz = 20000000;
  caps.maximum_frequency_hz = 22000000000;
  // The range read from the unit wins over its model's: this model starts at 10 MHz, but the unit
  // reports 20 MHz, so 1 MHz is raised to 20 MHz.
  const Limit unit = limits::frequency_hz(caps);
  EXPECT_EQ(unit.apply(30e9), 22e9);
  EXPECT_EQ(unit.apply(1e6), 20e6);
  EXPECT_EQ(unit.default_value, 1e9);
  EXPECT_EQ(unit.out_of_range, OutOfRange::clamp);
  EXPECT_EQ(limits::DEFAULT_FREQUENCY_HZ.minimum, 20e6);
  EXPECT_EQ(limits::DEFAULT_FREQUENCY_HZ.maximum, 22e9);
}

}  // namespace
}  // namespace zyl::instrument
