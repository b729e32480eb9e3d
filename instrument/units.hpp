#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "instrument/decimal.hpp"

namespace zyl::instrument {

// What a number measures. Each quantity has one base unit, the one the
// controller and the wire use: Hz, dBm, dB, degrees, seconds, and plain
// counts.
enum class Quantity { count, frequency, power, level_difference, phase, time };

// Every unit of the system. The order is the table's order below.
enum class Unit { none, hz, khz, mhz, ghz, dbm, db, deg, s, ms, us };

struct UnitInfo {
  Unit unit;
  Quantity quantity;
  // Power of ten relative to the quantity's base unit: 9 for GHz, -3 for ms.
  int exponent;
  // The SCPI suffix mnemonic (upper case); empty when SCPI takes no suffix
  // for this unit.
  std::string_view scpi_suffix;
  // How the window and messages write the unit after a number.
  std::string_view display;
};

inline constexpr std::array<UnitInfo, 11> UNITS{{
    {Unit::none, Quantity::count, 0, "", ""},
    {Unit::hz, Quantity::frequency, 0, "HZ", "Hz"},
    {Unit::khz, Quantity::frequency, 3, "KHZ", "kHz"},
    {Unit::mhz, Quantity::frequency, 6, "MHZ", "MHz"},
    {Unit::ghz, Quantity::frequency, 9, "GHZ", "GHz"},
    {Unit::dbm, Quantity::power, 0, "DBM", "dBm"},
    {Unit::db, Quantity::level_difference, 0, "", "dB"},
    {Unit::deg, Quantity::phase, 0, "DEG", "\u00b0"},
    {Unit::s, Quantity::time, 0, "S", "s"},
    {Unit::ms, Quantity::time, -3, "MS", "ms"},
    {Unit::us, Quantity::time, -6, "US", "\u00b5s"},
}};

constexpr const UnitInfo& unit_info(Unit unit) { return UNITS[static_cast<std::size_t>(unit)]; }
constexpr int unit_exponent(Unit unit) { return unit_info(unit).exponent; }
constexpr Quantity quantity_of(Unit unit) { return unit_info(unit).quantity; }
constexpr std::string_view display_text(Unit unit) { return unit_info(unit).display; }

// The unit a SCPI suffix names, in any letter case; none for an unknown
// suffix (an empty suffix is no unit either: ask for it as Unit::none).
std::optional<Unit> unit_from_scpi_suffix(std::string_view suffix);

// A value given in `from` expressed in `to` (same quantity): 1.5 GHz in MHz
// is 1500, exactly. Throws std::invalid_argument across quantities.
Decimal convert(const Decimal& value, Unit from, Unit to);

// A number with an optional unit suffix after it (blanks between allowed,
// any letter case), in the base unit of `quantity`: "1.5GHz" and "1500 MHZ"
// are 1500000000 for a frequency, "10ms" is 0.01 for a time. A number
// without a suffix is taken in `implied` (its quantity must be `quantity`).
// Parse errors as Decimal::parse; a suffix of another quantity or an unknown
// one makes it not a number.
ParsedDecimal parse_quantity(std::string_view text, Quantity quantity, Unit implied,
                               const DecimalParseLimits& limits = {});

}  // namespace zyl::instrument
