/*
 * Builds front-panel focus data per page: a PagePlan holds slots in sequence order with grid
 * positions, plus arrow tables keyed by the focused label. A plan function fills it from flags
 * such as list mode, and bind_plan then turns the slots into entries with real controls and copies
 * the tables across. Slots and tables are joined by label text alone, so a label changed in one
 * place has to change in the others. The plan functions keep no state between calls, so a changed
 * flag needs a new plan.
 */
#include "gui/frontpanel/page_plans.hpp"

#include "gui/shell/page.hpp"

namespace zyl::gui {

namespace {

// Shorthand for table cells, whose order is Up, Down, Left, Right: G leaves the move to the grid
// rule, S keeps the focus where it is.
const NavMove G = NavMove::grid();
const NavMove S = NavMove::stay();
NavMove to(const std::string& label) { return NavMove::to(label); }

// Puts the page buttons on row 0 at columns 0, 1, 2 and so on. Call it before adding other slots,
// since the push order is the sequence order.
void add_page_buttons(PagePlan& plan) {
  int column = 0;
  for (const auto& label : page_button_labels()) plan.order.push_back({label, 0, double(column++), NavKind::page});
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The tables below spell these names as literals, which must equal the to_text results or
// their rows and targets match nothing.
const std::vector<std::string>& page_button_labels() {
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> names;
    for (Page page : ALL_PAGES) names.emplace_back(to_text(page));
    return names;
  }();
  return labels;
}

// Without phase, the three Phase rows of controls drop out but Phase enable stays, so Down from
// ABOUT is redirected to it. Fractional columns place a plus button between its minus and the next
// group: Frequency plus at 0.6 lies between 0 and 2.
PagePlan cw_page_plan(bool phase_enabled) {
  PagePlan plan;
  add_page_buttons(plan);
  struct Row {
    const char* label;
    int row;
    double column;
    bool phase;
  };
  const Row rows[] = {
      {"Frequency input", 1, 0, false}, {"Power input", 1, 2, false},     {"Phase input", 1, 3, true},
      {"Frequency minus", 2, 0, false}, {"Frequency plus", 2, 0.6, false}, {"Power minus", 2, 2, false},
      {"Power plus", 2, 2.6, false},    {"Phase minus", 2, 3, true},      {"Phase plus", 2, 3.6, true},
      {"Frequency step", 3, 0, false},  {"Power step", 3, 2, false},      {"Phase step", 3, 3, true},
      {"Save State", 4, 0, false},      {"Correction", 4, 2, false},      {"Phase enable", 4, 3, false},
      {"RF", 5, 3, false},
  };
  for (const auto& r : rows) {
    if (r.phase && !phase_enabled) continue;
    plan.order.push_back({r.label, r.row, r.column});
  }
  NavTable table;
  // Labels without a row here, such as Power input, use the grid rule, because the table keeps its
  // default for unlisted labels.
  table.moves = {
      {"CW", {to("Save State"), G, G, G}},
      {"SWEEP", {G, to("Power input"), G, G}},
      {"REFERENCE", {G, to("Power input"), G, G}},
      {"ABOUT", {G, to(phase_enabled ? "Phase input" : "Phase enable"), G, G}},
      {"Frequency step", {G, to("Save State"), G, G}},
      {"Save State", {to("Frequency step"), to("CW"), to("Phase enable"), to("Correction")}},
      {"Correction", {G, to("SWEEP"), to("Save State"), G}},
      {"Phase enable", {G, G, G, to("Save State")}},
      {"RF", {G, to("ABOUT"), S, S}},
  };
  plan.tables.push_back(table);
  return plan;
}

PagePlan device_page_plan(bool ip_configuration) {
  PagePlan plan;
  add_page_buttons(plan);
  plan.order.push_back({"Set custom name", 1, 1});
  plan.order.push_back({"Spur mode", 2, 1});
  plan.order.push_back({"Refresh ZYL Connection", 3, 1});
  plan.order.push_back({"Sound", 4, 1});
  // Without this slot, Left on Sound names a target outside the sequence, and with the table's
  // default setting the focus stays on Sound.
  if (ip_configuration) plan.order.push_back({"IP Configuration", 4, 0});
  plan.order.push_back({"RF", 5, 1});
  NavTable table;
  const auto& pages = page_button_labels();
  // Left and Right wrap around the bar: for i = 0, (0 + 4) % 5 = 4 gives the last button and (0 +
  // 1) % 5 = 1 the second. The indexing is unchecked and needs at least five labels.
  for (int i = 0; i < 5; ++i) {
    table.moves[pages[i]] = {to("Sound"), to("Set custom name"), to(pages[(i + 4) % 5]), to(pages[(i + 1) % 5])};
  }
  table.moves["Set custom name"] = {to("CW"), to("Spur mode"), G, G};
  table.moves["Spur mode"] = {to("Set custom name"), to("Refresh ZYL Connection"), G, G};
  table.moves["Refresh ZYL Connection"] = {to("Spur mode"), to("Sound"), G, G};
  table.moves["IP Configuration"] = {to("Refresh ZYL Connection"), to("RF"), G, to("Sound")};
  table.moves["Sound"] = {to("Refresh ZYL Connection"), to("RF"), to("IP Configuration"), G};
  table.moves["RF"] = {to("Sound"), to("DEVICE"), S, S};
  plan.tables.push_back(table);
  return plan;
}

PagePlan reference_page_plan() {
  PagePlan plan;
  // The sequence starts at REFERENCE and ends with DEVICE, CW and SWEEP, so this page lists its
  // page buttons by hand instead of calling add_page_buttons.
  plan.order = {
      {"REFERENCE", 0, 2, NavKind::page}, {"ABOUT", 0, 3, NavKind::page},  {"Internal Reference", 1, 0},
      {"External 10 MHz", 2, 0},          {"Free Running", 3, 0},          {"RF", 4, 0},
      {"DEVICE", 0, 0, NavKind::page},    {"CW", 0, 1, NavKind::page},     {"SWEEP", 0, 2, NavKind::page},
  };
  // Complete: the grid rule is never used here.
  NavTable table;
  table.moves = {
      {"DEVICE", {to("RF"), to("Internal Reference"), to("ABOUT"), to("CW")}},
      {"CW", {to("Free Running"), to("Internal Reference"), to("DEVICE"), to("SWEEP")}},
      {"SWEEP", {to("Free Running"), to("Internal Reference"), to("CW"), to("REFERENCE")}},
      {"REFERENCE", {to("Free Running"), to("Internal Reference"), to("SWEEP"), to("ABOUT")}},
      {"ABOUT", {to("RF"), to("RF"), to("REFERENCE"), to("DEVICE")}},
      {"Internal Reference", {to("REFERENCE"), to("External 10 MHz"), S, S}},
      {"External 10 MHz", {to("Internal Reference"), to("Free Running"), S, S}},
      {"Free Running", {to("External 10 MHz"), to("RF"), to("RF"), to("RF")}},
      {"RF", {to("ABOUT"), to("ABOUT"), to("Free Running"), to("Free Running")}},
  };
  plan.tables.push_back(table);
  // The default blocks Left and Right on RF. Here RF has real sideways targets, both Free Running,
  // which that block would make unreachable.
  plan.sideways_blocked_label.clear();
  return plan;
}

PagePlan about_page_plan() {
  PagePlan plan;
  add_page_buttons(plan);
  plan.order.push_back({"RF", 1, 4});
  NavTable table;
  table.moves = {
      {"DEVICE", {G, G, to("ABOUT"), to("CW")}},
      {"CW", {G, G, to("DEVICE"), to("SWEEP")}},
      {"SWEEP", {G, G, to("CW"), to("REFERENCE")}},
      {"REFERENCE", {G, G, to("SWEEP"), to("ABOUT")}},
      {"ABOUT", {G, to("RF"), to("REFERENCE"), to("DEVICE")}},
      {"RF", {to("ABOUT"), to("ABOUT"), S, S}},
  };
  plan.tables.push_back(table);
  return plan;
}

// The mode swaps the middle of the sequence: the list and its four buttons, or Start, Stop and
// Step. The slots from Trigger onwards are common to both modes.
PagePlan sweep_page_plan(bool list_mode) {
  PagePlan plan;
  add_page_buttons(plan);
  plan.order.push_back({"Frequency", 1, 0});
  plan.order.push_back({"List", 1, 1});
  if (list_mode) {
    plan.order.push_back({"Sweep list", 2, 0, NavKind::listbox});
    plan.order.push_back({"Load list", 3, 0});
    plan.order.push_back({"Save list", 3, 1});
    plan.order.push_back({"Send list", 3, 2});
    plan.order.push_back({"Clear", 3, 3});
  } else {
    plan.order.push_back({"Start", 2, 0});
    plan.order.push_back({"Stop", 3, 0});
    plan.order.push_back({"Step", 4, 0});
  }
  plan.order.push_back({"Trigger", 1, 4});
  plan.order.push_back({"Infinite dwell", 2, 3.5});
  plan.order.push_back({"Full list", 2, 4});
  plan.order.push_back({"Dwell", 3, 4});
  plan.order.push_back({"Repetitions", 4, 4});
  plan.order.push_back({"RF status at end", 5, 3.5});
  plan.order.push_back({"Set CW", 5, 4});
  plan.order.push_back({"Sweep on/off", 6, 4});
  plan.order.push_back({"RF", 7, 4});

  // Cells with a Frequency-mode and a List-mode target.
  auto pick = [list_mode](const std::string& frequency, const std::string& list) {
    return to(list_mode ? list : frequency);
  };
  // Both name the same slot but differ in the row entered: the top row when coming from above or
  // from Dwell and Repetitions, the add row when coming from below or from the lower right-hand
  // controls.
  const NavMove list_top = NavMove::to("Sweep list", ListPosition::top);
  const NavMove list_add = NavMove::to("Sweep list", ListPosition::add);
  auto start_or_top = list_mode ? list_top : to("Start");
  NavTable table;
  // A missing target falls to the next table; a label without a row stays.
  table.missing_target_falls_through = true;
  table.unlisted_uses_grid = false;
  // Infinite dwell and Full list have no row and no cell names them, so their place in the order
  // is what brings the focus to them. Example for the mode choice: Left on Sweep on/off goes to
  // Step in Frequency mode and to Clear in List mode.
  table.moves = {
      {"DEVICE", {pick("Step", "Load list"), to("Frequency"), to("ABOUT"), to("CW")}},
      {"CW", {pick("Step", "Load list"), to("Frequency"), to("DEVICE"), to("SWEEP")}},
      {"SWEEP", {pick("Step", "Clear"), to("List"), to("CW"), to("REFERENCE")}},
      {"REFERENCE", {to("RF"), to("Trigger"), to("SWEEP"), to("ABOUT")}},
      {"ABOUT", {to("RF"), to("Trigger"), to("REFERENCE"), to("DEVICE")}},
      {"Frequency", {pick("Step", "Load list"), start_or_top, to("Trigger"), to("List")}},
      {"List", {to("SWEEP"), start_or_top, to("Frequency"), to("Trigger")}},
      {"Trigger", {to("ABOUT"), to("Dwell"), to("List"), to("Frequency")}},
      {"Dwell", {to("Trigger"), to("Repetitions"), start_or_top, start_or_top}},
      {"Repetitions", {to("Dwell"), to("RF status at end"), start_or_top, start_or_top}},
      {"RF status at end",
       {to("Repetitions"), to("Set CW"), list_mode ? list_add : to("Stop"), list_mode ? list_add : to("Stop")}},
      {"Set CW", {to("RF status at end"), to("Sweep on/off"), list_mode ? list_add : to("Step"),
                  list_mode ? list_add : to("Step")}},
      {"Sweep on/off", {to("Set CW"), to("RF"), pick("Step", "Clear"), pick("Step", "Load list")}},
      {"RF", {to("Sweep on/off"), to("ABOUT"), S, S}},
  };
  // These rows are added per mode because their labels exist in one mode only. Up from the four
  // list buttons enters the list at its add row, the end nearest to them.
  if (list_mode) {
    table.moves["Sweep list"] = {to("Frequency"), to("Load list"), to("Dwell"), to("Dwell")};
    table.moves["Load list"] = {list_add, to("CW"), to("Sweep on/off"), to("Save list")};
    table.moves["Save list"] = {list_add, to("CW"), to("Load list"), to("Send list")};
    table.moves["Send list"] = {list_add, to("SWEEP"), to("Save list"), to("Clear")};
    table.moves["Clear"] = {list_add, to("SWEEP"), to("Send list"), to("Sweep on/off")};
  } else {
    table.moves["Start"] = {to("List"), to("Stop"), to("Dwell"), to("Dwell")};
    table.moves["Stop"] = {to("Start"), to("Step"), to("RF status at end"), to("RF status at end")};
    table.moves["Step"] = {to("Stop"), to("CW"), to("Sweep on/off"), to("Sweep on/off")};
  }
  plan.tables.push_back(table);
  if (!list_mode) {
    // The page's own table in Frequency mode names the same targets as the
    // first one, so a missing target there stays missing.
    NavTable own;
    // The G cells matter when the first table's target is missing: if Dwell is disabled, Up on
    // Repetitions falls through to this row and on to the grid rule. If Start is missing, Left
    // finds it missing here too and the focus stays.
    own.moves["Repetitions"] = {G, G, to("Start"), to("Start")};
    own.moves["Set CW"] = {G, G, to("Step"), to("Step")};
    own.moves["Sweep on/off"] = {G, G, to("Step"), to("Step")};
    plan.tables.push_back(own);
  }
  // The same six labels whose List-mode rows target the add row, so the knob and the arrows enter
  // the list at the same end.
  plan.list_add_row_after = {"Clear", "Set CW", "Load list", "Save list", "Send list", "RF status at end"};
  // Filled in member order: sideways, up from the top, knob back from the top, past the bottom.
  // List and Load list are the slots on either side of the list in the sequence.
  plan.list_exits = {"Dwell", "Frequency", "List", "Load list"};
  return plan;
}

// Leaves out the page buttons and RF, so the focus cannot reach them in this state. With no
// tables, arrow moves rest on the grid rule.
PagePlan sweep_locked_page_plan(bool bus_trigger_available) {
  PagePlan plan;
  plan.order.push_back({"Sweep on/off", 0, 0});
  if (bus_trigger_available) plan.order.push_back({"Trigger", 0, 1});
  return plan;
}

// The plan decides label, position, kind and zone, overwriting whatever bind set there; action,
// control, list and drop-down come from bind. Skipped slots leave gaps in rows and columns, so the
// remaining positions do not shift. An empty bind function throws once there is a slot to bind.
PageNavigation bind_plan(const PagePlan& plan, const std::function<std::optional<NavEntry>(const NavSlot&)>& bind) {
  PageNavigation nav;
  for (const auto& slot : plan.order) {
    auto entry = bind(slot);
    if (!entry) continue;
    entry->label = slot.label;
    entry->row = slot.row;
    entry->column = slot.column;
    entry->kind = slot.kind;
    entry->zone = slot.kind == NavKind::page ? "top" : "";
    nav.entries.push_back(std::move(*entry));
  }
  // Copied unfiltered, so cells may name labels that were skipped above;
  // missing_target_falls_through settles what such a move does.
  nav.tables = plan.tables;
  nav.sideways_blocked_label = plan.sideways_blocked_label;
  nav.list_add_row_after = plan.list_add_row_after;
  nav.list_exits = plan.list_exits;
  return nav;
}

}  // namespace zyl::gui
