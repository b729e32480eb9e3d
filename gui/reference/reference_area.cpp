/*
 * Builds the reference page, with one button for each clock source beside a lock symbol and status
 * text, and keeps it in step with the unit. A click sends the choice to the task runner, whose
 * work sets the mode and reads the state back; the completion step hands that state to the window.
 * A device state taken in here is stored first, and the refresh methods then redraw from the
 * stored values. They can therefore run before the page is built or its images are loaded.
 */
#include "gui/reference/reference_area.hpp"

#include <QGridLayout>
#include <QVBoxLayout>

#include "gui/dialogs/dialogs.hpp"
#include "gui/frontpanel/navigation_builder.hpp"
#include "gui/reference/reference_rules.hpp"
#include "gui/shell/asset_path.hpp"
#include "gui/shell/plain_label.hpp"
#include "gui/shell/task_runner.hpp"
#include "gui/shell/window_context.hpp"
#include "instrument/parsing.hpp"
#include "link/network_hardware_adapter.hpp"

namespace zyl::gui {

namespace {

// This order is both the button order on the page and the order of the navigation entries. The
// texts are also the keys of `reference_buttons` and must be known to reference_mode_from_label,
// or a click does nothing.
const char* SOURCE_LABELS[] = {"Internal Reference", "External 10 MHz", "Free Running"};

// The result of choosing a source: the state read back and, when the
// external reference did not come up, the operator's message.
struct ReferenceOutcome {
  // Filled in even when `error` is set, so the page can show what the unit settled on.
  DeviceState state;
  std::string error;
};

}  // namespace

// Accepts the short and long spellings of a mode, matched exactly, including case. Other text
// gives nothing, which callers must check before using the mode.
std::optional<instrument::ReferenceMode> reference_mode_from_label(const std::string& label) {
  using instrument::ReferenceMode;
  if (label == "Auto Select" || label == "Auto Detect") return ReferenceMode::AUTO_DETECT;
  if (label == "Internal" || label == "Internal Reference") return ReferenceMode::INTERNAL;
  if (label == "External" || label == "External 10 MHz") return ReferenceMode::EXTERNAL_10_MHZ;
  if (label == "Free Running") return ReferenceMode::FREE_RUNNING;
  return std::nullopt;
}

void ReferenceArea::build(QFrame* page) {
  auto& w = window_;
  auto* grid = new QGridLayout(page);
  grid->setContentsMargins(34, 24, 34, 24);
  grid->setHorizontalSpacing(36);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);

  auto* left = new QWidget(page);
  auto* buttons = new QVBoxLayout(left);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(8);
  std::vector<QWidget*> locked;
  for (const char* label : SOURCE_LABELS) {
    ButtonSpec spec;
    spec.font_size = 18;
    // The click handler keeps its own copy of the text, which is also the button's key in the map.
    std::string text = label;
    auto* b = w.button(left, label, [this, text] { set_clock_reference(text); }, spec);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    buttons->addWidget(b, 1);
    reference_buttons[text] = b;
    locked.push_back(b);
  }
  w.track_sweep_locked(locked);
  grid->addWidget(left, 0, 0);

  // The symbol sits at the bottom of the upper three fifths, the status text
  // at the top of the lower two.
  auto* right = new QWidget(page);
  auto* column = new QGridLayout(right);
  column->setContentsMargins(0, 0, 0, 0);
  column->setRowStretch(0, 3);
  column->setRowStretch(1, 2);
  symbol_label = new PlainLabel(right);
  symbol_label->setObjectName("reference_symbol");
  symbol_label->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
  symbol_label->setFont(helvetica(76, true));
  symbol_label->setContentsMargins(0, 0, 0, 18);
  column->addWidget(symbol_label, 0, 0);
  status_label = new PlainLabel(right);
  status_label->setObjectName("reference_status");
  status_label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  status_label->setFont(helvetica(20, true));
  status_label->setWordWrap(true);
  status_label->setFixedWidth(320);
  status_label->setContentsMargins(0, 6, 0, 0);
  column->addWidget(status_label, 1, 0, Qt::AlignHCenter | Qt::AlignTop);
  grid->addWidget(right, 0, 1);

  // A state may have been taken before the widgets existed, so the new page is drawn from the
  // stored values at once.
  refresh_reference_info_display();
  refresh_reference_buttons();
}

void ReferenceArea::page_shown(Page page) {
  if (page == Page::reference) load_page_assets();
}

void ReferenceArea::describe_navigation(NavigationBuilder& nav) const {
  for (const char* label : SOURCE_LABELS) {
    // Before build() the map is empty, so a label without a button is skipped; operator[] would
    // add a null entry.
    auto it = reference_buttons.find(label);
    if (it != reference_buttons.end()) nav.bind(label, it->second);
  }
}

std::vector<QWidget*> ReferenceArea::navigation_entries() const {
  std::vector<QWidget*> entries;
  for (const char* label : SOURCE_LABELS) {
    auto it = reference_buttons.find(label);
    if (it != reference_buttons.end()) entries.push_back(it->second);
  }
  return entries;
}

void ReferenceArea::load_page_assets() {
  if (images_tried_) return;
  // Set before loading, so missing files are tried once and not again on every visit to the page;
  // the glyphs then remain in use.
  images_tried_ = true;
  QPixmap locked(QString::fromStdString(asset_path("reference_check.png")));
  QPixmap unlocked(QString::fromStdString(asset_path("reference_x.png")));
  // Both or neither: a half set would mix images and glyphs.
  if (locked.isNull() || unlocked.isNull()) return;
  images_["locked"] = locked;
  images_["unlocked"] = unlocked;
  // The page may already show a glyph, which this replaces with the image.
  refresh_reference_info_display();
}

void ReferenceArea::take_device_state(const DeviceState& state) {
  // A state without a reference mode says nothing about the reference, so the last known display
  // stays.
  if (!state.reference_mode || state.reference_mode->empty()) return;
  reference_info_ = link::NetworkZYL7000Controller::reference_info_for(state);
  // Must come before the buttons are refreshed, as they find the selected one by comparing their
  // labels with this value.
  clock_reference.set(reference_label_from_state(state.reference_mode, state.reference_status));
  refresh_reference_info_display();
  if (!reference_state_is_display_safe(state.reference_mode, state.reference_status)) {
    window_.set_status("Reference unlocked");
  }
  refresh_reference_buttons();
}

void ReferenceArea::link_lost() {
  // Only the lock information is dropped. `clock_reference` keeps its value, so the last selected
  // button stays marked while the status shows "--".
  reference_info_.reset();
  refresh_reference_info_display();
}

void ReferenceArea::refresh_reference_info_display() {
  std::string image;
  if (!reference_info_) {
    reference_status_text.set("Status: --");
    reference_status_symbol.set("--");
    reference_status_color = DISABLED_TEXT_COLOR;
  } else {
    auto display = reference_status_display(reference_info_->status);
    reference_status_text.set("Status: " + display.text);
    reference_status_symbol.set(display.glyph);
    reference_status_color = display.locked ? ON_COLOR : OFF_COLOR;
    // An empty `image` means that the glyph is drawn instead, either because the images are not
    // loaded or because there is no state yet.
    if (images_loaded()) image = display.locked ? "locked" : "unlocked";
  }
  shown_image_ = image;
  // The observable texts and the colour are already updated at this point, so they are right even
  // while the page has no labels.
  if (!symbol_label) return;
  status_label->setText(QString::fromStdString(reference_status_text.get()));
  if (!image.empty()) {
    symbol_label->setPixmap(images_[image]);
  } else if (!reference_info_ && images_loaded()) {
    // Before the first state: nothing where the image will be.
    symbol_label->clear();
  } else {
    symbol_label->setPixmap(QPixmap());
    symbol_label->setText(QString::fromStdString(reference_status_symbol.get()));
    // The glyph is text and takes its lock colour from the palette; the images bring their own
    // colours.
    QPalette pal = symbol_label->palette();
    pal.setColor(QPalette::WindowText, QColor(QString::fromStdString(reference_status_color)));
    symbol_label->setPalette(pal);
  }
}

void ReferenceArea::refresh_reference_buttons() {
  for (auto& [label, b] : reference_buttons) {
    // If the current label matches none of the sources, no button appears pressed.
    bool selected = label == clock_reference.get();
    b->set_background(selected ? BORDER_COLOR : CONTROL_BG);
    b->set_sunken(selected);
  }
}

void ReferenceArea::set_clock_reference(const std::string& label) {
  auto& w = window_;
  auto mode = reference_mode_from_label(label);
  if (!mode) return;
  bool external = label == "External 10 MHz";
  // Fetched here and captured by value, so the work below uses the unit without going through the
  // window.
  auto unit = w.unit();
  w.tasks().run(
      "set reference",
      [unit, mode, external]() -> std::any {
        ReferenceOutcome outcome;
        if (!external) {
          unit->set_reference_mode(*mode);
          // The state is read back after the change, so the page shows what the unit reports and
          // not what was asked for.
          outcome.state = unit->synchronize_reference_state();
          return outcome;
        }
        // External is not forced: the unit detects it and must lock to it.
        unit->set_reference_mode(instrument::ReferenceMode::AUTO_DETECT);
        outcome.state = unit->synchronize_reference_state();
        // Trimming and upper case make " extlock " equal to "EXTLOCK"; a missing status becomes
        // empty and is reported as "unknown".
        std::string status = instrument::upper(instrument::strip(outcome.state.reference_status.value_or("")));
        // Auto-detect that ends locked to the internal reference found no external signal. Any
        // other status except EXTLOCK means that the lock failed, and the message names it.
        if (status == "INTLOCK") {
          outcome.error = "No external reference was detected. Connect a 10 MHz external reference and try again.";
        } else if (status != "EXTLOCK") {
          outcome.error = "External reference did not lock. Status: " + (status.empty() ? "unknown" : status) +
                          ". Reconnect ZYL if this persists.";
        }
        return outcome;
      },
      [this](const std::any& result) {
        // The cast throws unless the work returned exactly this type, so every return in the work
        // above must be a ReferenceOutcome.
        const auto& outcome = std::any_cast<const ReferenceOutcome&>(result);
        // Applied even when there is an error, because the unit's mode has already been changed by
        // then.
        window_.apply_device_state(outcome.state);
        if (!outcome.error.empty()) {
          window_.set_status("Reference not detected");
          window_.dialogs().show_message("Reference not detected", QString::fromStdString(outcome.error));
        } else {
          window_.set_status("Reference updated");
        }
      });
}

}  // namespace zyl::gui
