#pragma once

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QStackedWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/area.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/observable.hpp"
#include "gui/shell/shared_section.hpp"
#include "gui/sweep/sweep_rules.hpp"
#include "gui/sweep/sweep_run_state.hpp"

class QGridLayout;

namespace zyl::gui {

class OutputBar;
class TouchDropdown;
class WindowContext;
class LoadSweepDialog;
class SaveSweepDialog;
class ListWidgetNav;
class NavDropdown;

// The sweep page and the sweep list with its saved files. It owns the sweep
// setup, the list and the run; the run (SweepRun) decides, and this area
// turns its requests into hardware tasks with the values captured when
// pressed and its outputs into the window's status, RF state and output bar.
class SweepArea : public Area, public SharedSection {
 public:
  SweepArea(WindowContext& window, OutputBar& output, std::string saved_sweep_dir);
  ~SweepArea() override;

  // --- Area
  std::optional<Page> page() const override { return Page::sweep; }
  void build(QFrame* page) override;
  void refresh() override;
  void take_device_state(const DeviceState& state) override;
  void hardware_fault() override;
  void link_lost() override;
  void set_controls_enabled(bool enabled) override;
  void page_shown(Page page) override;
  // The list's style sheet: set when the page is first shown or right after
  // the window's first frame, whichever comes first. Set while the window is
  // built, it delayed the first frame (the first style sheet of a program
  // sets up Qt's style-sheet machinery).
  void load_page_assets() override;
  std::vector<QWidget*> navigation_entries() const override;
  void describe_navigation(NavigationBuilder& nav) const override;
  void close_dropdowns() override;
  bool front_panel_modal_open() const override;

  // --- SharedSection
  std::string section_name() const override { return "sweep"; }
  nlohmann::ordered_json current_section() const override;
  bool take_section(const nlohmann::ordered_json& section, const FrequencyLimits& limits) override;

  // --- the page
  SweepSetup setup() const;
  void show_sweep_mode(const std::string& mode, bool publish = true);
  void activate_trigger_control();
  void select_trigger_option(const std::string& option);
  void toggle_infinite_dwell();
  void toggle_full_list();
  // Sets the trigger controls from a value (the own trigger when empty);
  // true when a control moved. Does not publish.
  bool sync_trigger_controls_from_value(const std::string& value = {});
  void toggle_rf_off_at_end();
  void toggle_set_cw_last();
  void toggle_repetitions();
  void flash_trigger_accepted();
  void clear_trigger_feedback();
  std::vector<std::string> trigger_dropdown_options() const;

  // --- the run
  void toggle_sweep();
  void send_bus_trigger() override;
  bool bus_trigger_available() const override;
  bool trigger_command_pending() const;
  bool external_trigger_seen() const;
  const SweepPosition& position() const;
  std::optional<double> pre_sweep_frequency_hz() const;
  ProgressMode progress_mode() const;
  bool monitoring() const;

  // --- the list
  void add_sweep_frequency();
  void append_sweep_frequency(double mhz);
  void open_sweep_frequency_editor(int index);
  void replace_sweep_frequency(int index, double mhz);
  // False when the index is outside the list.
  bool remove_sweep_frequency(int index);
  // While the front panel walks the list, its highlight goes to that row.
  void select_list_row_if_active(int row);
  void render_sweep_list();
  void clear_sweep_list();
  void send_to_ram();
  void save_sweep();
  void load_sweep_list();
  // Reads a saved file into the page; throws SweepFileError with the
  // operator's message, leaving the list as it was.
  void read_sweep_csv(const std::string& path);
  // Writes the page's sweep; throws SweepFileError.
  void write_sweep_csv(const std::string& path) const;
  const std::vector<double>& sweep_list_values() const { return list_mhz_; }
  const std::string& saved_sweep_dir() const { return saved_sweep_dir_; }
  QDialog* list_editor() const;
  SaveSweepDialog* save_dialog() const;
  LoadSweepDialog* load_dialog() const;

  // Observables of the page.
  Observable<std::string> sweep_mode{"Frequency"};
  Observable<double> sweep_start{100.0};
  Observable<double> sweep_stop{2000.0};
  Observable<double> sweep_step{10.0};
  Observable<std::string> sweep_trigger{trigger_text(SweepTriggerMode::INTERNAL)};
  Observable<std::string> sweep_trigger_option{TRIGGER_OPTION_INTERNAL};
  Observable<bool> sweep_infinite_dwell{false};
  Observable<bool> sweep_full_list{true};
  Observable<double> sweep_dwell{500.0};
  Observable<std::string> sweep_repetitions{"Single"};
  Observable<bool> sweep_rf_off_at_end{true};
  Observable<bool> sweep_set_cw_last{false};
  Observable<std::string> list_count{"List count: 0"};

  // Widgets other parts refer to.
  std::map<std::string, FlatButton*> sweep_mode_buttons;
  QWidget* sweep_frequency_panel = nullptr;
  QWidget* sweep_list_panel = nullptr;
  std::map<std::string, FlatButton*> sweep_frequency_buttons;
  std::map<std::string, QLabel*> sweep_frequency_labels;
  FlatButton* trigger_menu = nullptr;
  FlatButton* infinite_dwell_button = nullptr;
  FlatButton* full_list_button = nullptr;
  QLabel* dwell_label = nullptr;
  FlatButton* dwell_button = nullptr;
  QLabel* repetition_label = nullptr;
  FlatButton* repetition_menu = nullptr;
  FlatButton* sweep_off_button = nullptr;
  FlatButton* sweep_cw_button = nullptr;
  FlatButton* sweep_button = nullptr;
  QLabel* list_count_label = nullptr;
  QListWidget* sweep_listbox = nullptr;
  FlatButton* load_list_button = nullptr;
  FlatButton* save_list_button = nullptr;
  FlatButton* send_list_button = nullptr;
  FlatButton* clear_list_button = nullptr;
  TouchDropdown& dropdown() const { return *dropdown_; }

 private:
  struct RunResult;

  void publish();
  void commit_trigger_controls();
  void refresh_trigger_control();
  void refresh_trigger_option_controls();
  void listbox_pressed(const QPoint& at);

  // The panels of the page, built in this order.
  QWidget* build_mode_bar(QWidget* parent);
  QWidget* build_frequency_panel(QWidget* parent);
  QWidget* build_list_panel(QWidget* parent);
  void build_trigger_rows(QWidget* parent, QGridLayout* grid);
  void build_end_rows(QWidget* parent, QGridLayout* grid);
  void build_sweep_button(QWidget* parent, QGridLayout* grid);
  void track_locked_controls();

  // The run's hardware side.
  class RunHost;
  void make_run();
  void sweep_transition_done(bool start, const std::string& trigger, const RunResult& result);
  void finish_single_sweep();
  void cancel_timer(int& id);

  WindowContext& window_;
  OutputBar& output_;
  std::string saved_sweep_dir_;
  std::unique_ptr<TouchDropdown> dropdown_;
  std::vector<double> list_mhz_;
  bool applying_ = false;
  bool controls_enabled_ = false;

  // Trigger feedback.
  bool flash_active_ = false;
  int flash_timer_ = 0;

  // The run and what it runs on; the run goes first, while both still stand.
  std::unique_ptr<SweepRunHost> run_host_;
  std::unique_ptr<Scheduler> scheduler_;
  std::unique_ptr<SweepRun> run_;

  // The front panel's handles on the list and the trigger drop-down; they
  // live as long as the page so the row overlay is made once.
  mutable std::shared_ptr<ListWidgetNav> list_nav_;
  mutable std::shared_ptr<NavDropdown> trigger_nav_;

  QPointer<QDialog> list_editor_;
  QPointer<QDialog> file_dialog_;
};

}  // namespace zyl::gui
