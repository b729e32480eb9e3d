// The window's connection as one state: its transition table and what is
// derived from it, without widgets.
#include <gtest/gtest.h>

#include <vector>

#include "gui/shell/connection_state.hpp"

namespace zyl::gui {
namespace {

using P = ConnectionPhase;
using E = ConnectionEvent;
using instrument::RFState;

ConnectionState after(std::initializer_list<E> events) {
  ConnectionState state;
  for (E e : events) state.apply(e);
  return state;
}

TEST(ConnectionStateTable, EventsMoveThePhaseOrAreIgnored) {
  struct Row {
    P from;
    E event;
    std::optional<P> to;  // none: the event means nothing there
  };
  const std::vector<Row> rows = {
      // The connect stages.
      {P::disconnected, E::connect_started, P::connecting},
      {P::connecting, E::stage1_succeeded, P::loading},
      {P::connecting, E::stage1_failed, P::disconnected},
      {P::loading, E::stage2_succeeded, P::connected},
      {P::loading, E::stage2_gave_up, P::connected_without_details},
      {P::connected, E::stage1_succeeded, std::nullopt},
      {P::connected, E::stage2_succeeded, std::nullopt},
      {P::module_lost, E::stage2_gave_up, std::nullopt},
      // Losses: only of a connection that held the unit.
      {P::connected, E::module_lost, P::module_lost},
      {P::loading, E::link_lost, P::link_lost},
      {P::connected_without_details, E::link_lost, P::link_lost},
      {P::connected, E::link_found_down, P::link_lost},
      {P::disconnected, E::link_lost, std::nullopt},
      {P::connecting, E::module_lost, std::nullopt},
      // The server's word makes a loss found by a failed command precise,
      // and a failed command does not blur it again.
      {P::link_lost, E::module_lost, P::module_lost},
      {P::module_lost, E::link_found_down, std::nullopt},
      {P::module_lost, E::link_lost, P::link_lost},
      // Refreshing.
      {P::module_lost, E::refresh_succeeded, P::connected},
      {P::disconnected, E::refresh_succeeded, P::connected},
      {P::connected, E::refresh_failed, P::link_lost},
      {P::module_lost, E::refresh_failed, P::link_lost},
      {P::awaiting_reboot, E::refresh_failed, P::awaiting_reboot},
      {P::disconnected, E::refresh_failed, std::nullopt},
      {P::link_lost, E::control_refused, P::disconnected},
      // A software update's reboot.
      {P::link_lost, E::reboot_wait_started, P::awaiting_reboot},
      {P::module_lost, E::reboot_wait_started, P::awaiting_reboot},
      {P::connected, E::reboot_wait_started, std::nullopt},
      {P::awaiting_reboot, E::reboot_wait_gave_up, P::link_lost},
      {P::awaiting_reboot, E::link_lost, std::nullopt},
      // The operator's Disconnect and Connect hold everywhere.
      {P::awaiting_reboot, E::disconnected, P::disconnected},
      {P::module_lost, E::connect_started, P::connecting},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(next_phase(row.from, row.event), row.to)
        << to_text(row.from) << " + " << to_text(row.event) << " -> "
        << (row.to ? to_text(*row.to) : std::string_view("nothing"));
  }
}

TEST(ConnectionStateTable, ConnectedAndReadinessFollowThePhase) {
  ConnectionState state;
  EXPECT_FALSE(state.connected());
  state.apply(E::connect_started);
  state.apply(E::stage1_succeeded);
  EXPECT_TRUE(state.connected()) << "loading: the identity is known";
  EXPECT_FALSE(state.shared_gui_ready());
  EXPECT_FALSE(state.unit_reachable());
  state.apply(E::stage2_succeeded);
  EXPECT_TRUE(state.shared_gui_ready());
  EXPECT_TRUE(state.unit_reachable());
  // A loss keeps the shared state's readiness (its link flag gates it); a
  // new connect starts from nothing.
  state.apply(E::module_lost);
  EXPECT_FALSE(state.connected());
  EXPECT_TRUE(state.shared_gui_ready());
  EXPECT_TRUE(state.known_lost());
  state.apply(E::connect_started);
  EXPECT_FALSE(state.shared_gui_ready());
  EXPECT_FALSE(state.known_lost());

  EXPECT_FALSE(after({E::connect_started, E::stage1_succeeded, E::stage2_gave_up}).shared_gui_ready());
  EXPECT_TRUE(after({E::connect_started, E::stage1_succeeded, E::stage2_gave_up}).connected());
}

TEST(ConnectionStateTable, WhoReadsTheUnitBackWhenTheServerGreets) {
  const auto connected = std::initializer_list<E>{E::connect_started, E::stage1_succeeded, E::stage2_succeeded};
  auto lost = [&](E loss) {
    ConnectionState s = after(connected);
    s.apply(loss);
    return s;
  };
  // The touch screen always; the laptop only when its connection (and its
  // control of the unit) stayed up.
  EXPECT_TRUE(lost(E::module_lost).reads_back_on_greeting(false));
  EXPECT_TRUE(lost(E::module_lost).reads_back_on_greeting(true));
  EXPECT_TRUE(lost(E::link_lost).reads_back_on_greeting(false));
  EXPECT_FALSE(lost(E::link_lost).reads_back_on_greeting(true));
  EXPECT_FALSE(after(connected).reads_back_on_greeting(false)) << "a greeting of a connected unit";
  EXPECT_FALSE(after({E::connect_started}).reads_back_on_greeting(false)) << "stage 1's own greeting";
  ConnectionState refused = lost(E::link_lost);
  refused.apply(E::control_refused);
  EXPECT_FALSE(refused.reads_back_on_greeting(false));

  // Only a dropped connection loses the laptop's control of the unit.
  EXPECT_FALSE(lost(E::module_lost).control_lost());
  EXPECT_FALSE(lost(E::link_found_down).control_lost());
  EXPECT_TRUE(lost(E::link_lost).control_lost());
  ConnectionState back = lost(E::link_lost);
  back.apply(E::refresh_succeeded);
  EXPECT_FALSE(back.control_lost());
}

TEST(ConnectionStateTable, TheOutputIsUnknownWhileLostOrReportedSo) {
  struct Row {
    std::vector<E> events;  // owned: a braced list in the table would die with its full expression
    RFState confirmed;
    RfDisplay shown;
    bool usable;
    std::string_view waiting;
  };
  const std::vector<E> up = {E::connect_started, E::stage1_succeeded, E::stage2_succeeded};
  const std::vector<Row> rows = {
      {{}, RFState::OFF, RfDisplay::off, false, ""},
      {up, RFState::ON, RfDisplay::on, true, ""},
      {up, RFState::OFF, RfDisplay::off, true, ""},
      // The unit itself does not know: locked although the link is fine.
      {up, RFState::UNKNOWN, RfDisplay::unknown, false, ""},
      // Lost: a stale ON is no more shown than an OFF.
      {{E::connect_started, E::stage1_succeeded, E::stage2_succeeded, E::module_lost}, RFState::ON,
       RfDisplay::unknown, false, "Waiting for module..."},
      {{E::connect_started, E::stage1_succeeded, E::stage2_succeeded, E::link_lost}, RFState::OFF,
       RfDisplay::unknown, false, "Waiting for server..."},
      {{E::connect_started, E::stage1_succeeded, E::stage2_succeeded, E::link_lost, E::reboot_wait_started},
       RFState::OFF, RfDisplay::unknown, false, "Unit restarting..."},
      // Connected without details: the output is known, the controls stay off.
      {{E::connect_started, E::stage1_succeeded, E::stage2_gave_up}, RFState::OFF, RfDisplay::off, false, ""},
  };
  for (const auto& row : rows) {
    ConnectionState s;
    for (E e : row.events) s.apply(e);
    SCOPED_TRACE(std::string(to_text(s.phase())) + ", unit says " + std::string(instrument::to_text(row.confirmed)));
    EXPECT_EQ(rf_display(s, row.confirmed), row.shown);
    EXPECT_EQ(controls_usable(s, row.confirmed), row.usable);
    EXPECT_EQ(s.waiting_text(), row.waiting);
  }
}

}  // namespace
}  // namespace zyl::gui
