#pragma once

#include <optional>
#include <string>

#include "gui/shell/observable.hpp"
#include "gui/shell/unit_records.hpp"

namespace zyl::gui {

class ConfirmedState;

// A value the unit confirmed. Areas read and observe it; only the window's
// intake of a confirmed device state writes it, so no page can show a value
// the unit has not confirmed.
template <typename T>
class Confirmed {
 public:
  explicit Confirmed(T initial) : value_(std::move(initial)) {}
  const T& get() const { return value_.get(); }
  int observe(typename Observable<T>::Observer observer) const { return value_.observe(std::move(observer)); }
  void unobserve(int id) const { value_.unobserve(id); }

 private:
  friend class ConfirmedState;
  void set(T value) { value_.set(std::move(value)); }
  Observable<T> value_;
};

// The window's copy of what the unit last confirmed, in the window's units.
class ConfirmedState {
 public:
  Confirmed<double> frequency_mhz{1000.0};
  Confirmed<double> power_dbm{-10.0};
  Confirmed<double> phase_degrees{10.0};
  Confirmed<bool> phase_enabled{false};
  // The output as the unit confirmed it, UNKNOWN included: a source that
  // may be putting out RF is never drawn as off.
  Confirmed<RFState> rf_state{RFState::OFF};
  // rf_state is ON.
  Confirmed<bool> rf_on{false};
  Confirmed<bool> sweeping{false};
  // "--" without a reading, else the temperature in general number format.
  Confirmed<std::string> temperature{"--"};

  const std::optional<DeviceState>& last() const { return last_; }
  bool rf_unknown() const { return rf_state.get() == RFState::UNKNOWN; }

 private:
  friend class RFSignalGenerator;
  void take(const DeviceState& state);
  // The link is gone: what the unit puts out is no longer known, and no
  // reading of it is live.
  void link_lost();
  // The operator ended the connection: nothing is shown as on.
  void disconnected();
  void forget() { last_.reset(); }
  // The RF display of a triggered sweep, which the sweep run decides.
  void show_rf(bool on);

  std::optional<DeviceState> last_;
};

}  // namespace zyl::gui
