#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "gui/frontpanel/navigation_model.hpp"

namespace zyl::gui {

class FlatButton;
class TouchDropdown;

// A touch drop-down as the front panel walks it: Enter presses its button
// (which opens the overlay), the keys frame one option button after another
// and choosing takes that option as a touch would.
class TouchDropdownNav : public NavDropdown {
 public:
  // `draw_focus` moves the window's focus frame (none: leaves it).
  TouchDropdownNav(TouchDropdown& dropdown, FlatButton* button, std::function<void(QWidget*)> draw_focus)
      : dropdown_(dropdown), button_(button), draw_focus_(std::move(draw_focus)) {}

  int open() override;
  int value_count() const override;
  void frame_option(int index) override;
  void choose(int index) override;
  void close() override;

 private:
  // The overlay is open and belongs to this drop-down's button.
  bool ours() const;

  TouchDropdown& dropdown_;
  QPointer<FlatButton> button_;
  std::function<void(QWidget*)> draw_focus_;
};

}  // namespace zyl::gui
