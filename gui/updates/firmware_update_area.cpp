/*
 * Carries a firmware update from the button on the unit to the file chosen on the connected
 * computer, and shows its phases on both. The button sends a request, and each report then passes
 * through apply_firmware_state, which replaces the stored state and decides by target, window role
 * and phase whether to pick a file, show a notice or just redraw. A chosen file is checked,
 * confirmed, packed and uploaded in turn, and a refusal or failure before the upload cancels the
 * unit's request. Deferred callbacks share an alive flag, tested before they touch the area.
 */
#include "gui/updates/firmware_update_area.hpp"
#include "gui/shell/gui_log.hpp"

#include <QVBoxLayout>
#include <any>

#include "gui/device/unit_info.hpp"
#include "gui/dialogs/dialogs.hpp"
#include "gui/shell/command_feedback.hpp"
#include "gui/shell/constants.hpp"
#include "gui/shell/event_loop.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/plain_label.hpp"
#include "gui/shell/style.hpp"
#include "gui/shell/task_runner.hpp"
#include "gui/shell/window_context.hpp"
#include "gui/updates/update_dialogs.hpp"
#include "gui/updates/update_phases.hpp"

namespace zyl::gui {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

// The work queue is built from window_, so window_ must stay declared before work_ in the class.
FirmwareUpdateArea::FirmwareUpdateArea(UpdateWindow window)
    : window_(std::move(window)), work_(window_.context.loop()) {}

// The flag is shared with deferred calls and dialog callbacks, which may come back after the area
// is gone. They hold their own copy, read it first and do nothing when it is false.
FirmwareUpdateArea::~FirmwareUpdateArea() { alive_->store(false); }

bool FirmwareUpdateArea::laptop() const { return window_.context.options().role == WindowRole::laptop; }

// Derived from the last stored report at each call, so nothing else has to be kept in step with
// state_.
std::string FirmwareUpdateArea::phase() const { return update_phase(state_); }
bool FirmwareUpdateArea::blocking() const { return firmware_phase_blocking(phase()); }
bool FirmwareUpdateArea::active() const { return firmware_phase_active(phase()); }

// --- the unit's button -------------------------------------------------------------

void FirmwareUpdateArea::build_into(QWidget* cell) {
  auto& w = window_.context;
  auto* column = new QVBoxLayout(cell);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  ButtonSpec spec;
  spec.font_size = 14;
  button_ = w.button(cell, "Update Firmware", [this] { request_firmware_file(); }, spec);
  button_->setObjectName("firmware_update_button");
  button_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  status_label_ = new PlainLabel(cell);
  status_label_->setObjectName("firmware_status_label");
  status_label_->setFont(helvetica(10, true));
  status_label_->setWordWrap(true);
  status_label_->setAlignment(Qt::AlignCenter);
  QPalette pal = status_label_->palette();
  pal.setColor(QPalette::WindowText, QColor(TEXT_COLOR));
  status_label_->setPalette(pal);
  // The button takes the spare height, and the label underneath takes what its text needs.
  column->addWidget(button_, 1);
  column->addWidget(status_label_);
  // Whether a computer is connected decides if the button is enabled, and that can change without
  // any firmware report, so the count triggers a refresh by itself.
  window_.info.remote_client_count.observe([this](int) { refresh_firmware_button(); });
  refresh_firmware_button();
}

void FirmwareUpdateArea::build_progress_line_into(QWidget* cell) {
  auto* column = new QVBoxLayout(cell);
  column->setContentsMargins(0, 0, 0, 0);
  progress_line_ = new PlainLabel(cell);
  progress_line_->setObjectName("firmware_progress_line");
  progress_line_->setFont(helvetica(13, true));
  progress_line_->setWordWrap(true);
  progress_line_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QPalette pal = progress_line_->palette();
  pal.setColor(QPalette::WindowText, QColor(TEXT_COLOR));
  progress_line_->setPalette(pal);
  column->addWidget(progress_line_);
  // Fills the line or hides its cell at once, without waiting for the first report.
  refresh_firmware_button();
}

void FirmwareUpdateArea::refresh_firmware_button() {
  const std::string p = phase();
  const int progress = update_progress(state_);
  // The line and the button are built separately, and either may be absent. Both are therefore
  // tested for null, and the refresh can run after just one of the build calls.
  if (progress_line_) {
    // While the unit flashes, the laptop that sent the file sees how far it is.
    const std::string line = firmware_progress_line(p, progress, update_text(state_, "message"));
    progress_line_->setText(QString::fromStdString(line));
    // Its whole cell goes while idle, so the page keeps its usual spacing.
    progress_line_->parentWidget()->setVisible(!line.empty());
  }
  if (!button_) return;
  button_->setText(QString::fromStdString(firmware_button_text(p, progress)));
  // Needs a live link, at least one remote client to supply the file, no firmware update already
  // active and no software update running. With a client count of 0 the button stays grey even
  // when all else is idle.
  const bool enabled = window_.state.connected && window_.info.remote_client_count.get() > 0 &&
                       !firmware_phase_active(p) && !window_.state.software_update_in_progress;
  button_->setEnabled(enabled);
  const QString fg = enabled ? TEXT_COLOR : DISABLED_TEXT_COLOR;
  // While the button shows feedback for a press its colours belong to that feedback, so they are
  // left alone. The enabled state and the text are still updated.
  if (!window_.context.feedback().busy(button_)) button_->set_text_colors(fg, fg, DISABLED_TEXT_COLOR);
  const std::string line = firmware_status_line(p, update_text(state_, "message"));
  status_label_->setText(QString::fromStdString(line));
  // An empty line hides the label so that it takes no room under the button.
  status_label_->setVisible(!line.empty());
}

void FirmwareUpdateArea::request_firmware_file() {
  auto& w = window_.context;
  // Checked again at the press, since the link or the phase may have changed after the button was
  // last refreshed.
  if (!w.state().connected || active()) return;
  auto unit = w.unit();
  TaskOptions options;
  // The failure callback below shows its own message, so the runner's is turned off to avoid two
  // for one error.
  options.show_error = false;
  w.tasks().run(
      "request firmware file", [unit]() -> std::any { return unit->request_firmware_file(); },
      [this](const std::any& result) {
        window_.context.set_status("Waiting for firmware selection on the connected computer");
        const auto& reply = std::any_cast<const Json&>(result);
        // The reply may already carry the new firmware state. It takes the same path as a later
        // report, and a reply without that object changes nothing but the status.
        if (auto it = reply.find("firmware"); it != reply.end() && it->is_object()) apply_firmware_state(*it);
      },
      [this](std::exception_ptr error) {
        const std::string text = error_text(error);
        window_.context.set_status("Firmware update not started");
        window_.context.dialogs().show_message("Firmware update not started", QString::fromStdString(text));
      },
      options);
}

// --- the unit's reports --------------------------------------------------------------

void FirmwareUpdateArea::apply_firmware_state(const Json& state) {
  // Anything but an object is dropped, and the last good state stays in place.
  if (!state.is_object()) return;
  auto& w = window_.context;
  // Read before state_ is replaced, because the controls below are switched on the change between
  // the two.
  const bool was_blocking = blocking();
  state_ = state;
  const std::string p = phase();
  const std::string own_id = w.unit()->client_id();
  // An empty own id never matches; otherwise a window without an id would take a report without a
  // target as its own.
  const bool targeted = !own_id.empty() && update_text(state, "target_client_id") == own_id;
  const std::string picker = update_text(state, "picker_request_id");
  const std::string message = update_text(state, "message");
  // Other laptops store and draw the state too, but the status texts, picker and notices are for
  // the one the unit named.
  if (targeted && laptop()) {
    if (firmware_phase_in_progress(p)) {
      w.set_status(message.empty() ? "Firmware update in progress" : message);
    } else if (p == to_text(link::FirmwarePhase::selecting) && !picker.empty() && picker != last_picker_request_id_) {
      // Remembered before the picker opens, since the unit may report the same request several
      // times. A repeated id opens nothing; a new request id does.
      last_picker_request_id_ = picker;
      // Deferred, so this report is fully applied, refresh and phase included, before the picker
      // opens. The area may be destroyed in between, hence the flag.
      w.loop().after(0, [this, alive = alive_, picker] {
        if (alive->load()) open_firmware_file_picker(picker);
      });
    } else if (p == to_text(link::FirmwarePhase::failed) || p == to_text(link::FirmwarePhase::complete)) {
      // Request, phase and message together name one outcome, for example "7:failed:timeout". The
      // same report again shows no second notice, while a new request or another message does.
      const std::string key = picker + ":" + p + ":" + message;
      if (key != last_terminal_notice_) {
        last_terminal_notice_ = key;
        const QString title =
            p == to_text(link::FirmwarePhase::complete) ? "Firmware update complete" : "Firmware update failed";
        // Deferred for the same reason as the picker: the controls and the phase are up to date
        // before the message appears.
        w.loop().after(0, [this, alive = alive_, title, message] {
          if (alive->load()) window_.context.dialogs().show_message(title, QString::fromStdString(message));
        });
      }
    }
  } else if (targeted && p == to_text(link::FirmwarePhase::selecting) && !picker.empty() && picker != last_picker_request_id_) {
    // The unit's own screen has no file picker: a request aimed at it (no
    // computer holds control) is answered at once, so the unit stops waiting.
    last_picker_request_id_ = picker;
    // Sent from the work queue, so the event loop does not wait for the unit's answer.
    cancel_firmware_picker_async(picker);
    w.set_status("Firmware update not started");
    w.dialogs().show_message("Firmware update not started",
                             "No connected computer controls the unit to supply the firmware file.");
  }
  const bool now_blocking = blocking();
  // Switched just when blocking begins or ends, so repeated reports in one phase leave the
  // controls alone. Without a link nothing is switched.
  if (now_blocking != was_blocking && window_.state.connected) window_.set_controls_enabled(!now_blocking);
  w.refresh();
  // Set last, so whoever follows the phase finds the state, controls and page already updated.
  followed_phase.set(p);
}

// --- the laptop's picker ---------------------------------------------------------------

void FirmwareUpdateArea::open_firmware_file_picker(const std::string& picker_request_id) {
  auto& w = window_.context;
  // This runs later than the report that asked for it, so the link is checked once more.
  if (!laptop() || !window_.state.connected) return;
  choose_update_file(w.top_level(), "Select ZYL firmware", {"Intel HEX firmware (*.hex)", "All files (*.*)"},
                     [this, alive = alive_, picker_request_id](std::optional<QString> path) {
                       // The file dialog can stay open longer than the area lives, so the flag
                       // comes before any use of this.
                       if (!alive->load()) return;
                       if (!path) {
                         // Closing the dialog without a choice is still an answer, and the unit is
                         // told so that its request does not stay open.
                         cancel_firmware_picker_async(picker_request_id);
                         return;
                       }
                       picker_answered(picker_request_id, *path);
                     });
}

void FirmwareUpdateArea::picker_answered(const std::string& picker_request_id, const QString& path) {
  auto& w = window_.context;
  std::shared_ptr<update::CheckedFirmware> checked;
  try {
    // The file is checked before the question is asked, so the operator confirms its real name,
    // line count and byte count. The shared pointer lets the copyable callback below carry the
    // result without copying the image.
    checked = std::make_shared<update::CheckedFirmware>(update::check_firmware_file(path.toStdString()));
  } catch (const std::exception& error) {
    // A file that fails the check ends this request; another attempt needs a new request from the
    // unit.
    cancel_firmware_picker_async(picker_request_id);
    w.dialogs().show_message("Invalid firmware file", QString::fromStdString(error.what()));
    return;
  }
  const std::string question = update::firmware_confirmation_text(FIRMWARE_MODEL, checked->filename,
                                                                  checked->image.lines.size(),
                                                                  checked->image.byte_count);
  ask_update_question(w.top_level(), "Confirm firmware update", QString::fromStdString(question),
                      [this, alive = alive_, picker_request_id, checked](bool yes) {
                        if (!alive->load()) return;
                        if (!yes) {
                          cancel_firmware_picker_async(picker_request_id);
                          return;
                        }
                        window_.context.set_status("Compressing and uploading firmware...");
                        // Moves the content out of the shared holder, so checked must not be read
                        // after this line.
                        upload_firmware_file(picker_request_id, std::move(*checked));
                      });
}

void FirmwareUpdateArea::cancel_firmware_picker_async(const std::string& picker_request_id) {
  auto unit = window_.context.unit();
  // The job returns a function with the window work that should follow it, and an empty one when
  // there is none. The unit and the id are captured by value, so the job needs nothing from the
  // area.
  work_.spawn([unit, picker_request_id]() -> std::function<void()> {
    try {
      unit->firmware_upload_operations().cancel_picker(picker_request_id);
    } catch (...) {
      // The unit may already have given up on the request.
      log_failure("Cancelling the unit's firmware file request", std::current_exception(), spdlog::level::info);
    }
    return {};
  });
}

void FirmwareUpdateArea::upload_firmware_file(const std::string& picker_request_id, update::CheckedFirmware checked) {
  auto unit = window_.context.unit();
  // Packing and sending happen in the job. The window is touched just in the functions it returns,
  // one for each outcome.
  work_.spawn([this, unit, picker_request_id, checked = std::move(checked)]() -> std::function<void()> {
    const update::FirmwareUploadOperations operations = unit->firmware_upload_operations();
    try {
      update::PreparedFirmware prepared;
      try {
        // Packing has a try of its own because a failure here comes before any upload, and the
        // file request can still be cancelled.
        prepared = update::pack_firmware(checked);
      } catch (...) {
        // Nothing reached the unit yet: the file request is answered.
        try {
          // The operation may be unset, and calling an empty function would throw.
          if (operations.cancel_picker) operations.cancel_picker(picker_request_id);
        } catch (...) {
          log_failure("Cancelling the unit's firmware file request", std::current_exception(), spdlog::level::info);
        }
        // Rethrows the packing error and not one from the cancel, whose handler has already ended.
        // The outer catch then reports it as a failed upload.
        throw;
      }
      // Sends the file in chunks of the size the unit gives. Returning normally leads to the
      // success status; the two catches below separate an unknown result from a plain failure.
      update::upload_firmware(operations, picker_request_id, prepared, unit->upload_chunk_bytes());
      return [this] { window_.context.set_status("Firmware verified; the unit is updating the ZYL"); };
    } catch (const update::FirmwareCommitUncertain& error) {
      // Caught ahead of the general case, so an unconfirmed commit is not reported as a failed
      // upload. The text is copied because the exception is gone by the time the returned function
      // runs.
      return [this, text = std::string(error.what())] { firmware_commit_uncertain(text); };
    } catch (const std::exception& error) {
      return [this, text = std::string(error.what())] { firmware_upload_error(text); };
    }
  });
}

// Also reached when packing fails, so the error may come from this computer and not from the link.
// The state is left as the unit last reported it.
void FirmwareUpdateArea::firmware_upload_error(const std::string& error) {
  auto& w = window_.context;
  w.set_status("Firmware upload failed");
  w.dialogs().show_message(
      "Firmware upload failed",
      QString::fromStdString(error + "\n\nThe unit will not begin flashing unless the entire file was received and "
                                     "verified."));
}

// The outcome is unknown at this point, so the text claims neither success nor failure. Nothing is
// cancelled or sent again; the final result arrives as a normal report through
// apply_firmware_state.
void FirmwareUpdateArea::firmware_commit_uncertain(const std::string& error) {
  auto& w = window_.context;
  w.set_status("Checking firmware update status");
  w.dialogs().show_message(
      "Firmware status confirmation interrupted",
      QString::fromStdString(error + "\n\nDo not power off the unit. The complete file was sent; watch the unit "
                                     "display while the application reconnects and reports the final update "
                                     "status."));
}

}  // namespace zyl::gui
