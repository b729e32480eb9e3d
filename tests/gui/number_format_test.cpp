/*
 * Pins how the GUI turns numbers into text and text back into numbers. Some cases format values in
 * general form, as frequencies given in MHz and as keypad ranges; the others cover rounding,
 * parsing and the wrapping of angles. The tests share no state and need no application object.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "gui/dialogs/numeric_keypad.hpp"
#include "gui/shell/number_format.hpp"

namespace zyl::gui {
namespace {

TEST(NumberFormat, GeneralFormKeepsSixSignificantDigits) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{-10.0, "-10"}, {0.25, "0.25"}, {0.000001, "1e-06"}, {41.5, "41.5"}, {40.0, "40"},
               {1234567.0, "1.23457e+06"}, {0.0001, "0.0001"}, {123456.0, "123456"}, {-0.0, "-0"},
               {std::nan(""), "--"}};
  for (const auto& c : cases) EXPECT_EQ(format_general(c.value), c.text) << c.value;
}

TEST(NumberFormat, FrequencyTextPicksUnitAndStripsZeros) {
  struct Case {
    double mhz;
    const char* text;
  } cases[] = {{1000, "1 GHz"},          {2450.5, "2.4505 GHz"},  {20, "20 MHz"},
               {0.000001, "0.000001 MHz"}, {0.0000004, "0 MHz"},  {999.9999999, "1000 MHz"},
               {-1500, "-1.5 GHz"},       {-0.0000004, "0 MHz"},  {1234.56789, "1.23456789 GHz"},
               {22000, "22 GHz"},         {std::nan(""), "--"}};
  // The unit is picked before rounding: 999.9999999 is below 1000, so it stays in MHz and then
  // rounds to 1000. A value that rounds to zero loses its sign, so -0.0000004 reads "0 MHz".
  for (const auto& c : cases) EXPECT_EQ(format_frequency(c.mhz), c.text) << c.mhz;
}

TEST(NumberFormat, RoundingIsHalfToEvenOnTheExactValue) {
  EXPECT_EQ(round_half_even(2.5, 0), 2.0);
  EXPECT_EQ(round_half_even(3.5, 0), 4.0);
  EXPECT_EQ(round_half_even(0.125, 2), 0.12);
  // 2.675 is stored just below the half, so it goes down.
  EXPECT_EQ(round_half_even(2.675, 2), 2.67);
  EXPECT_EQ(round_half_even(1234567890.4 / 1e6, 6), 1234.56789);
}

TEST(NumberFormat, ParseAcceptsPlainNumbersOnly) {
  for (const char* good : {"5", "-7", "0.", ".5", "1e3", "-2.5E-2", " 12 "}) {
    EXPECT_TRUE(parse_real(good).has_value()) << good;
  }
  // The C library's strtod would take "inf", "nan" and "0x10", so its success alone is not enough
  // to accept a text.
  for (const char* bad : {"", "-", ".", "e3", "1e", "inf", "nan", "1.2.3", "--1", "0x10"}) {
    EXPECT_FALSE(parse_real(bad).has_value()) << bad;
  }
  EXPECT_DOUBLE_EQ(*parse_real("-2.5E-2"), -0.025);
}

TEST(NumberFormat, WrapDegreesStaysInHalfOpenCircle) {
  EXPECT_DOUBLE_EQ(wrap_degrees(370), 10);
  EXPECT_DOUBLE_EQ(wrap_degrees(-30), 330);
  EXPECT_DOUBLE_EQ(wrap_degrees(360), 0);
  // In double arithmetic -1e-18 + 360 is exactly 360.0, which lies outside the range, so adding a
  // turn to a negative angle is not enough here.
  EXPECT_LT(wrap_degrees(-1e-18), 360.0);
}

TEST(NumberFormat, KeypadRangeText) {
  EXPECT_EQ(format_keypad_range(0.25, 20, false), "0.25 to 20");
  EXPECT_EQ(format_keypad_range(5, 10000, false), "5 to 10000");
  EXPECT_EQ(format_keypad_range(0.000001, 2000, true), "1 Hz to 2 GHz");
  EXPECT_EQ(format_keypad_range(0.00001, 2000, true), "10 Hz to 2 GHz");
  EXPECT_EQ(format_keypad_range(0.5, 500, true), "500 kHz to 500 MHz");
}

}  // namespace
}  // namespace zyl::gui
