#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace zyl::gui {

// The window's five pages.
enum class Page { device, cw, sweep, reference, about };

// Every page, in the order of the navigation bar and the page host.
inline constexpr std::array<Page, 5> ALL_PAGES = {Page::device, Page::cw, Page::sweep, Page::reference,
                                                  Page::about};

// The page's name: "DEVICE", "CW", "SWEEP", "REFERENCE", "ABOUT". Windows
// share it in the "ui" section, and the front panel's plans name the
// navigation bar's buttons by it.
std::string_view to_text(Page page);
// The page of a name; none for anything else (a name from another window is
// outside input).
std::optional<Page> page_from_text(std::string_view text);
// The label of the page's navigation button ("Device", "Sweep", ...).
std::string_view navigation_label(Page page);
// Whether the page may be shown while a sweep runs.
bool allowed_during_active_sweep(Page page);

}  // namespace zyl::gui
