// The REFERENCE page: what each confirmed (mode, status) shows, with the
// status images and with the glyphs standing in for them.
#include "gui/reference/reference_area.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

// One row of the table: the mode and status put in, then what the page must show. With
// display_safe false the window's status line must change to "Reference unlocked"; with true it
// must stay untouched.
struct ReferenceCase {
  const char* mode;
  const char* status;
  const char* selected;  // button shown as chosen, "" for none
  const char* text;
  const char* glyph;
  const char* image;  // "locked" or "unlocked"
  bool display_safe;
};

// In AUTO the chosen button follows the status: EXTLOCK picks the external one, INTLOCK and UNLOCK
// the internal one. A fixed mode keeps its own button even when unlocked, and OFF has none. The
// mode " int " checks that spaces and case are ignored. The last row has a second use, as the text
// that must survive a state without a mode.
const ReferenceCase CASES[] = {
    {"AUTO", "EXTLOCK", "External 10 MHz", "Status: External Lock", "\u2714", "locked", true},
    {"AUTO", "INTLOCK", "Internal Reference", "Status: Internal Lock", "\u2714", "locked", true},
    {"AUTO", "UNLOCK", "Internal Reference", "Status: Error: Unlocked. Reconnect ZYL.", "\u2716", "unlocked", false},
    {"INT", "INTLOCK", "Internal Reference", "Status: Internal Lock", "\u2714", "locked", true},
    {"EXT", "EXTLOCK", "External 10 MHz", "Status: External Lock", "\u2714", "locked", true},
    {"EXT", "UNLOCK", "External 10 MHz", "Status: Error: Unlocked. Reconnect ZYL.", "\u2716", "unlocked", false},
    {"FREE", "FREE", "Free Running", "Status: Free Running", "\u2714", "locked", true},
    {"OFF", "DIRECT100", "", "Status: Error: Direct100. Reconnect ZYL.", "?", "unlocked", false},
    // No status: the adapter's placeholder "--" stands for it.
    {" int ", "", "Internal Reference", "Status: Error: --. Reconnect ZYL.", "?", "unlocked", true},
};

class ReferencePageTest : public WindowFixture {
 protected:
  // Starts from the unit's current state and changes only the two reference fields. The status
  // line is set to "before" first, so that expect_case can tell whether applying the state wrote
  // to it.
  void show_state(const char* mode, const char* status) {
    DeviceState s = unit->current();
    s.reference_mode = mode;
    s.reference_status = status;
    window->set_status("before");
    window->apply_device_state(s);
  }
  void expect_case(const ReferenceCase& c, bool images) {
    auto& ref = window->reference();
    SCOPED_TRACE(std::string(c.mode) + "/" + c.status);
    EXPECT_EQ(ref.reference_status_text.get(), c.text);
    EXPECT_EQ(ref.status_label->text().toStdString(), c.text);
    EXPECT_EQ(ref.reference_status_symbol.get(), c.glyph);
    // The colour goes with the image, not the glyph: the "?" rows count as unlocked and take
    // OFF_COLOR.
    EXPECT_EQ(ref.reference_status_color, std::string(c.image) == "locked" ? ON_COLOR : OFF_COLOR);
    if (images) {
      EXPECT_EQ(ref.shown_image(), c.image);
      EXPECT_FALSE(ref.symbol_label->pixmap().isNull());
    } else {
      EXPECT_EQ(ref.shown_image(), "");
      EXPECT_EQ(ref.symbol_label->text().toStdString(), c.glyph);
    }
    // Goes through all the buttons, so one left pressed from the previous case fails as well; with
    // an empty selected text none may be down.
    for (auto& [label, button] : ref.reference_buttons) {
      EXPECT_EQ(button->sunken(), label == c.selected) << label;
    }
    EXPECT_EQ(window->state().connection_status.get(), c.display_safe ? "before" : "Reference unlocked");
  }
};

TEST_F(ReferencePageTest, EachModeAndStatusShowsItsImage) {
  make_window();
  ASSERT_TRUE(window->reference().images_loaded());
  for (const auto& c : CASES) {
    show_state(c.mode, c.status);
    expect_case(c, true);
  }
  // A state without a reference mode leaves the page as it was.
  DeviceState s = unit->current();
  // An absent mode differs from an empty one: it means the state says nothing about the reference.
  s.reference_mode.reset();
  window->apply_device_state(s);
  EXPECT_EQ(window->reference().reference_status_text.get(), CASES[std::size(CASES) - 1].text);
}

TEST_F(ReferencePageTest, GlyphsStandInWithoutTheImages) {
  QTemporaryDir empty;
  // The window has to be built while the variable points at an empty folder, so that loading finds
  // no images. It is removed right afterwards to keep later tests in this process from inheriting
  // it.
  setenv("ZYL_ASSET_DIR", empty.path().toUtf8().constData(), 1);
  make_window();
  unsetenv("ZYL_ASSET_DIR");
  auto& ref = window->reference();
  ASSERT_FALSE(ref.images_loaded());
  EXPECT_EQ(ref.symbol_label->text(), "--") << "before the first state: the grey placeholder";
  EXPECT_EQ(ref.reference_status_color, DISABLED_TEXT_COLOR);
  for (const auto& c : CASES) {
    show_state(c.mode, c.status);
    expect_case(c, false);
  }
}

}  // namespace
}  // namespace zyl::gui::testing
