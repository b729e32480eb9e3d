// How the window reads the unit's update reports, and the progress bar's
// geometry.
#include <gtest/gtest.h>

#include "gui/updates/update_phases.hpp"

namespace zyl::gui {
namespace {

using Json = nlohmann::ordered_json;

// A report is loose JSON, so the readers settle on a default instead of failing: a missing, empty
// or non-string phase reads as idle, and progress that is not an integer reads as 0. Integers
// outside 0 to 100 are clamped, so 140 gives 100 and -3 gives 0.
TEST(UpdatePhases, ReportedStatesAreReadLeniently) {
  EXPECT_EQ(update_phase(Json::object()), "idle");
  EXPECT_EQ(update_phase(Json{{"phase", ""}}), "idle");
  // The phase is lowered in case here because the grouping and text functions are exercised with
  // lower-case names.
  EXPECT_EQ(update_phase(Json{{"phase", "Installing"}}), "installing");
  EXPECT_EQ(update_phase(Json{{"phase", 3}}), "idle");
  EXPECT_EQ(update_progress(Json{{"progress", 42}}), 42);
  EXPECT_EQ(update_progress(Json{{"progress", 140}}), 100);
  EXPECT_EQ(update_progress(Json{{"progress", -3}}), 0);
  EXPECT_EQ(update_progress(Json{{"progress", "42"}}), 0) << "a value that is not an integer counts as 0";
  // A fraction is neither rounded nor cut to 42; it takes the same path as the string above.
  EXPECT_EQ(update_progress(Json{{"progress", 42.5}}), 0);
}

TEST(UpdatePhases, SoftwarePhasesGroupAndName) {
  struct Case {
    const char* phase;
    SoftwarePhaseGroup group;
    const char* text;  // on the bar, for active phases
  };
  // A phase outside both lists, such as rebooting, falls in the group other and counts as neither
  // running nor ended. Of the active phases, only uploading shows the percentage.
  const Case cases[] = {
      {"ready", SoftwarePhaseGroup::active, "Preparing Software Update..."},
      {"scheduling", SoftwarePhaseGroup::active, "Preparing Software Update..."},
      {"uploading", SoftwarePhaseGroup::active, "Uploading Software (37%)"},
      {"scheduled", SoftwarePhaseGroup::active, "Installing Software (unit will reboot)..."},
      {"installing", SoftwarePhaseGroup::active, "Installing Software (unit will reboot)..."},
      {"idle", SoftwarePhaseGroup::finished, ""},
      {"failed", SoftwarePhaseGroup::finished, ""},
      {"canceled", SoftwarePhaseGroup::finished, ""},
      {"complete", SoftwarePhaseGroup::finished, ""},
      {"rebooting", SoftwarePhaseGroup::other, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(software_phase_group(c.phase), c.group) << c.phase;
    // The empty texts in the remaining rows are placeholders, not expected results.
    if (c.group == SoftwarePhaseGroup::active) {
      // Passing 37 for each active phase also shows that the texts without a percentage ignore it.
      EXPECT_EQ(software_phase_text(c.phase, 37), c.text) << c.phase;
    }
  }
  EXPECT_TRUE(software_phase_filled("uploading"));
  EXPECT_FALSE(software_phase_filled("installing"));
}

TEST(UpdatePhases, FirmwarePhaseGroups) {
  // The three flags are independent. Uploading is in progress but does not block yet, selecting is
  // only active, and failed still blocks although nothing is in progress. The end-to-end test
  // expects the RF button to be disabled in blocking phases.
  struct Case {
    const char* phase;
    bool in_progress, blocking, active;
  };
  const Case cases[] = {
      {"idle", false, false, false},        {"selecting", false, false, true},
      {"uploading", true, false, true},     {"queued", true, true, true},
      {"preparing", true, true, true},      {"bootloader", true, true, true},
      {"flashing", true, true, true},       {"reconnecting", true, true, true},
      {"failed", false, true, false},       {"complete", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firmware_phase_in_progress(c.phase), c.in_progress) << c.phase;
    EXPECT_EQ(firmware_phase_blocking(c.phase), c.blocking) << c.phase;
    EXPECT_EQ(firmware_phase_active(c.phase), c.active) << c.phase;
  }
}

// Ended phases go back to the idle label whatever the percentage. The status line drops the
// message when idle and replaces it with fixed retry advice on failure, so the reported reason
// does not appear there.
TEST(UpdatePhases, FirmwareButtonAndStatusLine) {
  EXPECT_EQ(firmware_button_text("idle", 0), "Update Firmware");
  EXPECT_EQ(firmware_button_text("selecting", 0), "Waiting for Firmware File...");
  EXPECT_EQ(firmware_button_text("uploading", 55), "Receiving Firmware (55%)");
  EXPECT_EQ(firmware_button_text("flashing", 12), "Updating Firmware (12%)");
  EXPECT_EQ(firmware_button_text("complete", 100), "Update Firmware");
  EXPECT_EQ(firmware_button_text("failed", 40), "Update Firmware");
  EXPECT_EQ(firmware_status_line("idle", "Firmware file selection was cancelled"), "");
  EXPECT_EQ(firmware_status_line("flashing", "Writing record 10"), "Writing record 10");
  EXPECT_EQ(firmware_status_line("failed", "Bootloader did not answer"),
            "Update failed. Retry with the same known-good file or power-cycle the unit.");
  // The laptop's one line: the button's text and the line under it.
  EXPECT_EQ(firmware_progress_line("idle", 0, "old news"), "");
  // With an empty message the line is the button's text alone, without the colon that otherwise
  // joins the two parts.
  EXPECT_EQ(firmware_progress_line("selecting", 0, ""), "Waiting for Firmware File...");
  EXPECT_EQ(firmware_progress_line("uploading", 55, "Receiving"), "Receiving Firmware (55%): Receiving");
  EXPECT_EQ(firmware_progress_line("bootloader", 80, "Writing record 10"), "Updating Firmware (80%): Writing record 10");
  EXPECT_EQ(firmware_progress_line("failed", 40, "Bootloader did not answer"),
            "Update failed. Retry with the same known-good file or power-cycle the unit.");
}

// A filled bar covers the clamped percentage of the width: 300 * 49 / 100 = 147.
TEST(UpdatePhases, ProgressBarGeometry) {
  EXPECT_EQ(software_update_bar_geometry(40).bottom, 34);
  EXPECT_EQ(software_update_bar_geometry(40).top, 29);
  EXPECT_EQ(filled_bar_span(300, 49), (BarSpan{0, 147}));
  EXPECT_EQ(filled_bar_span(300, 150), (BarSpan{0, 300}));
  EXPECT_EQ(filled_bar_span(300, -5), (BarSpan{0, 0}));
  // Block 66 px wide on a 300 px canvas, 240 px/s over a travel of 366 px:
  // it enters from the left, crosses, leaves right, and starts again.
  struct Case {
    double seconds;
    BarSpan span;
  };
  // The right edge is the distance travelled modulo 366, the left edge lies 66 px behind, and both
  // are clipped to the canvas. At 0.5 s that is 120 and 54; at 1.5 s it is 360, cut to 300, and
  // 294; at 1.6 s, 384 - 366 = 18.
  const Case cases[] = {
      {0.0, {0, 0}},      // just left of the canvas
      {0.1, {0, 24}},     // 24 px in
      {0.5, {54, 120}},   // wholly inside
      {1.5, {294, 300}},  // leaving on the right
      {1.6, {0, 18}},     // round again
  };
  for (const auto& c : cases) EXPECT_EQ(moving_bar_span(300, c.seconds), c.span) << c.seconds;
  // The block is never narrower than 24 px.
  EXPECT_EQ(moving_bar_span(50, 0.2), (BarSpan{24, 48}));
}

}  // namespace
}  // namespace zyl::gui
