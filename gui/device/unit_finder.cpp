/*
 * Searches for units, keeps the list behind the drop-down and probes the listed units again while
 * none is connected. Searches and probes run as spawned work that leaves the list alone; their
 * results come back in functions posted or returned to work_, and those change the list, the
 * selection and the flags. start() leads to show() for interim lists and to finish() for the final
 * one, check_availability() to apply_availability(). The page hears of changes through the hooks.
 * The mutex covers only stopping_ and current_search_.
 */
#include "gui/device/unit_finder.hpp"

#include "gui/shell/event_loop.hpp"
#include "gui/shell/gui_log.hpp"

namespace zyl::gui {

using Json = nlohmann::ordered_json;

UnitFinder::UnitFinder(EventLoop& loop, Hooks hooks, Search search)
    : loop_(loop), hooks_(std::move(hooks)), search_(std::move(search)), work_(loop) {}

// Cancels the running search before work_.stop(). stopping_ covers a search that has not
// registered itself yet: real_search() sees it and returns at once. The lock is released before
// the stop because real_search() needs the same mutex to finish.
UnitFinder::~UnitFinder() {
  if (check_id_) loop_.cancel(check_id_);
  {
    std::lock_guard lock(search_mutex_);
    stopping_ = true;
    if (current_search_) current_search_->cancel();
  }
  work_.stop();
}

// Gives nothing for a text that stands for no unit, such as the searching line, which has no entry
// in option_map_.
std::optional<link::DiscoveredDevice> UnitFinder::record_of(const std::string& text) const {
  for (const auto& [option, record] : option_map_) {
    if (option == text) return record;
  }
  return std::nullopt;
}

// Changes only the record in option_map_; the next rebuild of the list takes its records from
// devices_. Without a matching entry nothing happens.
void UnitFinder::release_selected() {
  for (auto& [text, record] : option_map_) {
    if (text != selection.get()) continue;
    record["control"] = Json{{"available", true}, {"owner_id", nullptr}, {"owner_label", nullptr},
                             {"multi_session_enabled", false}};
  }
}

// Refuses a second search while one runs, so running_ and the list belong to one search at a time.
bool UnitFinder::start(const link::DiscoveryRequest& request) {
  if (running_) return false;
  running_ = true;
  devices_.clear();
  option_map_.clear();
  option_texts_ = {link::SEARCHING_TEXT};
  selection.set(link::SEARCHING_TEXT);
  Search search = search_;
  if (!search) {
    // The options are copied here, so a later change to discovery_options does not reach a search
    // already started.
    search = [this, options = discovery_options](const link::DiscoveryRequest& r,
                                                 const std::function<void(Devices)>& progress) {
      return real_search(options, r, progress);
    };
  }
  work_.spawn([this, search = std::move(search), request]() -> std::function<void()> {
    // What was found before a failure still counts.
    auto so_far = std::make_shared<Devices>();
    Devices found;
    try {
      found = search(request, [this, so_far](Devices interim) {
        *so_far = interim;
        post_progress(std::move(interim));
      });
    } catch (...) {
      log_failure("Searching for units");
      // If the search fails after reporting two units, those two become the result and finish()
      // still runs, which ends the running state.
      found = *so_far;
    }
    return [this, found = std::move(found)] { finish(found); };
  });
  return true;
}

UnitFinder::Devices UnitFinder::real_search(const link::DiscoveryOptions& options,
                                            const link::DiscoveryRequest& request,
                                            const std::function<void(Devices)>& progress) {
  link::DiscoveryCallbacks callbacks;
  callbacks.on_progress = progress;
  auto discovery = std::make_shared<link::DeviceDiscovery>(options, std::move(callbacks));
  {
    std::lock_guard lock(search_mutex_);
    if (stopping_) return {};
    current_search_ = discovery;
  }
  Devices found = discovery->run(request);
  // Dropped under the lock, as the destructor may be reading the pointer at the same moment.
  std::lock_guard lock(search_mutex_);
  current_search_.reset();
  return found;
}

void UnitFinder::post_progress(Devices found) {
  work_.post([this, found = std::move(found)] {
    // A progress report can be handled after the search has ended; it must not replace the final
    // list.
    if (running_) show(found, true);
  });
}

std::vector<link::DeviceOption> UnitFinder::options_of(const Devices& devices) const {
  return link::device_options(devices, [this](const link::DiscoveredDevice& d) {
    return hooks_.is_connected_unit && hooks_.is_connected_unit(d);
  });
}

// Rebuilds both lists together, so each text offered has its record under the same text.
void UnitFinder::list_options(const std::vector<link::DeviceOption>& options) {
  option_texts_.clear();
  option_map_.clear();
  for (const auto& option : options) {
    option_texts_.push_back(option.text);
    option_map_.emplace_back(option.text, option.device);
  }
}

void UnitFinder::show(const Devices& devices, bool searching) {
  if (devices.empty()) {
    std::string text = searching ? link::SEARCHING_TEXT : link::NO_SERVERS_TEXT;
    option_texts_ = {text};
    option_map_.clear();
    selection.set(text);
    if (hooks_.list_changed) hooks_.list_changed();
    return;
  }
  auto options = options_of(devices);
  list_options(options);
  // While connected, the selection moves to the connected unit and chosen is not called. If that
  // unit is not in the list, the selection stays as it was.
  if (hooks_.connected && hooks_.connected()) {
    for (const auto& option : options) {
      if (hooks_.is_connected_unit && hooks_.is_connected_unit(option.device)) {
        selection.set(option.text);
        break;
      }
    }
    if (hooks_.list_changed) hooks_.list_changed();
    return;
  }
  // An interim list shows only a text made from the count; chosen waits for the final list.
  if (searching) {
    selection.set(link::searching_selection_text(options.size()));
    if (hooks_.list_changed) hooks_.list_changed();
    return;
  }
  // The final list: its first entry, whatever was picked meanwhile.
  selection.set(options.front().text);
  if (hooks_.chosen) hooks_.chosen(options.front().text);
}

void UnitFinder::finish(const Devices& found) {
  // Cleared before show(), so the hooks called from there and any late progress find the search
  // ended. The finished hook comes last, when the list and selection are in place.
  running_ = false;
  devices_ = found;
  show(found, false);
  if (hooks_.finished) hooks_.finished(found);
}

// The list is built anew from the changed records. Without a connection show() would select the
// first entry and call chosen.
void UnitFinder::amend_connected(const std::function<void(link::DiscoveredDevice&)>& change) {
  if (devices_.empty()) return;
  for (auto& record : devices_) {
    if (hooks_.is_connected_unit && hooks_.is_connected_unit(record)) change(record);
  }
  show(devices_, false);
}

void UnitFinder::schedule_availability_check() {
  // Replaces a waiting check, so repeated calls leave a single timer.
  if (check_id_) loop_.cancel(check_id_);
  check_id_ = loop_.after(2000, [this] {
    check_id_ = 0;
    check_availability();
  });
}

void UnitFinder::check_availability() {
  const bool connected = hooks_.connected && hooks_.connected();
  // probing_ keeps probes from overlapping: if one takes 5 s, the checks at 2 s and 4 s after its
  // start are skipped.
  if (!connected && !running_ && !devices_.empty() && !probing_) {
    probing_ = true;
    work_.spawn([copy = devices_, probe = discovery_options.probe, this]() -> std::function<void()> {
      Devices updated;
      try {
        updated = link::reprobe_devices(copy, probe);
      } catch (...) {
        log_failure("Re-probing the discovered units");
        // An empty result marks the failure: the old list stays, while probing_ is still reset so
        // that later checks can probe.
        updated.clear();
      }
      return [this, updated = std::move(updated)] {
        probing_ = false;
        if (!updated.empty()) apply_availability(updated);
      };
    });
  }
  // Scheduled even when nothing was probed, so checking resumes by itself after a disconnect.
  schedule_availability_check();
}

void UnitFinder::apply_availability(const Devices& updated) {
  // Tested again because a connection may have been made while the probe ran.
  if ((hooks_.connected && hooks_.connected()) || updated.empty()) return;
  std::optional<link::DeviceKey> remembered;
  // Taken before the list is replaced, and kept as a key because the option's text may change. If
  // the second of three units was selected and now comes third, the third text is chosen; if it is
  // gone, the first.
  if (auto record = selected()) remembered = link::device_key(*record);
  devices_ = updated;
  auto options = options_of(updated);
  list_options(options);
  std::string chosen = options.front().text;
  for (const auto& option : options) {
    if (remembered && link::device_key(option.device) == *remembered) {
      chosen = option.text;
      break;
    }
  }
  selection.set(chosen);
  // Called even when the selection stays the same, since the unit's availability may have changed.
  if (hooks_.chosen) hooks_.chosen(chosen);
}

}  // namespace zyl::gui
