#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "instrument/enums.hpp"

namespace zyl::instrument {

// A number as a caller hands it over: a real number or a text still to be
// read as one ("2e9", " 15 ", "inf"). The controller converts and reports a
// text that is no number with its own "... must be numeric" message.
class NumericArg {
 public:
  template <class T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
  NumericArg(T value) : value_(static_cast<double>(value)) {}
  NumericArg(std::string text) : value_(std::move(text)) {}
  NumericArg(std::string_view text) : value_(std::string(text)) {}
  NumericArg(const char* text) : value_(std::string(text)) {}

  // The real number, or no value when the text does not read as one.
  std::optional<double> to_real() const;

 private:
  std::variant<double, std::string> value_;
};

// A sweep trigger mode as a member or as text: its value ("Bus Trigger
// [inf]", exact case) or its member name in any case ("bus_inf").
class TriggerModeArg {
 public:
  TriggerModeArg(SweepTriggerMode mode) : value_(mode) {}
  TriggerModeArg(std::string text) : value_(std::move(text)) {}
  TriggerModeArg(std::string_view text) : value_(std::string(text)) {}
  TriggerModeArg(const char* text) : value_(std::string(text)) {}
  const std::variant<SweepTriggerMode, std::string>& value() const { return value_; }

 private:
  std::variant<SweepTriggerMode, std::string> value_;
};

// A reference mode as a member or as its value in any case ("int", "OFF").
class ReferenceModeArg {
 public:
  ReferenceModeArg(ReferenceMode mode) : value_(mode) {}
  ReferenceModeArg(std::string text) : value_(std::move(text)) {}
  ReferenceModeArg(std::string_view text) : value_(std::string(text)) {}
  ReferenceModeArg(const char* text) : value_(std::string(text)) {}
  const std::variant<ReferenceMode, std::string>& value() const { return value_; }

 private:
  std::variant<ReferenceMode, std::string> value_;
};

// Reads a whole text as a real number: optional blanks around, optional
// sign, decimal digits with optional point and exponent, or inf, infinity,
// nan in any case. No value for anything else.
std::optional<double> parse_real(std::string_view text);

}  // namespace zyl::instrument
