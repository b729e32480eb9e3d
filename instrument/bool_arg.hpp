#pragma once

namespace zyl::instrument {

// A setting that must be a true boolean. Passing a number, a pointer or a
// text is a compile error rather than a silent conversion: set_rf_enabled(2)
// or a frequency handed over where "continuous" belongs must not switch
// anything.
class BoolArg {
 public:
  constexpr BoolArg(bool value) : value_(value) {}
  template <class T>
  BoolArg(T) = delete;

  constexpr operator bool() const { return value_; }

 private:
  bool value_;
};

}  // namespace zyl::instrument
