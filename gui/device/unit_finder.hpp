#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/shell/background_work.hpp"
#include "gui/shell/observable.hpp"
#include "link/discovery.hpp"

namespace zyl::gui {

class EventLoop;

// The laptop's list of units: searches, the listed units with their
// drop-down texts, the selection, and the availability re-probe of the
// listed units. No widgets: searches and re-probes run as background work and
// their results come back on the event loop; the Device page draws the list
// and forwards the touches. Event loop thread only.
class UnitFinder {
 public:
  using Devices = std::vector<link::DiscoveredDevice>;
  // One whole search on the calling thread: each interim list goes to
  // `progress`, the final list is returned.
  using Search = std::function<Devices(const link::DiscoveryRequest& request,
                                       const std::function<void(Devices)>& progress)>;

  // What the finder asks of and tells the window.
  struct Hooks {
    std::function<bool()> connected;
    // Whether a record is the unit the window is connected to.
    std::function<bool(const link::DiscoveredDevice&)> is_connected_unit;
    // The list or the selection changed with nothing chosen.
    std::function<void()> list_changed;
    // An entry was chosen for the window to act on.
    std::function<void(const std::string& text)> chosen;
    // A search ended with this list.
    std::function<void(const Devices& found)> finished;
  };

  // Without `search`, the real search over `discovery_options`.
  UnitFinder(EventLoop& loop, Hooks hooks, Search search = {});
  ~UnitFinder();
  UnitFinder(const UnitFinder&) = delete;
  UnitFinder& operator=(const UnitFinder&) = delete;

  // How the real search and the re-probe reach the network (tests narrow
  // them): read as each search or re-probe starts.
  link::DiscoveryOptions discovery_options;

  // The drop-down's shown text.
  Observable<std::string> selection{link::SEARCH_FOR_DEVICES_TEXT};

  bool running() const { return running_; }
  const Devices& devices() const { return devices_; }
  const std::vector<std::string>& option_texts() const { return option_texts_; }
  // The record behind a drop-down text, and behind the selection.
  std::optional<link::DiscoveredDevice> record_of(const std::string& text) const;
  std::optional<link::DiscoveredDevice> selected() const { return record_of(selection.get()); }
  // A disconnect gives the selected unit a fresh control map.
  void release_selected();

  // Starts a search with an empty list; false (and nothing changes) while
  // one runs.
  bool start(const link::DiscoveryRequest& request);
  // Lists `devices`: while searching an interim list; else the final one,
  // its first entry chosen (the connected unit while connected).
  void show(const Devices& devices, bool searching);
  // The end of a search: its list becomes the finder's.
  void finish(const Devices& found);
  // The connected unit's records go through `change`, then the list is shown
  // again; nothing without a list.
  void amend_connected(const std::function<void(link::DiscoveredDevice&)>& change);

  // The listed units are probed again every 2 s: the next check in 2 s.
  void schedule_availability_check();
  // Re-probes the list in the background when idle (not connected, no
  // search, no re-probe in flight), then schedules the next check.
  void check_availability();
  // A re-probe's answer replaces the list; the selection stays with its unit.
  void apply_availability(const Devices& updated);

 private:
  void list_options(const std::vector<link::DeviceOption>& options);
  std::vector<link::DeviceOption> options_of(const Devices& devices) const;
  // Hands an interim list to the event loop (from the search).
  void post_progress(Devices found);
  Devices real_search(const link::DiscoveryOptions& options, const link::DiscoveryRequest& request,
                      const std::function<void(Devices)>& progress);

  EventLoop& loop_;
  Hooks hooks_;
  Search search_;
  bool running_ = false;
  bool probing_ = false;
  int check_id_ = 0;
  Devices devices_;
  std::vector<std::string> option_texts_{link::SEARCH_FOR_DEVICES_TEXT};
  std::vector<std::pair<std::string, link::DiscoveredDevice>> option_map_;
  // The real search running now, so that shutting down can cut it short.
  std::mutex search_mutex_;
  std::shared_ptr<link::DeviceDiscovery> current_search_;
  bool stopping_ = false;
  BackgroundWork work_;
};

}  // namespace zyl::gui
