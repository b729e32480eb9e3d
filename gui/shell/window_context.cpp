#include "gui/shell/window_context.hpp"

namespace zyl::gui {

std::string error_text(std::exception_ptr error) {
  if (!error) return "Unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

DeviceState last_confirmed_hardware_state(UnitController& unit) {
  // Runs on the worker: only the adapter is touched.
  if (auto state = unit.state()) return *state;
  return unit.synchronize_core_state();
}

}  // namespace zyl::gui
