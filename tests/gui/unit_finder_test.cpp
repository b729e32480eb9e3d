// The laptop's unit finder driven by fake searches and probes, without
// widgets: only an event loop for the results to come back on.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "gui/device/unit_finder.hpp"
#include "gui/shell/event_loop.hpp"

namespace zyl::gui {
namespace {

using Devices = UnitFinder::Devices;
using Json = nlohmann::ordered_json;

// A discovery record as a search or probe would return it, for a unit nobody holds: `available` is
// true and there is no owner, which the list shows as "Available".
Json lan_unit(const std::string& host, const std::string& serial) {
  return Json{{"host", host}, {"port", 8765}, {"model", "ZYL-9220T"}, {"serial", serial},
              {"control", {{"available", true}, {"owner_label", nullptr}}}};
}

std::string available_text(const std::string& host, const std::string& serial) {
  return "ZYL-9220T (" + serial + "): " + host + " Available";
}

// What the finder told the window, in order.
struct Reports {
  std::vector<std::string> chosen;
  // One entry per search that ended, so its size shows whether an end was reported twice or not at
  // all.
  std::vector<Devices> finished;
  int list_changes = 0;
};

// Each test builds its finder as a local, so the finder goes away before the fixture's `loop`,
// which it uses to bring results back. Searches run off the test's thread, and nothing they find
// shows until the test pumps events.
class UnitFinderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Qt allows one application object per process, so an existing one is used as it is.
    if (!QCoreApplication::instance()) {
      // Static because QCoreApplication keeps references to argc and argv for as long as it lives.
      static int argc = 1;
      static char name[] = "unit_finder_test";
      static char* argv[] = {name, nullptr};
      static QCoreApplication app(argc, argv);
    }
  }

  // A finder whose window is connected while `connected` says so, to the
  // unit at `connected_host`.
  std::unique_ptr<UnitFinder> make_finder(UnitFinder::Search search = {}) {
    UnitFinder::Hooks hooks;
    // Reads the flag at each call, so a test can connect and disconnect in the middle by setting
    // `connected`.
    hooks.connected = [this] { return connected; };
    hooks.is_connected_unit = [this](const link::DiscoveredDevice& d) {
      return connected && d.value("host", "") == connected_host;
    };
    // The hooks hold their own share of the reports rather than the fixture's pointer, so what
    // they record stays readable after the finder is destroyed.
    hooks.list_changed = [reports = reports] { ++reports->list_changes; };
    hooks.chosen = [reports = reports](const std::string& text) { reports->chosen.push_back(text); };
    hooks.finished = [reports = reports](const Devices& found) { reports->finished.push_back(found); };
    auto finder = std::make_unique<UnitFinder>(loop, std::move(hooks), std::move(search));
    // Nothing here may reach the network.
    finder->discovery_options.candidate_hosts = std::vector<std::string>{};
    finder->discovery_options.udp_targets = std::vector<link::UdpTarget>{};
    finder->discovery_options.use_usb = false;
    // By default no host answers a probe; tests of the recheck put in their own.
    finder->discovery_options.probe = [](const std::string&, int) { return std::optional<link::DiscoveredDevice>{}; };
    return finder;
  }

  // Builds a search that hands out `interim` as progress and returns `found` as its result. Both
  // lists are captured by value, because the search runs after this function has returned.
  static UnitFinder::Search finds(Devices interim, Devices found) {
    return [interim, found](const link::DiscoveryRequest&, const std::function<void(Devices)>& progress) {
      // An empty interim list means no progress report at all, not a report of zero units.
      if (!interim.empty()) progress(interim);
      return found;
    };
  }

  // Tests the condition before the first turn of the loop, so one that already holds returns true
  // at once. Each turn is limited to 5 ms, which keeps the timeout checked even when events keep
  // coming.
  template <typename Condition>
  bool pump_until(Condition done, int timeout_ms = 5000) {
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
      if (waited.elapsed() > timeout_ms) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
  }

  EventLoop loop{nullptr};
  // Made anew for each test and shared with the hooks of every finder the test creates.
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  bool connected = false;
  std::string connected_host;
};

TEST_F(UnitFinderTest, ASearchListsItsUnitsAndChoosesTheFirst) {
  const Devices found = {lan_unit("127.0.0.2", "A1"), lan_unit("127.0.0.3", "B2")};
  std::vector<std::string> shown;
  auto finder = make_finder(finds({found.front()}, found));
  // Records every text the selection takes on, so the order searching, count, chosen unit can be
  // checked afterwards and not only the last value.
  finder->selection.observe([&shown](const std::string& text) { shown.push_back(text); });

  ASSERT_TRUE(finder->start({}));
  // Still running even though the fake search returns at once: its end is delivered through the
  // event loop, which has not turned yet.
  EXPECT_TRUE(finder->running());
  EXPECT_EQ(finder->selection.get(), link::SEARCHING_TEXT);
  EXPECT_EQ(finder->option_texts(), std::vector<std::string>{link::SEARCHING_TEXT});
  ASSERT_TRUE(pump_until([&] { return !finder->running(); }));

  // The interim list showed as a count; the final one is chosen from.
  EXPECT_EQ(shown, (std::vector<std::string>{link::SEARCHING_TEXT, "Found 1... searching",
                                             available_text("127.0.0.2", "A1")}));
  EXPECT_EQ(finder->option_texts(),
            (std::vector<std::string>{available_text("127.0.0.2", "A1"), available_text("127.0.0.3", "B2")}));
  EXPECT_EQ(finder->devices(), found);
  // A single choice: the interim list held the same unit but was not chosen from.
  EXPECT_EQ(reports->chosen, std::vector<std::string>{available_text("127.0.0.2", "A1")});
  ASSERT_EQ(reports->finished.size(), 1u);
  EXPECT_EQ(reports->finished.front(), found);
  ASSERT_TRUE(finder->selected());
  EXPECT_EQ(finder->selected()->value("serial", ""), "A1");
}

TEST_F(UnitFinderTest, ASearchWithNothingFoundSaysSo) {
  auto finder = make_finder(finds({}, {}));
  ASSERT_TRUE(finder->start({}));
  ASSERT_TRUE(pump_until([&] { return !finder->running(); }));
  EXPECT_EQ(finder->selection.get(), link::NO_SERVERS_TEXT);
  EXPECT_EQ(finder->option_texts(), std::vector<std::string>{link::NO_SERVERS_TEXT});
  EXPECT_FALSE(finder->selected());
  // The placeholder text is not a unit, so nothing counts as chosen, yet the end of the search is
  // still reported.
  EXPECT_TRUE(reports->chosen.empty());
  EXPECT_EQ(reports->finished.size(), 1u);
}

TEST_F(UnitFinderTest, WhileConnectedTheListShowsTheConnectedUnitAndChoosesNothing) {
  const Devices found = {lan_unit("127.0.0.2", "A1"), lan_unit("127.0.0.3", "B2")};
  connected = true;
  // The second unit is the connected one, so picking the first entry as usual would give the wrong
  // text.
  connected_host = "127.0.0.3";
  auto finder = make_finder(finds({}, found));
  ASSERT_TRUE(finder->start({}));
  ASSERT_TRUE(pump_until([&] { return !finder->running(); }));
  EXPECT_EQ(finder->selection.get(), "ZYL-9220T (B2): 127.0.0.3 Connected");
  EXPECT_TRUE(reports->chosen.empty());
}

TEST_F(UnitFinderTest, ASecondSearchWhileOneRunsIsRefused) {
  // Holds the first search open until the test releases it, so the second start is sure to come
  // while one is running.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto finder = make_finder([released, calls](const link::DiscoveryRequest& request, const auto&) {
    ++*calls;
    released.wait();
    // The serial carries the request's host, which shows later whose search produced the list.
    return Devices{lan_unit("127.0.0.2", request.server_host)};
  });
  link::DiscoveryRequest first;
  first.server_host = "first";
  link::DiscoveryRequest second;
  second.server_host = "second";
  ASSERT_TRUE(finder->start(first));
  // The refused request is dropped, not queued: after the first search ends the call count is
  // still 1.
  EXPECT_FALSE(finder->start(second));
  EXPECT_EQ(finder->selection.get(), link::SEARCHING_TEXT);
  // Has to come before the wait below, since the search cannot end while it waits for this.
  release.set_value();
  ASSERT_TRUE(pump_until([&] { return !finder->running(); }));
  EXPECT_EQ(calls->load(), 1);
  ASSERT_EQ(reports->finished.size(), 1u);
  EXPECT_EQ(finder->devices().front().value("serial", ""), "first");
  // Once it has ended, the next one may start.
  EXPECT_TRUE(finder->start(second));
  // The shared future stays ready once set, so the second search passes the wait at once.
  ASSERT_TRUE(pump_until([&] { return !finder->running(); }));
  EXPECT_EQ(calls->load(), 2);
}

TEST_F(UnitFinderTest, AFailedSearchEndsWithWhatItHadFound) {
  auto finder = make_finder([](const link::DiscoveryRequest&, const std::function<void(Devices)>& progress) -> Devices {
    // The failure comes after one unit was reported, so that interim list has to stand as the
    // result.
    progress({lan_unit("127.0.0.2", "A1")});
    throw std::runtime_error("socket gone");
  });
  ASSERT_TRUE(finder->start({}));
  ASSERT_TRUE(pump_until([&] { return !finder->running(); }));
  ASSERT_EQ(reports->finished.size(), 1u);
  EXPECT_EQ(reports->finished.front(), Devices{lan_unit("127.0.0.2", "A1")});
  EXPECT_EQ(finder->selection.get(), available_text("127.0.0.2", "A1"));

  // A failure before anything was found leaves an empty list.
  auto empty = make_finder([](const link::DiscoveryRequest&, const auto&) -> Devices { throw std::runtime_error("x"); });
  ASSERT_TRUE(empty->start({}));
  ASSERT_TRUE(pump_until([&] { return !empty->running(); }));
  EXPECT_TRUE(empty->devices().empty());
  EXPECT_EQ(empty->selection.get(), link::NO_SERVERS_TEXT);
}

TEST_F(UnitFinderTest, AFinderGoneBeforeItsSearchEndsReportsNothing) {
  auto finder = make_finder([](const link::DiscoveryRequest&, const auto&) {
    // Keeps the search busy long enough for the finder to be destroyed in the middle of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return Devices{lan_unit("127.0.0.2", "A1")};
  });
  ASSERT_TRUE(finder->start({}));
  finder.reset();
  // Delivers whatever was queued for the finder; the hooks' shared reports would show it.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_TRUE(reports->finished.empty());
}

TEST_F(UnitFinderTest, TheSelectionStaysWithItsUnitAcrossARecheck) {
  const Devices found = {lan_unit("127.0.0.2", "A1"), lan_unit("127.0.0.3", "B2")};
  auto finder = make_finder(finds({}, found));
  ASSERT_TRUE(finder->start({}));
  ASSERT_TRUE(pump_until([&] { return !finder->running(); }));
  // Moves the selection off the first unit, so that keeping it differs from falling back to the
  // default choice.
  finder->selection.set(available_text("127.0.0.3", "B2"));

  // The first unit still answers; the chosen one has gone away.
  finder->discovery_options.probe = [](const std::string& host, int) -> std::optional<link::DiscoveredDevice> {
    if (host == "127.0.0.2") return lan_unit(host, "A1");
    return std::nullopt;
  };
  // Emptied so that the wait below ends on the recheck's report and not on the choice the search
  // made.
  reports->chosen.clear();
  finder->check_availability();
  ASSERT_TRUE(pump_until([&] { return !reports->chosen.empty(); }));
  // The unit that stopped answering stays listed and selected as offline, although the first unit
  // is available.
  EXPECT_EQ(reports->chosen, std::vector<std::string>{"ZYL-9220T (B2): 127.0.0.3 Offline"});
  EXPECT_EQ(finder->selection.get(), "ZYL-9220T (B2): 127.0.0.3 Offline");
  ASSERT_TRUE(finder->selected());
  EXPECT_FALSE(link::device_available(*finder->selected()));

  // It answers again: still the one chosen.
  finder->discovery_options.probe = [](const std::string& host, int) -> std::optional<link::DiscoveredDevice> {
    // Both hosts answer with the serials they had before, so each record still belongs to the same
    // unit.
    return lan_unit(host, host == "127.0.0.2" ? "A1" : "B2");
  };
  reports->chosen.clear();
  finder->check_availability();
  ASSERT_TRUE(pump_until([&] { return !reports->chosen.empty(); }));
  EXPECT_EQ(finder->selection.get(), available_text("127.0.0.3", "B2"));
}

TEST_F(UnitFinderTest, ARecheckWaitsWhileConnectedSearchingOrProbing) {
  auto probes = std::make_shared<std::atomic<int>>(0);
  auto finder = make_finder(finds({}, {lan_unit("127.0.0.2", "A1")}));
  finder->discovery_options.probe = [probes](const std::string& host, int) -> std::optional<link::DiscoveredDevice> {
    ++*probes;
    return lan_unit(host, "A1");
  };
  // Nothing listed yet: nothing to probe.
  finder->check_availability();
  ASSERT_TRUE(finder->start({}));
  // Refused without being kept for later: the probe count is still 0 once the search has ended.
  finder->check_availability();  // a search runs
  ASSERT_TRUE(pump_until([&] { return !finder->running(); }));
  EXPECT_EQ(probes->load(), 0);

  connected = true;
  finder->check_availability();
  // The flag only has to be set during the call above. With it cleared again, a check that had
  // merely been put off would show as a probe in the turns that follow.
  connected = false;
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(probes->load(), 0);

  // Two checks in a row: the second finds the first in flight.
  reports->chosen.clear();
  finder->check_availability();
  finder->check_availability();
  ASSERT_TRUE(pump_until([&] { return !reports->chosen.empty(); }));
  // One listed unit and one check that went ahead make one probe; a second check would have made
  // it 2.
  EXPECT_EQ(probes->load(), 1);
}

TEST_F(UnitFinderTest, TheConnectedUnitsRecordIsAmendedAndARelease) {
  const Devices found = {lan_unit("127.0.0.2", "A1"), lan_unit("127.0.0.3", "B2")};
  auto finder = make_finder(finds({}, found));
  ASSERT_TRUE(finder->start({}));
  ASSERT_TRUE(pump_until([&] { return !finder->running(); }));

  connected = true;
  connected_host = "127.0.0.2";
  // The change goes to the record whose host matches `connected_host`, so only the first unit gets
  // the new serial, and the selection text follows it.
  finder->amend_connected([](link::DiscoveredDevice& record) { record["serial"] = "NEW"; });
  EXPECT_EQ(finder->devices()[0].value("serial", ""), "NEW");
  EXPECT_EQ(finder->devices()[1].value("serial", ""), "B2");
  EXPECT_EQ(finder->selection.get(), "ZYL-9220T (NEW): 127.0.0.2 Connected");

  // A disconnect frees the chosen unit's entry.
  connected = false;
  Json held = lan_unit("127.0.0.3", "B2");
  // Replaces the whole control part, which makes the unit busy in another laptop's hands.
  held["control"] = {{"available", false}, {"owner_label", "other laptop"}};
  finder->show({finder->devices()[0], held}, false);
  // Selects the held unit by its list text, because the release acts on the selected entry and not
  // on the one that was connected.
  finder->selection.set("ZYL-9220T (B2): 127.0.0.3 Busy (other using it)");
  finder->release_selected();
  ASSERT_TRUE(finder->selected());
  // Compared as a whole, so the other laptop's label has to be gone too; turning `available` back
  // on alone would not pass.
  EXPECT_EQ(finder->selected()->at("control"),
            (Json{{"available", true}, {"owner_id", nullptr}, {"owner_label", nullptr}, {"multi_session_enabled", false}}));
}

}  // namespace
}  // namespace zyl::gui
