// The control lock alone: who may take it, give it back, turn multi-session
// on and off, and change the unit, and what a session's end does to it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/control_lock.hpp"

namespace zyl::server {
namespace {

using link::Json;

// Sessions 1..3 act; "ok" or the refusal's text for each step.
struct Step {
  // The calls a step can make on the lock; "end" stands for the session closing without releasing
  // anything itself.
  enum Kind { acquire, release, multi_on, multi_off, end };
  Kind kind;
  int session;
  std::string client_id;
  // Steps that leave this out must succeed, so in the table only refusals carry a text.
  std::string outcome = "ok";
};

// One scenario: the steps are played in order on a new lock, then its status and each session's
// right to change the unit are compared with the rest.
struct Case {
  const char* name;
  std::vector<Step> steps;
  // The lock afterwards.
  Json owner_id;
  Json owner_label;
  bool available;
  // Counts the ids that hold control, not the sessions: one session may hold several.
  std::size_t controllers;
  // Which sessions may change the unit afterwards (sessions 1, 2, 3).
  std::vector<bool> may_change;
};

// Turns a refusal, which the lock throws, into its text, so that success and failure compare alike
// against the step's outcome.
std::string run(ControlLock& lock, const Step& step) {
  try {
    switch (step.kind) {
      // The label is made from the id, so "a" is shown as "label a" in refusals and in the status.
      case Step::acquire: lock.acquire(step.session, step.client_id, "label " + step.client_id); break;
      case Step::release: lock.release(step.session, step.client_id); break;
      case Step::multi_on: lock.set_multi_session(step.session, step.client_id, true); break;
      case Step::multi_off: lock.set_multi_session(step.session, step.client_id, false); break;
      // The returned flag is not looked at here; the listener test below checks it.
      case Step::end: lock.session_ended(step.session); break;
    }
    return "ok";
  } catch (const std::exception& error) {
    return error.what();
  }
}

TEST(ControlLock, TakesGivesBackSharesAndPromotesTheNextOwner) {
  using S = Step;
  // In the promotion cases b becomes owner once a is gone. Turning multi-session off then
  // succeeds, as one holder is left, and only session 2 may change the unit. Where session 1 held
  // both "a" and "a2", its end removes both and leaves a count of 1; multi-session is still on
  // there, so all three sessions may change the unit.
  const std::vector<Case> cases = {
      {"nobody holds it: everyone may change the unit", {}, nullptr, nullptr, true, 0, {true, true, true}},
      {"the first to acquire owns it", {{S::acquire, 1, "a"}}, "a", "label a", false, 1, {true, false, false}},
      {"a second computer is refused",
       {{S::acquire, 1, "a"}, {S::acquire, 2, "b", "Unit is already controlled by label a"}},
       "a", "label a", false, 1, {true, false, false}},
      {"an id acquired on one connection cannot be taken on another",
       {{S::acquire, 1, "a"}, {S::acquire, 2, "a", "Control is held by another connection with this client id"}},
       "a", "label a", false, 1, {true, false, false}},
      {"only the connection that took it gives it back",
       {{S::acquire, 1, "a"}, {S::release, 2, "a", "Control is held by another connection"}},
       "a", "label a", false, 1, {true, false, false}},
      {"releasing an id nobody holds changes nothing", {{S::release, 2, "x"}}, nullptr, nullptr, true, 0,
       {true, true, true}},
      {"given back, it is free", {{S::acquire, 1, "a"}, {S::release, 1, "a"}}, nullptr, nullptr, true, 0,
       {true, true, true}},
      {"multi-session lets others hold it beside the owner",
       {{S::acquire, 1, "a"}, {S::multi_on, 1, "a"}, {S::acquire, 2, "b"}},
       "a", "label a", true, 2, {true, true, true}},
      {"only a holder may turn multi-session on",
       {{S::acquire, 1, "a"}, {S::multi_on, 2, "b", "Unit is already controlled by label a"}},
       "a", "label a", false, 1, {true, false, false}},
      {"multi-session stays on while two hold it",
       {{S::acquire, 1, "a"}, {S::multi_on, 1, "a"}, {S::acquire, 2, "b"},
        {S::multi_off, 1, "a", "Multi-Session cannot be turned off while 2 devices are connected."}},
       "a", "label a", true, 2, {true, true, true}},
      {"the owner's release promotes the next holder",
       {{S::acquire, 1, "a"}, {S::multi_on, 1, "a"}, {S::acquire, 2, "b"}, {S::release, 1, "a"},
        {S::multi_off, 2, "b"}},
       "b", "label b", false, 1, {false, true, false}},
      {"the owner's session ending promotes the next holder",
       {{S::acquire, 1, "a"}, {S::multi_on, 1, "a"}, {S::acquire, 2, "b"}, {S::end, 1, ""}, {S::multi_off, 2, "b"}},
       "b", "label b", false, 1, {false, true, false}},
      {"a session ending gives back every id it held",
       {{S::acquire, 1, "a"}, {S::multi_on, 1, "a"}, {S::acquire, 1, "a2"}, {S::acquire, 2, "b"}, {S::end, 1, ""}},
       "b", "label b", true, 1, {true, true, true}},
      {"another session's end leaves the owner", {{S::acquire, 1, "a"}, {S::end, 2, ""}}, "a", "label a", false, 1,
       {true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlLock lock;
    // Each step is checked as it runs, since later steps rely on the state the earlier ones left.
    for (const auto& step : c.steps) EXPECT_EQ(run(lock, step), step.outcome);
    const Json status = lock.status();
    EXPECT_EQ(status["owner_id"], c.owner_id);
    EXPECT_EQ(status["owner_label"], c.owner_label);
    EXPECT_EQ(status["available"], c.available);
    EXPECT_EQ(status["controller_count"], c.controllers);
    for (int session = 1; session <= 3; ++session) {
      // Sessions count from 1 and the vector from 0.
      EXPECT_EQ(lock.may_change(session, false), c.may_change[session - 1]) << "session " << session;
      // The unit's own screen works beside the computer in control.
      EXPECT_TRUE(lock.may_change(session, true));
    }
  }
}

TEST(ControlLock, TellsEveryChangeOnceAndNothingElse) {
  std::vector<std::pair<Json, int>> told;
  // The listener gets the status twice, as JSON and as plain facts, and the two must agree. The
  // last argument is the session to leave out, with 0 for none.
  ControlLock lock([&](const Json& status, const ControlLock::Facts& facts, int except) {
    EXPECT_EQ(status["controller_count"], facts.controller_count);
    EXPECT_EQ(status["multi_session_enabled"], facts.multi_session);
    told.emplace_back(status, except);
  });
  lock.acquire(1, "a", "A");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told.back().second, 1) << "the acquirer hears of it in its reply";
  lock.acquire(1, "a", "A again");  // a new label is news too
  EXPECT_EQ(told.size(), 2u);
  // The calls from here to the count check change nothing: a setting that is already off, an id
  // nobody holds, a session that held nothing, and a refused acquire. The count must stay at 2.
  lock.set_multi_session(1, "a", false);  // already off
  lock.release(2, "nobody");
  EXPECT_FALSE(lock.session_ended(2));
  EXPECT_THROW(lock.acquire(2, "b", "B"), std::runtime_error);
  EXPECT_EQ(told.size(), 2u) << "refusals and no-ops tell nobody";
  // True because session 1 held control; the same call for session 2 above returned false.
  EXPECT_TRUE(lock.session_ended(1));
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told.back().second, 0) << "a session's end is told to everyone";
  EXPECT_EQ(told.back().first["owner_id"], nullptr);
  EXPECT_NO_THROW(lock.require(3, false)) << "nobody holds it: nothing to refuse";
}

// The lookup goes from a client id to the session that holds it. The session numbers 4 and 7
// differ from the order of acquiring, so a position in the list cannot pass for a session.
TEST(ControlLock, TellsTheUpdateServicesWhichSessionsHoldIt) {
  ControlLock lock;
  lock.acquire(4, "owner", "Owner");
  lock.set_multi_session(4, "owner", true);
  lock.acquire(7, "helper", "Helper");
  const auto holders = lock.holders("helper");
  EXPECT_EQ(holders.owner_id, "owner");
  EXPECT_EQ(holders.owner_session, 4);
  EXPECT_EQ(holders.requester_session, 7);
  EXPECT_TRUE(holders.requester_holds_control);
  const auto stranger = lock.holders("stranger");
  // An id without control has no session at all, which is kept apart from any session number.
  EXPECT_FALSE(stranger.requester_session.has_value());
  EXPECT_FALSE(stranger.requester_holds_control);
  try {
    ControlLock held;
    held.acquire(1, "a", "Lab laptop");
    // Multi-session is off on this new lock, so only session 1 may change the unit, and the
    // refusal names the owner by label, not by id.
    held.require(2, false);
    // Reached only if require let the change through; without it, a missing exception would pass
    // unnoticed.
    FAIL() << "a change from another session is refused";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unit is controlled by Lab laptop");
  }
}

}  // namespace
}  // namespace zyl::server
