#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "link/protocol_words.hpp"

// How the window reads the unit's update reports: the phases of a software
// update and of a firmware update, what each means for the controls, and the
// geometry of the progress bar drawn in place of "Update Software".
namespace zyl::gui {

// The phase of a reported state, lower-cased; absent or empty is "idle".
std::string update_phase(const nlohmann::ordered_json& state);
// Its progress: an integer clamped to 0..100; anything else is 0.
int update_progress(const nlohmann::ordered_json& state);
// A text member, or empty.
std::string update_text(const nlohmann::ordered_json& state, const char* key);

// --- software update (the phases and their groups are the protocol's)
using link::SoftwarePhaseGroup;
SoftwarePhaseGroup software_phase_group(const std::string& phase);
// The bar is filled (uploading) rather than moving (the other active phases).
bool software_phase_filled(const std::string& phase);
// The text on the bar of an active phase.
std::string software_phase_text(const std::string& phase, int progress);

// --- firmware update
// The targeted laptop shows the unit's message as its status.
bool firmware_phase_in_progress(const std::string& phase);
// Every connected window locks its controls.
bool firmware_phase_blocking(const std::string& phase);
// The update buttons are disabled.
bool firmware_phase_active(const std::string& phase);
// The unit's "Update Firmware" button in a phase.
std::string firmware_button_text(const std::string& phase, int progress);
// The line under it: the unit's message while not idle, the advice after a
// failure.
std::string firmware_status_line(const std::string& phase, const std::string& message);
// The laptop's one line for what the unit's screen shows in the button and
// under it: the phase with its percentage and the unit's message while an
// update runs, the line under the button after it; empty while idle.
std::string firmware_progress_line(const std::string& phase, int progress, const std::string& message);

// --- the progress bar (a canvas W wide and H high)
inline constexpr int SOFTWARE_UPDATE_BAR_THICKNESS = 5;
inline constexpr int SOFTWARE_UPDATE_BAR_MARGIN = 6;
// Pixels per second of the moving block.
inline constexpr double SOFTWARE_UPDATE_CYCLE_SPEED = 240.0;
inline constexpr int SOFTWARE_UPDATE_CYCLE_TICK_MS = 45;

struct BarBand {
  int top = 0;
  int bottom = 0;
};
BarBand software_update_bar_geometry(int height);

// The filled part of the bar, from x = left to x = right (right == left is empty).
struct BarSpan {
  int left = 0;
  int right = 0;
  bool operator==(const BarSpan&) const = default;
};
BarSpan filled_bar_span(int width, int progress);
// The moving block t seconds after the bar started.
BarSpan moving_bar_span(int width, double seconds);

}  // namespace zyl::gui
