/*
 * Answers questions about a page's name, button label and sweep permission from one table, so a
 * new page needs a row here as well as its enumerator.
 */
#include "gui/shell/page.hpp"

namespace zyl::gui {

namespace {

struct PageRow {
  Page page;
  std::string_view name;
  std::string_view label;
  bool allowed_during_sweep;
};

// The one list of what each page is called and allows.
constexpr std::array<PageRow, 5> PAGE_ROWS = {{
    {Page::device, "DEVICE", "Device", true},
    {Page::cw, "CW", "CW", false},
    {Page::sweep, "SWEEP", "Sweep", true},
    {Page::reference, "REFERENCE", "Reference", false},
    {Page::about, "ABOUT", "About", false},
}};

const PageRow& row(Page page) {
  for (const auto& r : PAGE_ROWS) {
    if (r.page == page) return r;
  }
  // Reached only by a Page value without a row; it is then treated as the device page.
  return PAGE_ROWS[0];
}

}  // namespace

std::string_view to_text(Page page) { return row(page).name; }

// The match is exact and case-sensitive: "CW" is found, "cw" is not.
std::optional<Page> page_from_text(std::string_view text) {
  for (const auto& r : PAGE_ROWS) {
    if (r.name == text) return r.page;
  }
  return std::nullopt;
}

std::string_view navigation_label(Page page) { return row(page).label; }

bool allowed_during_active_sweep(Page page) { return row(page).allowed_during_sweep; }

}  // namespace zyl::gui
