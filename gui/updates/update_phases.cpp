/*
 * Turns the unit's JSON update reports into the phase words, percentages, texts and bar spans that
 * the windows show. The readers at the top accept any JSON value and fall back to an empty text,
 * idle or 0, so the functions after them work on plain values. Which group a phase belongs to
 * comes from the protocol's tables, while the wording and geometry are decided here. No function
 * keeps state between calls.
 */
#include "gui/updates/update_phases.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "instrument/parsing.hpp"

namespace zyl::gui {

namespace {

using link::FirmwarePhase;
using link::SoftwarePhase;

// The comparison is exact, which is why update_phase lower-cases the word first.
bool is(const std::string& phase, FirmwarePhase word) { return phase == to_text(word); }
bool is(const std::string& phase, SoftwarePhase word) { return phase == to_text(word); }

}  // namespace

std::string update_text(const nlohmann::ordered_json& state, const char* key) {
  if (!state.is_object()) return {};
  auto it = state.find(key);
  return it != state.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string update_phase(const nlohmann::ordered_json& state) {
  std::string phase = instrument::lower(update_text(state, "phase"));
  // The firmware enum's idle word serves software reports as well.
  return phase.empty() ? std::string(to_text(FirmwarePhase::idle)) : phase;
}

int update_progress(const nlohmann::ordered_json& state) {
  if (!state.is_object()) return 0;
  auto it = state.find("progress");
  // A fractional number such as 42.0 is not an integer to the JSON library and reads as 0.
  if (it == state.end() || !it->is_number_integer()) return 0;
  // Read wide and clamped before narrowing, so 5000000000 gives 100 instead of wrapping in an int.
  const auto value = it->get<long long>();
  return static_cast<int>(std::clamp<long long>(value, 0, 100));
}

SoftwarePhaseGroup software_phase_group(const std::string& phase) { return link::software_phase_group_of(phase); }

bool software_phase_filled(const std::string& phase) { return is(phase, SoftwarePhase::uploading); }

std::string software_phase_text(const std::string& phase, int progress) {
  if (is(phase, SoftwarePhase::uploading)) {
    return "Uploading Software (" + std::to_string(std::clamp(progress, 0, 100)) + "%)";
  }
  if (is(phase, SoftwarePhase::scheduled) || is(phase, SoftwarePhase::installing)) {
    return "Installing Software (unit will reboot)...";
  }
  // Also the answer for a word this function does not know.
  return "Preparing Software Update...";
}

bool firmware_phase_in_progress(const std::string& phase) {
  // An unknown word has no row and so belongs to no group here or in the two tests below; it locks
  // nothing.
  const auto* row = link::row_of_word<FirmwarePhase>(phase);
  return row && row->in(link::firmware_group::in_progress);
}

bool firmware_phase_blocking(const std::string& phase) {
  const auto* row = link::row_of_word<FirmwarePhase>(phase);
  return row && row->in(link::firmware_group::blocking);
}

bool firmware_phase_active(const std::string& phase) {
  const auto* row = link::row_of_word<FirmwarePhase>(phase);
  return row && row->in(link::firmware_group::active);
}

std::string firmware_button_text(const std::string& phase, int progress) {
  const std::string percent = std::to_string(std::clamp(progress, 0, 100));
  // The two specific phases are tested ahead of the active group, whose general text would
  // otherwise cover those it contains.
  if (is(phase, FirmwarePhase::selecting)) return "Waiting for Firmware File...";
  if (is(phase, FirmwarePhase::uploading)) return "Receiving Firmware (" + percent + "%)";
  if (firmware_phase_active(phase)) return "Updating Firmware (" + percent + "%)";
  return "Update Firmware";
}

std::string firmware_status_line(const std::string& phase, const std::string& message) {
  // The unit's own message is dropped here in favour of fixed advice.
  if (is(phase, FirmwarePhase::failed)) return "Update failed. Retry with the same known-good file or power-cycle the unit.";
  if (is(phase, FirmwarePhase::idle)) return {};
  return message;
}

std::string firmware_progress_line(const std::string& phase, int progress, const std::string& message) {
  const std::string below = firmware_status_line(phase, message);
  if (!firmware_phase_active(phase)) return below;
  // For an active phase shown as "Updating Firmware (40%)" with the message "Please wait", the
  // line is "Updating Firmware (40%): Please wait".
  const std::string shown = firmware_button_text(phase, progress);
  return below.empty() ? shown : shown + ": " + below;
}

BarBand software_update_bar_geometry(int height) {
  BarBand band;
  // Measured up from the lower edge: a height of 30 gives bottom 24 and top 19. Below 11 the top
  // turns negative.
  band.bottom = height - SOFTWARE_UPDATE_BAR_MARGIN;
  band.top = band.bottom - SOFTWARE_UPDATE_BAR_THICKNESS;
  return band;
}

BarSpan filled_bar_span(int width, int progress) {
  const int p = std::clamp(progress, 0, 100);
  // Widened before multiplying so a large width cannot overflow; the division truncates, so 333 at
  // 50 gives 166.
  return {0, static_cast<int>(static_cast<long long>(width) * p / 100)};
}

BarSpan moving_bar_span(int width, double seconds) {
  // The block is 22% of the width but at least 24 pixels, which keeps it visible on a narrow
  // canvas.
  const int block = std::max(24, static_cast<int>(0.22 * width));
  const int travel = std::max(1, width + block);
  // The block enters from beyond the left edge and wraps after leaving on the right. At width 200
  // the block is 44 and the travel 244: after 0.5 s left is 120 - 44 = 76 and right 120. Negative
  // time counts as 0.
  const int left = static_cast<int>(std::fmod(std::max(0.0, seconds) * SOFTWARE_UPDATE_CYCLE_SPEED, travel)) - block;
  const int right = left + block;
  if (right <= 0 || left >= width) return {0, 0};
  // Cut to the canvas: at 1 s the same block spans 196 to 240 and is returned as 196 to 200.
  return {std::max(0, left), std::min(width, right)};
}

}  // namespace zyl::gui
