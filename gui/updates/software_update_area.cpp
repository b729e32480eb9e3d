/*
 * Takes a software package from the laptop's file dialog to the unit and keeps the window in step
 * with what the unit then reports. Two dialogs answer through callbacks, after which a background
 * thread uploads the package and hands its progress and its result back to the event loop. The
 * latest report, made here or received from the unit, sits in state_, and the button or bar is
 * drawn from it. Two flags overlap: upload_running_ covers this window's own upload, while the
 * shared software_update_in_progress stays up until the upload fails or a finished phase is
 * reported.
 */
#include "gui/updates/software_update_area.hpp"

#include <QStackedLayout>
#include <algorithm>

#include "gui/device/connection_lifecycle.hpp"
#include "gui/device/unit_info.hpp"
#include "gui/dialogs/dialogs.hpp"
#include "gui/shell/command_feedback.hpp"
#include "gui/shell/constants.hpp"
#include "gui/shell/display_text.hpp"
#include "gui/shell/event_loop.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/window_context.hpp"
#include "gui/updates/software_update_progress.hpp"
#include "gui/updates/update_dialogs.hpp"
#include "gui/updates/update_phases.hpp"
#include "update/update_upload.hpp"
#include "update/zyl_software_update_client.hpp"

namespace zyl::gui {

using link::SoftwarePhase;

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

// The loop is read from window_, since the parameter has already been moved from. This relies on
// window_ being declared before work_ in the class.
SoftwareUpdateArea::SoftwareUpdateArea(UpdateWindow window)
    : window_(std::move(window)), work_(window_.context.loop()) {}

// Dialog callbacks hold their own share of this flag, so they can still read it once the object is
// gone. It drops before the members are destroyed.
SoftwareUpdateArea::~SoftwareUpdateArea() { alive_->store(false); }

void SoftwareUpdateArea::build_into(QWidget* cell) {
  auto& w = window_.context;
  auto* stack = new QStackedLayout(cell);
  stack->setContentsMargins(0, 0, 0, 0);
  ButtonSpec spec;
  spec.font_size = 12;
  button_ = w.button(cell, "Update Software", [this] { select_software_update(); }, spec);
  button_->setObjectName("software_update_button");
  button_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  progress_ = new SoftwareUpdateProgress(w.loop(), cell);
  progress_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Both widgets share the cell and the stack shows one at a time, so the layout stays put when
  // the bar replaces the button.
  stack->addWidget(button_);
  stack->addWidget(progress_);
  stack->setCurrentWidget(button_);
  // Comes last because the refresh returns at once while either widget pointer is null.
  refresh_software_update_button();
}

// --- choosing and confirming ------------------------------------------------------

void SoftwareUpdateArea::select_software_update() {
  auto& w = window_.context;
  if (w.options().role != WindowRole::laptop || !window_.state.connected || window_.state.software_update_in_progress ||
      upload_running_) {
    return;
  }
  const QStringList filters{"ZYL software update (*.zip *.zylupdate)", "Website ZIP (*.zip)",
                            "ZYL update payload (*.zylupdate)", "All files (*.*)"};
  choose_update_file(w.top_level(), "Select ZYL software update", filters,
                     [this, alive = alive_](std::optional<QString> path) {
                       // The flag is tested before anything reached through this, which may no
                       // longer exist when the answer arrives. A dialog closed without a file ends
                       // the matter silently.
                       if (!alive->load() || !path) return;
                       auto& w = window_.context;
                       update::SelectedUpdate selected;
                       // Loading reports a bad package by throwing. Nothing has been changed by
                       // then, so showing the text and returning is enough.
                       try {
                         selected = update::load_selected_update(path->toStdString());
                       } catch (const std::exception& error) {
                         w.dialogs().show_message("Invalid software update", QString::fromStdString(error.what()));
                         return;
                       }
                       // The unit may have gone while the dialog was open.
                       if (!window_.state.connected || window_.state.software_update_in_progress || upload_running_) {
                         return;
                       }
                       // The unit may not have reported an identity, or may have one with an empty
                       // serial number; the question then shows "--".
                       const auto identity = w.unit()->identity();
                       const std::string serial =
                           identity && !identity->serial_number.empty() ? identity->serial_number : "--";
                       // Trimming comes first, so a release made only of blanks also becomes
                       // "Unknown release".
                       std::string release = trimmed(update_text(selected.metadata, "release"));
                       if (release.empty()) release = "Unknown release";
                       // The package travels in a shared pointer because std::function needs a
                       // copyable callable. It also lets the answer move the bytes out, although
                       // the lambda's own captures are const.
                       ask_update_question(
                           w.top_level(), "Confirm software update",
                           QString::fromStdString(update::software_confirmation_text(release, serial)),
                           [this, alive = alive_, selected = std::make_shared<update::SelectedUpdate>(
                                                      std::move(selected)),
                            release](bool yes) {
                             if (!alive->load() || !yes) return;
                             // The question box leaves the event loop running too, so the link or
                             // another update may have changed since the file was chosen.
                             if (!window_.state.connected || window_.state.software_update_in_progress ||
                                 upload_running_) {
                               return;
                             }
                             upload_confirmed(selected->package_name, std::move(selected->package), release);
                           });
                     });
}

// --- the upload ---------------------------------------------------------------------

void SoftwareUpdateArea::upload_confirmed(const std::string& package_name, std::string package,
                                          const std::string& release) {
  auto& w = window_.context;
  // A fresh section replaces the old one, so no message or figure of an earlier update survives
  // into this one.
  state_ = link::update_section(to_text(SoftwarePhase::ready), 0, "Preparing software update");
  state_["release"] = release;
  state_["filename"] = package_name;
  window_.set_software_update_in_progress(true);
  set_status_texts("Preparing software update...", "Preparing software update...");
  w.refresh();

  // From here until upload_accepted or upload_failed runs, a finished phase reported by the unit
  // does not clear the in-progress flag.
  upload_running_ = true;
  auto unit = w.unit();
  // The worker does not touch state_ itself: it returns the closing step as a function for the
  // event loop to run. An exception caught here becomes upload_failed, so both outcomes reset
  // upload_running_.
  work_.spawn([this, unit, package_name, package = std::move(package), release]() -> std::function<void()> {
    try {
      update::SoftwareUploadOperations operations = unit->software_upload_operations();
      // Once every byte is acknowledged the unit checks and schedules the package.
      auto commit = operations.commit;
      // The wrapper calls the copy taken above, since the member it replaces would by then be the
      // wrapper itself. The status text is posted because this runs on the worker thread.
      operations.commit = [commit, this](const std::string& upload_id) {
        work_.post([this] { window_.context.set_status("Software uploaded; verifying and scheduling installation..."); });
        return commit(upload_id);
      };
      const Json reply = update::upload_software_package(
          operations, package_name, package, unit->upload_chunk_bytes(),
          [this](int percent, const std::string& message) {
            // Percent and message are captured by value, as the referenced string may be gone when
            // the posted step runs.
            work_.post([this, percent, message] { report_progress(percent, message); });
          });
      return [this, reply, release] { upload_accepted(reply, release); };
    } catch (const std::exception& error) {
      // The text is copied out because the exception ends with this block.
      return [this, text = std::string(error.what()), release] { upload_failed(text, release); };
    }
  });
}

// Writes the upload's own figures into state_ in the form of a unit report, so the refresh draws
// both the same way.
void SoftwareUpdateArea::report_progress(int percent, const std::string& message) {
  // Many chunks make one percent: the window redraws when the figure moves.
  if (update_phase(state_) == to_text(SoftwarePhase::uploading) && update_progress(state_) == percent &&
      update_text(state_, "message") == message) {
    return;
  }
  state_["phase"] = to_text(SoftwarePhase::uploading);
  state_["progress"] = std::clamp(percent, 0, 100);
  state_["message"] = message;
  set_status_texts(message, message);
  refresh_software_update_button();
  window_.context.refresh();
}

void SoftwareUpdateArea::upload_accepted(const Json& reply, const std::string& release) {
  // Must fall before the reply is applied: while it is set, a finished phase in the reply would
  // leave the window locked.
  upload_running_ = false;
  auto it = reply.is_object() ? reply.find("software_update") : reply.end();
  // A reply that is no object, or whose section is missing or of another type, takes the branch
  // below.
  if (reply.is_object() && it != reply.end() && it->is_object()) {
    apply_software_update_state(*it);
  } else {
    // Without a report to apply, the upload counts as scheduled, and the reconnect is started here
    // just as applying a scheduled report would do.
    state_["phase"] = to_text(SoftwarePhase::scheduled);
    state_["progress"] = 100;
    state_["message"] = "Software accepted; the unit is rebooting";
    state_["release"] = release;
    refresh_software_update_button();
    window_.lifecycle.start_software_update_auto_reconnect();
  }
  set_status_texts("Software release " + release + " accepted; installing and rebooting...",
                   "Software accepted; waiting for the unit to install and reboot. The app will reconnect "
                   "automatically once it is back online.");
  window_.context.refresh();
}

void SoftwareUpdateArea::upload_failed(const std::string& error, const std::string& release) {
  upload_running_ = false;
  window_.lifecycle.stop_software_update_auto_reconnect();
  // Flags and state are settled before the refresh, so the button can come back enabled if the
  // link is up. The message box comes last.
  state_ = link::update_section(to_text(SoftwarePhase::failed), 0, error);
  state_["release"] = release;
  window_.set_software_update_in_progress(false);
  set_status_texts("Software update not installed", "Software update not installed");
  refresh_software_update_button();
  window_.context.refresh();
  window_.context.dialogs().show_message("Software update failed", QString::fromStdString(error));
}

// --- the unit's reports --------------------------------------------------------------

void SoftwareUpdateArea::apply_software_update_state(const Json& state) {
  if (!state.is_object()) return;
  state_ = state;
  const std::string phase = update_phase(state);
  const SoftwarePhaseGroup group = software_phase_group(phase);
  // Remembered before the flag changes below, to tell a report that ends an update from one that
  // arrives with none running.
  const bool was_in_progress = window_.state.software_update_in_progress;
  if (group == SoftwarePhaseGroup::active && !window_.state.software_update_in_progress) {
    window_.set_software_update_in_progress(true);
  } else if (group == SoftwarePhaseGroup::finished && window_.state.software_update_in_progress &&
             !upload_running_) {
    // While this window's own upload runs, its own steps end the update.
    window_.set_software_update_in_progress(false);
  }
  // In these two phases the unit is about to go away for its reboot. Other active phases, such as
  // uploading, neither start nor stop the reconnecting.
  if (phase == to_text(SoftwarePhase::scheduled) || phase == to_text(SoftwarePhase::installing)) {
    window_.lifecycle.start_software_update_auto_reconnect();
  } else if (group != SoftwarePhaseGroup::active) {
    window_.lifecycle.stop_software_update_auto_reconnect();
    // The link came back by itself and brought the end of the update before
    // the laptop had read the unit in again: read it in now, or the window
    // would stay disconnected with nothing left to reconnect it.
    if (was_in_progress && !window_.state.software_update_in_progress && !window_.state.connected &&
        window_.context.options().role == WindowRole::laptop) {
      window_.lifecycle.reconnect_hardware_from_gui(true);
    }
  }
  const std::string message = trimmed(update_text(state, "message"));
  // A message sent with any other phase is kept in state_ but does not overwrite the status texts.
  if (!message.empty() && (group == SoftwarePhaseGroup::active || phase == to_text(SoftwarePhase::complete) ||
                           phase == to_text(SoftwarePhase::failed))) {
    set_status_texts(message, message);
  }
  refresh_software_update_button();
  window_.context.refresh();
}

void SoftwareUpdateArea::set_status_texts(const std::string& status, const std::string& device_status) {
  window_.context.set_status(status);
  // Only assigned here; each caller refreshes the window context afterwards.
  window_.state.device_status_text = device_status;
}

// --- the button or the bar --------------------------------------------------------------

void SoftwareUpdateArea::refresh_software_update_button() {
  // An area whose button was never built still takes in reports; it just has nothing to draw.
  if (!button_ || !progress_) return;
  const std::string phase = update_phase(state_);
  const int progress = update_progress(state_);
  // The cast holds because build_into gives the cell a QStackedLayout and adding the button makes
  // the cell its parent.
  auto* stack = static_cast<QStackedLayout*>(button_->parentWidget()->layout());
  if (software_phase_group(phase) == SoftwarePhaseGroup::active) {
    const QString text = QString::fromStdString(software_phase_text(phase, progress));
    if (software_phase_filled(phase)) {
      progress_->draw_progress(progress, text);
    } else {
      // Repeated refreshes do not restart the movement, as a bar already moving only takes the
      // text.
      progress_->start_cycle(text);
    }
    stack->setCurrentWidget(progress_);
    return;
  }
  // Stops the moving block before it is hidden, or its periodic redraw would go on behind the
  // button.
  progress_->stop_cycle();
  stack->setCurrentWidget(button_);
  button_->setText("Update Software");
  // The hook is optional, and calling an empty std::function throws, so it is tested first.
  const bool firmware_busy = firmware_active && firmware_active();
  const bool enabled = window_.state.connected && !window_.state.software_update_in_progress && !firmware_busy &&
                       !upload_running_;
  button_->setEnabled(enabled);
  const QString fg = enabled ? TEXT_COLOR : DISABLED_TEXT_COLOR;
  // While command feedback holds the button busy its colours are left alone.
  if (!window_.context.feedback().busy(button_)) button_->set_text_colors(fg, fg, DISABLED_TEXT_COLOR);
}

}  // namespace zyl::gui
