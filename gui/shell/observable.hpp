#pragma once

#include <functional>
#include <map>
#include <utility>

namespace zyl::gui {

// A value with write observers. Every set() calls the observers, also when the
// value did not change: the controls and the shared-state publisher rely on
// seeing each write. Event loop thread only.
template <typename T>
class Observable {
 public:
  using Observer = std::function<void(const T&)>;

  explicit Observable(T initial = T{}) : value_(std::move(initial)) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  const T& get() const { return value_; }

  void set(T value) {
    value_ = std::move(value);
    // Copy so that an observer may add or remove observers.
    auto observers = observers_;
    for (auto& [id, observer] : observers) observer(value_);
  }

  // Watching a value does not change it: observers may be added through a
  // read-only view.
  int observe(Observer observer) const {
    int id = next_id_++;
    observers_.emplace(id, std::move(observer));
    return id;
  }
  void unobserve(int id) const { observers_.erase(id); }

 private:
  T value_;
  mutable std::map<int, Observer> observers_;
  mutable int next_id_ = 1;
};

}  // namespace zyl::gui
