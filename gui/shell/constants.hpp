#pragma once

#include <string_view>

#include "instrument/limits.hpp"

namespace zyl::gui {

inline constexpr int WIDTH = 800;
inline constexpr int HEIGHT = 480;
inline constexpr int LAPTOP_EXTRA_HEIGHT = 90;
inline constexpr std::string_view APP_WINDOW_TITLE = "Maroth Series GUI";
inline constexpr std::string_view DISPLAY_PRODUCT_NAME = "ZYL-9220T";
inline constexpr std::string_view NETWORK_CONFIG_HELPER = "/usr/local/sbin/zyl-network-config";
inline constexpr std::string_view SUDO_PATH = "/usr/bin/sudo";
inline constexpr std::string_view DISCOVERY_MAGIC = "HVK_ZYL_DISCOVER_V1";
inline constexpr std::string_view DISCOVERY_REPLY = "HVK_ZYL_DISCOVERY_REPLY_V1";
inline constexpr std::string_view FRONT_PANEL_LOADING_TEXT = "Control panel loading...";
inline constexpr std::string_view FRONT_PANEL_CONNECTED_TEXT = "Control panel connected";
inline constexpr int FRONT_PANEL_STATUS_HOLD_MS = 5000;
inline constexpr int FRONT_PANEL_RETRY_MS = 2500;
inline constexpr int SOFTWARE_UPDATE_RECONNECT_INTERVAL_MS = 4000;
inline constexpr int SOFTWARE_UPDATE_RECONNECT_MAX_ATTEMPTS = 60;

// The unit's limits in the window's units (MHz, dBm), read from the rule
// book the controller applies; the window keeps no limits of its own.
inline constexpr double DEFAULT_MIN_FREQUENCY_MHZ = instrument::limits::DEFAULT_FREQUENCY_HZ.minimum / 1e6;
inline constexpr double DEFAULT_MAX_FREQUENCY_MHZ = instrument::limits::DEFAULT_FREQUENCY_HZ.maximum / 1e6;
inline constexpr double DEFAULT_MIN_FREQUENCY_STEP_MHZ = instrument::limits::FREQUENCY_STEP_HZ.minimum / 1e6;
inline constexpr double ZYL_42GHZ_MIN_FREQUENCY_STEP_MHZ = instrument::limits::ZYL_42GHZ_MIN_FREQUENCY_STEP_HZ / 1e6;
inline constexpr double DEFAULT_MAX_FREQUENCY_STEP_MHZ = instrument::limits::FREQUENCY_STEP_HZ.maximum / 1e6;
inline constexpr double MIN_POWER_DBM = instrument::limits::POWER_DBM.minimum;
inline constexpr double MAX_POWER_DBM = instrument::limits::POWER_DBM.maximum;

inline constexpr int AUTO_CONNECT_DELAY_MS = 250;
inline constexpr int OUTPUT_BAR_HEIGHT = 68;

// Palette: every page and dialog draws with these and plain white and black.
inline constexpr const char* APP_BG = "#f2f2f0";
inline constexpr const char* TEXT_COLOR = "#202020";
inline constexpr const char* BAR_BG = "#e3e3e1";
inline constexpr const char* CONTROL_BG = "#dededb";
inline constexpr const char* SELECTED_BG = "#c7c7c3";
inline constexpr const char* BORDER_COLOR = "#b8b8b5";
inline constexpr const char* LIST_SELECTION_BG = "#777d80";
inline constexpr const char* DISABLED_TEXT_COLOR = "#6d777c";
inline constexpr const char* CANCEL_BUTTON_BG = "#58666d";
inline constexpr const char* OFF_COLOR = "#ed2f32";
inline constexpr const char* ON_COLOR = "#55b900";
// An output the unit has not confirmed: neither on nor off.
inline constexpr const char* UNKNOWN_COLOR = "#f5b400";

}  // namespace zyl::gui
