/*
 * Runs buttons that show a text value and a temporary overlay of option buttons that changes it.
 * make_button ties a button to its value and to open(), which builds the overlay and records the
 * source, value and callback. choose() writes the option back, and close() clears that record,
 * which all buttons made by one object share. An application-wide event filter runs only while an
 * overlay is open.
 */
#include "gui/widgets/touch_dropdown.hpp"

#include <QApplication>
#include <QEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "gui/shell/flat_button.hpp"
#include "gui/shell/window_context.hpp"

namespace zyl::gui {

TouchDropdown::TouchDropdown(WindowContext& window, QObject* parent) : QObject(parent), window_(window) {}

TouchDropdown::~TouchDropdown() {
  if (filtering_ && qApp) qApp->removeEventFilter(this);
  // The overlay is a child of the top-level window, not of this object, so it has to be deleted
  // here unless the window already did so.
  if (overlay_) delete overlay_.data();
}

FlatButton* TouchDropdown::make_button(QWidget* parent, Observable<std::string>& value, Options options,
                                       Choose on_select, std::function<void()> activate,
                                       bool allow_during_active_sweep) {
  ButtonSpec spec;
  spec.font_size = 13;
  spec.allow_during_active_sweep = allow_during_active_sweep;
  // The command opens the overlay at its own button, made just below.
  auto self = std::make_shared<QPointer<FlatButton>>();
  // The command keeps this pointer, so the value must outlive the button.
  auto* value_ptr = &value;
  FlatButton* button = window_.button(
      parent, QString::fromStdString(value.get()),
      [this, self, value_ptr, options = std::move(options), on_select = std::move(on_select),
       activate = std::move(activate)] {
        if (activate) {
          activate();
        } else if (*self) {
          open(*self, value_ptr, options, on_select);
        }
      },
      spec);
  *self = button;
  // The observer is not removed with the button; the guard makes it do nothing once the button is
  // gone.
  QPointer<FlatButton> guard(button);
  value.observe([guard](const std::string& text) {
    if (guard) guard->setText(QString::fromStdString(text));
  });
  return button;
}

// Items take the source's height and shrink towards 44 px when there are many. In a window 480
// high, with a source 60 high at y 100, five options make 300 px starting at y 160. Ten shrink to
// 46 px each, 460 in all, fit neither below nor above, and end up at y 4, over the source.
QRect TouchDropdown::overlay_geometry(const QRect& source, int window_height, int count) {
  int n = std::max(1, count);
  int wanted = std::max(44, source.height());
  int largest_total = std::max(44 * n, window_height - 12);
  int item = std::min(wanted, std::max(44, largest_total / n));
  int height = item * n;
  // QRect::bottom() is the last row inside the source, hence the extra pixel.
  int top = source.bottom() + 1;
  if (top + height > window_height) top = source.top() - height;
  // The inner max keeps the upper bound from falling under the lower one, which std::clamp
  // requires. The 44 px minimum wins over fitting: twelve options take 528 px whatever the window.
  top = std::clamp(top, 4, std::max(4, window_height - height - 4));
  return QRect(source.left(), top, source.width(), height);
}

void TouchDropdown::open(FlatButton* source, Observable<std::string>* value, Options options, Choose on_select) {
  if (!source) return;
  // A second press on the same button closes its overlay.
  if (overlay_ && source_ == source) {
    close();
    return;
  }
  // Another button's overlay may still be open, and its record must be cleared before the new one
  // is stored.
  close();
  QWidget* top = window_.top_level();
  std::vector<std::string> values = options ? options() : std::vector<std::string>{};
  if (values.empty()) values = {"No options"};
  // Converted to window coordinates, because the overlay is placed as a child of the top-level
  // window.
  QRect at(source->mapTo(top, QPoint(0, 0)), source->size());
  QRect geometry = overlay_geometry(at, top->height(), static_cast<int>(values.size()));

  auto* overlay = new QWidget(top);
  overlay->setObjectName("dropdown_overlay");
  overlay->setAutoFillBackground(true);
  QPalette pal = overlay->palette();
  // This colour shows through the 1 px margins and spacing below as lines around the buttons.
  pal.setColor(QPalette::Window, QColor(BORDER_COLOR));
  overlay->setPalette(pal);
  overlay->setGeometry(geometry);
  auto* column = new QVBoxLayout(overlay);
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(1);
  overlay_ = overlay;
  source_ = source;
  value_ = value;
  on_select_ = std::move(on_select);
  option_values_ = values;
  option_buttons_.clear();
  ButtonSpec spec;
  spec.font_size = 13;
  for (const auto& option : values) {
    // The option is captured by copy because the list it comes from ends with this function.
    auto* b = window_.button(overlay, QString::fromStdString(option), [this, option] { choose(option); }, spec);
    b->setObjectName("dropdown_option");
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    column->addWidget(b, 1);
    option_buttons_.push_back(b);
  }
  overlay->show();
  overlay->raise();
  if (!filtering_ && qApp) {
    qApp->installEventFilter(this);
    filtering_ = true;
  }
}

void TouchDropdown::choose(const std::string& option) {
  // Copied out because close() clears both. Closing comes before the callback, so an overlay that
  // on_select opens is not closed again here.
  auto* value = value_;
  auto on_select = on_select_;
  close();
  if (value) value->set(option);
  if (on_select) on_select(option);
  window_.refresh();
}

void TouchDropdown::close() {
  if (overlay_) {
    overlay_->hide();
    // Deferred because choose() runs from an option button's own press, and the string it was
    // given lives in that button's command.
    overlay_->deleteLater();
  }
  // Cleared at once, so is_open() is false while the widget still waits for deletion.
  overlay_ = nullptr;
  source_ = nullptr;
  value_ = nullptr;
  on_select_ = {};
  option_buttons_.clear();
  option_values_.clear();
  if (filtering_ && qApp) {
    qApp->removeEventFilter(this);
    filtering_ = false;
  }
}

void TouchDropdown::draw_button(FlatButton* button, bool enabled, bool highlighted) {
  if (!button) return;
  button->setEnabled(enabled);
  button->set_background(highlighted ? ON_COLOR : CONTROL_BG);
  QString fg = highlighted ? "white" : TEXT_COLOR;
  button->set_text_colors(fg, fg, DISABLED_TEXT_COLOR);
}

// An object counts as its own descendant. A null ancestor matches nothing, so once the source is
// gone only the overlay counts as inside.
bool TouchDropdown::is_descendant(QObject* object, QObject* ancestor) {
  for (QObject* o = object; o; o = o->parent()) {
    if (o == ancestor) return true;
  }
  return false;
}

bool TouchDropdown::eventFilter(QObject* watched, QEvent* event) {
  // A release outside the overlay and its button closes the overlay.
  if (event->type() == QEvent::MouseButtonRelease && overlay_ && watched->isWidgetType()) {
    // A release on the source is left to open(), since closing here first could let the same press
    // open the overlay again.
    if (!is_descendant(watched, overlay_) && !is_descendant(watched, source_)) close();
  }
  // The event is passed on, so a tap that closes the overlay also reaches the widget under it.
  return false;
}

}  // namespace zyl::gui
