#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zyl::frontpanel {

// Front-panel wiring: a TCA8418 keypad controller on the Pi's I2C bus.
inline constexpr int DEFAULT_ADDRESS = 0x34;
inline constexpr int DEFAULT_I2C_BUS = 1;
inline constexpr double DEFAULT_POLL_INTERVAL = 0.002;  // seconds between idle polls
inline constexpr double DEFAULT_DEBOUNCE_SECONDS = 0.08;
inline constexpr int TCA8418_ROWS = 6;
inline constexpr int TCA8418_COLS = 10;
inline constexpr int TCA8418_FIFO_LIMIT = 16;  // most key events read in one drain

// TCA8418 registers (the chip's register map numbers).
inline constexpr uint8_t REG_CFG = 0x01;
inline constexpr uint8_t REG_INT_STAT = 0x02;
inline constexpr uint8_t REG_KEY_LCK_EC = 0x03;
inline constexpr uint8_t REG_KEY_EVENT_A = 0x04;
inline constexpr uint8_t REG_GPIO_INT_STAT1 = 0x11;
inline constexpr uint8_t REG_GPIO_INT_STAT2 = 0x12;
inline constexpr uint8_t REG_GPIO_INT_STAT3 = 0x13;
inline constexpr uint8_t REG_GPIO_DAT_STAT3 = 0x16;
inline constexpr uint8_t REG_GPIO_INT_EN3 = 0x1C;
inline constexpr uint8_t REG_KP_GPIO1 = 0x1D;
inline constexpr uint8_t REG_KP_GPIO2 = 0x1E;
inline constexpr uint8_t REG_KP_GPIO3 = 0x1F;
inline constexpr uint8_t REG_GPIO_DIR3 = 0x25;
inline constexpr uint8_t REG_GPIO_INT_LVL3 = 0x28;
inline constexpr uint8_t REG_DEBOUNCE_DIS1 = 0x29;
inline constexpr uint8_t REG_DEBOUNCE_DIS2 = 0x2A;
inline constexpr uint8_t REG_DEBOUNCE_DIS3 = 0x2B;

inline constexpr uint8_t INT_STAT_K_INT = 0x01;
inline constexpr uint8_t INT_STAT_GPI_INT = 0x02;
inline constexpr uint8_t INT_STAT_OVR_FLOW_INT = 0x08;
// Key-event, GPI and overflow interrupts on, re-assert while events remain,
// overflow pushes out the oldest event; no auto-increment, lock or GPI events.
inline constexpr uint8_t CFG_FRONT_PANEL = 0x3B;

// Knob phases on COL8 (bit 0) and COL9 (bit 1); index = present state.
// Clockwise runs 3, 2, 0, 1, 3.
inline constexpr std::array<int, 4> KNOB_CW_NEXT = {1, 3, 0, 2};
inline constexpr std::array<int, 4> KNOB_CCW_NEXT = {2, 0, 3, 1};

inline constexpr std::string_view KNOB_CW = "Knob CW";
inline constexpr std::string_view KNOB_CCW = "Knob CCW";

// Press codes (bit 7 set, low bits = row * 10 + column + 1) and their names.
inline constexpr std::array<std::pair<uint8_t, std::string_view>, 25> KEYPAD_CODES = {{
    {129, "Back"}, {130, "Esc"}, {131, "Enter"}, {132, "Man Trigger"},
    {139, "."},    {140, "0"},   {141, "+/-"},   {142, "x1"},
    {149, "7"},    {150, "8"},   {151, "9"},     {152, "k/m"},
    {159, "4"},    {160, "5"},   {161, "6"},     {162, "M/u"},
    {169, "1"},    {170, "2"},   {171, "3"},     {172, "G/n"},
    {180, "Left"}, {181, "Up"},  {182, "Down"},  {183, "Right"},
    {184, "Knob Push"},
}};

// Name of a press code, none for releases and unmapped codes.
std::optional<std::string_view> key_name(int code);

// The knob event for a move from one state to another: "Knob CW" for the
// clockwise successor, "Knob CCW" for the counter-clockwise one, none for no
// move or a jump of two steps (direction unknown).
std::optional<std::string_view> knob_step(int previous, int state);

// Local time of day as "14:03:27.512", the prefix of the diagnostic lines.
std::string timestamp();

class TCA8418Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zyl::frontpanel
