#pragma once

// The keypad module: key names and knob tables, the TCA8418 driver and its
// monitor thread, and the passive I2C burst decoder.
#include "frontpanel/burst_decoder.hpp"
#include "frontpanel/keypad_codes.hpp"
#include "frontpanel/keypad_monitor.hpp"
#include "frontpanel/pigpio_connection.hpp"
#include "frontpanel/tca8418_front_panel.hpp"
