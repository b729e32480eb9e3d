/*
 * Supplies a factory that can be created normally but throws whenever it is called, so no service
 * results.
 */
#include <stdexcept>

#include "gui/frontpanel/keypad_service.hpp"

namespace zyl::gui {

KeypadServiceFactory keypad_monitor_factory(frontpanel::PigpioConnector /*connector*/) {
  return [](KeypadCallbacks /*callbacks*/) -> std::unique_ptr<KeypadService> {
    throw std::runtime_error("The front-panel keypad is available only on the ZYL touchscreen");
  };
}

}  // namespace zyl::gui
