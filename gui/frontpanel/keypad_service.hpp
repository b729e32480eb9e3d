#pragma once

#include "frontpanel/pigpio_connection.hpp"
#include "gui/frontpanel/keypad_startup.hpp"

namespace zyl::gui {

// Starts the front-panel library's keypad monitor through `connector`. The
// keypad sits on the chassis only: the Windows laptop's build has a factory
// whose service fails to start with a message saying so.
KeypadServiceFactory keypad_monitor_factory(frontpanel::PigpioConnector connector);

}  // namespace zyl::gui
