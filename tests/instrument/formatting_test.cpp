/*
 * Checks the text forms of numbers, strings, flags and lists against exact expected strings.
 * Numbers run through one table with three expected forms for each value, and a separate test
 * parses the shortest form back to the same double. List items show the same quoting as single
 * strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "instrument/formatting.hpp"

namespace zyl::instrument {
namespace {

struct NumberCase {
  double value;
  const char* g;
  const char* plus_g;
  const char* shortest;
};

TEST(Formatting, NumbersInGeneralSignedAndShortestForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // The first two forms keep six significant digits, so 9999995.0 rounds up to 1e+07 while
  // 999999.0 stays whole. The shortest form still writes 1e15 and 0.0001 in plain decimals but
  // 1e16 and 0.00001 with an exponent.
  const NumberCase cases[] = {
      {0.0, "0", "+0", "0.0"},
      {-0.0, "-0", "-0", "-0.0"},
      {5.0, "5", "+5", "5.0"},
      {-10.5, "-10.5", "-10.5", "-10.5"},
      {90.0, "90", "+90", "90.0"},
      {12.5, "12.5", "+12.5", "12.5"},
      {0.1, "0.1", "+0.1", "0.1"},
      {1e7, "1e+07", "+1e+07", "10000000.0"},
      {6e9, "6e+09", "+6e+09", "6000000000.0"},
      {6000000000.5, "6e+09", "+6e+09", "6000000000.5"},
      {2.2e10, "2.2e+10", "+2.2e+10", "22000000000.0"},
      {999999.0, "999999", "+999999", "999999.0"},
      {9999995.0, "1e+07", "+1e+07", "9999995.0"},
      {123456.7, "123457", "+123457", "123456.7"},
      {0.0001, "0.0001", "+0.0001", "0.0001"},
      {0.00001, "1e-05", "+1e-05", "1e-05"},
      {1.5e-7, "1.5e-07", "+1.5e-07", "1.5e-07"},
      {1e15, "1e+15", "+1e+15", "1000000000000000.0"},
      {1e16, "1e+16", "+1e+16", "1e+16"},
      {1.25e17, "1.25e+17", "+1.25e+17", "1.25e+17"},
      {1e-300, "1e-300", "+1e-300", "1e-300"},
      {4.45, "4.45", "+4.45", "4.45"},
      {1000000000.3, "1e+09", "+1e+09", "1000000000.3"},
      {inf, "inf", "+inf", "inf"},
      {-inf, "-inf", "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shortest);
    EXPECT_EQ(format_g(c.value), c.g);
    EXPECT_EQ(format_plus_g(c.value), c.plus_g);
    EXPECT_EQ(shortest_real(c.value), c.shortest);
  }
  // NaN stands outside the table, with no expectation for its signed form.
  EXPECT_EQ(format_g(std::nan("")), "nan");
  EXPECT_EQ(shortest_real(std::nan("")), "nan");
}

TEST(Formatting, ShortestRealReadsBackExactly) {
  // 2.5e-320 is subnormal and 1.7976931348623157e308 is the largest finite double, so both ends of
  // the range are covered.
  for (double value : {0.1 + 0.2, 1.0 / 3.0, 2.5e-320, 1.7976931348623157e308, 123456789012345.67}) {
    EXPECT_EQ(std::strtod(shortest_real(value).c_str(), nullptr), value) << shortest_real(value);
  }
}

TEST(Formatting, QuotedLiterals) {
  // Double quotes enclose the text only when it holds a single quote and no double one. The
  // explicit length 9 keeps the embedded NUL, which would otherwise end the string.
  const std::pair<std::string, std::string> cases[] = {
      {"OFF", "'OFF'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"line\r\nfeed\ttab", "'line\\r\\nfeed\\ttab'"},
      {std::string("nul\0bell\a", 9), "'nul\\x00bell\\x07'"},
      {"del\x7f", "'del\\x7f'"},
      {"bad \xEF\xBF\xBD byte", "'bad \xEF\xBF\xBD byte'"},
      {"c1 \xC2\x85 nbsp \xC2\xA0", "'c1 \\x85 nbsp \\xa0'"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quote_repr(text), expected);
}

TEST(Formatting, FlagsAndLists) {
  EXPECT_EQ(bool_text(true), "True");
  EXPECT_EQ(bool_text(std::optional<bool>(false)), "False");
  // An empty optional is a third state, distinct from false.
  EXPECT_EQ(bool_text(std::optional<bool>()), "None");
  EXPECT_EQ(list_repr({}), "[]");
  EXPECT_EQ(list_repr({"/dev/ttyUSB0", "it's"}), "['/dev/ttyUSB0', \"it's\"]");
}

}  // namespace
}  // namespace zyl::instrument
